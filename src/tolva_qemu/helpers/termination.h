#pragma once
// Signals with a precise outcome, sent through process handles, and privileged execution of one
// shell command (sudo on a terminal, osascript otherwise). Nothing here checks identities:
// callers take a handle once the process has proven to be the one they mean.

#include <cstdint>
#include <span>
#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"

namespace tolva_qemu::helpers {

struct KillOutcome {
  enum Kind { Killed, AlreadyGone, PermissionDenied, Failed };
  Kind kind = Killed;
  int os_error = 0;  // errno of the signal call for PermissionDenied and Failed
};

// `signo` to the process the handle holds. Refused with EPERM: PermissionDenied when the process
// may be another user's (administrator rights could help), Failed when it runs as us.
KillOutcome signal_process(const ProcessHandle& process, int signo);

// SIGKILL to whatever process has this pid now, through a handle taken on it. Pids that may never
// be signalled (0, 1, above 2147483647) answer AlreadyGone without a signal call.
KillOutcome kill_process(uint32_t pid);

// Runs the command with administrator rights; true when it exited with status 0.
Result<bool> run_privileged(const std::string& command);

// "kill -9 1 2 3".
std::string privileged_kill_command(std::span<const uint32_t> pids);

// The AppleScript that osascript runs for a command.
std::string osascript_script(const std::string& command);



}  // namespace tolva_qemu::helpers
