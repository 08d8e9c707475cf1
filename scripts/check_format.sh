#!/usr/bin/env bash
# Checks the layout (.clang-format) of the C++ lines changed since a base commit: the lines a change adds or edits
# must be as clang-format lays them out; the rest of the tree is left as it is (much of it was laid out by hand).
# Moved and renamed files count only their edited lines (git diff -M).
#
#   scripts/check_format.sh [BASE]     (or ZEL_FORMAT_BASE=BASE)
#
# BASE defaults to the merge-base with main (origin/main when there is no local main) on a branch off main, and to
# HEAD~1 (the last commit, or the whole of a merge) on main itself or a commit of its history; the working tree's uncommitted changes
# are included. Without such a commit (a shallow clone of one commit) the check is skipped with a note. Exit 1 with
# the changes clang-format would make; `git clang-format BASE` applies them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
note() { echo "check_format: $1" >&2; }

if ! command -v clang-format >/dev/null || ! command -v clang-format-diff >/dev/null; then
    note "clang-format (Debian package clang-format, scripts/setup.sh installs it) not found: skipped"
    exit 0
fi
if ! git rev-parse --git-dir >/dev/null 2>&1; then
    note "not a git work tree: skipped"
    exit 0
fi
base=${1:-${ZEL_FORMAT_BASE:-}}
if [ -z "$base" ]; then
    main=""
    for ref in main origin/main; do
        if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
            main=$ref
            break
        fi
    done
    if [ -n "$main" ]; then
        base=$(git merge-base HEAD "$main" || true)
        # HEAD on main or behind it: its own last commit.
        if [ "$base" = "$(git rev-parse HEAD)" ]; then
            base=""
        fi
    fi
    if [ -z "$base" ] && git rev-parse -q --verify 'HEAD~1^{commit}' >/dev/null; then
        base=HEAD~1
    fi
fi
if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    note "no base commit to compare with (${base:-none found}): skipped"
    exit 0
fi
changes=$(git diff -U0 -M --no-color --diff-filter=d "$base" -- '*.cpp' '*.h' | clang-format-diff -p1 -style=file)
if [ -n "$changes" ]; then
    printf '%s\n' "$changes"
    note "the lines above changed since $(git rev-parse --short "$base") are not laid out as .clang-format says" \
        "(apply with: git clang-format $(git rev-parse --short "$base"))"
    exit 1
fi
note "the C++ lines changed since $(git rev-parse --short "$base") are laid out as .clang-format says"
