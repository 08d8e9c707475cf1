#!/usr/bin/env bash
# Sets everything up and runs the whole test suite; then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan), and each libFuzzer target for a short while (built with clang in
# build-fuzz). ZEL_SANITIZE=0 skips the sanitizer suite (ZEL_SANITIZE_ALL=1 adds its scene measurements), ZEL_FUZZ=0
# the fuzz runs; ZEL_FUZZ_SECONDS sets the time per fuzz target (default 20). Warnings fail the normal build (ZEL_WERROR).
# Before the suite, the layout of the changed C++ lines (scripts/check_format.sh; ZEL_FORMAT_CHECK=0 skips it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
jobs=$(nproc)
# Each phase's end with the seconds since the start, so that a slow CI run shows where its time went.
phase() { echo "test: $1 after ${SECONDS} s" >&2; }
CMAKE_OPTIONS="-DZEL_WERROR=ON" "$here/scripts/setup.sh"
phase "set-up and build done"
# The layout of the C++ lines changed since the base commit (scripts/check_format.sh; ZEL_FORMAT_CHECK=0 skips it,
# ZEL_FORMAT_BASE chooses the base).
if [ "${ZEL_FORMAT_CHECK:-1}" != 0 ]; then
    "$here/scripts/check_format.sh"
    phase "layout of the changed lines checked"
fi
(cd "$build_dir" && ctest --output-on-failure -j "$jobs")
phase "test suite passed"

if [ "${ZEL_SANITIZE:-1}" != 0 ]; then
    asan_dir=${ASAN_BUILD_DIR:-$here/build-asan}
    echo "test: sanitizer build in $asan_dir" >&2
    # Warnings are errors in the normal build, which compiles the same code: with the sanitizers' instrumentation
    # g++ may warn falsely about the standard library's own code (the tests' <regex> use is silenced for this build
    # in CMakeLists.txt).
    # Line tables are all the sanitizers' reports need (-g1: a fraction of full debug information's build time).
    cmake -S "$here" -B "$asan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DZEL_SANITIZE=ON -DZEL_BUILD_BENCH=OFF -DZEL_WERROR=OFF >/dev/null
    cmake --build "$asan_dir" -j "$jobs" >/dev/null
    phase "sanitizer build done"
    # The depth measurements on generated scenes (suppression, the enhanced preview, pieces, end to end, long
    # recordings) ran in the normal build; under the sanitizers they take a third of the suite's time and test no
    # code the other tests leave out. ZEL_SANITIZE_ALL=1 runs them here too.
    slow_filter=(-E '(Suppression|EnhancedPreview|PiecesInParallel|EndToEnd|LargeRecording)[.]')
    [ "${ZEL_SANITIZE_ALL:-0}" != 0 ] && slow_filter=()
    (cd "$asan_dir" && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j "$jobs" "${slow_filter[@]}")
    phase "sanitized suite passed"
fi

if [ "${ZEL_FUZZ:-1}" != 0 ]; then
    fuzz_dir=${FUZZ_BUILD_DIR:-$here/build-fuzz}
    seconds=${ZEL_FUZZ_SECONDS:-20}
    echo "test: fuzz targets in $fuzz_dir, ${seconds} s each" >&2
    cmake -S "$here" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON \
        -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_targets >/dev/null
    phase "fuzz build done"
    for source in "$here"/fuzz/*.cpp; do
        name=$(basename "$source" .cpp)
        # The corpus grows in a scratch folder; inputs of every length up to 4096 bytes from the start.
        corpus=$(mktemp -d)
        echo "test: $name" >&2
        status=0
        (cd "$fuzz_dir" && UBSAN_OPTIONS=print_stacktrace=1 "./$name" -max_total_time="$seconds" -timeout=10 \
            -len_control=0 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>"$fuzz_dir/$name.log") || status=$?
        rm -rf "$corpus"
        grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$fuzz_dir/$name.log" >&2 || true
        if [ "$status" -ne 0 ]; then
            tail -n 60 "$fuzz_dir/$name.log" >&2
            echo "test: $name failed (the input is saved in $fuzz_dir as crash-* / timeout-*)" >&2
            exit 1
        fi
    done
fi
phase "all passed"
