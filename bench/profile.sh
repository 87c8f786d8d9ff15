#!/bin/sh
# Where the launcher's time goes. Usage: bench/profile.sh [BUILD_DIR] [LAUNCHER_SOURCE_DIR]
# Run after bench/run.sh (it uses the payload trees in BUILD_DIR/bench).
#
# - builds the launcher again with symbols (same flags as the real one, plus
#   -g -fno-omit-frame-pointer, not stripped) from LAUNCHER_SOURCE_DIR
#   (default: this repository; a private copy with a change to measure works
#   the same way) and puts it in front of the bench's packed files;
# - callgrind: instruction counts of the launcher alone, on tiny and on a
#   python subset (the standard library without its tests);
# - strace -c -f: system call counts of one launch of tiny and of python;
# - perf record -e cpu-clock -g over several launches of python and bigfile,
#   sorted by bench/perfcat.py into decoding, copies, each system call, page
#   faults (perf stat's instruction counter is not available in this VM).
# Output: BUILD_DIR/bench/profile/*, and a summary on stdout.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
src=$(cd "${2:-$here/..}" && pwd)
work="$build/bench"
out="$work/profile"
runs=${PROFILE_RUNS:-10}
mkdir -p "$out"
tmp="$out/tmp"
rm -rf "$tmp"
mkdir -p "$tmp"

for tool in valgrind callgrind_annotate strace perf; do
    command -v "$tool" >/dev/null 2>&1 || { echo "profile: $tool is missing (apt-get install valgrind strace linux-perf)" >&2; exit 1; }
done
[ -d "$work/trees/python" ] || { echo "profile: run bench/run.sh first (payload trees)" >&2; exit 1; }

# The launcher with symbols.
launcher="$out/torvel-launcher-g"
objs=""
for f in launcher/main.cpp common/fail.cpp common/bounded.cpp paths/self_path.cpp paths/expand.cpp \
         paths/dirs.cpp launcher/state.cpp launcher/reader.cpp launcher/extract.cpp launcher/child.cpp \
         launcher/cleanup.cpp common/exit.cpp; do
    o="$out/obj/$(echo "$f" | tr / _).o"
    mkdir -p "$out/obj"
    g++ -std=c++20 -Os -DNDEBUG -D_FORTIFY_SOURCE=2 -g -fno-omit-frame-pointer -fno-exceptions -fno-rtti \
        -fno-threadsafe-statics -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections \
        -fstack-protector-strong -I"$src" -c "$src/$f" -o "$o"
    objs="$objs $o"
done
# shellcheck disable=SC2086
cc -Wl,--gc-sections -Wl,-z,relro -Wl,-z,now -Wl,--as-needed -static-libgcc $objs \
    /usr/lib/x86_64-linux-gnu/libzstd.a -o "$launcher"

# A python subset for callgrind: the standard library without its tests.
sub="$work/trees/python-subset"
if [ ! -d "$sub" ]; then
    mkdir -p "$sub"
    (cd "$work/trees/python" && tar --exclude=./lib/python3.11/test -cf - .) | tar -C "$sub" -xf -
fi

# The bench's packed files get the launcher with symbols in front of their
# attached data (restub.py): no packing again. The python subset is packed
# once (defaults) and kept.
subbin="$work/art/python-subset/ours-default.bin"
if [ ! -f "$subbin" ]; then
    mkdir -p "$(dirname "$subbin")"
    if [ -x "$build/torvel-onefile" ]; then
        "$build/torvel-onefile" pack -q -o "$subbin" -e entry "$sub"
    else
        python3 "$here/minipack.py" "$build/torvel-launcher" "$subbin" entry "$sub"
    fi
fi
for p in tiny python-subset python bigfile; do
    [ -f "$work/art/$p/ours-default.bin" ] || { echo "profile: run bench/run.sh first ($p)" >&2; exit 1; }
    python3 "$here/restub.py" "$launcher" "$work/art/$p/ours-default.bin" "$out/$p.bin"
done
records() { "$build/torvel-onefile" list "$1" 2>/dev/null | grep -c '^[* ] '; }

echo "== callgrind (instructions of the launcher alone; the entry exits at once)"
for p in tiny python-subset; do
    TMPDIR=$tmp TORVEL_BENCH_NOOP=1 valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$p" \
        "$out/$p.bin" >/dev/null 2>"$out/callgrind.$p.log"
    echo "-- $p ($(records "$out/$p.bin") records)"
    callgrind_annotate --inclusive=yes "$out/callgrind.$p" 2>/dev/null \
        | grep -E '^ *[0-9,]+ +\([ 0-9.]+%\)' | head -25 | tee "$out/callgrind.$p.txt"
done

echo "== strace -c -f (system calls of one launch)"
for p in tiny python bigfile; do
    echo "-- $p ($(records "$out/$p.bin") records)"
    TMPDIR=$tmp TORVEL_BENCH_NOOP=1 strace -c -f -o "$out/strace.$p.txt" "$out/$p.bin"
    head -40 "$out/strace.$p.txt"
done

echo "== perf record -e cpu-clock -g ($runs launches each; ms are CPU per launch)"
for p in python bigfile; do
    comm=$(basename "$out/$p.bin" | cut -c1-15)
    TMPDIR=$tmp TORVEL_BENCH_NOOP=1 perf record -q -e cpu-clock -F 10000 -g -o "$out/perf.$p.data" -- \
        sh -c "i=0; while [ \$i -lt $runs ]; do \"$out/$p.bin\" || exit 1; i=\$((i+1)); done" 2>/dev/null
    echo "-- $p"
    perf script -F comm,tid,ip,sym -i "$out/perf.$p.data" 2>/dev/null \
        | python3 "$here/perfcat.py" "$comm" 10000 "$runs" | tee "$out/perf.$p.txt"
done

left=$(ls -A "$tmp")
[ -z "$left" ] || { echo "profile: left behind in TMPDIR: $left" >&2; exit 1; }
