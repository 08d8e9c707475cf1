#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (only what is missing) and builds the release tree in build/:
# everything, or only the named targets.
# Usage: scripts/setup.sh [TARGET ...]   (BUILD_DIR overrides the build folder; CMAKE_OPTIONS adds configure options)
# Packages are installed as root, or through sudo where it is there; otherwise the script names the missing
# packages and the command that installs them, and stops.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
say() { echo "setup: $*" >&2; }

# Installs the named packages that are not installed yet.
install_missing() {
    local missing=()
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            say "these Debian packages are missing: ${missing[*]}"
            say "install them as root, then run this again: apt-get install ${missing[*]}"
            exit 1
        fi
        as_root=(sudo)
    fi
    say "installing ${missing[*]} (apt-get, a minute or more)"
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q >/dev/null
    "${as_root[@]}" apt-get install -y -q "${missing[@]}" >/dev/null
}

# python3-jsonschema: the tests check SigMF metadata against SigMF's official schema; parallel (GNU parallel): the
# test that runs pieces of a stretch side by side; clang-format: scripts/check_format.sh (the changed lines' layout);
# dpkg-dev: the Debian package's library dependencies (cpack -G DEB).
install_missing cmake g++ make pkg-config libfftw3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
    nlohmann-json3-dev libcairo2-dev python3-jsonschema parallel clang clang-format dpkg-dev
# The sanitizer and fuzz builds of scripts/test.sh need clang's runtime libraries (sanitizers, libFuzzer), which
# Debian packages per clang version: take the one of the clang just installed.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
if [ -n "$clang_major" ]; then
    install_missing "libclang-rt-${clang_major}-dev"
fi

jobs=$(nproc)
say "configuring the release build in $build_dir"
# shellcheck disable=SC2086
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release ${CMAKE_OPTIONS:-} >/dev/null
target_options=()
what="everything (the programs, tests and benchmarks: a few minutes on 2 cores)"
if [ $# -gt 0 ]; then
    target_options=(--target "$@")
    what="$*"
fi
say "building $what with $jobs jobs"
started=$SECONDS
# The build's own lines are many; a line per tenth of the way shows that it moves (the compilers' messages pass).
# make's lines begin "[ 42%]", ninja's "[42/100]".
cmake --build "$build_dir" -j "$jobs" "${target_options[@]}" |
    awk '/^\[ *[0-9]+%\]/ { p = substr($0, 2) + 0 }
         /^\[[0-9]+\/[0-9]+\]/ { split(substr($0, 2), n, /[\/\]]/); p = 100 * n[1] / n[2] }
         { p = int(p / 10) * 10; if (p > shown && p < 100) { shown = p
           printf "setup:   %d%%\n", p > "/dev/stderr"; fflush("/dev/stderr") } }'
say "built in $((SECONDS - started)) s"
