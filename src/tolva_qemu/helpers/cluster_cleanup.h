#pragma once
// Retiring one cluster's processes: "quit" to every node's QEMU monitor, then SIGKILL to what
// is left (QEMU, swtpm, vmnet-helper), escalating where refused, then the nodes' process fields
// and sockets cleared from the cluster-state document and the document saved.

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

Status cleanup_cluster_processes(const CleanupContext& context, const std::string& cluster_name,
                                 std::span<const host_runtime::RuntimeChildProcess> targets);

void kill_cluster_qemu(const CleanupContext& context, const std::string& cluster_name,
                       std::span<const uint32_t> recorded_pids);

void kill_swtpm_processes(const ProgressSinkPtr& sink, std::span<const uint32_t> pids,
                          const ProcessControlPtr& control = nullptr);

void kill_vmnet_helpers(const ProgressSinkPtr& sink, std::span<const uint32_t> pids,
                        const ProcessControlPtr& control = nullptr);

}  // namespace tolva_qemu::helpers
