#!/usr/bin/env bash
# Sets everything up, makes a demo recording and removes its strong carrier with zelcancel in both modes, then
# prints how deeply each mode suppressed the carrier and where the pictures are.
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
arguments=(demo.iq - 96000 -1500 800 600 2 14 1000 500000)
echo "demo: zelcancel ${arguments[*]}   (standard mode, and again with --enhanced)"
"$build_dir/zelcancel" --output standard.iq --plot standard.png "${arguments[@]}"
"$build_dir/zelcancel" --enhanced --output enhanced.iq --plot enhanced.png "${arguments[@]}"
# The standard mode's adaptive canceller converges over the first 8 blocks (about 130,000 samples): compare the
# modes after that.
depth() {
    "$build_dir/zelmeasure" demo.iq "$1" demo_ideal.iq --start 1000 --from 150000 | sed -n 's/^suppression \([^ ]*\) dB.*/\1/p'
}
echo "demo: carrier suppression from residual sample 150000 on (after the standard canceller has converged):"
printf '  standard mode  %6s dB   residual %s, picture %s\n' "$(depth standard.iq)" "$work/standard.iq" \
    "$work/standard.png"
printf '  enhanced mode  %6s dB   residual %s, picture %s\n' "$(depth enhanced.iq)" "$work/enhanced.iq" \
    "$work/enhanced.png"
