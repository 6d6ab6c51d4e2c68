#!/usr/bin/env bash
# After a SIGKILL, how long before a multi-threaded process has ended each reading of the process
# table already calls it gone (see thread_exit_bench.cc). Runs in a private pid namespace so that
# everything it starts ends with it.
#   bash bench/thread_exit_bench.sh [THREADS] [ROUNDS]      (default 8 50)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target thread_exit_bench >/dev/null
exec unshare --pid --fork --mount-proc --kill-child build/release/bench/thread_exit_bench "${1:-8}" "${2:-50}"
