#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (only what is missing) and builds the release tree in build/.
# Usage: scripts/setup.sh            (BUILD_DIR overrides the build folder; CMAKE_OPTIONS adds configure options)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}

# Installs the named packages that are not installed yet.
install_missing() {
    local missing=()
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "setup: installing ${missing[*]}" >&2
        local sudo_cmd=()
        if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
        export DEBIAN_FRONTEND=noninteractive
        "${sudo_cmd[@]}" apt-get update -q >/dev/null
        "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}" >/dev/null
    fi
}

# python3-jsonschema: the tests check SigMF metadata against SigMF's official schema; parallel (GNU parallel): the
# test that runs pieces of a stretch side by side; clang-format: scripts/check_format.sh (the changed lines' layout).
install_missing cmake g++ make pkg-config libfftw3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
    nlohmann-json3-dev libcairo2-dev python3-jsonschema parallel clang clang-format
# The sanitizer and fuzz builds of scripts/test.sh need clang's runtime libraries (sanitizers, libFuzzer), which
# Debian packages per clang version: take the one of the clang just installed.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
if [ -n "$clang_major" ]; then
    install_missing "libclang-rt-${clang_major}-dev"
fi

# shellcheck disable=SC2086
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release ${CMAKE_OPTIONS:-} >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
