#!/usr/bin/env bash
# Times zelcancel on three generated scenes and compares each run with its transform floor.
#
#   bench/run.sh [BUILD_DIR [SCENE_DIR]]          (defaults: build, BUILD_DIR/bench-scenes)
#
# Needs a release build with the benchmarks (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build).
# Scenes (QPSK, code 2, written by zelgen once and kept in SCENE_DIR):
#   96k  96 kHz,  L = 14,   600 Bd,  2,000,000 samples
#   1m   1 MHz,   L = 16,  250 kBd,  4,000,000 samples
#   10m  10 MHz,  L = 20,  2.5 MBd, 20,000,000 samples
# For each scene: the median of RUNS runs (wall clock), samples per second, the real-time factor (recording
# seconds per run second), the largest peak memory of those runs (/usr/bin/time), the time per stage (one more run
# with ZELCANCEL_STAGE_TIMES=1; totals over all threads), the transform floor and the ratio run time / transform
# time. The floor is bench_transforms (median of RUNS repetitions): the FFTs that this scene's run really made,
# counted inside that same stage-time run (ZELCANCEL_FFT_COUNTS=1, printed as "fft 2^K forward F inverse I"),
# timed alone on as many threads as the run. A ZELCANCEL that prints no counts (an older build) gets the counts of
# BUILD_DIR/zelcancel's run in the same mode.
#
# Environment:
#   RUNS=5              runs per scene
#   SCENES="96k 1m 10m" which scenes
#   THREADS=2           passed as --threads (and used for the floor); THREADS= (empty) passes nothing, for a
#                       zelcancel that has no such option
#   ZELCANCEL=path      the program to time (default BUILD_DIR/zelcancel)
#   OPTIONS=...         further zelcancel options for every run, e.g. OPTIONS=--enhanced
#   FLOOR_OPTIONS=...   extra arguments for bench_transforms (--uncached: as a chain that transforms the
#                       low-pass taps and the pulse in every block)
set -euo pipefail
# shellcheck source=bench/scenes.sh
source "$(dirname "$0")/scenes.sh"

build=${1:-build}
scenes_dir=${2:-$build/bench-scenes}
runs=${RUNS:-5}
scenes=${SCENES:-"96k 1m 10m"}
threads=${THREADS-2}
zelcancel=${ZELCANCEL:-$build/zelcancel}
floor_options=${FLOOR_OPTIONS:-}
read -r -a extra_options <<<"${OPTIONS:-}"

if [[ ! -x /usr/bin/time ]]; then
    echo "installing GNU time" >&2
    if [[ $(id -u) -eq 0 ]]; then apt-get install -y time >/dev/null; else sudo apt-get install -y time >/dev/null; fi
fi
for program in "$zelcancel" "$build/zelgen" "$build/bench_transforms"; do
    [[ -x $program ]] || { echo "run.sh: $program is missing; build the release tree first" >&2; exit 2; }
done
mkdir -p "$scenes_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

thread_option=("${extra_options[@]}")
floor_threads=1
if [[ -n $threads ]]; then
    thread_option+=(--threads "$threads")
    floor_threads=$threads
fi

for scene in $scenes; do
    read -r rate L symrate offset bandwidth count seed <<<"$(scene_line "$scene")"
    input=$scenes_dir/s$scene.iq
    make_scene "$build/zelgen" "$scene" "$input"
    args=("$input" "$work/res" "$rate" "$offset" "$bandwidth" "$symrate" 2 "$L" 0 "$count")

    : >"$work/times"
    : >"$work/memory"
    for ((r = 0; r < runs; r++)); do
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$zelcancel" "${thread_option[@]}" "${args[@]}"
        read -r seconds kib <"$work/time.txt"
        echo "$seconds" >>"$work/times"
        echo "$kib" >>"$work/memory"
    done
    run_time=$(median <"$work/times")
    peak_kib=$(sort -g "$work/memory" | tail -1)
    ZELCANCEL_STAGE_TIMES=1 ZELCANCEL_FFT_COUNTS=1 "$zelcancel" "${thread_option[@]}" "${args[@]}" 2>"$work/stages"
    grep '^fft ' "$work/stages" >"$work/counts" || true
    counts_from=""
    if [[ ! -s $work/counts ]]; then
        ZELCANCEL_FFT_COUNTS=1 "$build/zelcancel" "${thread_option[@]}" "${args[@]}" 2>&1 >/dev/null |
            grep '^fft ' >"$work/counts" || true
        counts_from=" (counted by $build/zelcancel)"
    fi

    # shellcheck disable=SC2086
    "$build/bench_transforms" "$rate" "$L" "$symrate" 2 "$count" "$floor_threads" $floor_options \
        --counts "$work/counts" --repetitions "$runs" >"$work/floor"
    floor_ms=$(awk '/^median / { print $2 }' "$work/floor")
    [[ -n $floor_ms ]] || { echo "run.sh: bench_transforms gave no floor for scene $scene" >&2; exit 1; }

    awk -v scene="$scene" -v rate="$rate" -v count="$count" -v t="$run_time" -v kib="$peak_kib" \
        -v floor="$floor_ms" -v runs="$runs" 'BEGIN {
        printf "== scene %s: %d samples at %d Hz, median of %d runs\n", scene, count, rate, runs
        printf "  run time          %9.3f s\n", t
        printf "  samples/s         %9.3g\n", count / t
        printf "  real-time factor  %9.2f x\n", count / rate / t
        printf "  peak memory       %9.1f MiB\n", kib / 1024
        printf "  transform floor   %9.3f s\n", floor / 1000
        printf "  run / transforms  %9.2f\n", t / (floor / 1000)
    }'
    echo "  transforms        $(sed -n 's/^transforms on //p' "$work/floor")$counts_from"
    sed -n 's/^stage /  stage /p' "$work/stages"
    sed 's/^/  /' "$work/counts"
done
