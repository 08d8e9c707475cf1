#!/usr/bin/env bash
# Sets everything up, makes a small demo recording and runs zelcancel on it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
work="$build_dir/demo"
mkdir -p "$work"
# 200000 samples of random int16 I/Q stand in for a recording until the chain is complete.
head -c 800000 /dev/urandom > "$work/demo.iq"
"$build_dir/zelcancel" "$work/demo.iq" "$work/res" 96000 -1500 800 600 2 14 0 200000
out="$work/res_0_200000.~xqr"
echo "demo: wrote $out ($(( $(stat -c %s "$out") / 4 )) samples)"
if cmp -s "$work/demo.iq" "$out"; then echo "demo: the pass-through chain returned the recording unchanged"; fi
