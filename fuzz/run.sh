#!/usr/bin/env bash
# Fuzzes every harness built in BUILD_DIR (the fuzz preset's build) for
# SECONDS each, all at once, each on a fresh copy of its committed corpus,
# under the memory limits that make an amplification a finding:
#   fuzz/run.sh BUILD_DIR [SECONDS]
# A crash, leak, timeout or limit breach fails the run and prints the input
# (hex dump) and the harness's report; keep the input in fuzz/corpus/NAME/
# with the fix.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
secs="${2:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pids=()
names=()
for src in "$here"/fuzz_*.cpp; do
  name="$(basename "$src" .cpp)"
  name="${name#fuzz_}"
  bin="$build/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz: $bin missing" >&2; exit 2; }
  mkdir -p "$work/$name/corpus"
  cp "$here/corpus/$name/"* "$work/$name/corpus/"
  dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  "$bin" -max_total_time="$secs" -timeout=30 -rss_limit_mb=1024 -malloc_limit_mb=256 \
      -print_final_stats=1 "${dict[@]}" -artifact_prefix="$work/$name/" \
      "$work/$name/corpus" >"$work/$name/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $name: $(grep -m1 '^stat::number_of_executed_units' "$work/$name/log" | awk '{print $2}') runs, no finding"
  else
    failed=1
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name/log"
    for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
      [ -f "$a" ] || continue
      echo "--- input $(basename "$a") ($(stat -c %s "$a") bytes):"
      od -A x -t x1z -v "$a" | head -n 64
    done
  fi
done
exit "$failed"
