#!/bin/sh
# Runs one fuzz target for a bounded time: run.sh target seconds corpus seeds
# findings-prefix. New inputs go to corpus (seeds are only read); a finding
# is written under findings-prefix and fails the run. Ends with the target's
# count of runs and its rate.
set -eu
target=$1 seconds=$2 corpus=$3 seeds=$4 prefix=$5
# 0 would mean no limit to the fuzzer.
[ "$seconds" -ge 1 ] 2>/dev/null || { echo "run.sh: seconds must be 1 or more: $seconds" >&2; exit 2; }
log=$corpus.log
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$prefix" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  exit "$status"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "$(basename "$target"): $runs runs in $seconds s ($((runs / seconds)) per second)"
