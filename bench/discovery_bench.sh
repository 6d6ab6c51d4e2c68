#!/bin/bash
# Builds the release tree and times the scoped QEMU search against pgrep on a crowded process
# table, inside a private pid namespace so that every process it starts ends with it.
#   bash bench/discovery_bench.sh [EXTRA_PROCESSES] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target discovery_bench >/dev/null
exec unshare --pid --fork --mount-proc "$build/bench/discovery_bench" "${1:-2000}" "${2:-20}"
