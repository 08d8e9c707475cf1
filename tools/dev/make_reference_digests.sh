#!/usr/bin/env bash
# Remakes the stored reference of the residuals (tests/reference/residual_digests.txt and tests/reference/sampled/)
# from this build: every scene of the file is generated and cancelled again, its digests (compiled-in and estimated
# FFT plans) and sampled residuals rewritten, and the machine line set to this machine's signature. Run it where
# the reference is meant to hold (the CI machine), and only when a change of the residuals is intended: the diff of
# the digest file then shows which rows changed. A new scene: add its scene, zelgen, zelcancel and modes lines to
# the file and run this.
#
#   tools/dev/make_reference_digests.sh [SCENE_FILTER]     (BUILD_DIR: the build folder, default build/)
#
# SCENE_FILTER, a gtest pattern of scene names (e.g. 'demo:oqpsk-code9'), remakes those scenes only.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
filter=${1:-*}
filter=${filter//-/_} # the tests' names have _ for the scenes' -
cmake --build "$build_dir" -j 4 --target test_reference zelcancel zelgen >/dev/null
ZEL_REFERENCE_UPDATE="$here/tests/reference" "$build_dir/test_reference" \
    --gtest_filter="Scenes/ReferenceDigests.Residuals/${filter//:/:Scenes\/ReferenceDigests.Residuals\/}"
git -C "$here" diff --stat -- tests/reference
