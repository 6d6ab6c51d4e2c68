#!/usr/bin/env bash
# What one supervision pass costs while the owner is healthy: system calls, CPU time and the
# guardian's resident memory. Starts an owner (a `sleep` that holds runtime.lock itself), publishes
# its record, starts the guardian on it and watches for WINDOW seconds twice: once untraced for
# CPU time, once under `strace -f -c` for the system calls. Every process it starts is its own
# child and is ended by its pid on exit.
#
# usage: bench/supervision_pass.sh [GUARDIAN_BINARY] [WINDOW_SECONDS]
set -euo pipefail

guardian_bin=${1:-build/release/src/tolva_vault_guardian/tolva_vault_guardian}
window=${2:-10}
[[ -x $guardian_bin ]] || { echo "no guardian binary at $guardian_bin" >&2; exit 2; }
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolva-bench-XXXXXX")
rt=$tmp/runtime
mkdir -p "$rt"
owner=""
guardian=""
cleanup() {
  # Only the two children started below, each by its own pid.
  [[ -n $guardian && $guardian -gt 1 ]] && kill -KILL "$guardian" 2>/dev/null || true
  [[ -n $owner && $owner -gt 1 ]] && kill -KILL "$owner" 2>/dev/null || true
  { wait; } 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Fields of /proc/PID/stat after the command name (which may hold spaces and ')'): the first is
# field 3 (state), so field N is word N-2.
stat_field() { sed 's/.*) //' "/proc/$1/stat" | awk -v n="$(($2 - 2))" '{print $n}'; }

flock -x -F "$rt/runtime.lock" sleep 600 &
owner=$!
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

"$guardian_bin" "$rt" bench-nonce </dev/null &
guardian=$!
sleep 1
kill -0 "$guardian" 2>/dev/null || { echo "the guardian ended early" >&2; exit 1; }

# Window 1, untraced: CPU time and read calls (syscr counts read-family calls).
# utime+stime come in clock ticks, too coarse for a few passes; schedstat's first field is the
# same CPU time in nanoseconds.
cpu0=$(($(stat_field "$guardian" 14) + $(stat_field "$guardian" 15)))
ns0=$(awk '{print $1}' "/proc/$guardian/schedstat")
reads0=$(awk '/^syscr/ {print $2}' "/proc/$guardian/io")
sleep "$window"
cpu1=$(($(stat_field "$guardian" 14) + $(stat_field "$guardian" 15)))
ns1=$(awk '{print $1}' "/proc/$guardian/schedstat")
reads1=$(awk '/^syscr/ {print $2}' "/proc/$guardian/io")
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$guardian/status")

# Window 2, traced: every system call; with a healthy owner each pass makes exactly one
# (refused) flock, so the flock count is the pass count.
timeout -s INT "$window" strace -f -c -p "$guardian" -o "$tmp/strace.txt" 2>/dev/null || true
kill -0 "$guardian" 2>/dev/null || { echo "the guardian ended during the run" >&2; exit 1; }
# Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
calls_of() { awk -v s="$1" '$NF == s {print $4}' "$tmp/strace.txt"; }
passes=$(calls_of flock)
total=$(awk '$NF == "total" {print $4}' "$tmp/strace.txt")
reads_traced=$(calls_of read)
[[ -n $passes && $passes -gt 0 ]] || { cat "$tmp/strace.txt"; echo "no passes seen" >&2; exit 1; }

echo "== strace -f -c over ${window}s =="
cat "$tmp/strace.txt"
reads_per_pass=$(awk -v r="${reads_traced:-0}" -v p="$passes" 'BEGIN {printf "%.2f", r / p}')
passes_untraced=$(awk -v d="$((reads1 - reads0))" -v r="$reads_per_pass" 'BEGIN {printf "%.1f", (r > 0) ? d / r : 0}')
echo "== per pass =="
echo "passes traced:            $passes in ${window}s"
echo "system calls per pass:    $(awk -v t="$total" -v p="$passes" 'BEGIN {printf "%.1f", t / p}')"
echo "read calls per pass:      $reads_per_pass"
echo "passes untraced:          $passes_untraced in ${window}s (read-family calls / reads per pass)"
echo "CPU (utime+stime):        $((cpu1 - cpu0)) ticks of 1/${ticks}s in ${window}s untraced"
echo "CPU per pass:             $(awk -v c="$((cpu1 - cpu0))" -v t="$ticks" -v p="$passes_untraced" 'BEGIN {printf "%.3f ms", (p > 0) ? c * 1000 / t / p : 0}')"
echo "CPU per pass (schedstat): $(awk -v n="$((ns1 - ns0))" -v p="$passes_untraced" 'BEGIN {printf "%.1f us", (p > 0) ? n / 1000 / p : 0}')"
echo "VmRSS:                    $rss"
