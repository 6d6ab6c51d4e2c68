#pragma once
// SIGKILL by pid for callers that hold no handle yet: the handle is taken first, and the signal
// goes through it (ProcessHandle::signal), so it reaches the process that had the pid then, or
// nobody. Nothing here checks identities: a caller that means one particular process takes a
// handle once the process has proven to be it.

#include <cstdint>

#include "tolva_qemu/helpers/process_handle.h"

namespace tolva_qemu::helpers {

// SIGKILL to whatever process has this pid now, through a handle taken on it. Pids that may never
// be signalled (0, 1, above 2147483647) answer AlreadyGone without a signal call.
KillOutcome kill_process(uint32_t pid);

}  // namespace tolva_qemu::helpers
