#!/bin/sh
# Packs examples/hello into one executable and runs it with a few arguments.
set -u
build=${1:-build}
out="$build/hello.bin"
"$build/torvel-onefile" pack -o "$out" examples/hello || exit 1
echo "packed: $out ($(stat -c %s "$out") bytes)"
echo "\$ $out 'first argument' second"
"$out" 'first argument' second
echo "exit status: $?"
