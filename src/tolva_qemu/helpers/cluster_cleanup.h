#pragma once
// Retiring one cluster's processes: "quit" to every node's QEMU monitor, then SIGKILL to what
// is left (QEMU, swtpm, vmnet-helper), escalating where refused, then the nodes' process fields
// and sockets cleared from the cluster-state document and the document saved.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/cluster_state/store.h"
#include "tolva_qemu/helpers/termination.h"
#include "tolva_qemu/host_runtime/runtime_record.h"
#include "tolva_qemu/progress.h"

namespace tolva_qemu::helpers {

struct CleanupContext {
  Path base_dir;
  std::optional<Path> state_dir;  // takes precedence over base_dir
  cluster_state::ConfigStorePtr config_store;  // null: none
  ProgressSinkPtr sink;
  // How kills and escalations reach the OS; null means system_process_control().
  ProcessControlPtr control;

  const Path& effective_state_dir() const { return state_dir ? *state_dir : base_dir; }
};

// Asks every node's QEMU to quit (one node at a time, at most 2 s each), pauses 750 ms, takes a
// handle on each node process the targets vouch for (pid and start time), kills what is left of
// those plus every QEMU process found under the cluster's directory, then clears the nodes'
// process fields and socket files and saves the document. Refused kills are reported, not
// returned; the result is the load or save error, if any.
//
// "quit" goes only to a monitor served by a process that would be killed anyway: a node QEMU
// the targets vouch for, or a QEMU found under the cluster's directory. A cluster whose slot is
// not one directory name (cluster_process_scope) is reported at warn level and left to the
// caller's own checks: no document is loaded or saved and nothing is signalled.
//
// Each quit attempt runs on a thread of its own. If such a thread cannot be started the
// std::system_error of std::thread propagates out of this call, before anything was killed or
// saved: the caller's blocking-task boundary turns it into a failed task.
Status cleanup_cluster_processes(const CleanupContext& context, const std::string& cluster_name,
                                 std::span<const host_runtime::RuntimeChildProcess> targets);

// The text that ties a QEMU process to this cluster: the cluster's directory (state directory /
// clusters / the slot the cluster's document names, else the cluster's name). The cleanup
// searches by it, and so does whoever waits for the cleanup's processes to go. An error when
// that slot is not one directory name: such a cluster has no directory of its own, and no
// process is searched for on its behalf.
Result<std::string> cluster_process_scope(const CleanupContext& context, const std::string& cluster_name);

// SIGKILL to the recorded QEMU processes that still run and to every QEMU process whose command
// line names the cluster's directory (none, reported at warn level, when cluster_process_scope
// gives no directory), each through the handle taken when its identity was confirmed (the
// record's start time, or the scope match). When one is refused, one privileged "kill -9" names
// the refused process and those not tried after it, as far as they still run. Pauses 1 s
// afterwards when anything was signalled.
void kill_cluster_qemu(const CleanupContext& context, const std::string& cluster_name,
                       std::span<const ProcessHandle> recorded);

// The two calls above with their pauses (750 ms settle, 1 s QEMU settle) going through `pause`
// instead of a monotonic sleep, so that a test can record or shorten them.
using PauseFn = std::function<void(std::chrono::nanoseconds)>;
Status cleanup_cluster_processes(const CleanupContext& context, const std::string& cluster_name,
                                 std::span<const host_runtime::RuntimeChildProcess> targets,
                                 const PauseFn& pause);
void kill_cluster_qemu(const CleanupContext& context, const std::string& cluster_name,
                       std::span<const ProcessHandle> recorded, const PauseFn& pause);

// SIGKILL to each process that still runs; refusals are reported, never escalated.
void kill_swtpm_processes(const ProgressSinkPtr& sink, std::span<const ProcessHandle> processes,
                          const ProcessControlPtr& control = nullptr);

// SIGKILL to each process that still runs; when one is refused, one privileged "kill -9" of the
// refused one and those not tried after it, as far as they still run. Called only with a
// non-empty list.
void kill_vmnet_helpers(const ProgressSinkPtr& sink, std::span<const ProcessHandle> processes,
                        const ProcessControlPtr& control = nullptr);

}  // namespace tolva_qemu::helpers
