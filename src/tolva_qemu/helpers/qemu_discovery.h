#pragma once
// Finding a cluster's QEMU processes in the whole process table by a scope path in their
// command lines, and by the same rules the cluster's other node processes (swtpm, vmnet-helper),
// each kind told by its own marker (ScopedKind; the QEMU's is described here).
//
// A QEMU is a process whose command line contains "qemu-system", or whose executable's file name
// does (a QEMU that rewrote its argv[0], "tolva-node-0" say, still runs qemu-system-x86_64); where
// the executable link cannot be read (another user's process, unless we are root), the name the
// kernel gives the process (the start of that file name) stands for it. It is the cluster's when
// its command line names the scope as a whole path of its own (scope_occurs), in any of the
// scope's spellings (QemuScope). The executable is looked at only for a command line that names
// the scope without the marker, so a scan reads nothing more for the many other processes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_kind.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {

// The spellings of one scope that a command line may use for the same place: the text as
// written, then its canonical form where that differs (symbolic links resolved, "//" and "/./"
// collapsed, no trailing '/'), so that a QEMU started through a link, or with the resolved path
// where the record names the link, is the scope's all the same. A scope that cannot be resolved
// (missing, unreachable, relative, or holding a NUL byte) has its written form alone, and so has
// one that resolves to the root directory, which would claim every path. Resolving costs system
// calls and its answer stays while a retirement runs: a scope is built once and searched by many
// times.
struct QemuScope {
  std::vector<std::string> spellings;  // never empty; the written form first
  const std::string& written() const { return spellings.front(); }
};
QemuScope qemu_scope(std::string_view written);

// A kind of process the search looks for: its name in events, the marker its command line or
// its executable's file name holds (and the name of a process that the no-match event lists),
// and the messages of the search's events.
struct ScopedKind {
  std::string_view name;
  std::string_view marker;
  std::string_view matched_message;
  std::string_view unmatched_message;
};
inline constexpr ScopedKind kScopedQemu{kKindQemu, "qemu-system", "find_cluster_qemu_pids_scoped matched",
                                        "find_cluster_qemu_pids_scoped: saw qemu-system but scope did not match"};
inline constexpr ScopedKind kScopedSwtpm{kKindSwtpm, "swtpm", "scoped search for swtpm matched",
                                         "scoped search for swtpm: saw swtpm but scope did not match"};
inline constexpr ScopedKind kScopedVmnetHelper{
    kKindVmnetHelper, "vmnet-helper", "scoped search for vmnet-helper matched",
    "scoped search for vmnet-helper: saw vmnet-helper but scope did not match"};

// The scope's processes of the kind that run now, the guardian itself left out. A listing of
// /proc, or a read that fails for another reason than the process being gone, fails the search:
// a process it could not read may be one of them.
Result<std::vector<uint32_t>> find_cluster_pids_scoped(const ScopedKind& kind, const QemuScope& scope);
inline Result<std::vector<uint32_t>> find_cluster_qemu_pids_scoped(const QemuScope& scope) {
  return find_cluster_pids_scoped(kScopedQemu, scope);
}

// The same search for callers that signal what it finds: each match is pinned by a handle as soon
// as the scan has matched it, and kept only when what the handle reads matches again (its command
// line, and its executable where that is what makes it a QEMU), so that a pid that changed hands
// in between is never taken for a QEMU of the cluster. The guardian itself, pid 1 and processes
// that exited meanwhile are left out; a read that failed fails the search as above.
Result<std::vector<ProcessHandle>> find_cluster_processes_scoped(const ScopedKind& kind, const QemuScope& scope);
inline Result<std::vector<ProcessHandle>> find_cluster_qemu_processes_scoped(const QemuScope& scope) {
  return find_cluster_processes_scoped(kScopedQemu, scope);
}

// The same rule for one process named otherwise (the holder of a socket, a pid a document
// names): a handle on it, taken before anything of it is read, when what it reads makes it a QEMU
// of the scope, it is not the guardian itself, and it may be signalled. Nothing for any other
// process, one gone meanwhile, or one that could not be read. Reads that one process alone.
std::optional<ProcessHandle> open_cluster_qemu(uint32_t pid, const QemuScope& scope);

// One reading of the process table that serves several searches, each a kind in a scope: the
// command lines any of them may match (and the names, for someone who listens to the no-match
// event), with what runs for every process whose command line names a scope without the marker
// of a kind searched for there. A search asked of the reading answers as a search of its own,
// made when the reading was, would have answered: the same processes, the same events (emitted
// when it is asked) and the same failure, which fails only the searches it concerns (a program
// that could not be read fails only the searches that needed it). Only a search among those the
// reading was made for may be asked of it.
struct KindInScope {
  const ScopedKind* kind;
  const QemuScope* scope;
};
class ScopedReading {
 public:
  static Result<ScopedReading> read(std::span<const KindInScope> searches);
  // find_cluster_pids_scoped on this reading.
  Result<std::vector<uint32_t>> pids(const ScopedKind& kind, const QemuScope& scope) const;
  // find_cluster_processes_scoped on this reading: each match pinned and checked again now. A
  // match on the pid of a process that one of `held` holds and that still runs is that very
  // process: it is neither read again nor answered (the caller has it).
  Result<std::vector<ProcessHandle>> processes(const ScopedKind& kind, const QemuScope& scope,
                                               std::span<const ProcessHandle> held = {}) const;

 private:
  ScopedReading(std::vector<ProcessEntry> table, std::vector<std::optional<Error>> unlearnt, uint32_t own_pid)
      : table_(std::move(table)), unlearnt_(std::move(unlearnt)), own_pid_(own_pid) {}

  std::vector<ProcessEntry> table_;
  // Per entry: why what it runs could not be read, where a search needed it.
  std::vector<std::optional<Error>> unlearnt_;
  uint32_t own_pid_;
};

// find_cluster_qemu_pids_scoped without its debug events, for threads that must not log (the
// detached quit attempts, which may outlive the logging of a process that is ending).
Result<std::vector<uint32_t>> find_cluster_qemu_pids_unreported(const QemuScope& scope);

// The same search over an already-read table, with the executable (or, where it was not read,
// the name) of every entry whose command line names the scope without the marker: the real
// search reads them for those.
std::vector<uint32_t> find_cluster_pids_in(std::span<const ProcessEntry> table, const ScopedKind& kind,
                                           const QemuScope& scope, uint32_t own_pid);
inline std::vector<uint32_t> find_cluster_qemu_pids_in(std::span<const ProcessEntry> table, const QemuScope& scope,
                                                       uint32_t own_pid) {
  return find_cluster_pids_in(table, kScopedQemu, scope, own_pid);
}

// Does the scope occur in the command-line text as a whole path of its own: beginning where a
// path begins (start of text, or after ' ', '=', ',' or ':', as in "file=/…", "path=/…",
// "unix:/…", or after a quote, as in QEMU's JSON syntax "filename":"/…") and ending where a path
// ends or goes on into the directory (end of text, '/', ',', ' ' or a quote after it; a scope
// ending in '/' ends there already)? An empty scope occurs everywhere.
bool scope_occurs(std::string_view command_line, std::string_view scope);
// In any of the scope's spellings.
bool scope_occurs(std::string_view command_line, const QemuScope& scope);

}  // namespace tolva_qemu::helpers
