#!/usr/bin/env bash
# What --report, --report FILE.jsonl and --sigmf cost on the bench scenes: whole-process wall time and peak memory
# (GNU time), each run paired with a run without them, RUNS times (median quoted), on CPUS.
#   bench/report_cost.sh [BUILD_DIR] [SCENES...]     (defaults: build, 96k 1m)
# Environment: RUNS (5), CPUS (0,1), WORK (a temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
scenes=("$@")
[[ ${#scenes[@]} -gt 0 ]] || scenes=(96k 1m)
runs=${RUNS:-5}
cpus=${CPUS:-0,1}
work=${WORK:-$(mktemp -d)}
source "$here/scenes.sh"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

for scene in "${scenes[@]}"; do
    make_scene "$build/zelgen" "$scene" "$work/$scene.iq"
    read -r rate L symrate offset bandwidth count _seed <<<"$(scene_line "$scene")"
    args=("$work/$scene.iq" "$work/res" "$rate" "$offset" "$bandwidth" "$symrate" 2 "$L" 0 "$count")
    for option in "--report $work/r.json" "--report $work/r.jsonl" "--sigmf"; do
        : >"$work/plain.t"
        : >"$work/with.t"
        for ((i = 0; i < runs; ++i)); do
            /usr/bin/time -f "%e %M" -a -o "$work/plain.t" taskset -c "$cpus" "$build/zelcancel" "${args[@]}"
            # shellcheck disable=SC2086
            /usr/bin/time -f "%e %M" -a -o "$work/with.t" taskset -c "$cpus" "$build/zelcancel" $option "${args[@]}"
        done
        plain=$(cut -d' ' -f1 "$work/plain.t" | median)
        with=$(cut -d' ' -f1 "$work/with.t" | median)
        ratios=$(paste -d' ' "$work/with.t" "$work/plain.t" | awk '{print $1 / $3}' | median)
        memory=$(cut -d' ' -f2 "$work/with.t" | median)
        printf '%-4s %-8s plain %6.2f s  with %6.2f s  paired ratio %.3f  peak %s KB\n' \
            "$scene" "${option%% *}${option##*r}" "$plain" "$with" "$ratios" "$memory"
    done
done
