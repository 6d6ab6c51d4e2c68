/*
 * Sends SIGKILL through a fresh handle; failure to open one, whatever the reason, answers
 * AlreadyGone.
 */
#include "tolva_qemu/helpers/termination.h"

#include <signal.h>

namespace tolva_qemu::helpers {

KillOutcome kill_process(uint32_t pid) {
  auto process = ProcessHandle::open(pid);
  if (!process) return {KillOutcome::AlreadyGone, 0};
  return process->signal(SIGKILL);
}

}  // namespace tolva_qemu::helpers
