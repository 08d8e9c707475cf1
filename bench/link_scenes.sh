#!/usr/bin/env bash
# Depth of zelcancel on carriers that went through a real link: scenes made with zelgen's link models, in one table.
#
#   bench/link_scenes.sh [BUILD_DIR [SCENE_DIR]]          (defaults: build, BUILD_DIR/link-scenes)
#
# Every scene: 96 kHz, 500,000 samples, L = 14, noise RMS 20 (seed 11), a BPSK carrier 26 dB weaker inside the band
# (-1400 Hz, 150 Bd, RMS 200) and the carrier to remove at -1500 Hz (RMS 4000 after its impairments, phase 0.3,
# instants 0.37 symbol off the sample grid, symbol seed 3), run with that offset, the symbol rate and the bandwidth
# given (3200 Hz at 2400 Bd, 800 Hz at 600 Bd) and the carrier's code (2 QPSK, 4 8PSK, 5 16QAM, 7 16APSK):
#   clean-M-R           the carrier as zelgen makes it without a model (roll-off 0.35): the twins
#   rolloff-B-M         transmit pulse of roll-off B (0.20, 0.25)
#   wiener-W[-600]      Wiener phase noise of 3-dB linewidth W Hz (1, 10, 100; at 600 Bd 1 and 10)
#   mask-converter      phase noise of a dish's PLL converter: 100:-50/1000:-70/10000:-75/100000:-85 dBc/Hz
#                       (4.3 degrees RMS over the band)
#   mask-receiver       a good receiver's: 100:-70/1000:-85/10000:-95/100000:-110 (0.5 degrees RMS)
#   echoes-M            echoes at 0.5, 1.3 and 3 symbols, -20, -23 and -26 dB (phase 0)
#   gdripple-M          group-delay ripple of +-0.1 symbol with a period of 2400 Hz
#   saleh-D-M, rapp-1   travelling-wave tube (Saleh) at D dB input back-off (3, 1); solid-state (Rapp, p 2) at 1 dB
#   fade-3db            amplitude +-3 dB at 0.2 Hz
#   rician-k10          Rician scintillation, K 10 (linear), Doppler 0.5 Hz
#   bursts              on 450 ms, off 50 ms, each burst its own carrier phase
#   cochannel-D         a second carrier in the same band D dB below (QPSK, 1200 Bd at -1000 Hz, seed 7; 6, 10)
#   all-together        roll-off 0.25, Wiener 10 Hz, Saleh 3 dB, an echo (1.3 symbols, -23 dB, 40 degrees), the
#                       carrier 30 Hz off the offset given, drifting 0.3 Hz/s and its clock 50 ppm off
#   offset150-600       QPSK at 600 Bd, 150 Hz off the offset given
#   falselock-S         8PSK at 600 Bd, RMS 4000 at -1500 Hz, phase 39 + 17 (S - 1) degrees, symbol seed S (1 ... 20),
#                       no delay, BPSK RMS 200 at -1300 Hz 300 Bd, 300,000 samples, bandwidth 810 Hz, code 4
# For each scene and mode (standard, enhanced, ceiling): the depth over the last 75 % of the residual (zelmeasure
# against the scene's ideal residual), and the enhanced depth of its clean twin. "ceiling" is the enhanced chain with
# the scene's true symbols in place of its decisions (BUILD_DIR/enhanced_ablation with
# ZEL_TRUE_SYMBOLS=SCENE_DIR/NAME.sym; ZEL_SWITCHES, when set, applies to these runs only), program A's only: the
# depth its own model of the carrier reaches when no decision errs (carrier, timing, pulse, taps and the rest still
# its own, fitted with the true symbols; in a burst's gap the true symbol is none). Where the enhanced depth falls
# well short of it, wrong decisions are the cause; where the ceiling itself is low, the model. For the bursts scene
# also the depth over the bursts alone and the residual's power in the gaps against the recording's there (0 dB:
# nothing subtracted where there is no carrier), each over the gaps and bursts within the last 75 %. The false-lock
# scenes end with a summary.
# zelgen also writes each scene's true symbols (SCENE_DIR/NAME.sym, zelgen --symbols) for measures that need them.
#
# Environment:
#   ZELCANCEL=path       the program to measure (default BUILD_DIR/zelcancel)
#   ZELCANCEL2=path      a second program (before/after): its columns follow, tagged B (the first is A; B has no
#                        ceiling column)
#   CEILING=path         the ceiling's program (default BUILD_DIR/enhanced_ablation, built with the benchmarks)
#   MODES="standard enhanced ceiling"
#   SCENES=regex         only scenes whose name matches (bash regex; default all; twins are run as needed)
#   JOBS=2               runs at once
set -euo pipefail

build=${1:-build}
scenes_dir=${2:-$build/link-scenes}
zelcancel=${ZELCANCEL:-$build/zelcancel}
zelcancel2=${ZELCANCEL2:-}
ceiling=${CEILING:-$build/enhanced_ablation}
modes=${MODES:-"standard enhanced ceiling"}
filter=${SCENES:-.}
jobs=${JOBS:-2}
zelgen=$build/zelgen
zelmeasure=$build/zelmeasure
wanted_programs=("$zelcancel" "$zelgen" "$zelmeasure" ${zelcancel2:+"$zelcancel2"})
[[ " $modes " == *" ceiling "* ]] && wanted_programs+=("$ceiling")
for program in "${wanted_programs[@]}"; do
    [[ -x $program ]] || { echo "link_scenes.sh: $program is missing; build the release tree first" >&2; exit 2; }
done
mkdir -p "$scenes_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per scene: name samples offset bandwidth symbol-rate code twin zelgen-carrier-arguments...
scene_lines() {
    local weak="--carrier bpsk,offset=-1400,symrate=150,rms=200,seed=5"
    local at="offset=-1500,rms=4000,phase=0.3,seed=3,delay=0.37"
    local q="qpsk,symrate=2400,$at" e="8psk,symrate=2400,$at" x="16qam,symrate=2400,$at" a="16apsk,symrate=2400,$at"
    local q6="qpsk,symrate=600,$at"
    local s="500000 -1500 3200 2400"
    echo "clean-qpsk-2400 $s 2 - --carrier $q $weak"
    echo "clean-8psk-2400 $s 4 - --carrier $e $weak"
    echo "clean-16qam-2400 $s 5 - --carrier $x $weak"
    echo "clean-16apsk-2400 $s 7 - --carrier $a $weak"
    echo "clean-qpsk-600 500000 -1500 800 600 2 - --carrier $q6 $weak"
    echo "rolloff-0.20-qpsk $s 2 clean-qpsk-2400 --carrier $q,rolloff=0.20 $weak"
    echo "rolloff-0.25-qpsk $s 2 clean-qpsk-2400 --carrier $q,rolloff=0.25 $weak"
    echo "rolloff-0.20-8psk $s 4 clean-8psk-2400 --carrier $e,rolloff=0.20 $weak"
    local w
    for w in 1 10 100; do
        echo "wiener-$w $s 2 clean-qpsk-2400 --carrier $q,linewidth=$w $weak"
    done
    for w in 1 10; do
        echo "wiener-$w-600 500000 -1500 800 600 2 clean-qpsk-600 --carrier $q6,linewidth=$w $weak"
    done
    echo "mask-converter $s 2 clean-qpsk-2400 --carrier $q,pnmask=100:-50/1000:-70/10000:-75/100000:-85 $weak"
    echo "mask-receiver $s 2 clean-qpsk-2400 --carrier $q,pnmask=100:-70/1000:-85/10000:-95/100000:-110 $weak"
    local echoes="echo=0.5:-20/1.3:-23/3:-26"
    echo "echoes-qpsk $s 2 clean-qpsk-2400 --carrier $q,$echoes $weak"
    echo "echoes-16qam $s 5 clean-16qam-2400 --carrier $x,$echoes $weak"
    echo "gdripple-qpsk $s 2 clean-qpsk-2400 --carrier $q,gdripple=0.1:2400 $weak"
    echo "gdripple-16qam $s 5 clean-16qam-2400 --carrier $x,gdripple=0.1:2400 $weak"
    echo "saleh-3-qpsk $s 2 clean-qpsk-2400 --carrier $q,saleh=3 $weak"
    echo "saleh-1-qpsk $s 2 clean-qpsk-2400 --carrier $q,saleh=1 $weak"
    echo "saleh-3-16apsk $s 7 clean-16apsk-2400 --carrier $a,saleh=3 $weak"
    echo "rapp-1-qpsk $s 2 clean-qpsk-2400 --carrier $q,rapp=1 $weak"
    echo "fade-3db $s 2 clean-qpsk-2400 --carrier $q,fade=3:0.2 $weak"
    echo "rician-k10 $s 2 clean-qpsk-2400 --carrier $q,rician=10:0.5 $weak"
    echo "bursts $s 2 clean-qpsk-2400 --carrier $q,burst=450:50 $weak"
    echo "cochannel-6 $s 2 clean-qpsk-2400 --carrier $q --carrier qpsk,offset=-1000,symrate=1200,rms=2005,seed=7 $weak"
    echo "cochannel-10 $s 2 clean-qpsk-2400 --carrier $q --carrier qpsk,offset=-1000,symrate=1200,rms=1265,seed=7 $weak"
    echo "all-together $s 2 clean-qpsk-2400 --carrier qpsk,symrate=2400,offset=-1470,rms=4000,phase=0.3,seed=3,delay=0.37,rolloff=0.25,linewidth=10,saleh=3,echo=1.3:-23:40,df=0.3,ppm=50 $weak"
    echo "offset150-600 500000 -1500 800 600 2 clean-qpsk-600 --carrier qpsk,symrate=600,offset=-1350,rms=4000,phase=0.3,seed=3,delay=0.37 $weak"
    local seed
    for seed in $(seq 1 20); do
        local phase
        phase=$(awk -v s="$seed" 'BEGIN { printf "%.6f", ((39 + 17 * (s - 1)) % 360) * 3.141592653589793 / 180 }')
        echo "falselock-$seed 300000 -1500 810 600 4 - --carrier 8psk,offset=-1500,symrate=600,rms=4000,phase=$phase,seed=$seed --carrier bpsk,offset=-1300,symrate=300,rms=200,seed=5"
    done
}

# Writes a scene unless it is there already from the same arguments.
make_scene() {
    local name=$1 samples=$2
    shift 7
    local stamp="$samples $*"
    if [[ -s $scenes_dir/$name.iq && -s $scenes_dir/$name.ideal && -s $scenes_dir/$name.sym &&
        -f $scenes_dir/$name.args ]] &&
        [[ $(cat "$scenes_dir/$name.args") == "$stamp" ]]; then
        return 0
    fi
    "$zelgen" "$scenes_dir/$name.iq.part" --rate 96000 --samples "$samples" --noise 20 --seed 11 \
        --ideal "$scenes_dir/$name.ideal.part" --symbols "$scenes_dir/$name.sym" "$@" 2>/dev/null
    mv "$scenes_dir/$name.ideal.part" "$scenes_dir/$name.ideal"
    mv "$scenes_dir/$name.iq.part" "$scenes_dir/$name.iq"
    echo "$stamp" >"$scenes_dir/$name.args"
}

# Suppression (dB) of a zelmeasure run, or "-".
depth_of() {
    "$zelmeasure" "$@" --parts 1 | awk '/^suppression/ { print $2; found = 1 } END { if (!found) print "-" }'
}

# The bursts scene's extra measures over the last 75 %: "BURSTS_DB GAPS_DB", the depth over the bursts (harmonic
# mean of the bursts' linear ratios, the carrier being as strong in each) and the residual's power over the
# recording's in the gaps (mean of the gaps' linear ratios), from per-burst and per-gap zelmeasure runs.
burst_measures() {
    local name=$1 residual=$2 samples=$3 from=$4
    local on=43200 period=48000 zero=$residual.zero
    head -c $((samples * 4)) /dev/zero >"$zero"
    local k a b bursts="" gaps=""
    for ((k = 0; k * period < samples; ++k)); do
        a=$((k * period)) b=$((k * period + on))
        if ((a < from)); then a=$from; fi
        if ((b > a)); then
            bursts+=" $(depth_of "$scenes_dir/$name.iq" "$residual" "$scenes_dir/$name.ideal" --from "$a" --to "$b")"
        fi
        a=$((k * period + on)) b=$(((k + 1) * period))
        if ((b > samples)); then b=$samples; fi
        if ((a < from)); then a=$from; fi
        if ((b > a)); then
            gaps+=" $(depth_of "$scenes_dir/$name.iq" "$residual" "$zero" --from "$a" --to "$b")"
        fi
    done
    rm -f "$zero"
    awk -v bursts="$bursts" -v gaps="$gaps" 'BEGIN {
        n = split(bursts, d, " "); s = 0; for (i = 1; i <= n; ++i) s += 10 ^ (-d[i] / 10); printf "%.2f ", -10 * log(s / n) / log(10);
        n = split(gaps, d, " "); s = 0; for (i = 1; i <= n; ++i) s += 10 ^ (-d[i] / 10); printf "%+.2f", 10 * log(s / n) / log(10) }'
}

# One run: TAG PROGRAM MODE then the scene line's first seven fields. Prints "name tag mode depth [bursts gaps]".
measure_run() {
    local tag=$1 program=$2 mode=$3 name=$4 samples=$5 offset=$6 bw=$7 symrate=$8 code=$9
    local out=$work/$name.$tag.$mode
    local run=("$program") option=()
    [[ $mode == enhanced ]] && option=(--enhanced)
    if [[ $mode == ceiling ]]; then
        run=(env ZEL_TRUE_SYMBOLS="$scenes_dir/$name.sym" "$ceiling")
        option=(--enhanced)
    fi
    if ! "${run[@]}" --threads 1 "${option[@]}" "$scenes_dir/$name.iq" "$out" 96000 "$offset" "$bw" "$symrate" "$code" \
        14 0 "$samples" 2>"$out.err"; then
        echo "$name $tag $mode failed"
        return 0
    fi
    local residual=${out}_0_$samples.~xqr
    local from=$((samples / 4))
    local line
    line="$name $tag $mode $(depth_of "$scenes_dir/$name.iq" "$residual" "$scenes_dir/$name.ideal" --from $from)"
    if [[ $name == bursts ]]; then
        line+=" $(burst_measures "$name" "$residual" "$samples" $from)"
    fi
    rm -f "$residual" "$out.err"
    echo "$line"
}
export -f measure_run depth_of burst_measures make_scene
export work scenes_dir zelmeasure zelgen ceiling

scene_lines >"$work/all"
# The scenes asked for and the twins they need.
while read -r line; do
    read -r name _ _ _ _ _ twin _ <<<"$line"
    if [[ $name =~ $filter ]]; then
        echo "$name"
        if [[ $twin != - ]]; then echo "$twin"; fi
    fi
done <"$work/all" | sort -u >"$work/wanted"
[[ -s $work/wanted ]] || { echo "link_scenes.sh: no scene matches '$filter'" >&2; exit 2; }
awk 'NR == FNR { want[$1] = 1; next } $1 in want' "$work/wanted" "$work/all" >"$work/scenes"

echo "writing $(wc -l <"$work/scenes") scenes into $scenes_dir ..." >&2
tr '\n' '\0' <"$work/scenes" | xargs -0 -P "$jobs" -I{} bash -c 'make_scene {}'

programs=("A $zelcancel")
[[ -n $zelcancel2 ]] && programs+=("B $zelcancel2")
while read -r name samples offset bw symrate code rest; do
    for entry in "${programs[@]}"; do
        for mode in $modes; do
            [[ $mode == ceiling && ${entry%% *} != A ]] && continue
            echo "${entry%% *} ${entry#* } $mode $name $samples $offset $bw $symrate $code"
        done
    done
done <"$work/scenes" >"$work/jobs"
echo "$(wc -l <"$work/jobs") runs, $jobs at a time ..." >&2
tr '\n' '\0' <"$work/jobs" | xargs -0 -P "$jobs" -I{} bash -c 'measure_run {}' >"$work/results"

# The table, in scene order: depth per program and mode, and the twin's (program A, enhanced).
echo "program A: $zelcancel${zelcancel2:+; program B: $zelcancel2}"
header="scene"
for entry in "${programs[@]}"; do
    for mode in $modes; do
        [[ $mode == ceiling && ${entry%% *} != A ]] && continue
        header+=" ${entry%% *}-$mode"
    done
done
header+=" twin-A-enhanced"
awk -v header="$header" -v modes="$modes" -v tags="$([[ -n $zelcancel2 ]] && echo "A B" || echo A)" '
    NR == FNR { d[$1 " " $2 " " $3] = $4; if ($1 == "bursts") extra[$2 " " $3] = $5 " " $6; next }
    FNR == 1 { n = split(header, h, " "); printf "%-20s", h[1]; for (i = 2; i <= n; ++i) printf " %16s", h[i]; print "" }
    $1 ~ /^falselock-/ { fl[++nf] = $1; next }
    {
        printf "%-20s", $1
        nt = split(tags, t, " "); nm = split(modes, m, " ")
        for (i = 1; i <= nt; ++i) for (j = 1; j <= nm; ++j) {
            if (t[i] != "A" && m[j] == "ceiling") continue
            k = $1 " " t[i] " " m[j]; printf " %16s", (k in d) ? d[k] : "-"
        }
        tw = $7 " A enhanced"; printf " %16s\n", ($7 != "-" && tw in d) ? d[tw] : "-"
    }
    END {
        if (length(extra)) {
            print ""; print "bursts: depth over the bursts / residual over recording in the gaps (dB), last 75 %:"
            nt = split(tags, t, " "); nm = split(modes, m, " ")
            for (i = 1; i <= nt; ++i) for (j = 1; j <= nm; ++j) {
                k = t[i] " " m[j]; if (!(k in extra)) continue
                split(extra[k], x, " "); printf "  %-12s bursts %7s   gaps %7s\n", k, x[1], x[2]
            }
        }
        if (nf) {
            print ""; print "8PSK 600 Bd false-lock scenes (falselock-S, seed and phase S): depth per seed, last 75 %:"
            nt = split(tags, t, " "); nm = split(modes, m, " ")
            for (i = 1; i <= nt; ++i) for (j = 1; j <= nm; ++j) {
                line = ""; low = 1e9; below = 0; cnt = 0
                for (s = 1; s <= nf; ++s) {
                    k = fl[s] " " t[i] " " m[j]; if (!(k in d)) continue
                    v = d[k]; sub(/^falselock-/, "", fl[s]); line = line sprintf(" %s:%s", fl[s], v); fl[s] = "falselock-" fl[s]
                    ++cnt; if (v + 0 < low) low = v + 0; if (v + 0 < 45) ++below
                }
                if (cnt) printf "  %s-%s: lowest %.2f, %d of %d below 45 dB\n   %s\n", t[i], m[j], low, below, cnt, line
            }
        }
    }' "$work/results" "$work/scenes"
