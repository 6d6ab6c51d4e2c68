#pragma once
// Process identity: a pid together with its start time names one process; a zombie (a process
// whose every thread has ended, see thread_group_ended) counts as gone, one whose first thread
// alone has ended still runs. A recorded start time names a process when it equals the start
// computed with the boot time of now or with the one read when the guardian started (a stepped
// wall clock moves the boot time; see boot_time.h). The read-only checks built on it never send
// a real signal and never fail. What cannot be seen is not gone: a process that exists although
// /proc does not show it, or whose entry cannot be read, is never answered as gone. They take
// plain values; the rules that read a runtime record are built on them in
// host_runtime/record_liveness.h.

#include <cstdint>
#include <optional>

#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

// Is a process with this pid running (not a zombie)? Also when its entry cannot be read: the
// existence probe answered, and nothing shows that it has ended.
bool is_process_alive(uint32_t pid);
Path canonicalize_best_effort(const Path& path);
bool paths_match(const Path& expected, const Path& candidate);

// The owner check on an entry already read (with details) for the owner's pid: not a zombie,
// the given start time, and the given canonical executable (through the executable link, taken
// as the kernel gives it less a " (deleted)" marker, else through the first argument or the
// process name).
//
// `noted_file` is the file the owner's executable was found to be when it was first confirmed
// (ProcessEntry::executable_file of that reading), if it was noted. A readable link that no
// longer names `executable` still names the owner when the entry's executable_file is that very
// file: the path that leads to it has changed (its install directory was renamed, say), the
// program it runs has not. Another file behind another path (an exec into another program) is
// not the owner. Without a noted file the link's path alone decides.
bool owner_entry_matches(const ProcessEntry& entry, uint64_t start_time, const Path& executable,
                         const std::optional<FileIdentity>& noted_file = std::nullopt);

// Is the entry the process with this pid and start time, and not a zombie?
bool entry_names_process(const ProcessEntry& entry, uint32_t pid, uint64_t start_time);

// What a check of one recorded process (pid and start time) can tell.
enum class Presence {
  Gone,     // no process has the pid, or a zombie, or another process than the one named
  Running,  // the process named runs
  // A process has the pid (pid_exists), but its entry cannot be read: /proc hides it from us
  // (hidepid), or a read failed for another reason than its being gone (EMFILE, ENOMEM, EACCES).
  // It may well be the process named; it is never taken for gone.
  Unverified,
};
Presence process_presence(uint32_t pid, uint64_t start_time);

// A handle on the process with this pid and start time, taken only when the process that has the
// pid now is that one (checked on the handle's own facts); nothing otherwise.
std::optional<ProcessHandle> pin_process(uint32_t pid, uint64_t start_time);

}  // namespace tolva_qemu::helpers
