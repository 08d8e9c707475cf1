# bash completion for zelcancel: its options (each once), their values, and the ten arguments by position.
# Installed as share/bash-completion/completions/zelcancel, where bash-completion loads it the first time
# zelcancel is completed; or read it by hand: source completions/zelcancel.bash
# Needs nothing but bash itself.

# Every option, and those that take a value (the next word, or after '=' in the same word).
_zelcancel_options=(--threads --output --format --output-format --report --plot --plot-span --sigmf --progress
    --enhanced --center-frequency --carrier-frequency --no-memory-check --piece --piece-margin --help --version)
_zelcancel_valued=" --threads --output --format --output-format --report --plot --plot-span --piece --piece-margin --center-frequency --carrier-frequency "

# Sets COMPREPLY to the words of $2 (one per line) that begin with $1.
_zelcancel_reply() {
    local word
    COMPREPLY=()
    while IFS= read -r word; do
        [[ -n $word && $word == "$1"* ]] && COMPREPLY+=("$word")
    done <<<"$2"
}

# Sets COMPREPLY to the files and folders that begin with $1; with $2 = picture, only the files whose names end in
# .png or .svg (and the folders). The replies are marked as names, so bash quotes them and adds '/' to folders.
_zelcancel_files() {
    local name
    COMPREPLY=()
    while IFS= read -r name; do
        [[ -n $name ]] || continue
        if [[ -d $name || ${2:-} != picture || $name == *.png || $name == *.svg ]]; then
            COMPREPLY+=("$name")
        fi
    done < <(compgen -f -- "$1")
    compopt -o filenames 2>/dev/null
    return 0
}

# The value of option $1, beginning with $2.
_zelcancel_value() {
    case $1 in
    --format) _zelcancel_reply "$2" $'ci16\ncs8\ncu8\ncf32' ;;
    --output-format) _zelcancel_reply "$2" $'ci16\ncf32' ;;
    --threads)
        local cores
        cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
        _zelcancel_reply "$2" "$(seq 1 $((cores < 64 ? cores : 64)))"
        ;;
    --output | --report)
        _zelcancel_files "$2"
        [[ -z $2 || $2 == - ]] && COMPREPLY+=(-)
        return 0
        ;;
    --plot) _zelcancel_files "$2" picture ;;
    *) COMPREPLY=() ;; # --plot-span HZ, --piece K/P, --piece-margin B, the frequencies: numbers
    esac
}

_zelcancel() {
    # bash splits 'a=b' into 'a' '=' 'b': the words up to the cursor are joined back at each '='.
    local words=() i joining=0
    for ((i = 1; i <= COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == = && ${#words[@]} -gt 0 ]]; then
            words[${#words[@]} - 1]+="="
            joining=1
        elif ((joining)); then
            words[${#words[@]} - 1]+=${COMP_WORDS[i]}
            joining=0
        else
            words+=("${COMP_WORDS[i]}")
        fi
    done
    ((${#words[@]} > 0)) || words=("")
    local last=$((${#words[@]} - 1))
    local cur=${words[last]}

    # The words before the cursor: the options given, whether the last one waits for its value, the arguments.
    local given=" " pending="" positional=0 ended=0 word
    for ((i = 0; i < last; i++)); do
        word=${words[i]}
        if [[ -n $pending ]]; then
            pending=""
        elif ((ended == 0)) && [[ $word == -- ]]; then
            ended=1
        elif ((ended == 0)) && [[ $word == --* ]]; then
            given+="${word%%=*} "
            [[ $word != *=* && $_zelcancel_valued == *" $word "* ]] && pending=$word
        else
            positional=$((positional + 1))
        fi
    done

    if [[ -n $pending ]]; then
        _zelcancel_value "$pending" "$cur"
        return
    fi
    if ((ended == 0)) && [[ $cur == --*=* ]]; then
        # --option=value: the value's replies replace only what follows '=' (bash has split the word there).
        _zelcancel_value "${cur%%=*}" "${cur#*=}"
        return
    fi
    if ((ended == 0)) && [[ $cur == -* && $cur != -[0-9]* ]]; then
        # An option not given yet; a lone '-' may also be INPUT or OUTPUT_BASE (standard input, no base name).
        local option choices=""
        for option in "${_zelcancel_options[@]}"; do
            [[ $given == *" $option "* ]] || choices+="$option"$'\n'
        done
        _zelcancel_reply "$cur" "$choices"
        [[ $cur == - ]] && ((positional < 2)) && COMPREPLY+=(-)
        return 0
    fi
    case $((positional + 1)) in
    1 | 2) # INPUT (a recording, or '-' for standard input), OUTPUT_BASE (a name in a folder, or '-' with --output)
        _zelcancel_files "$cur"
        [[ -z $cur ]] && COMPREPLY+=(-)
        ;;
    7) _zelcancel_reply "$cur" "$(seq 1 9)" ;;  # MODULATION
    8) _zelcancel_reply "$cur" "$(seq 6 26)" ;; # L
    *) COMPREPLY=() ;;                          # rates, frequencies and sample numbers
    esac
}

complete -F _zelcancel zelcancel
