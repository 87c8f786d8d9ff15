#!/bin/sh
# Stands in for torvel-onefile when help2man writes the manual page: --help
# prints the tool's help and then every command's, so that the page lists
# each command and each option exactly as the tool does.
# Usage (by help2man): TORVEL_ONEFILE=path/to/torvel-onefile all-help.sh --help|--version
set -eu
tool=${TORVEL_ONEFILE:?TORVEL_ONEFILE names the tool}
if [ "${1:-}" = --version ]; then
    exec "$tool" --version
fi
"$tool" --help
for cmd in $("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'); do
    echo
    # The first line repeats the summary above; the usage line becomes the
    # paragraph, each list a subsection named after the command.
    "$tool" "$cmd" --help | sed -e '1d' \
        -e "s/^Usage: \(.*\)/\1/" \
        -e "s/^Positionals:\$/Arguments of $cmd:/" \
        -e "s/^Options:\$/Options of $cmd:/"
done
