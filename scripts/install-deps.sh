#!/bin/sh
# Installs the Debian packages that a build needs and that are missing.
# Usage: scripts/install-deps.sh [base|bench|fuzz]...
# A second run finds everything in place and installs nothing.
set -eu

# strace delays a system call on purpose in the signal tests; help2man writes
# the manual page; dpkg-dev (dpkg-shlibdeps) and file (which CPack uses to
# find binaries) build the Debian package, lintian checks it; git names the
# commit in --version. The tests use all of them.
base="cmake make g++ gcc libzstd-dev zstd libgtest-dev libcli11-dev libfmt-dev pkg-config valgrind strace
      help2man dpkg-dev lintian file git"
bench="hyperfine makeself time python3"
fuzz="clang libclang-rt-14-dev"

wanted=""
[ $# -eq 0 ] && set -- base
for group in "$@"; do
    case "$group" in
        base) wanted="$wanted $base" ;;
        bench) wanted="$wanted $base $bench" ;;
        fuzz) wanted="$wanted $base $fuzz" ;;
        *) echo "install-deps: unknown group '$group' (base, bench, fuzz)" >&2; exit 2 ;;
    esac
done

missing=""
for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        case " $missing " in *" $pkg "*) ;; *) missing="$missing $pkg" ;; esac
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing" >&2
    echo "install-deps: run: sudo apt-get install -y$missing" >&2
    exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends $missing </dev/null; then
    apt-get update </dev/null
    apt-get install -y --no-install-recommends $missing </dev/null
fi
