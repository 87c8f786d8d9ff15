#!/bin/sh
# The manual page and --help list the same options: every option of the tool
# and of each of its commands is in the page, and every option the page
# names exists. Fails on a page written from an older tool, on a command the
# page leaves out, and on hand-written text about options that are gone.
# Usage: man_drift_test.sh TOOL PAGE.1
set -eu
tool=$1 page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Options of one help text: the first column of its option lines.
options_of_help() {
    sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[A-Za-z]'
}

{
    "$tool" --help | options_of_help
    for cmd in $("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'); do
        echo "$cmd" >> "$work/commands"
        "$tool" "$cmd" --help | options_of_help
    done
} | sort -u > "$work/help"

# Options the page names anywhere: roff escapes and fonts removed first.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\[,/&]//g' "$page" |
    grep -oE '(^|[^A-Za-z0-9_-])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[^-]//' | sort -u > "$work/page"

status=0
if [ ! -s "$work/help" ] || [ ! -s "$work/commands" ]; then
    echo "no options or commands found in $tool --help" >&2
    exit 1
fi
missing=$(comm -23 "$work/help" "$work/page")
extra=$(comm -13 "$work/help" "$work/page")
if [ -n "$missing" ]; then
    echo "in --help but not in $page:" $missing >&2
    status=1
fi
if [ -n "$extra" ]; then
    echo "in $page but in no --help:" $extra >&2
    status=1
fi
# Each command has its own part of the page.
while read -r cmd; do
    if ! grep -q "^torvel\\\\-onefile $cmd " "$page"; then
        echo "command $cmd has no part in $page" >&2
        status=1
    fi
done < "$work/commands"
[ $status -eq 0 ] && echo "$(wc -l < "$work/help") options of $(wc -l < "$work/commands") commands, in both"
exit $status
