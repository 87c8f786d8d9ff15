#!/bin/sh
# Removes what an installation put in place, as listed in the manifest that
# `make install` kept (one path per line, DESTDIR included), then the
# project's own directories if they are left empty. Shared directories such
# as bin/ stay, even when empty.
# Usage: scripts/uninstall.sh MANIFEST
set -eu
manifest=${1:?usage: uninstall.sh MANIFEST}
if [ ! -f "$manifest" ]; then
    echo "uninstall: no $manifest: nothing was installed from this build directory (make install)" >&2
    exit 1
fi
dirs=""
while IFS= read -r path; do
    [ -n "$path" ] || continue
    if [ -e "$path" ] || [ -L "$path" ]; then
        rm -f -- "$path"
        echo "uninstall: removed $path"
    fi
    parent=$(dirname -- "$path")
    if [ "$(basename -- "$parent")" = torvel-onefile ]; then
        dirs="$dirs
$parent"
    fi
done < "$manifest"
printf '%s\n' "$dirs" | sort -u | while IFS= read -r dir; do
    if [ -n "$dir" ] && rmdir -- "$dir" 2>/dev/null; then echo "uninstall: removed $dir/"; fi
done
rm -f -- "$manifest"
