#!/bin/sh
# make deb's package, built into a scratch folder: its control data and
# contents as dpkg-deb shows them, lintian without errors, and the tool run
# from the package unpacked into a scratch root (never installed).
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -eu
build=$1 src=$2 version=$3
. "$src/tests/install/lib.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; finish; }
deb=$(ls "$work"/pkg/torvel-onefile_*.deb)
[ "$(basename "$deb")" = "torvel-onefile_${version}_amd64.deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = torvel-onefile ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not the project's $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
# Depends as dpkg-shlibdeps computes it from the binary: the C library with
# a version, and the shared zstd and fmt the tool itself uses.
depends=$(field Depends)
for lib in "libc6 (>= " "libzstd1 (>= " "libstdc++6 (>= " "libfmt"; do
    case $depends in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort > "$work/contents"
cat > "$work/expected" <<'END'
./usr/bin/torvel-onefile
./usr/share/bash-completion/completions/torvel-onefile
./usr/share/doc/torvel-onefile/LICENSE
./usr/share/doc/torvel-onefile/LICENSE.zstd
./usr/share/doc/torvel-onefile/README.md
./usr/share/doc/torvel-onefile/changelog.gz
./usr/share/doc/torvel-onefile/copyright
./usr/share/man/man1/torvel-onefile.1.gz
./usr/share/man/man7/torvel-onefile-app.7.gz
END
diff -u "$work/expected" "$work/contents" >&2 || fail "package contents differ (see diff above)"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1 } END { exit bad }' || fail "files not owned by root"

# lintian: no errors; warnings are listed in the README.
lintian --fail-on error "$deb" > "$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian reports errors"; }

dpkg-deb -x "$deb" "$work/root"
copyright=$work/root/usr/share/doc/torvel-onefile/copyright
grep -q "^License: BSD-3-clause" "$copyright" || fail "copyright lacks zstd's BSD licence"
grep -q "Meta Platforms" "$copyright" || fail "copyright lacks zstd's copyright holder"
pack_and_run_hello "$work/root/usr/bin/torvel-onefile" "$src"
"$work/root/usr/bin/torvel-onefile" --version | grep -q "^torvel-onefile $version" || fail "--version of the package"
finish
