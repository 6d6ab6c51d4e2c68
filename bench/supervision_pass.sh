#!/usr/bin/env bash
# What one supervision pass costs while the owner is healthy, beside its yardsticks in the same
# run: system calls and CPU time per pass of the guardian against the plain C program that makes
# only the calls the checks need (bench/reference_pass.c), and the guardian's resident memory
# against `sleep infinity`'s. Starts an owner (a `sleep` that holds runtime.lock itself),
# publishes its record, starts the guardian and the reference on it and watches both for WINDOW
# seconds twice: once untraced for CPU time, once under `strace -f -c` for the system calls.
# Every process it starts is its own child and is ended by its pid on exit.
#
# The runtime directory lies DEPTH directories below the temporary one (default 0), so that a
# run at a small and a large depth shows whether a pass costs more the deeper the directory is.
#
# usage: bench/supervision_pass.sh [GUARDIAN_BINARY] [WINDOW_SECONDS] [REFERENCE_BINARY] [DEPTH]
#   (with the default binaries, builds them in the release tree first)
set -euo pipefail
cd "$(dirname "$0")/.."

guardian_bin=${1:-build/release/src/tolva_vault_guardian/tolva_vault_guardian}
window=${2:-10}
reference_bin=${3:-build/release/bench/reference_pass}
depth=${4:-0}
if [[ $# -lt 3 ]]; then
  targets=()
  [[ $# -lt 1 ]] && targets+=(tolva_vault_guardian)
  [[ $# -lt 3 ]] && targets+=(reference_pass)
  { cmake --preset release && cmake --build --preset release --target "${targets[@]}"; } >/dev/null
fi
for bin in "$guardian_bin" "$reference_bin"; do
  [[ -x $bin ]] || { echo "no binary at $bin" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolva-bench-XXXXXX")
rt=$tmp
for ((level = 1; level <= depth; level++)); do rt=$rt/level-$level; done
rt=$rt/runtime
mkdir -p "$rt"
started=()
cleanup() {
  # Only the children started below, each by its own pid.
  local pid
  for pid in "${started[@]}"; do
    [[ $pid -gt 1 ]] && kill -KILL "$pid" 2>/dev/null || true
  done
  { wait; } 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Fields of /proc/PID/stat after the command name (which may hold spaces and ')'): the first is
# field 3 (state), so field N is word N-2.
stat_field() { sed 's/.*) //' "/proc/$1/stat" | awk -v n="$(($2 - 2))" '{print $n}'; }
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

flock -x -F "$rt/runtime.lock" sleep 600 &
owner=$!
started+=("$owner")
sleep_exe=$(readlink -f "$(command -v sleep)")
for _ in $(seq 200); do
  if [[ $(readlink "/proc/$owner/exe" 2>/dev/null) == "$sleep_exe" ]] && ! flock -n -x "$rt/runtime.lock" true; then
    break
  fi
  sleep 0.01
done

btime=$(awk '/^btime/ {print $2}' /proc/stat)
ticks=$(getconf CLK_TCK)
start_time=$((btime + $(stat_field "$owner" 22) / ticks))
cat >"$rt/runtime.json" <<EOF
{"version": 1, "profile": "production", "owner": "cli", "pid": $owner,
 "process_start_time": $start_time, "executable": "$sleep_exe", "cluster_name": "bench",
 "state_dir": "$tmp/state", "child_processes": [], "nonce": "bench-nonce",
 "control_endpoint": "$rt/control.sock", "acknowledgement_endpoint": "$rt/ack.sock",
 "acquired_at_unix_ms": 0}
EOF

# Both on one CPU, so that neither gets a faster core or a warmer cache than the other.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
"${pin[@]}" "$guardian_bin" "$rt" bench-nonce </dev/null &
guardian=$!
started+=("$guardian")
"${pin[@]}" "$reference_bin" "$rt" bench-nonce </dev/null &
reference=$!
started+=("$reference")
sleep infinity </dev/null &
idle=$!
started+=("$idle")
sleep 1
for pid in "$guardian" "$reference" "$idle"; do
  kill -0 "$pid" 2>/dev/null || { echo "process $pid ended early" >&2; exit 1; }
done

# Window 1, untraced: CPU time and read calls (syscr counts read-family calls). schedstat's first
# field is the CPU time in nanoseconds (utime+stime come in ticks, too coarse for a few passes).
cpu_ns() { awk '{print $1}' "/proc/$1/schedstat"; }
read_calls() { awk '/^syscr/ {print $2}' "/proc/$1/io"; }
g_ns0=$(cpu_ns "$guardian"); r_ns0=$(cpu_ns "$reference")
g_rd0=$(read_calls "$guardian"); r_rd0=$(read_calls "$reference")
sleep "$window"
g_ns1=$(cpu_ns "$guardian"); r_ns1=$(cpu_ns "$reference")
g_rd1=$(read_calls "$guardian"); r_rd1=$(read_calls "$reference")
g_rss=$(status_field "$guardian" VmRSS); r_rss=$(status_field "$reference" VmRSS); i_rss=$(status_field "$idle" VmRSS)
g_threads=$(status_field "$guardian" Threads)

# Window 2, traced, both at once: every system call. With a healthy owner each pass makes exactly
# one (refused) flock, so the flock count is the pass count.
timeout -s INT "$window" strace -f -c -p "$guardian" -o "$tmp/guardian.strace" 2>/dev/null &
g_trace=$!
timeout -s INT "$window" strace -f -c -p "$reference" -o "$tmp/reference.strace" 2>/dev/null &
r_trace=$!
wait "$g_trace" "$r_trace" || true
for pid in "$guardian" "$reference"; do
  kill -0 "$pid" 2>/dev/null || { echo "process $pid ended during the run" >&2; exit 1; }
done

# Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
calls_of() { awk -v s="$2" '$NF == s {print $4}' "$1"; }
for who in guardian reference; do
  echo "== $who: strace -f -c over ${window}s =="
  cat "$tmp/$who.strace"
done

# per_pass TRACE READS0 READS1 NS0 NS1 -> "calls_per_pass cpu_us_per_pass passes_traced"
per_pass() {
  local trace=$1 passes total reads
  passes=$(calls_of "$trace" flock)
  total=$(calls_of "$trace" total)
  reads=$(calls_of "$trace" read)
  [[ -n $passes && $passes -gt 0 ]] || { echo "no passes seen in $trace" >&2; exit 1; }
  awk -v p="$passes" -v t="$total" -v r="${reads:-0}" -v d="$(($3 - $2))" -v n="$(($5 - $4))" 'BEGIN {
    untraced = (r > 0) ? d / (r / p) : 0   # passes in the untraced window
    printf "%.1f %.1f %d %.1f\n", t / p, (untraced > 0) ? n / 1000 / untraced : 0, p, untraced
  }'
}
read -r g_calls g_cpu g_passes g_untraced < <(per_pass "$tmp/guardian.strace" "$g_rd0" "$g_rd1" "$g_ns0" "$g_ns1")
read -r r_calls r_cpu r_passes r_untraced < <(per_pass "$tmp/reference.strace" "$r_rd0" "$r_rd1" "$r_ns0" "$r_ns1")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0) ? "%.2f" : "-", a / b}'; }
components=$(tr -cd / <<<"$rt" | wc -c)
echo "== per healthy pass, side by side (runtime directory $components components deep; passes: guardian $g_passes traced / $g_untraced untraced, reference $r_passes / $r_untraced, in ${window}s) =="
printf '%-24s %12s %12s %12s %8s\n' figure guardian reference "sleep inf." ratio
printf '%-24s %12s %12s %12s %8s\n' "system calls per pass" "$g_calls" "$r_calls" - "$(ratio "$g_calls" "$r_calls")"
printf '%-24s %12s %12s %12s %8s\n' "CPU per pass (us)" "$g_cpu" "$r_cpu" - "$(ratio "$g_cpu" "$r_cpu")"
printf '%-24s %12s %12s %12s %8s\n' "resident memory (kB)" "$g_rss" "$r_rss" "$i_rss" "$(ratio "$g_rss" "$i_rss")"
printf '%-24s %12s\n' "threads" "$g_threads"
echo "(ratios: guardian / reference for calls and CPU, guardian / sleep infinity for memory)"
