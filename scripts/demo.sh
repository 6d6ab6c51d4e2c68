#!/usr/bin/env bash
# The guardian at work: builds the guardian and the demo tool (release), then runs the demo in a
# private pid namespace. The demo sets up a real vault in a temporary directory (two QEMU nodes,
# one with a Unix and one with a TCP monitor, an swtpm and a vmnet-helper stand-in per node, a
# standalone core stand-in, an owner holding the runtime lock), starts the guardian on it, kills
# the owner with SIGKILL and prints the timeline of the retirement. Extra arguments go to the
# demo tool (e.g. --nodes 4). Everything the demo started is stopped and removed when it ends,
# also on Ctrl-C or SIGTERM. The guardian runs with TOLVA_GUARDIAN_LOG=info and the demo prints
# its lines; so that they come to the demo rather than the host's journal, an empty tmpfs covers
# the journal's directory inside the demo's own mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-demo.sh

demo=build/release/tools/tolva_vault_demo
ns=(--pid --fork --mount-proc)
# Without root, a user namespace maps us to root inside it.
if [ "$(id -u)" -ne 0 ]; then ns=(--user --map-root-user "${ns[@]}"); fi

# unshare ignores SIGINT and SIGTERM while it waits, so a signal for this script is passed on
# to the demo (the only child of the unshare started here), which stops the vault and cleans up.
# --kill-child covers the case where unshare itself is killed.
hide_journal='if [ -S /run/systemd/journal/socket ]; then mount -t tmpfs tmpfs /run/systemd/journal; fi; exec "$0" "$@"'
unshare "${ns[@]}" --kill-child=SIGTERM sh -c "$hide_journal" "$demo" "$@" &
unshare_pid=$!
forward() {
  local child
  child=$(ps -o pid= --ppid "$unshare_pid" 2>/dev/null | tr -d ' ' || true)
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi
}
trap forward INT TERM HUP
set +e
wait "$unshare_pid"
status=$?
# A trapped signal ends `wait` early (status > 128) while the demo is still cleaning up.
while [ -n "$(jobs -rp)" ]; do
  wait "$unshare_pid"
  status=$?
done
exit "$status"
