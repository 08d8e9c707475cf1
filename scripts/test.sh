#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
