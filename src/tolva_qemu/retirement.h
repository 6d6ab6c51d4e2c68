#pragma once
// Retirement of a vault whose owner died: the cluster cleanup on a worker thread, SIGTERM to
// the standalone core and other guardians, SIGKILL to what is left (escalating where refused),
// the wait until nothing of the vault runs, and the standalone core's pid file removed.

#include <functional>
#include <span>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/cluster_cleanup.h"
#include "tolva_qemu/helpers/os.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu {

struct RetirementOptions {
  using CleanupFn = std::function<Status(const CleanupContext&, const ClusterLocation&,
                                         std::span<const host_runtime::RuntimeChildProcess>)>;

  // How signals, escalations and waits reach the OS, here and in the cluster cleanup (which is
  // handed the same one).
  helpers::OsPtr os = helpers::real_os();
  // The cluster cleanup, run on a thread of its own.
  CleanupFn cleanup = cleanup_cluster_processes;
};

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options = {});

}  // namespace tolva_qemu
