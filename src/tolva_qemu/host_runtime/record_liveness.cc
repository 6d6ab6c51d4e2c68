#include "tolva_qemu/host_runtime/record_liveness.h"

#include <algorithm>
#include <vector>

#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace tolva_qemu::host_runtime {

bool owner_entry_matches(const RuntimeRecord& record, const helpers::ProcessEntry& entry) {
  return helpers::owner_entry_matches(entry, record.process_start_time, record.executable);
}

bool is_owner_alive(const RuntimeRecord& record) {
  if (record.version != 1 || record.pid == 0) return false;
  auto entry = helpers::read_process(record.pid, {.details = true, .arguments_only_without_executable = true});
  return entry && owner_entry_matches(record, *entry);
}

bool child_entry_matches(const RuntimeChildProcess& child, const helpers::ProcessEntry& entry) {
  return helpers::entry_names_process(entry, child.pid, child.process_start_time);
}

bool any_child_alive(std::span<const RuntimeChildProcess> children) {
  if (children.empty()) return false;
  std::vector<uint32_t> pids;
  pids.reserve(children.size());
  for (const auto& child : children) pids.push_back(child.pid);
  auto entries = helpers::read_processes(pids, {});
  for (const auto& child : children) {
    for (const auto& entry : entries) {
      if (child_entry_matches(child, entry)) return true;
    }
  }
  return false;
}

std::optional<std::vector<RuntimeChildProcess>> vouched_children(const RuntimeRecord& record,
                                                                 std::span<const helpers::ProcessEntry> processes,
                                                                 uint32_t self) {
  if (processes.empty()) return std::nullopt;
  std::vector<RuntimeChildProcess> vouched;
  for (const auto& process : processes) {
    if (process.pid == self) return std::nullopt;
    auto child = std::find_if(record.child_processes.begin(), record.child_processes.end(),
                              [&](const RuntimeChildProcess& c) { return child_entry_matches(c, process); });
    if (child == record.child_processes.end()) return std::nullopt;
    vouched.push_back(*child);
  }
  return vouched;
}

std::optional<helpers::ProcessHandle> pin_recorded_process(const RuntimeChildProcess& child) {
  return helpers::pin_process(child.pid, child.process_start_time);
}

bool runtime_processes_alive(const RuntimeRecord& record) {
  if (is_owner_alive(record)) return true;
  if (any_child_alive(record.child_processes)) return true;
  return record.process_scope && !helpers::find_cluster_qemu_pids_scoped(*record.process_scope).empty();
}

}  // namespace tolva_qemu::host_runtime
