#pragma once
// A process held by a handle rather than named by a pid. A pid is a name the kernel hands out
// again as soon as its process is gone, so a check on a pid says nothing about who gets a signal
// sent to that pid a moment later. A handle holds a pidfd, which refers to the one process it was
// opened on and never to a later owner of the pid; its facts are read after it was opened and
// confirmed afterwards to still be that process's own. Signals sent through it reach that
// process, or nobody.
//
// Where the kernel has no pidfds (before Linux 5.3) a handle holds only the pid and its facts,
// and checks again, immediately before each signal, that the pid still names the process those
// facts describe (same start tick, and the same name and arguments when those were read).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

// The one rule for every signal the guardian sends: pid 0 and pids above 2147483647 would address
// a process group or every process, and pid 1 is the system's (or a namespace's) init. None of
// them ever gets a signal, whatever a record or document says.
constexpr bool may_signal(uint32_t pid) { return pid_addressable(pid) && pid != 1; }

// What became of one signal.
struct KillOutcome {
  enum Kind { Killed, AlreadyGone, PermissionDenied, Failed };
  Kind kind = Killed;
  int os_error = 0;  // errno of the signal call for PermissionDenied and Failed
};

class ProcessHandle {
 public:
  // A handle on the process that has this pid now, with the facts `query` asks for. Nothing when
  // there is no such process, when it has exited (a zombie counts as gone: every thread of it has
  // ended, not merely the first), or when the pid may never be signalled.
  static std::optional<ProcessHandle> open(uint32_t pid, ProcessQuery query = {});
  // The same for callers that must not take a failed read for an exit: when the process's facts
  // cannot be read for another reason than its being gone (read_process_checked), the error.
  static Result<std::optional<ProcessHandle>> open_checked(uint32_t pid, ProcessQuery query = {});

  uint32_t pid() const { return facts_.pid; }
  // What was read when the handle was opened; it belongs to the process the handle holds.
  const ProcessEntry& facts() const { return facts_; }
  // Holds a pidfd (false only where the kernel has none to give).
  bool pinned() const { return pidfd_ != nullptr; }

  // Has the process not exited yet (is any of its threads still running)? Without a pidfd: does
  // the pid still name the same process, not a zombie?
  bool alive() const;

  // Sends `signo` to the process the handle holds: Killed when it was accepted, AlreadyGone once
  // the process is gone (even when its pid belongs to another by now). Refused with EPERM:
  // PermissionDenied when the process may be another user's (administrator rights could help),
  // Failed when it runs as us. The real form of Os::signal.
  KillOutcome signal(int signo) const;

 private:
  friend bool wait_until_exited(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest);

  ProcessHandle(std::shared_ptr<const UniqueFd> pidfd, ProcessEntry facts, ProcessQuery query)
      : pidfd_(std::move(pidfd)), facts_(std::move(facts)), query_(query) {}

  static Result<std::optional<ProcessHandle>> open_reading(uint32_t pid, ProcessQuery query, bool checked);
  bool same_process_as_now() const;
  // The errno of the signal call, 0 when it was accepted.
  int send(int signo) const;

  // Shared, so that copies of a handle (in a kill list and a report, say) hold the same pidfd;
  // closed with the last copy.
  std::shared_ptr<const UniqueFd> pidfd_;
  ProcessEntry facts_;
  ProcessQuery query_;
};

// Waits until every one of `processes` has exited, at most `longest` on the monotonic clock and
// resuming after signals for what remains. True when they had all exited by then (at once when
// none is given or all have); false after the whole wait. The exits are watched on the pidfds, so
// the wait ends with the last of them; with a process whose handle holds no pidfd it is a plain
// sleep of `longest` (nothing reliable would end it early).
bool wait_until_exited(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest);

// Does a process with this pid exist, asked of the kernel rather than of /proc (which hides other
// users' processes when mounted with hidepid)? Through a pidfd: it opens, and its process has not
// exited. Where none can be had (no pidfds, no descriptor to spare): the existence probe
// kill(pid, 0) succeeds or is refused (EPERM), so an unreaped zombie counts then. A thread id is
// no process; pid 0 and pids above 2147483647 name none.
bool pid_exists(uint32_t pid);

// The kernel's existence probe (signal 0, which delivers nothing) for the process with this pid,
// through a pidfd where one can be had: 0 when it may be signalled (an unreaped zombie too), EPERM
// when it is not ours to signal, ESRCH when there is none (a thread id names none). A pid that may
// never be signalled gets no probe: ESRCH.
int signal_probe(uint32_t pid);

// The pids of the handles, in order (for messages).
std::vector<uint32_t> pids_of(std::span<const ProcessHandle> processes);

}  // namespace tolva_qemu::helpers
