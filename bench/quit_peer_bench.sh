#!/usr/bin/env bash
# The per-node peer check of a "quit" attempt (find the socket that accepted the monitor
# connection, prove a candidate holds it) at 100 and at 10,000 other sockets on the host, for a
# TCP and a Unix node: by reading /proc/net beside by asking the kernel (NETLINK_SOCK_DIAG),
# with the ratio. Runs in a private network and pid namespace, so that the counted sockets are
# the only ones and everything it starts ends with it.
#   bash bench/quit_peer_bench.sh [ROUNDS] [COUNTS]      (default 200 and 100,10000)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
counts=${2:-100,10000}
cmake --preset release >/dev/null
cmake --build --preset release --target quit_peer_bench >/dev/null
unshare --net --pid --fork --mount-proc --kill-child build/release/bench/quit_peer_bench "$rounds" "$counts"
