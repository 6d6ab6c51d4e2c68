#!/usr/bin/env bash
# Retirement latency: from the owner's SIGKILL to the guardian's exit, for 1, 4 and 8
# cooperative QEMU nodes (they quit when asked on their monitor), each with its swtpm and
# vmnet-helper stand-in, plus the standalone core stand-in (it ends on SIGTERM). Every round is a
# fresh vault built by the demo tool in its own private pid namespace. Then the same with every
# QEMU stopped, so that no monitor answers.
#
#   bash bench/retirement_latency.sh [ROUNDS] [STOPPED_ROUNDS]   (default 5 and 2 per node count)
#
# Cooperative nodes: the pause between passes waits on the owner's pidfd, so the pass that sees
# the death starts at once; the quit settle ends once the QEMUs that were asked have exited, they
# leave nothing to kill, and the retirement's pauses end with the core. What remains is the time
# the QEMUs take to quit. Goal: median <= 150 ms, max <= 250 ms.
# Stopped nodes: each quit attempt is given its 2 s, the quit settle its whole 750 ms (no QEMU
# goes), then the QEMUs are killed; the limits make that N x 2 s + 750 ms.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
stopped_rounds=${2:-2}
nodes_list=(1 4 8)

bash scripts/build-demo.sh
demo=build/release/tools/tolva_vault_demo
ns=(--pid --fork --mount-proc --kill-child)
if [ "$(id -u)" -ne 0 ]; then ns=(--user --map-root-user "${ns[@]}"); fi

# measure NODES ROUNDS REFERENCE_MEDIAN REFERENCE_MAX LABEL [DEMO OPTIONS...]
measure() {
  local nodes=$1 count=$2 ref_median=$3 ref_max=$4 label=$5
  shift 5
  local samples=() line
  for ((r = 0; r < count; r++)); do
    line=$(unshare "${ns[@]}" "$demo" --nodes "$nodes" --log none --quiet --report-latency "$@" | grep '^latency_ms=')
    samples+=("${line#latency_ms=}")
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk -v n="$nodes" -v r="$count" -v rm="$ref_median" -v rx="$ref_max" \
    -v l="$label" '
    { v[NR] = $1 }
    END {
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-12s %-6s %-6s %9.1f %10.1f %9.1f %11s %9s %7.2f %7.2f\n", l, n, r, v[1], med, v[NR], rm, rx,
             med / rm, v[NR] / rx
    }'
}

printf '%-12s %-6s %-6s %9s %10s %9s %11s %9s %7s %7s\n' qemus nodes rounds min_ms median_ms max_ms \
  "ref_median" "ref_max" "med/ref" "max/ref"
for nodes in "${nodes_list[@]}"; do
  measure "$nodes" "$rounds" 150 250 cooperative
done
# The reference for stopped QEMUs is what the per-node limits make it, for the median and the max.
for nodes in 1 4; do
  limits=$((nodes * 2000 + 750))
  measure "$nodes" "$stopped_rounds" "$limits" "$limits" stopped --stop-qemu
done
echo "(reference: the goal for cooperative nodes; for stopped ones, N x 2 s quit waits + the 750 ms quit settle)"
