#!/bin/bash
# Runs every fuzz target built in BUILD for SECONDS each, one after another.
# Each target first replays its committed seeds (fuzz/corpus/NAME, which hold
# the regression inputs of every crash found so far), then fuzzes; new inputs
# go to BUILD/corpus/NAME, crashes to BUILD/crashes/. Prints one line of
# figures per target and fails when any target found a crash.
set -uo pipefail
build=${1:?usage: fuzz/run.sh BUILD SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
mkdir -p "$build/crashes"
for bin in "$build"/fuzz-*; do
    name=${bin##*/fuzz-}
    mkdir -p "$build/corpus/$name" "$here/corpus/$name"
    log="$build/$name.log"
    "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" \
        "$build/corpus/$name" "$here/corpus/$name" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    corpus=$(ls "$build/corpus/$name" | wc -l)
    seeds=$(ls "$here/corpus/$name" | wc -l)
    printf '%-10s %10s executions  %5s inputs found  %4s seeds  %s\n' "$name" "${runs:-?}" \
        "$corpus" "$seeds" "$([ $status = 0 ] && echo ok || echo "FAILED (see $log)")"
    if [ $status != 0 ]; then
        failed+=("$name")
        grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix)' "$log" | head -5
    fi
done
[ ${#failed[@]} = 0 ] || { echo "fuzz targets that failed: ${failed[*]}"; exit 1; }
