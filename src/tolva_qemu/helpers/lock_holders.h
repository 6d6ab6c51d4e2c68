#pragma once
// Who holds a flock on a file. A flock belongs to the open file description, not to the process
// that took it: every process with a descriptor of that description holds the lock for as long
// as it keeps the descriptor, whoever took it and whether or not the taker still lives (a child
// forked without exec, or started without close-on-exec, inherits it). The kernel lists the locks
// of a descriptor's open file description on its "lock:" lines in /proc/<pid>/fdinfo/<fd>, so the
// holders are the processes with a descriptor of the file whose fdinfo shows a FLOCK line.
//
// /proc/locks is no help here: for a flock it names only the process that took the lock, which
// may be long gone while the processes that inherited the descriptor hold it on.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

// Does this text of /proc/<pid>/fdinfo/<fd> show a flock (shared or exclusive) held through the
// descriptor's open file description? POSIX and open-file-description record locks, leases and
// delegations do not count: none of them excludes a flock.
bool fdinfo_shows_flock(std::string_view fdinfo);

// Every process that holds a flock on the file, once each, in the order /proc lists them, with
// its state and start time (no details). A process that ends while it is looked at holds
// nothing. Fails when the holders cannot be told for sure: /proc cannot be listed, or some
// process's descriptors cannot be read (another user's process, without privileges), since that
// process may be a holder too. Processes outside this pid namespace are not seen at all.
Result<std::vector<ProcessEntry>> processes_holding_flock(FileIdentity file);

}  // namespace tolva_qemu::helpers
