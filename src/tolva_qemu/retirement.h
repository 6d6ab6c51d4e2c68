#pragma once
// Retirement of a vault whose owner died: the cluster cleanup on a worker thread, SIGTERM to
// the standalone core and other guardians, SIGKILL to what is left (escalating where refused),
// the wait until nothing of the vault runs, and the standalone core's pid file removed.

#include <chrono>
#include <functional>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/cluster_cleanup.h"
#include "tolva_qemu/helpers/termination.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu {

struct RetirementOptions {
  // How kills and escalations reach the OS; null means the real ones.
  helpers::ProcessControlPtr control;
  // The cluster cleanup; empty means helpers::cleanup_cluster_processes.
  std::function<Status(const helpers::CleanupContext&, const std::string&,
                       std::span<const host_runtime::RuntimeChildProcess>)>
      cleanup;
  // The 100 ms pause; empty means a monotonic sleep.
  std::function<void(std::chrono::nanoseconds)> pause;
};

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options = {});

}  // namespace tolva_qemu
