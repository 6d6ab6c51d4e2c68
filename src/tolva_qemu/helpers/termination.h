#pragma once
// Forced termination of one pid with a precise outcome, and privileged execution of one shell
// command (sudo on a terminal, osascript otherwise). Nothing here checks identities: callers do.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tolva_qemu/base/error.h"

namespace tolva_qemu::helpers {

struct KillOutcome {
  enum Kind { Killed, AlreadyGone, PermissionDenied, Failed };
  Kind kind = Killed;
  int os_error = 0;  // errno of the signal call for PermissionDenied and Failed
};

// SIGKILL to one pid. Pid 0 and pids above 2147483647 answer AlreadyGone without a system call.
KillOutcome kill_process(uint32_t pid);

// Runs the command with administrator rights; true when it exited with status 0.
Result<bool> run_privileged(const std::string& command);

// "kill -9 1 2 3".
std::string privileged_kill_command(std::span<const uint32_t> pids);

// The AppleScript that osascript runs for a command.
std::string osascript_script(const std::string& command);

// The seam through which cleanup and retirement kill and escalate; the real form is the default.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual KillOutcome kill(uint32_t pid) = 0;
  virtual Result<bool> run_privileged(const std::string& command) = 0;
};
using ProcessControlPtr = std::shared_ptr<ProcessControl>;

// kill_process and run_privileged themselves.
ProcessControlPtr system_process_control();

}  // namespace tolva_qemu::helpers
