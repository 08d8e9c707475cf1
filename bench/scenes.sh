# The generated scenes of the bench scripts (sourced by bench/run.sh and bench/compare_runs.sh).
#
# scene_line NAME prints "rate L symbol-rate offset bandwidth count seed" for the QPSK (code 2) scenes:
#   96k  96 kHz,  L = 14,   600 Bd,  2,000,000 samples
#   1m   1 MHz,   L = 16,  250 kBd,  4,000,000 samples
#   10m  10 MHz,  L = 20,  2.5 MBd, 20,000,000 samples
#   demo the recording of scripts/demo.sh: 96 kHz, a QPSK carrier over a weaker BPSK one, 520,000 samples (run
#        from sample 1000 for 500,000 samples, as the demo does)
# make_scene ZELGEN NAME PATH writes the scene to PATH unless it is there.

scene_line() {
    case $1 in
        96k) echo "96000 14 600 -1500 800 2000000 3" ;;
        1m) echo "1000000 16 250000 100000 337500 4000000 4" ;;
        10m) echo "10000000 20 2500000 1000000 3375000 20000000 5" ;;
        demo) echo "96000 14 600 -1500 800 520000 3" ;;
        *) echo "unknown scene $1" >&2; return 2 ;;
    esac
}

make_scene() {
    local zelgen=$1 name=$2 path=$3 rate L symrate offset bandwidth count seed
    [[ -f $path ]] && return 0
    read -r rate L symrate offset bandwidth count seed <<<"$(scene_line "$name")"
    if [[ $name == demo ]]; then
        "$zelgen" "$path" --rate 96000 --samples 520000 --noise 30 \
            --carrier qpsk,offset=-1500,symrate=600,rms=8000,phase=0.3,seed=3 \
            --carrier bpsk,offset=-1400,symrate=150,rms=300,seed=5 >/dev/null
    else
        "$zelgen" "$path" --rate "$rate" --samples "$count" --noise 30 \
            --carrier "qpsk,offset=$offset,symrate=$symrate,rms=8000,seed=$seed" >/dev/null
    fi
}
