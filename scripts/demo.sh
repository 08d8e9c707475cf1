#!/usr/bin/env bash
# Sets up what is missing, builds the three programs the demo runs, makes a demo recording and removes its strong
# carrier with zelcancel in both modes, then prints how deeply each mode suppressed the carrier and where the
# pictures are.
#
# The recording (96 kHz, 520000 samples): a QPSK carrier at -1500 Hz, 600 Bd, RMS 8000, over a BPSK carrier
# 28.5 dB weaker at -1400 Hz, 150 Bd, and white noise. zelgen also writes the ideal residual (the recording without
# the QPSK carrier), against which zelmeasure reports how deeply the carrier was suppressed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" zelgen zelcancel zelmeasure
work="$build_dir/demo"
mkdir -p "$work"
cd "$work"
echo "demo: making the recording demo.iq and its ideal residual demo_ideal.iq (zelgen) in $work"
"$build_dir/zelgen" demo.iq --rate 96000 --samples 520000 --noise 30 --ideal demo_ideal.iq \
    --carrier qpsk,offset=-1500,symrate=600,rms=8000,phase=0.3,seed=3 \
    --carrier bpsk,offset=-1400,symrate=150,rms=300,seed=5
arguments=(demo.iq - 96000 -1500 800 600 2 14 1000 500000)
echo "demo: zelcancel --output standard.iq --plot standard.png ${arguments[*]}"
"$build_dir/zelcancel" --output standard.iq --plot standard.png "${arguments[@]}"
echo "demo: zelcancel --enhanced --output enhanced.iq --plot enhanced.png ${arguments[*]}"
"$build_dir/zelcancel" --enhanced --output enhanced.iq --plot enhanced.png "${arguments[@]}"
# The standard mode's adaptive canceller converges over the first 8 blocks (about 130,000 samples): compare the
# modes after that.
depth() {
    "$build_dir/zelmeasure" demo.iq "$1" demo_ideal.iq --start 1000 --from 150000 |
        sed -n 's/^suppression \([^ ]*\) dB.*/\1/p'
}
echo "demo: carrier suppression (zelmeasure) from residual sample 150000 on, once the standard canceller has settled:"
printf '  standard mode  %6s dB   residual %s, picture %s\n' "$(depth standard.iq)" "$work/standard.iq" \
    "$work/standard.png"
printf '  enhanced mode  %6s dB   residual %s, picture %s\n' "$(depth enhanced.iq)" "$work/enhanced.iq" \
    "$work/enhanced.png"
echo "demo: the programs are in $build_dir; to call them by name, as README's examples do:"
echo "  export PATH=\"$build_dir:\$PATH\""
