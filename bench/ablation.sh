#!/usr/bin/env bash
# What each stage of the enhanced chain gives: the chain itself (enhanced_ablation, zelcancel with the stages
# switched in code) run through bench/depth.sh with one switch changed at a time, on a set of its scenes; the depth
# over the last 75 % and, in brackets, over the last 1,000 samples, per configuration. With SUITE=link the scenes
# are bench/link_scenes.sh's (impaired links) and the table has the depth over the last 75 % alone.
#
#   bench/ablation.sh [BUILD_DIR [SCENE_DIR]]       (defaults: build, BUILD_DIR/depth-scenes or BUILD_DIR/link-scenes)
#
# Environment: SCENES=regex (default: ten scenes from 600 Bd to 2 MHz, steady and drifting; with SUITE=link, every
# link scene but the false-lock seeds), CONFIGS="..." (one configuration per word, switches joined by commas:
# "stitching=0", "windowBlocks=2,tapBlocks=2"; "full" is the chain as it runs; the switch names are those of
# EnhancedSwitches in src/driver/settings.h), SUITE=depth|link, JOBS=2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
suite=${SUITE:-depth}
case $suite in
depth)
    scenes_dir=${2:-$build/depth-scenes}
    scenes=${SCENES:-'^(c2-600|c4-1000|c2-2400|c9-1000|c7-1000|c8-2400|c2-2400-drift|c7-1000-drift|2m-8psk-grid|2m-8psk-drift)$'}
    ;;
link)
    scenes_dir=${2:-$build/link-scenes}
    scenes=${SCENES:-'^[^f]|^fade'}
    ;;
*) echo "ablation.sh: SUITE is depth or link, not '$suite'" >&2; exit 2 ;;
esac
configs=${CONFIGS:-"full stitching=0 endFits=0 endWindow=0 phaseWindow=0 phaseDegree=1 phaseDegree=2 timingWindow=0 tapBlocks=0 tracking=0 learnedPoints=0 pointUpdate=0 crossFade=0 pulseSpan=24 windowBlocks=2,tapBlocks=2 windowBlocks=8,tapBlocks=8"}
[[ -x $build/enhanced_ablation ]] || { echo "ablation.sh: $build/enhanced_ablation is missing; build the release tree with the benchmarks first" >&2; exit 2; }
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for config in $configs; do
    switches=${config//,/ }
    [[ $config == full ]] && switches=
    if [[ $suite == depth ]]; then
        ZEL_SWITCHES="$switches" SCENES="$scenes" MODES=enhanced ZELCANCEL="$build/enhanced_ablation" \
            "$here/depth.sh" "$build" "$scenes_dir" 2>/dev/null |
            awk -v c="$config" 'NR > 2 && NF > 6 && $2 == "given" { print c, $1, $5, $9 }' >>"$results"
    else
        # Rows of the link table: a scene's name, then its enhanced depth (the twins' rows are scenes too).
        ZEL_SWITCHES="$switches" SCENES="$scenes" MODES=enhanced ZELCANCEL="$build/enhanced_ablation" \
            "$here/link_scenes.sh" "$build" "$scenes_dir" 2>/dev/null |
            awk -v c="$config" 'NR > 2 && NF >= 3 && $2 ~ /^[0-9.-]+$/ && $1 !~ /:$/ { print c, $1, $2, "-" }' >>"$results"
    fi
done
# One row per configuration, one column per scene.
awk '{ key = $1 SUBSEP $2; depth[key] = $3; tail[key] = $4
       if (!($1 in seenc)) { seenc[$1] = 1; cs[++nc] = $1 }
       if (!($2 in seens)) { seens[$2] = 1; ss[++ns] = $2 } }
     END { printf "%-28s", "config"; for (j = 1; j <= ns; j++) printf " %15s", ss[j]; printf "\n"
           for (i = 1; i <= nc; i++) { printf "%-28s", cs[i]
               for (j = 1; j <= ns; j++) { k = cs[i] SUBSEP ss[j]; if (tail[k] == "-") printf " %15s", depth[k]; else printf " %6s (%6s)", depth[k], tail[k] }
               printf "\n" } }' "$results"
