#!/bin/sh
# Writes zelcancel's manual page: the template's hand-written sections, with the synopsis, the arguments and the
# options taken from the program's own usage text (`zelcancel --help`), so that the page lists exactly the options
# of the program it is installed with. The build runs it (the man_page target); by hand:
#     sh docs/usage-to-man.sh build/zelcancel docs/zelcancel.1.in zelcancel.1 1.2.0 2027-01-02
#
# The usage text's shape: a line "usage: ..." (and its indented continuation) is the synopsis; a line at the left
# margin, "options (remark):" or "name: text", starts a section; a line indented by two spaces is an entry, its
# term up to the first two blanks and its description after them; a line indented further goes on with the line
# before it.
set -eu
if [ $# -ne 5 ]; then
    echo "usage: $0 PROGRAM TEMPLATE OUTPUT VERSION DATE" >&2
    exit 2
fi
program=$1 template=$2 output=$3 version=$4 date=$5
usage=$(mktemp)
page=$output.partial
trap 'rm -f "$usage" "$page"' EXIT
"$program" --help >"$usage"
if [ ! -s "$usage" ]; then
    echo "$0: $program --help printed nothing" >&2
    exit 1
fi
awk -v version="$version" -v date="$date" '
# roff text: backslashes and minus signs escaped; a line that would begin with a control character is guarded.
function roff(text) {
    gsub(/\\/, "\\e", text)
    gsub(/-/, "\\-", text)
    if (text ~ /^[.\047]/) text = "\\&" text
    return text
}
function upper_first(text) { return toupper(substr(text, 1, 1)) substr(text, 2) }
# A term: options (words beginning with "-") in bold, their values and argument names in italics.
function term(text,    n, i, words, word, tail, out) {
    n = split(text, words, " ")
    out = ""
    for (i = 1; i <= n; i++) {
        word = words[i]
        tail = ""
        if (word ~ /,$/) { tail = ","; word = substr(word, 1, length(word) - 1) }
        out = out (i > 1 ? " " : "") (word ~ /^-/ ? "\\fB" : "\\fI") roff(word) "\\fR" tail
    }
    return out
}
# The synopsis: the program in bold, the rest in italics ([ and ] upright).
function synopsis(text,    n, i, words, word, out) {
    n = split(text, words, " ")
    out = ".B " roff(words[1]) "\n"
    for (i = 2; i <= n; i++) {
        word = roff(words[i])
        gsub(/\[/, "\\fR[\\fI", word)
        gsub(/\]/, "\\fR]\\fI", word)
        out = out (i > 2 ? " " : "") "\\fI" word "\\fR"
    }
    return out "\n"
}
function flush() {
    if (kind == "synopsis") generated["synopsis"] = generated["synopsis"] synopsis(text)
    else if (kind == "entry") body = body ".TP\n" term(entry) "\n" roff(text) "\n"
    else if (kind == "paragraph") body = body ".PP\n" roff(text) "\n"
    kind = ""
    text = ""
}
FNR == NR {
    line = $0
    sub(/[ \t]+$/, "", line)
    if (line == "") { flush(); next }
    if (line ~ /^usage: /) {
        flush(); kind = "synopsis"; text = substr(line, 8); next
    }
    if (line ~ /^   /) {
        # goes on with the line before
        sub(/^ +/, "", line)
        text = text (text == "" ? "" : " ") line
        next
    }
    if (line ~ /^  [^ ]/) {
        flush()
        sub(/^  /, "", line)
        cut = index(line, "  ")
        if (cut == 0) { kind = "entry"; entry = line; text = ""; next }
        kind = "entry"
        entry = substr(line, 1, cut - 1)
        text = substr(line, cut)
        sub(/^ +/, "", text)
        next
    }
    # a section: "name (remark):" or "name: text"
    flush()
    if (sections == 0 && body != "") generated["sections"] = generated["sections"] ".SH ARGUMENTS\n" body
    else generated["sections"] = generated["sections"] body
    body = ""
    sections++
    name = line
    remark = ""
    if (match(name, / \(.*\):?$/)) {
        remark = substr(name, RSTART + 2)
        sub(/\):?$/, "", remark)
        name = substr(name, 1, RSTART - 1)
    } else if (match(name, /: /)) {
        remark = substr(name, RSTART + 2)
        name = substr(name, 1, RSTART - 1)
    }
    sub(/:$/, "", name)
    generated["sections"] = generated["sections"] ".SH " roff(toupper(name)) "\n"
    if (remark != "") { kind = "paragraph"; text = upper_first(remark) (remark ~ /[.:]$/ ? "" : ".") }
    next
}
FNR == 1 {
    flush()
    if (sections == 0 && body != "") generated["sections"] = generated["sections"] ".SH ARGUMENTS\n" body
    else generated["sections"] = generated["sections"] body
    if (generated["synopsis"] == "" || generated["sections"] == "") {
        print "usage-to-man: the usage text has no synopsis or no entries" > "/dev/stderr"
        failed = 1
        exit 1
    }
}
$0 == "@SYNOPSIS@" { printf ".SH SYNOPSIS\n%s", generated["synopsis"]; next }
$0 == "@ARGUMENTS_AND_OPTIONS@" { printf "%s", generated["sections"]; next }
{
    gsub(/@VERSION@/, version)
    gsub(/@DATE@/, date)
    print
}
' "$usage" "$template" >"$page"
mv "$page" "$output"
