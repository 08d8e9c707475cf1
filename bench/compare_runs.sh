#!/usr/bin/env bash
# Runs two builds of zelcancel on the same scenes and compares their residuals and reports (compare_runs).
#
#   bench/compare_runs.sh REFERENCE [BUILD_DIR [SCENE_DIR]]     (defaults: build, BUILD_DIR/bench-scenes)
#
# REFERENCE is the zelcancel to compare with (for example a build of the main branch), BUILD_DIR holds the one to
# check (BUILD_DIR/zelcancel, or ZELCANCEL=path), its zelgen and compare_runs. For every scene and mode both runs
# write a residual and a --report; compare_runs prints the share of samples within 1 LSB, the largest difference,
# and whether the carrier peaks, timing indices and numbers of decided symbols agree in every block, then a
# verdict: same (bit for bit), within (agreeing, at least MIN_FRACTION of the samples within 1 LSB) or differ.
# The script exits with 1 when any comparison differs.
#
# Environment:
#   SCENES="demo 96k 1m 10m"      scenes of bench/scenes.sh (written once into SCENE_DIR)
#   MODES="standard enhanced"     enhanced adds --enhanced
#   THREADS=2                     passed as --threads to both runs
#   MIN_FRACTION=0.9999           share of samples that must lie within 1 LSB
set -euo pipefail
# shellcheck source=bench/scenes.sh
source "$(dirname "$0")/scenes.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: bench/compare_runs.sh REFERENCE [BUILD_DIR [SCENE_DIR]]" >&2
    exit 2
fi
reference=$1
build=${2:-build}
scenes_dir=${3:-$build/bench-scenes}
scenes=${SCENES:-"demo 96k 1m 10m"}
modes=${MODES:-"standard enhanced"}
threads=${THREADS:-2}
min_fraction=${MIN_FRACTION:-0.9999}
candidate=${ZELCANCEL:-$build/zelcancel}
for program in "$reference" "$candidate" "$build/zelgen" "$build/compare_runs"; do
    [[ -x $program ]] || { echo "compare_runs.sh: $program is missing" >&2; exit 2; }
done
mkdir -p "$scenes_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for scene in $scenes; do
    read -r rate L symrate offset bandwidth count _ <<<"$(scene_line "$scene")"
    input=$scenes_dir/s$scene.iq
    make_scene "$build/zelgen" "$scene" "$input"
    start=0
    if [[ $scene == demo ]]; then
        start=1000
        count=500000
    fi
    args=("$input" "$rate" "$offset" "$bandwidth" "$symrate" 2 "$L" "$start" "$count")
    for mode in $modes; do
        options=(--threads "$threads")
        [[ $mode == enhanced ]] && options+=(--enhanced)
        for side in a b; do
            program=$candidate
            [[ $side == b ]] && program=$reference
            "$program" "${options[@]}" --report "$work/$side.json" "${args[0]}" "$work/$side" "${args[@]:1}"
        done
        echo "== $scene, $mode (A: $candidate, B: $reference)"
        if ! "$build/compare_runs" --min-fraction "$min_fraction" "$work/a_${start}_$count.~xqr" \
            "$work/b_${start}_$count.~xqr" "$work/a.json" "$work/b.json"; then
            status=1
        fi
    done
done
exit $status
