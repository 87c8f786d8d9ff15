#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan), writes the seed
# corpora and runs each target for the given number of seconds.
# Usage: fuzz/run.sh [seconds]   (default 180)
# The corpora grow in build-fuzz/corpus/ from run to run; a crash leaves its
# input in build-fuzz/artifacts/ and fails the script.
set -eu
seconds=${1:-180}
cd "$(dirname "$0")/.."
build=build-fuzz
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVEL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_attached fuzz_entries fuzz_seeds

rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$build/seeds"
mkdir -p "$build/artifacts" "$build/logs"

# The harness unpacks into a private directory below this one; a crash skips
# its own cleanup, the trap does not.
work=$(mktemp -d /dev/shm/torvel-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TORVEL_FUZZ_DIR="$work"

status=0
summary=""
for target in attached entries; do
    corpus="$build/corpus/$target"
    log="$build/logs/$target.log"
    mkdir -p "$corpus"
    echo "fuzz: $target for ${seconds}s (log: $log)"
    # -close_fd_mask=3 silences the launcher's own failure messages; the
    # harness and the sanitizers still report on the original stderr.
    if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len=65536 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$build/seeds/$target" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
        tail -n 60 "$log"
    fi
    stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(echo "$stats" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$stats" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    line="fuzz_$target: $result, ${runs:-?} runs in ${seconds}s, ${rate:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}, corpus $(ls "$corpus" | wc -l) files"
    summary="$summary$line
"
done
printf '%s' "$summary"
exit $status
