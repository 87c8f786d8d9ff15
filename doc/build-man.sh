#!/bin/sh
# Writes the manual pages and the Debian changelog into OUT, each also
# gzipped for installation:
#   torvel-onefile.1      help2man from the tool's --help (all commands) and
#                         doc/torvel-onefile.h2m;
#   torvel-onefile-app.7  the README's "Running a packed application";
#   changelog             a one-entry Debian changelog for the version.
# Dates follow SOURCE_DATE_EPOCH when it is set, for reproducible packages.
# Usage: doc/build-man.sh TOOL SOURCE_DIR OUT VERSION
set -eu
tool=$1 src=$2 out=$3 version=$4
when=${SOURCE_DATE_EPOCH:-$(date +%s)}
mkdir -p "$out/help"

# help2man names the page after the program it runs.
cp "$src/doc/all-help.sh" "$out/help/torvel-onefile"
chmod +x "$out/help/torvel-onefile"
TORVEL_ONEFILE=$tool SOURCE_DATE_EPOCH=$when help2man --no-info --version-string="$version" \
    --include "$src/doc/torvel-onefile.h2m" --output "$out/torvel-onefile.1" "$out/help/torvel-onefile"

awk -v section="Running a packed application" -v page=torvel-onefile-app -v mansect=7 \
    -v version="$version" -v date="$(LC_ALL=C date -u -d "@$when" '+%B %Y')" \
    -v summary="running an application packed by torvel-onefile" \
    -v see_also='\fBtorvel-onefile\fR(1)' \
    -f "$src/doc/md2man.awk" "$src/README.md" > "$out/torvel-onefile-app.7.tmp"
mv "$out/torvel-onefile-app.7.tmp" "$out/torvel-onefile-app.7"

cat > "$out/changelog" <<END
torvel-onefile ($version) unstable; urgency=medium

  * Version $version. The changes are in the project's git history.

 -- Torvel onefile developers <torvel-onefile@example.org>  $(LC_ALL=C date -u -R -d "@$when")
END

for f in torvel-onefile.1 torvel-onefile-app.7 changelog; do
    gzip -9 -n -c "$out/$f" > "$out/$f.gz"
done
