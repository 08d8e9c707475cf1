#!/usr/bin/env bash
# Depth, joins and tail of zelcancel on a fixed set of generated scenes, in one table.
#
#   bench/depth.sh [BUILD_DIR [SCENE_DIR]]          (defaults: build, BUILD_DIR/depth-scenes)
#
# Scenes (written by BUILD_DIR/zelgen once and kept in SCENE_DIR, about 250 MB):
#   cC-R        96 kHz, 500,000 samples, L = 14: the carrier to remove at -1500 Hz (RMS 4000, phase 0.3, instants
#               0.37 symbol off the sample grid) with code C's constellation at R Bd (R = 600, 1000, 2400;
#               bandwidth 1.35 R rounded to 100 Hz), a BPSK carrier 26 dB weaker inside its band (-1400 Hz, 150 Bd,
#               RMS 200) and noise RMS 20. Codes: 1 bpsk, 2 qpsk, 3 and 4 8psk, 5 16qam, 6 v29, 7 16apsk,
#               8 32apsk, 9 oqpsk. Each runs with the symbol rate given ("given") and estimated ("est", argument 0).
#   c2-600-dD   c2-600 with its instants D = 0.25 or 0.75 symbol off the sample grid instead of 0.37
#   cC-R-drift  the same scene with the carrier 3-4 Hz off -1500 Hz, drifting 0.3-2 Hz/s, and its symbol clock
#               5-20 ppm off R (rate given); cC-R is its exact twin, and the table's end lists the loss against it.
#   2m-M-grid   2 MHz, 2,000,000 samples, L = 16: QPSK at 100 kHz, 250 kBd, RMS 4000 (instants on the sample grid)
#               with a weaker carrier M inside its band (8psk RMS 200 or 16qam RMS 150, 40 kBd at 130 kHz), noise 20
#   2m-M-drift  the same with the symbol clock 5 ppm off and the carrier drifting 2 Hz/s.
#   1m-qpsk     1 MHz, 1,000,000 samples, L = 16: QPSK at 100 kHz, 250 kBd (4 samples per symbol), RMS 4000, with the
#               8psk carrier 26 dB weaker at 130 kHz (40 kBd) and noise 20; rate given and estimated (the rate lies
#               further below the bandwidth than the standard estimate's window reaches at this sample rate).
# For each scene and mode (standard, enhanced) and each program: the depth over the last 75 % (zelmeasure), the
# join excess (the residual's averaged spectrum over the recording's, the worse of the two band edges) in the
# ranges 0.5-1.5, 1.5-5 and 5-15 kHz beyond the band, the depth of the last 1,000 samples ("tail") and of samples
# 200,000 ... 299,999 ("mid").
#
# Environment:
#   ZELCANCEL=path       the program to measure (default BUILD_DIR/zelcancel)
#   ZELCANCEL2=path      a second program (before/after): its rows follow, tagged B (the first is A)
#   MODES="standard enhanced"
#   SCENES=regex         only scenes whose name matches (bash regex; default all)
#   JOBS=2               runs at once
set -euo pipefail

build=${1:-build}
scenes_dir=${2:-$build/depth-scenes}
zelcancel=${ZELCANCEL:-$build/zelcancel}
zelcancel2=${ZELCANCEL2:-}
modes=${MODES:-"standard enhanced"}
filter=${SCENES:-.}
jobs=${JOBS:-2}
zelgen=$build/zelgen
zelmeasure=$build/zelmeasure
for program in "$zelcancel" "$zelgen" "$zelmeasure" ${zelcancel2:+"$zelcancel2"}; do
    [[ -x $program ]] || { echo "depth.sh: $program is missing; build the release tree first" >&2; exit 2; }
done
mkdir -p "$scenes_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

modulation() {
    case $1 in
        1) echo bpsk ;; 2) echo qpsk ;; 3 | 4) echo 8psk ;; 5) echo 16qam ;; 6) echo v29 ;; 7) echo 16apsk ;;
        8) echo 32apsk ;; 9) echo oqpsk ;;
    esac
}

# Drift per code: "Hz off, Hz/s, ppm" for the cC-R-drift scenes.
drift_of() {
    case $1 in
        c1-600) echo "3.5 2 20" ;; c2-2400) echo "3.7 0.4 15" ;; c4-1000) echo "-3 1 10" ;; c5-2400) echo "4 0.3 5" ;;
        c6-2400) echo "3.5 0.7 8" ;; c7-1000) echo "3 0.5 10" ;; c8-2400) echo "-3 0.3 5" ;; c9-1000) echo "-3.2 1 -10" ;;
    esac
}

# One line per scene: name rate samples L offset bandwidth symbol-rate code runs zelgen-arguments...
# (runs: "given", or "given est").
scene_lines() {
    local weak="--carrier bpsk,offset=-1400,symrate=150,rms=200,seed=5"
    for code in 1 2 3 4 5 6 7 8 9; do
        for rate in 600 1000 2400; do
            local bw=$(((rate * 135 + 5000) / 10000 * 100))
            local carrier="$(modulation $code),offset=-1500,symrate=$rate,rms=4000,phase=0.3,seed=3,delay=0.37"
            echo "c$code-$rate 96000 500000 14 -1500 $bw $rate $code given,est --carrier $carrier $weak"
            local d
            d=$(drift_of "c$code-$rate")
            if [[ -n $d ]]; then
                read -r off df ppm <<<"$d"
                local drifting="$(modulation $code),offset=$(awk -v o="$off" 'BEGIN { print -1500 + o }'),symrate=$rate"
                drifting+=",rms=4000,phase=0.3,seed=3,delay=0.37,df=$df,ppm=$ppm"
                echo "c$code-$rate-drift 96000 500000 14 -1500 $bw $rate $code given --carrier $drifting $weak"
            fi
        done
    done
    # The symbol instants a quarter and three quarters of a period off the sample grid (where rounding to the
    # half-symbol grid ties).
    for delay in 0.25 0.75; do
        echo "c2-600-d$delay 96000 500000 14 -1500 800 600 2 given --carrier qpsk,offset=-1500,symrate=600,rms=4000,phase=0.3,seed=3,delay=$delay $weak"
    done
    for weak2 in "8psk,offset=130000,symrate=40000,rms=200,seed=6" "16qam,offset=130000,symrate=40000,rms=150,seed=6"; do
        local m=${weak2%%,*}
        local strong="qpsk,offset=100000,symrate=250000,rms=4000,phase=0.3,seed=3"
        echo "2m-$m-grid 2000000 2000000 16 100000 337500 250000 2 given --carrier $strong --carrier $weak2"
        echo "2m-$m-drift 2000000 2000000 16 100000 337500 250000 2 given --carrier $strong,df=2,ppm=5 --carrier $weak2"
    done
    echo "1m-qpsk 1000000 1000000 16 100000 337500 250000 2 given,est --carrier qpsk,offset=100000,symrate=250000,rms=4000,phase=0.3,seed=3 --carrier 8psk,offset=130000,symrate=40000,rms=200,seed=6"
}

# Writes a scene unless it is there already.
make_scene() {
    local name=$1 rate=$2 samples=$3
    shift 9
    [[ -s $scenes_dir/$name.iq && -s $scenes_dir/$name.ideal ]] && return 0
    "$zelgen" "$scenes_dir/$name.iq.part" --rate "$rate" --samples "$samples" --noise 20 --seed 11 \
        --ideal "$scenes_dir/$name.ideal.part" "$@" 2>/dev/null
    mv "$scenes_dir/$name.ideal.part" "$scenes_dir/$name.ideal"
    mv "$scenes_dir/$name.iq.part" "$scenes_dir/$name.iq"
}

# One run and its measures: TAG PROGRAM MODE RUN(given|est) then the scene line. Prints one result line:
# name run tag mode depth join1 join2 join3 tail mid seconds
measure_run() {
    local tag=$1 program=$2 mode=$3 run=$4 name=$5 rate=$6 samples=$7 L=$8 offset=$9 bw=${10} symrate=${11} code=${12}
    local out=$work/$name.$run.$tag.$mode
    local option=()
    [[ $mode == enhanced ]] && option=(--enhanced)
    [[ $run == est ]] && symrate=0
    local t0 t1
    t0=$(date +%s.%N)
    if ! "$program" --threads 1 "${option[@]}" "$scenes_dir/$name.iq" "$out" "$rate" "$offset" "$bw" "$symrate" "$code" \
        "$L" 0 "$samples" 2>"$out.err"; then
        echo "$name $run $tag $mode failed"
        return 0
    fi
    t1=$(date +%s.%N)
    local residual=${out}_0_$samples.~xqr
    local text
    text=$("$zelmeasure" "$scenes_dir/$name.iq" "$residual" "$scenes_dir/$name.ideal" --from $((samples / 4)) \
        --parts 1 --rate "$rate" --offset "$offset" --bandwidth "$bw")
    local depth joins tail mid
    depth=$(awk '/^suppression/ { print $2 }' <<<"$text")
    joins=$(awk '/^join (below|above)/ { r = $3; e = $NF == "dB" ? $(NF - 1) : $NF; v = e + 0;
                                         if (!(r in m) || v > m[r]) m[r] = v }
                 END { printf "%+.2f %+.2f %+.2f", m["0.5-1.5"], m["1.5-5"], m["5-15"] }' <<<"$text")
    tail=$("$zelmeasure" "$scenes_dir/$name.iq" "$residual" "$scenes_dir/$name.ideal" --from $((samples - 1000)) \
        --parts 1 | awk '/^suppression/ { print $2 }')
    mid=$("$zelmeasure" "$scenes_dir/$name.iq" "$residual" "$scenes_dir/$name.ideal" --from 200000 --to 300000 \
        --parts 1 | awk '/^suppression/ { print $2 }')
    rm -f "$residual" "$out.err"
    echo "$name $run $tag $mode $depth $joins $tail $mid $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}
export -f measure_run
export work scenes_dir zelmeasure

scene_lines | while read -r line; do
    name=${line%% *}
    if [[ $name =~ $filter ]]; then echo "$line"; fi
done >"$work/scenes"
[[ -s $work/scenes ]] || { echo "depth.sh: no scene matches '$filter'" >&2; exit 2; }

echo "writing scenes into $scenes_dir ..." >&2
export -f make_scene
export zelgen
tr '\n' '\0' <"$work/scenes" | xargs -0 -P "$jobs" -I{} bash -c 'make_scene {}'

programs=("A $zelcancel")
[[ -n $zelcancel2 ]] && programs+=("B $zelcancel2")
while read -r line; do
    read -r name rate samples L offset bw symrate code runs rest <<<"$line"
    for entry in "${programs[@]}"; do
        for mode in $modes; do
            for run in ${runs//,/ }; do
                echo "${entry%% *} ${entry#* } $mode $run $name $rate $samples $L $offset $bw $symrate $code"
            done
        done
    done
done <"$work/scenes" >"$work/jobs"
echo "$(wc -l <"$work/jobs") runs, $jobs at a time ..." >&2
tr '\n' '\0' <"$work/jobs" | xargs -0 -P "$jobs" -I{} bash -c 'measure_run {}' >"$work/results"

# In scene order, then program, mode and run.
echo "program A: $zelcancel${zelcancel2:+; program B: $zelcancel2}"
printf '%-16s %-5s %-2s %-8s %7s %7s %7s %7s %7s %7s %6s\n' scene rate pr mode depth j0.5-1.5 j1.5-5 j5-15 tail mid sec
while read -r line; do
    name=${line%% *}
    awk -v n="$name" '$1 == n' "$work/results" | sort -k3,3 -k4,4r -k2,2r |
        awk '{ if ($5 == "failed") printf "%-16s %-5s %-2s %-8s failed\n", $1, $2, $3, $4;
               else printf "%-16s %-5s %-2s %-8s %7s %7s %7s %7s %7s %7s %6s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 }'
done <"$work/scenes"

# Drift loss: depth of the exact twin minus depth of the drifting scene.
if grep -q -- '-drift ' "$work/results"; then
    echo
    echo "drift loss (twin depth - drift depth, dB):"
    awk '{ key = $1 " " $2 " " $3 " " $4; d[key] = $5 }
         END { for (k in d) { split(k, p, " "); if (p[1] ~ /-drift$/) { t = p[1]; sub(/-drift$/, "", t);
               if (t ~ /^2m-/) t = t "-grid"; sub(/-grid-grid$/, "-grid", t);
               tk = t " " p[2] " " p[3] " " p[4];
               if (tk in d) printf "  %-16s %-2s %-8s %6.2f (twin %s, drift %s)\n", p[1], p[3], p[4], d[tk] - d[k], d[tk], d[k] } } }' \
        "$work/results" | sort
fi
