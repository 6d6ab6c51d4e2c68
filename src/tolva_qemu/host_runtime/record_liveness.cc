#include "tolva_qemu/host_runtime/record_liveness.h"

#include <algorithm>
#include <vector>

#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace tolva_qemu::host_runtime {

namespace {

// All the owner check reads of the owner's entry: the arguments serve only where the link
// cannot be read.
constexpr helpers::ProcessQuery kOwnerQuery{.details = true, .arguments_only_without_executable = true};
constexpr helpers::ProcessQuery kOwnerQueryWithFile{
    .details = true, .executable_file = true, .arguments_only_without_executable = true};

bool may_name_an_owner(const RuntimeRecord& record) { return record.version == 1 && record.pid != 0; }

// The noted file, when `known` is of this record's owner and has one.
const helpers::FileIdentity* noted_file(const RuntimeRecord& record, const KnownOwner* known) {
  if (!known || !known->names_owner_of(record) || !known->executable_file) return nullptr;
  return &*known->executable_file;
}

}  // namespace

bool owner_entry_matches(const RuntimeRecord& record, const helpers::ProcessEntry& entry, const KnownOwner* known) {
  const helpers::FileIdentity* file = noted_file(record, known);
  return helpers::owner_entry_matches(entry, record.process_start_time, record.executable,
                                      file ? std::optional(*file) : std::nullopt);
}

bool is_owner_alive(const RuntimeRecord& record, const KnownOwner* known) {
  if (!may_name_an_owner(record)) return false;
  auto entry = helpers::read_process(record.pid, kOwnerQuery);
  if (!entry) return false;
  if (owner_entry_matches(record, *entry)) return true;
  // The path did not name it. Only then is the file looked at, so a healthy owner still costs
  // one reading; the file comes with a fresh reading of the whole entry, whose facts then all
  // belong to one moment.
  if (!noted_file(record, known) || !entry->executable) return false;
  entry = helpers::read_process(record.pid, kOwnerQueryWithFile);
  return entry && owner_entry_matches(record, *entry, known);
}

std::optional<KnownOwner> confirm_owner(const RuntimeRecord& record, const KnownOwner* known) {
  if (known && known->names_owner_of(record)) {
    if (!is_owner_alive(record, known)) return std::nullopt;
    return *known;
  }
  if (!may_name_an_owner(record)) return std::nullopt;
  // The first confirmation: the file is noted from the very reading whose path confirms it.
  auto entry = helpers::read_process(record.pid, kOwnerQueryWithFile);
  if (!entry || !owner_entry_matches(record, *entry)) return std::nullopt;
  return KnownOwner{record.pid, record.process_start_time, entry->executable_file};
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
