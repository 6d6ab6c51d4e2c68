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

// An owner as its first confirmation found it: beyond what the record says of it, the file its
// executable was then (device and inode; absent when it could not be read). A record names this
// owner when it has the same pid and start time. Whoever supervises the owner keeps it and hands
// it to every later owner check of that owner, so that the owner is still recognised by its
// file when the path to it has changed (an updater renamed its install directory and put a new
// copy in its place); the record's executable path is not needed to match any more then.
struct KnownOwner {
  uint32_t pid = 0;
  uint64_t process_start_time = 0;
  std::optional<helpers::FileIdentity> executable_file;

  bool names_owner_of(const RuntimeRecord& record) const {
    return record.pid == pid && record.process_start_time == process_start_time;
  }
  bool operator==(const KnownOwner&) const = default;
};

// The owner check: is the record's owner (pid, start time, executable) still the same live
// process? `known`, when it names the record's owner, lets the executable be recognised as the
// file noted at its first confirmation too; a null `known`, or one of another owner, leaves the
// check as it always was. A record whose version is not 1, or whose pid is 0, never names a live
// owner.
bool is_owner_alive(const RuntimeRecord& record, const KnownOwner* known = nullptr);

// The owner check that also notes the owner: the owner as known from now on when it is still
// the same live process, nothing when it is not. With a `known` that names the record's owner
// that is `known` itself, confirmed by is_owner_alive; otherwise the check is made on one
// reading that also takes the executable's file, and that file is what is noted.
std::optional<KnownOwner> confirm_owner(const RuntimeRecord& record, const KnownOwner* known = nullptr);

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
// through the first argument or the process name), or, with a `known` that names the record's
// owner, the executable file noted for it (then read the entry with executable_file).
bool owner_entry_matches(const RuntimeRecord& record, const helpers::ProcessEntry& entry,
                         const KnownOwner* known = nullptr);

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
