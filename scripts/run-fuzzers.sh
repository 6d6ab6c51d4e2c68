#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds each on a copy of its seed corpus (the corpus in
# the repository never grows) and fails on a crash, a sanitizer report, a leak or a timeout.
# Expects `cmake --preset fuzz && cmake --build --preset fuzz` to have run.
#   scripts/run-fuzzers.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: run-fuzzers.sh SECONDS}
build=${TOLVA_FUZZ_BUILD:-build/fuzz}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "run-fuzzers: $binary is missing (build the fuzz preset first)" >&2
    exit 1
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp -R "$seeds". "$work/$target/corpus/"
  echo "== fuzz $target for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" >"$work/$target/log" 2>&1; then
    status=1
    echo "run-fuzzers: $target failed; the end of its log:" >&2
    tail -n 60 "$work/$target/log" >&2
    for artifact in "$work/$target/artifacts"/*; do
      [ -e "$artifact" ] || continue
      echo "run-fuzzers: failing input ($artifact), base64:" >&2
      base64 "$artifact" >&2
    done
  else
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$work/$target/log" || true
  fi
done
exit $status
