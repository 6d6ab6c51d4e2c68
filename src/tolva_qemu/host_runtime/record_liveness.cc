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

helpers::Presence any_child_presence(std::span<const RuntimeChildProcess> children) {
  helpers::Presence answer = helpers::Presence::Gone;
  for (const auto& child : children) {
    const helpers::Presence presence = helpers::process_presence(child.pid, child.process_start_time);
    if (presence == helpers::Presence::Running) return presence;
    if (presence == helpers::Presence::Unverified) answer = presence;
  }
  return answer;
}

bool any_child_alive(std::span<const RuntimeChildProcess> children) {
  return any_child_presence(children) != helpers::Presence::Gone;
}

std::optional<std::string_view> usable_process_scope(const RuntimeRecord& record) {
  if (!record.process_scope || !record.process_scope->starts_with('/')) return std::nullopt;
  return *record.process_scope;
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
  const auto scope = usable_process_scope(record);
  if (!scope) return false;
  auto found = helpers::find_cluster_qemu_pids_scoped(helpers::qemu_scope(*scope));
  return !found || !found->empty();
}

}  // namespace tolva_qemu::host_runtime
