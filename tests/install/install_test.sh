#!/bin/sh
# make install's step into a DESTDIR under a scratch folder: the files land
# where Debian users expect them, the installed tool packs examples/hello on
# its own, completion and manual pages work, and uninstall removes exactly
# what was installed. Nothing is installed into the machine itself.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 src=$2
. "$src/tests/install/lib.sh"

root=$work/root
prefix=/usr/local
mkdir -p "$root$prefix/bin"
echo "not ours" > "$root$prefix/bin/other-tool"

DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
# What `make install` keeps for `make uninstall`.
awk -v root="$root" '{ print root $0 }' "$build/install_manifest.txt" > "$work/installed-files.txt"

p=$root$prefix
for f in bin/torvel-onefile share/man/man1/torvel-onefile.1.gz share/man/man7/torvel-onefile-app.7.gz \
         share/bash-completion/completions/torvel-onefile share/doc/torvel-onefile/README.md \
         share/doc/torvel-onefile/LICENSE share/doc/torvel-onefile/LICENSE.zstd; do
    [ -f "$p/$f" ] || fail "not installed: $prefix/$f"
done
[ -x "$p/bin/torvel-onefile" ] || fail "$prefix/bin/torvel-onefile is not executable"
grep -q "MIT License" "$p/share/doc/torvel-onefile/LICENSE" || fail "LICENSE is not the MIT licence"
grep -q "For Zstandard software" "$p/share/doc/torvel-onefile/LICENSE.zstd" || fail "LICENSE.zstd lacks zstd's notice"

pack_and_run_hello "$p/bin/torvel-onefile" "$src"

check_man_page "$p/share/man/man1/torvel-onefile.1.gz"
check_man_page "$p/share/man/man7/torvel-onefile-app.7.gz"
page7=$(zcat "$p/share/man/man7/torvel-onefile-app.7.gz")
for word in TORVEL_ONEFILE_PARENT TORVEL_ORIGINAL_ARGV0 TMPDIR "HOW IT ENDS" MESSAGES "couldn't find attached data header"; do
    case $page7 in *"$word"*) ;; *) fail "torvel-onefile-app(7) does not mention $word" ;; esac
done

# Completion, as bash computes it for a word typed after the installed tool.
complete_words() {
    bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _torvel_onefile; echo "${COMPREPLY[*]}"' \
        complete "$p/share/bash-completion/completions/torvel-onefile" "$p/bin/torvel-onefile" "$@"
}
while IFS='|' read -r words expected; do
    # shellcheck disable=SC2086
    got=$(cd "$src" && complete_words $words)
    [ "$got" = "$expected" ] || fail "completion of '$words': got '$got', expected '$expected'"
done <<'END'
ver|verify
pack --l|--level --long --launcher
list --|--help --json
pack -l 1|1 10 11 12 13 14 15 16 17 18 19
extract --f|--force
pack examples/hel|examples/hello
END

sh "$src/scripts/uninstall.sh" "$work/installed-files.txt" >/dev/null
left=$(cd "$root" && find . ! -type d | sort)
[ "$left" = "./usr/local/bin/other-tool" ] || fail "after uninstall, files left: $left"
[ ! -e "$p/share/doc/torvel-onefile" ] || fail "uninstall left share/doc/torvel-onefile"
[ -d "$p/bin" ] || fail "uninstall removed bin/, which was there before"
finish
