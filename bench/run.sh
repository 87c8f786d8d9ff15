#!/bin/sh
# The launch benchmark. Usage: bench/run.sh [BUILD_DIR]   (make bench)
#
# Environment:
#   BENCH_ROUNDS        rounds of the main table (default 10)
#   BENCH_LEVEL_ROUNDS  rounds of the level/window table (default 5)
#   BENCH_PAYLOADS      comma-separated subset of tiny,python,bigfile
#   BENCH_LEVELS        payloads of the level/window table (default
#                       python,bigfile; empty to skip it)
#
# Payload trees and packed files are kept in BUILD_DIR/bench and made again
# only when their sources or the tools change. The table lands in
# bench/results.md and is printed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work="$build/bench"

for tool in hyperfine makeself zstd tar python3 /usr/bin/time; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "bench: $tool is missing (scripts/install-deps.sh bench)" >&2
        exit 1
    fi
done
[ -x "$build/torvel-launcher" ] || { echo "bench: $build/torvel-launcher is not built" >&2; exit 1; }

payloads=${BENCH_PAYLOADS:-tiny,python,bigfile}
mkdir -p "$work"
python3 "$here/payloads.py" "$work" $(echo "$payloads" | tr ',' ' ')

exec python3 "$here/bench.py" --build "$build" --work "$work" \
    --rounds "${BENCH_ROUNDS:-10}" --level-rounds "${BENCH_LEVEL_ROUNDS:-5}" \
    --payloads "$payloads" --levels "${BENCH_LEVELS-python,bigfile}" \
    --out "$here/results.md"
