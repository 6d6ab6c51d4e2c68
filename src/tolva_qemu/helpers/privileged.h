#pragma once
// Privileged execution of one shell command: sudo on a terminal, osascript otherwise. The command
// starts with the default signal dispositions and inherits none of our descriptors beyond the
// standard three.

#include <cstdint>
#include <span>
#include <string>

#include "tolva_qemu/base/error.h"

namespace tolva_qemu::helpers {

// Runs the command with administrator rights; true when it exited with status 0.
Result<bool> run_privileged(const std::string& command);

// "kill -9 1 2 3".
std::string privileged_kill_command(std::span<const uint32_t> pids);

// The AppleScript that osascript runs for a command.
std::string osascript_script(const std::string& command);

}  // namespace tolva_qemu::helpers
