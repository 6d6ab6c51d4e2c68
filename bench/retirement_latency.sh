#!/usr/bin/env bash
# Retirement latency: from the owner's SIGKILL to the guardian's exit, each figure printed beside
# its floor, measured in the same run, and its ratio to it. Every round is a fresh vault built by
# the demo tool in its own private pid namespace: nodes alternately with a Unix and a TCP
# monitor, each with its swtpm and vmnet-helper stand-in, plus the standalone core stand-in (it
# ends on SIGTERM).
#
#   bash bench/retirement_latency.sh [ROUNDS] [STOPPED_ROUNDS] [GUARDIAN] [BEFORE]
#     (default 5 and 2 per node count; GUARDIAN: another build's guardian to measure, e.g. that
#     of the main branch, the demo tool staying this tree's; BEFORE: a second guardian measured
#     in the same run, its rounds taking turns with GUARDIAN's, each line then followed by one
#     for it, so that both meet the same load)
#
# Cooperative nodes (they quit when asked on their monitor), at 1, 4, 8, 32 and 64 nodes. The
# pause between passes waits on the owner's pidfd, so the pass that sees the death starts at
# once; every node is asked at once; the quit settle ends once the QEMUs that were asked have
# exited; they leave nothing to kill; and the retirement's pauses end with the core. What is
# left is the time the QEMUs take to go. Their floor, measured by bench/quit_floor in the same
# kind of vault: from "quit" written to every monitor at once (each connected and greeted
# before) until the last QEMU has exited ("all at once"; "with connect" when the connections
# and greetings are made after the clock starts, one thread per node, as a retirement must;
# "one by one" for one node after another), plus one scan of the process table. Goal: median
# <= 1.3 x (all at once + scan) at 8, 32 and 64 nodes; and, as before, median <= 150 ms and
# max <= 250 ms at 1, 4 and 8 nodes.
#
# Stopped nodes (every QEMU SIGSTOPped, so that no monitor answers), at 1, 4, 8 and 32 nodes:
# the quit attempts are given one 2 s monitor wait in all, the quit settle its whole 750 ms (no
# QEMU goes), then the QEMUs are killed. Floor: 2 s + 750 ms at any size. Goal: median <= 1.1 x.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
stopped_rounds=${2:-2}
guardian=${3:-}
before=${4:-}
cooperative_nodes=(1 4 8 32 64)
stopped_nodes=(1 4 8 32)

bash scripts/build-demo.sh
cmake --build --preset release --target quit_floor >/dev/null
demo=build/release/tools/tolva_vault_demo
floor_bin=build/release/bench/quit_floor
demo_options=(--log none --quiet --report-latency)
if [[ -n $guardian ]]; then
  [[ -x $guardian ]] || { echo "no guardian at $guardian" >&2; exit 2; }
  demo_options+=(--guardian "$guardian")
fi
if [[ -n $before ]]; then
  [[ -x $before ]] || { echo "no guardian at $before" >&2; exit 2; }
fi
ns=(--pid --fork --mount-proc --kill-child)
if [ "$(id -u)" -ne 0 ]; then ns=(--user --map-root-user "${ns[@]}"); fi

# samples NODES ROUNDS [DEMO OPTIONS...] -> the latencies in ms, sorted, one per line; with a
# BEFORE guardian, its rounds take turns with the others and its latencies go to $tmp/before
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolva-latency-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
samples() {
  local nodes=$1 count=$2 line r
  shift 2
  : >"$tmp/before"
  for ((r = 0; r < count; r++)); do
    line=$(unshare "${ns[@]}" "$demo" --nodes "$nodes" "${demo_options[@]}" "$@" | grep '^latency_ms=')
    echo "${line#latency_ms=}"
    if [[ -n $before ]]; then
      line=$(unshare "${ns[@]}" "$demo" --nodes "$nodes" "${demo_options[@]}" --guardian "$before" "$@" |
        grep '^latency_ms=')
      echo "${line#latency_ms=}" >>"$tmp/before"
    fi
  done | sort -n
}
before_stats() { sort -n "$tmp/before" | stats; }

# stats: "min median max" of sorted numbers on stdin
stats() {
  awk '{ v[NR] = $1 } END { med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
         printf "%.1f %.1f %.1f\n", v[1], med, v[NR] }'
}

echo "== cooperative nodes: owner SIGKILL to guardian exit, beside the QEMUs' own exit after \"quit\""
printf '%-6s %-6s %8s %9s %8s %11s %12s %10s %7s %9s %9s\n' nodes rounds min_ms median_ms max_ms \
  "all_at_once" "with_connect" "one_by_one" scan_ms floor_ms med/floor
field() { sed "s/.* $1=\([0-9.]*\).*/\1/" <<<"$2"; }
for nodes in "${cooperative_nodes[@]}"; do
  floor=$(unshare "${ns[@]}" "$floor_bin" "$nodes" 3)
  read -r min med max < <(samples "$nodes" "$rounds" | stats)
  row=("$nodes" "$rounds" "$min" "$med" "$max")
  [[ -z $before ]] || read -r -a before_row < <(echo "$nodes" "$rounds" "$(before_stats)")
  for r in row before_row; do
    [[ $r == before_row && -z $before ]] && continue
    declare -n v=$r
    awk -v n="${v[0]}" -v r="${v[1]}" -v mn="${v[2]}" -v md="${v[3]}" -v mx="${v[4]}" -v a="$(field all_ms "$floor")" \
      -v c="$(field connect_all_ms "$floor")" -v s="$(field serial_ms "$floor")" -v sc="$(field scan_ms "$floor")" \
      -v who="$([[ $r == before_row ]] && echo " (before)")" \
      'BEGIN { f = a + sc; printf "%-6s %-6s %8.1f %9.1f %8.1f %11.1f %12.1f %10.1f %7.2f %9.1f %9.2f%s\n",
               n, r, mn, md, mx, a, c, s, sc, f, md / f, who }'
    unset -n v
  done
done
echo "(floor: all at once + scan; goal med/floor <= 1.3 at 8, 32 and 64 nodes; median <= 150 ms, max <= 250 ms at 1, 4, 8)"

echo "== stopped nodes: owner SIGKILL to guardian exit, beside one monitor wait and the quit settle"
printf '%-6s %-6s %9s %10s %9s %10s %9s %9s\n' nodes rounds min_ms median_ms max_ms floor_ms med/floor max/floor
for nodes in "${stopped_nodes[@]}"; do
  read -r min med max < <(samples "$nodes" "$stopped_rounds" --stop-qemu | stats)
  awk -v n="$nodes" -v r="$stopped_rounds" -v mn="$min" -v md="$med" -v mx="$max" -v f=2750 \
    'BEGIN { printf "%-6s %-6s %9.1f %10.1f %9.1f %10.1f %9.2f %9.2f\n", n, r, mn, md, mx, f, md / f, mx / f }'
  if [[ -n $before ]]; then
    read -r min med max < <(before_stats)
    awk -v n="$nodes" -v r="$stopped_rounds" -v mn="$min" -v md="$med" -v mx="$max" -v f=2750 \
      'BEGIN { printf "%-6s %-6s %9.1f %10.1f %9.1f %10.1f %9.2f %9.2f (before)\n", n, r, mn, md, mx, f, md / f, mx / f }'
  fi
done
echo "(floor: the 2 s monitor wait + the 750 ms quit settle; goal med/floor <= 1.1)"
