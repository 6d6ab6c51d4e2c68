#pragma once
// Process identity: a pid together with its start time names one process; a zombie counts as
// gone. A recorded start time names a process when it equals the start computed with the boot
// time of now or with the one read when the guardian started (a stepped wall clock moves the
// boot time; see boot_time.h). The read-only checks built on it never send a real signal and
// never fail (what cannot be read makes the answer false).

#include <cstdint>
#include <span>

#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::helpers {

bool is_process_alive(uint32_t pid);
bool is_owner_alive(const host_runtime::RuntimeRecord& record);
bool any_child_alive(std::span<const host_runtime::RuntimeChildProcess> children);
Path canonicalize_best_effort(const Path& path);
bool paths_match(const Path& expected, const Path& candidate);

// The owner check on an entry already read (with details) for the record's pid: not a zombie,
// the recorded start time, and the recorded executable (through the executable link, else
// through the first argument or the process name).
bool owner_entry_matches(const host_runtime::RuntimeRecord& record, const ProcessEntry& entry);

// The child check on an entry already read: the child's pid, its start time, not a zombie.
bool child_entry_matches(const host_runtime::RuntimeChildProcess& child, const ProcessEntry& entry);

// A handle on the recorded process, taken only when the process that has its pid now is the one
// recorded (the child check, made on the handle's own facts); nothing otherwise.
std::optional<ProcessHandle> pin_recorded_process(const host_runtime::RuntimeChildProcess& child);

}  // namespace tolva_qemu::helpers
