#pragma once
// Finding a cluster's QEMU processes in the whole process table by a scope path in their
// command lines, and by the same rules the cluster's other node processes (swtpm, vmnet-helper),
// each kind told by its own marker.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

// A kind of process the search looks for: its name in events, the marker its command line holds
// (and the name of a process that the no-match event lists), and the messages of the search's
// events.
struct ScopedKind {
  std::string_view name;
  std::string_view marker;
  std::string_view matched_message;
  std::string_view unmatched_message;
};
inline constexpr ScopedKind kScopedQemu{"QEMU", "qemu-system", "find_cluster_qemu_pids_scoped matched",
                                        "find_cluster_qemu_pids_scoped: saw qemu-system but scope did not match"};
inline constexpr ScopedKind kScopedSwtpm{"swtpm", "swtpm", "scoped search for swtpm matched",
                                         "scoped search for swtpm: saw swtpm but scope did not match"};
inline constexpr ScopedKind kScopedVmnetHelper{
    "vmnet-helper", "vmnet-helper", "scoped search for vmnet-helper matched",
    "scoped search for vmnet-helper: saw vmnet-helper but scope did not match"};

// The processes of the kind whose command lines name the scope (scope_occurs).
std::vector<uint32_t> find_cluster_pids_scoped(const ScopedKind& kind, std::string_view scope);
inline std::vector<uint32_t> find_cluster_qemu_pids_scoped(std::string_view scope) {
  return find_cluster_pids_scoped(kScopedQemu, scope);
}

// The same search for callers that signal what it finds: each match is pinned by a handle as soon
// as the scan has matched it, and kept only when the handle's own command line matches again, so
// that a pid that changed hands in between is never taken for a QEMU of the cluster. The
// guardian itself, pid 1 and processes that exited meanwhile are left out.
std::vector<ProcessHandle> find_cluster_processes_scoped(const ScopedKind& kind, std::string_view scope);
inline std::vector<ProcessHandle> find_cluster_qemu_processes_scoped(std::string_view scope) {
  return find_cluster_processes_scoped(kScopedQemu, scope);
}

// The same search over an already-read table (the real one passes read_all_command_lines()).
std::vector<uint32_t> find_cluster_pids_in(std::span<const ProcessEntry> table, const ScopedKind& kind,
                                           std::string_view scope, uint32_t own_pid);
inline std::vector<uint32_t> find_cluster_qemu_pids_in(std::span<const ProcessEntry> table, std::string_view scope,
                                                       uint32_t own_pid) {
  return find_cluster_pids_in(table, kScopedQemu, scope, own_pid);
}

// Does the scope occur in the command-line text as a whole path of its own: beginning where a
// path begins (start of text, or after ' ', '=', ',' or ':', as in "file=/…", "path=/…",
// "unix:/…") and ending where a path ends or goes on into the directory (end of text, '/', ','
// or ' ' after it; a scope ending in '/' ends there already)? An empty scope occurs everywhere.
bool scope_occurs(std::string_view command_line, std::string_view scope);

}  // namespace tolva_qemu::helpers
