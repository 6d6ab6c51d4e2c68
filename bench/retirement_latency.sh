#!/usr/bin/env bash
# Retirement latency: from the owner's SIGKILL to the guardian's exit, for 1, 4 and 8
# cooperative QEMU nodes (they quit when asked on their monitor), each with its swtpm and
# vmnet-helper stand-in, plus the standalone core stand-in. Every round is a fresh vault built by
# the demo tool in its own private pid namespace.
#
#   bash bench/retirement_latency.sh [ROUNDS]      (default 5 rounds per node count)
#
# The floor the guardian's constants impose: the pause between passes waits on the owner's pidfd,
# so the pass that sees the death starts at once; then the cleanup pauses 750 ms after the quit
# attempts before it looks at what is left; cooperative nodes leave nothing to kill, so no 1 s
# QEMU settle. Floor: 750 ms (a guardian without pidfds adds up to 500 ms of waiting for the pass).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
nodes_list=(1 4 8)

bash scripts/build-demo.sh
demo=build/release/tools/tolva_vault_demo
ns=(--pid --fork --mount-proc --kill-child)
if [ "$(id -u)" -ne 0 ]; then ns=(--user --map-root-user "${ns[@]}"); fi

printf '%-6s %-6s %10s %10s %10s   %s\n' nodes rounds min_ms median_ms max_ms "floor_ms"
for nodes in "${nodes_list[@]}"; do
  samples=()
  for ((r = 0; r < rounds; r++)); do
    line=$(unshare "${ns[@]}" "$demo" --nodes "$nodes" --log none --quiet --report-latency | grep '^latency_ms=')
    samples+=("${line#latency_ms=}")
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk -v n="$nodes" -v r="$rounds" '
    { v[NR] = $1 }
    END {
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-6s %-6s %10.1f %10.1f %10.1f   750\n", n, r, v[1], med, v[NR]
    }'
done
