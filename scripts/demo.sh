#!/usr/bin/env bash
# Sets everything up, makes a demo recording and removes its strong carrier with zelcancel.
#
# The recording (96 kHz, 520000 samples): a QPSK carrier at -1500 Hz, 600 Bd, RMS 8000, over a BPSK carrier
# 28.5 dB weaker at -1400 Hz, 150 Bd, and white noise. zelgen also writes the ideal residual (the recording without
# the QPSK carrier), against which zelmeasure reports how deeply the carrier was suppressed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
work="$build_dir/demo"
mkdir -p "$work"
cd "$work"
"$build_dir/zelgen" demo.iq --rate 96000 --samples 520000 --noise 30 --ideal demo_ideal.iq \
    --carrier qpsk,offset=-1500,symrate=600,rms=8000,phase=0.3,seed=3 \
    --carrier bpsk,offset=-1400,symrate=150,rms=300,seed=5
echo "demo: zelcancel demo.iq res 96000 -1500 800 600 2 14 1000 500000"
"$build_dir/zelcancel" demo.iq res 96000 -1500 800 600 2 14 1000 500000
echo "demo: wrote $work/res_1000_500000.~xqr; carrier suppression (the canceller converges over the first blocks):"
"$build_dir/zelmeasure" demo.iq res_1000_500000.~xqr demo_ideal.iq --start 1000
