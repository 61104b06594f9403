#!/bin/sh
# Runs every fuzz target for SECONDS at once, each from its seed corpus in tests/fuzz/corpus and
# the inputs earlier runs kept in BUILD/corpus, and fails if any target found anything.
# Usage: run.sh BUILD SECONDS
set -u
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# The fuzz build writes down the targets it makes (their list is in cmake/sources.cmake).
targets=$(cat "$build/fuzz-targets" 2>/dev/null)
[ -n "$targets" ] || { echo "run.sh: no fuzz targets listed in $build/fuzz-targets" >&2; exit 2; }

mkdir -p "$build/logs" "$build/findings"
pids=""
for target in $targets; do
  mkdir -p "$build/corpus/$target"
  dict=""
  [ -f "$here/$target.dict" ] && dict="-dict=$here/$target.dict"
  # -timeout turns a hang into a finding; -rss_limit_mb does the same for runaway memory.
  "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" $dict \
    "$build/corpus/$target" "$here/corpus/$target" >"$build/logs/$target.log" 2>&1 &
  pids="$pids $!"
done

failed=0
set -- $pids
for target in $targets; do
  wait "$1" || failed=1
  shift
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log")
  echo "fuzz $target: ${runs:-?} inputs in ${seconds}s"
done
if [ -n "$(ls -A "$build/findings")" ] || [ "$failed" != 0 ]; then
  echo "fuzzing found faults; inputs in $build/findings, logs in $build/logs:" >&2
  ls "$build/findings" >&2
  exit 1
fi
echo "fuzzing found nothing"
