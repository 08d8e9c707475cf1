#!/usr/bin/env bash
# Each stage of the enhanced design's second generation switched off alone (zelprototype), on a set of scenes of
# bench/depth.sh: the depth over the last 75 % and, in brackets, over the last 1,000 samples, per configuration.
#
#   bench/ablation.sh [BUILD_DIR [SCENE_DIR]]       (defaults: build, BUILD_DIR/depth-scenes)
#
# Environment: SCENES=regex (default: ten scenes from 600 Bd to 2 MHz, steady and drifting), CONFIGS="..."
# (zelprototype switches, one configuration per word; "full" is the default design), JOBS=2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
scenes_dir=${2:-$build/depth-scenes}
scenes=${SCENES:-'^(c2-600|c4-1000|c2-2400|c9-1000|c7-1000|c8-2400|c2-2400-drift|c7-1000-drift|2m-8psk-grid|2m-8psk-drift)$'}
configs=${CONFIGS:-"full rebuild=1 rebuild=0 edge=0 pfit=0 pdeg=1 pdeg=2 tfit=0 Jls=0 track=0 learn=0 fade=0 span=24 J=2 J=8"}
[[ -x $build/zelprototype ]] || { echo "ablation.sh: $build/zelprototype is missing; build the release tree first" >&2; exit 2; }
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for config in $configs; do
    options=$config
    [[ $config == full ]] && options=
    PROTOTYPE_OPTS="$options" SCENES="$scenes" MODES=enhanced ZELCANCEL="$build/zelprototype" \
        "$here/depth.sh" "$build" "$scenes_dir" 2>/dev/null |
        awk -v c="$config" 'NR > 2 && NF > 6 && $2 == "given" { print c, $1, $5, $9 }' >>"$results"
done
# One row per configuration, one column per scene.
awk '{ key = $1 SUBSEP $2; depth[key] = $3; tail[key] = $4
       if (!($1 in seenc)) { seenc[$1] = 1; cs[++nc] = $1 }
       if (!($2 in seens)) { seens[$2] = 1; ss[++ns] = $2 } }
     END { printf "%-10s", "config"; for (j = 1; j <= ns; j++) printf " %15s", ss[j]; printf "\n"
           for (i = 1; i <= nc; i++) { printf "%-10s", cs[i]
               for (j = 1; j <= ns; j++) { k = cs[i] SUBSEP ss[j]; printf " %6s (%6s)", depth[k], tail[k] }
               printf "\n" } }' "$results"
