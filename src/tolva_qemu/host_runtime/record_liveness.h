#pragma once
// The liveness rules that read a runtime record: is its owner alive, is any recorded child alive,
// does anything of the runtime live. Built on the process-identity checks, so they never send a
// real signal and never fail. An owner that cannot be read is not confirmed (the answer is
// false); a child, or a QEMU of the scope, that cannot be read is not gone (the answer is true):
// each errs on the side that leaves the vault alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

bool is_owner_alive(const RuntimeRecord& record);

// The child check: does a listed child still run as the process recorded (pid, start time, not a
// zombie)? Running when one does; else Unverified when one may (helpers::Presence: its pid exists
// but its entry cannot be read); else Gone.
helpers::Presence any_child_presence(std::span<const RuntimeChildProcess> children);
// Not Gone: a child that cannot be verified counts as alive.
bool any_child_alive(std::span<const RuntimeChildProcess> children);

// The record's process scope when it can name a place, an absolute path; an empty or relative
// one names none (an empty one would claim every QEMU of the host) and counts as absent.
std::optional<std::string_view> usable_process_scope(const RuntimeRecord& record);

// The owner, a recorded child, or a QEMU found by the record's (usable) process scope; a search
// that failed cannot rule one out, and counts as one found.
bool runtime_processes_alive(const RuntimeRecord& record);

// The owner check on an entry already read (with details) for the record's pid: not a zombie,
// the recorded start time, and the recorded executable (through the executable link, else
// through the first argument or the process name).
bool owner_entry_matches(const RuntimeRecord& record, const helpers::ProcessEntry& entry);

// The child check on an entry already read: the child's pid, its start time, not a zombie.
bool child_entry_matches(const RuntimeChildProcess& child, const helpers::ProcessEntry& entry);

// The recorded children that these processes are (each matched by pid and start time, in the
// processes' order), when the record vouches for every one of them; nothing when one is not a
// recorded child, when one is `self`, or when there are no processes at all. `self` is the
// guardian's own pid: whatever the record lists, a retirement leaves the guardian running, so
// nothing it holds would be released by one.
std::optional<std::vector<RuntimeChildProcess>> vouched_children(const RuntimeRecord& record,
                                                                 std::span<const helpers::ProcessEntry> processes,
                                                                 uint32_t self);

// A handle on the recorded process, taken only when the process that has its pid now is the one
// recorded (the child check, made on the handle's own facts); nothing otherwise.
std::optional<helpers::ProcessHandle> pin_recorded_process(const RuntimeChildProcess& child);

}  // namespace tolva_qemu::host_runtime
