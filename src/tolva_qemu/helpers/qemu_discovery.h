#pragma once
// Finding a cluster's QEMU processes in the whole process table by a scope path in their
// command lines.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

std::vector<uint32_t> find_cluster_qemu_pids_scoped(std::string_view scope);

// The same search for callers that signal what it finds: each match is pinned by a handle as soon
// as the scan has matched it, and kept only when the handle's own command line matches again, so
// that a pid that changed hands in between is never taken for a QEMU of the cluster. The
// guardian itself, pid 1 and processes that exited meanwhile are left out.
std::vector<ProcessHandle> find_cluster_qemu_processes_scoped(std::string_view scope);

// The same rule for one process named otherwise (the holder of a socket, a pid a document
// names): a handle on it, taken before its command line is read, when that command line makes
// it a QEMU of the scope, it is not the guardian itself, and it may be signalled. Reads that one
// process's entry alone.
std::optional<ProcessHandle> open_cluster_qemu(uint32_t pid, std::string_view scope);

// find_cluster_qemu_pids_scoped without its debug events, for threads that must not log (the
// detached quit attempts, which may outlive the logging of a process that is ending).
std::vector<uint32_t> find_cluster_qemu_pids_unreported(std::string_view scope);

// The same search over an already-read table (the real one passes read_all_command_lines()).
std::vector<uint32_t> find_cluster_qemu_pids_in(std::span<const ProcessEntry> table, std::string_view scope,
                                                uint32_t own_pid);

// Does the scope occur in the command-line text as a whole path of its own: beginning where a
// path begins (start of text, or after ' ', '=', ',' or ':', as in "file=/…", "path=/…",
// "unix:/…") and ending where a path ends or goes on into the directory (end of text, '/', ','
// or ' ' after it; a scope ending in '/' ends there already)? An empty scope occurs everywhere.
bool scope_occurs(std::string_view command_line, std::string_view scope);

}  // namespace tolva_qemu::helpers
