#pragma once
// Retirement of a vault whose owner died: the standalone core held still (SIGSTOP) so that it
// starts nothing again, the cluster cleanup on a worker thread, SIGTERM to the core (continued
// then) and other guardians, SIGKILL to what is left (escalating where refused), the wait until
// nothing of the vault runs, and the standalone core's pid file removed, only while it is still
// the file read at the start and still says what it said then (a successor's core writing its
// own pid there keeps it).
//
// The cleanup's own error comes before anything was signalled (the document could not be loaded,
// the task failed): the retirement ends there, the held core continued and nothing more
// signalled. A failed save comes after the cluster's processes were handled (CleanupOutcome): the
// stops and the wait still run, and the retirement then fails with the save's error (a failure of
// theirs is reported beside it).
//
// The retirement succeeds only when nothing of the vault is seen to run: no target, no node QEMU
// the cleanup left running (CleanupOutcome), no QEMU of the record's process scope or of the
// cluster directory, in any spelling of either, and no swtpm or vmnet-helper of the cluster
// directory. What cannot be seen is not gone: a target or node
// whose pid a process holds that cannot be verified, and a search that cannot read the process
// table, keep the vault busy, and the wait ends in its failure, never in a success. An empty or
// relative process scope names no place; it is ignored, with one warning.

#include <functional>
#include <optional>
#include <span>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/cluster_cleanup.h"
#include "tolva_qemu/helpers/os.h"
#include "tolva_qemu/host_runtime/runtime_record.h"
#include "tolva_qemu/host_runtime/succession.h"

namespace tolva_qemu {

struct RetirementOptions {
  using CleanupFn = std::function<Result<CleanupOutcome>(const CleanupContext&, const ClusterLocation&,
                                                         std::span<const host_runtime::RuntimeChildProcess>)>;

  // How signals, escalations and waits reach the OS, here and in the cluster cleanup (which is
  // handed the same one).
  helpers::OsPtr os = helpers::real_os();
  // The cluster cleanup, run on a thread of its own.
  CleanupFn cleanup = cleanup_cluster_processes;
  // The instance being retired: its runtime, its nonce and when its owner was seen dead (the
  // guardian's main supplies them). Before each step that signals, the runtime is looked at
  // again; once another instance has taken it over, a process that started after the owner's
  // death is neither signalled nor waited for, here and in the cluster cleanup (which is handed
  // the same). None: no process is told apart that way.
  std::optional<host_runtime::RetiredInstance> retired;
};

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options = {});

}  // namespace tolva_qemu
