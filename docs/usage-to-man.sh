#!/bin/sh
# Writes zelcancel's manual page: the template's hand-written sections, with the synopsis, the arguments and the
# options taken from the program's own usage text (`zelcancel --help`), so that the page lists exactly the options
# of the program it is installed with. The build runs it (the man_page target); by hand:
#     sh docs/usage-to-man.sh build/zelcancel docs/zelcancel.1.in zelcancel.1 1.2.0 2027-01-02
#
# The usage text's shape: a line "usage: ..." (and its indented continuation) is the synopsis; a line at the left
# margin that ends in a colon, "options:" or "options (remark):", starts a section (the entries before the first
# one are the arguments); any other line at the margin is a paragraph; a line indented by two spaces is an entry,
# its term up to the first two blanks and its description after them; a line indented further goes on with the
# line before it.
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
        word = "\\fI" word "\\fR"
        gsub(/\\fI\\fR/, "", word)
        out = out (i > 2 ? " " : "") word
    }
    return out "\n"
}
function flush() {
    if (kind == "synopsis") synopsis_text = synopsis_text synopsis(text)
    else if (kind == "entry") body = body ".TP\n" term(entry) "\n" (text == "" ? "" : roff(text) "\n")
    else if (kind == "paragraph") body = body ".PP\n" roff(text) "\n"
    kind = ""
    text = ""
}
# Ends a section: its entries and paragraphs go under its heading (before the first heading: ARGUMENTS).
function end_section() {
    flush()
    if (body != "") sections_text = sections_text (heading == "" ? ".SH ARGUMENTS\n" : "") body
    body = ""
}
FNR == NR {
    line = $0
    sub(/[ \t]+$/, "", line)
    if (line == "") { flush(); next }
    if (line ~ /^usage: /) { flush(); kind = "synopsis"; text = substr(line, 8); next }
    if (line ~ /^   / || (line ~ /^[^ ]/ && line !~ /:$/ && kind == "paragraph")) {
        # goes on with the line before
        sub(/^ +/, "", line)
        text = text (text == "" ? "" : " ") line
        next
    }
    if (line ~ /^  [^ ]/) {
        flush()
        sub(/^  /, "", line)
        kind = "entry"
        cut = index(line, "  ")
        if (cut == 0) { entry = line; text = ""; next }
        entry = substr(line, 1, cut - 1)
        text = substr(line, cut)
        sub(/^ +/, "", text)
        next
    }
    if (line !~ /:$/) { flush(); kind = "paragraph"; text = line; next }
    # a heading: "name:" or "name (remark):"
    end_section()
    heading = substr(line, 1, length(line) - 1)
    remark = ""
    if (match(heading, / \(.*\)$/)) {
        remark = substr(heading, RSTART + 2, RLENGTH - 3)
        heading = substr(heading, 1, RSTART - 1)
    }
    sections_text = sections_text ".SH " roff(toupper(heading)) "\n"
    if (remark != "") { kind = "paragraph"; text = upper_first(remark) (remark ~ /[.:]$/ ? "" : ".") }
    next
}
FNR == 1 {
    end_section()
    if (synopsis_text == "" || sections_text == "") {
        print "usage-to-man: the usage text has no synopsis or no entries" > "/dev/stderr"
        exit 1
    }
}
$0 == "@SYNOPSIS@" { printf ".SH SYNOPSIS\n%s", synopsis_text; next }
$0 == "@ARGUMENTS_AND_OPTIONS@" { printf "%s", sections_text; next }
{
    gsub(/@VERSION@/, version)
    gsub(/@DATE@/, date)
    print
}
' "$usage" "$template" >"$page"
mv "$page" "$output"
