#!/usr/bin/env bash
# Wall time of the whole cluster cleanup of a 4-node vault whose real QEMUs answer "quit",
# beside the limits of its settles (750 ms after "quit", ending once those QEMUs are gone; 1 s
# after QEMU had to be signalled, ending once it is gone),
# then the same with every QEMU stopped so that no monitor answers. Runs in a private pid
# namespace so that everything it starts ends with it.
#   bash bench/cleanup_bench.sh [ROUNDS]      (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
cmake --preset release >/dev/null
cmake --build --preset release --target cleanup_bench >/dev/null
bench=build/release/bench/cleanup_bench
ns=(--pid --fork --mount-proc --kill-child)
echo "== 4 nodes answering quit"
unshare "${ns[@]}" "$bench" "$rounds" 2 2 0
echo "== 4 nodes that never answer (QEMU stopped)"
unshare "${ns[@]}" "$bench" 2 2 2 1
