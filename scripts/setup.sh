#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (only what is missing) and builds the release tree in build/.
# Usage: scripts/setup.sh            (BUILD_DIR overrides the build folder)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}

packages=(cmake g++ make pkg-config libfftw3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libcairo2-dev
          python3-jsonschema) # the tests check SigMF metadata against SigMF's official schema
missing=()
# The sanitizer and fuzz builds of scripts/test.sh: clang with its sanitizer runtimes and libFuzzer.
packages+=(clang libclang-rt-14-dev)
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q >/dev/null
    "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}" >/dev/null
fi

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
