#include "tolva_qemu/helpers/qemu_discovery.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

// Arguments as text, joined by single spaces.
std::string command_line_text(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += lossy_utf8(args[i]);
  }
  return text;
}

// A marker is ASCII without spaces, and the lossy conversion never touches ASCII bytes, so it
// is in the command-line text exactly when it is inside one raw argument. This spares building
// the text for the many processes that are not of the kind.
bool mentions(const std::vector<std::string>& args, const ScopedKind& kind) {
  for (const auto& arg : args) {
    if (std::string_view(arg).find(kind.marker) != std::string_view::npos) return true;
  }
  return false;
}

// What the process runs says its kind: the file name of its executable link, or where that link was
// not read (another user's process shows none to us, an exiting one none at all), the name the
// kernel gives the process, which is the start of that file name unless the process renamed
// itself. The kernel marks a file replaced or removed since the start (" (deleted)") after the
// name; the marker is found in front of that all the same.
bool runs(const ProcessEntry& entry, const ScopedKind& kind) {
  if (!entry.executable) return entry.name.find(kind.marker) != std::string::npos;
  auto name = path_file_name(*entry.executable);
  return name && name->find(kind.marker) != std::string_view::npos;
}

// A command line that names the scope but not the marker: only what the process runs can tell
// whether it is of the kind. An empty scope names no place, and every command line "names" it: a
// process is then known by its command line alone, or every executable link of the table would
// be read.
bool needs_program(const ProcessEntry& entry, const ScopedKind& kind, const QemuScope& scope) {
  return !scope.written().empty() && !mentions(entry.args, kind) && scope_occurs(command_line_text(entry.args), scope);
}

// A process of the kind that mentions the scope: by its command line, or, for one that needs it,
// by what it runs (read into the entry by learn_program).
bool kind_in_scope(const ProcessEntry& entry, const ScopedKind& kind, const QemuScope& scope) {
  if (mentions(entry.args, kind)) return scope_occurs(command_line_text(entry.args), scope);
  return needs_program(entry, kind, scope) && runs(entry, kind);
}

// Reads into the entry what runs looks at: the executable link, and where that cannot be read
// (gone, or refused as another user's), the process's name. Any other failure is the error: the
// process may be a QEMU.
Status learn_program(ProcessEntry& entry) {
  auto executable = read_executable_link(entry.pid);
  if (executable) {
    entry.executable = std::move(*executable);
    if (entry.executable || !entry.name.empty()) return {};
  } else if (const int code = executable.error().os_code(); code != EACCES && code != EPERM) {
    return fail(std::move(executable.error()));
  }
  if (!entry.name.empty()) return {};
  auto named = read_process_checked(entry.pid, {.details = true, .executable = false});
  if (!named) return fail(std::move(named.error()));
  if (*named) entry.name = std::move((*named)->name);
  return {};
}

bool is_boundary_before(char c) { return c == ' ' || c == '=' || c == ',' || c == ':' || c == '"' || c == '\''; }
bool is_boundary_after(char c) { return c == '/' || c == ',' || c == ' ' || c == '"' || c == '\''; }

// The texts a scan keeps a process for, as raw bytes in its arguments: the marker, and each
// spelling that a raw argument holds exactly when the command-line text does. A spelling with a
// space could run across two arguments (the text joins them with one), and one with U+FFFD may
// stand for bytes that are not UTF-8: for such a spelling nothing can be passed over, and every
// process is kept.
std::vector<std::string_view> scan_texts(const ScopedKind& kind, const QemuScope& scope) {
  std::vector<std::string_view> texts{kind.marker};
  for (const auto& spelling : scope.spellings) {
    if (spelling.find(' ') != std::string::npos || spelling.find("\xEF\xBF\xBD") != std::string::npos) return {};
    texts.push_back(spelling);
  }
  return texts;
}

// The search itself: the entries of the table that are processes of the kind in the scope, in
// table order.
std::vector<uint32_t> matching_pids(std::span<const ProcessEntry> table, const ScopedKind& kind,
                                    const QemuScope& scope, uint32_t own_pid) {
  std::vector<uint32_t> pids;
  for (const auto& entry : table) {
    if (entry.pid != own_pid && kind_in_scope(entry, kind, scope)) pids.push_back(entry.pid);
  }
  return pids;
}

// The table a search reads: every process's command line that may name the scope (and its name,
// when asked), with what it runs for those whose command line names the scope without the marker.
Result<std::vector<ProcessEntry>> scan(const ScopedKind& kind, const QemuScope& scope, bool names,
                                       uint32_t own_pid) {
  auto table = read_all_command_lines({.names = names, .mentioning = scan_texts(kind, scope)});
  if (!table) return fail(std::move(table.error()));
  // Only a command line that names the scope without the marker costs a look at the executable.
  for (auto& entry : *table) {
    if (entry.pid == own_pid || !needs_program(entry, kind, scope)) continue;
    if (auto learnt = learn_program(entry); !learnt) return fail(std::move(learnt.error()));
  }
  return table;
}

// The texts a reading for several searches keeps a process for: those of each search (none when
// one of them keeps every process).
std::vector<std::string_view> scan_texts(std::span<const KindInScope> searches) {
  std::vector<std::string_view> texts;
  for (const auto& search : searches) {
    std::vector<std::string_view> own = scan_texts(*search.kind, *search.scope);
    if (own.empty()) return {};
    texts.insert(texts.end(), own.begin(), own.end());
  }
  return texts;
}

// The rule on a handle already taken: what it read, and what it runs where that decides.
Result<bool> handle_in_scope(const ProcessHandle& process, const ScopedKind& kind, const QemuScope& scope) {
  ProcessEntry facts = process.facts();
  if (needs_program(facts, kind, scope)) {
    if (auto learnt = learn_program(facts); !learnt) return fail(std::move(learnt.error()));
    // Read after the handle was taken: while its process still runs, the link was its own.
    if (!process.alive()) return false;
  }
  return kind_in_scope(facts, kind, scope);
}

struct Seen {
  uint32_t pid;
  std::string name;
  size_t command_line_length;
};

std::string seen_list(const std::vector<Seen>& seen) {
  std::string out = "[";
  for (const auto& s : seen) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("({}, {}, {})", s.pid, debug_quoted(s.name), s.command_line_length);
  }
  out += ']';
  return out;
}

}  // namespace

QemuScope qemu_scope(std::string_view written) {
  QemuScope scope{{std::string(written)}};
  if (written.empty() || written.front() != '/') return scope;
  auto resolved = resolve_path(Path(written));
  if (!resolved) return scope;
  std::string canonical = lossy_utf8(*resolved);
  if (canonical != written && canonical != "/") scope.spellings.push_back(std::move(canonical));
  return scope;
}

bool scope_occurs(std::string_view command_line, std::string_view scope) {
  if (scope.empty()) return true;
  // A scope that ends in a separator cannot run on into a sibling's name.
  const bool self_delimited = scope.back() == '/';
  for (size_t at = command_line.find(scope); at != std::string_view::npos;
       at = command_line.find(scope, at + 1)) {
    // "/state/clusters/a" must not claim "/mnt/copy/state/clusters/a", another vault's copy of
    // the tree: the occurrence has to start a path, not end a longer one.
    if (at > 0 && !is_boundary_before(command_line[at - 1])) continue;
    if (self_delimited) return true;
    // "/clusters/a" must not claim "/clusters/ab" or "/clusters/a-old": the occurrence has to end
    // where a path ends or goes on into the cluster's own directory.
    size_t after = at + scope.size();
    if (after == command_line.size() || is_boundary_after(command_line[after])) return true;
  }
  return false;
}

bool scope_occurs(std::string_view command_line, const QemuScope& scope) {
  return std::any_of(scope.spellings.begin(), scope.spellings.end(),
                     [&](const std::string& spelling) { return scope_occurs(command_line, spelling); });
}

std::vector<uint32_t> find_cluster_pids_in(std::span<const ProcessEntry> table, const ScopedKind& kind,
                                           const QemuScope& scope, uint32_t own_pid) {
  std::vector<uint32_t> pids = matching_pids(table, kind, scope, own_pid);

  if (!pids.empty()) {
    if (log::enabled(log::Level::Debug, log::kTargetHelpers)) {
      log::emit(log::Level::Debug, log::kTargetHelpers, std::string(kind.matched_message),
                {{"pids", pid_list(pids)}, {"scope", scope.written()}});
    }
    return pids;
  }

  // Nothing matched. The processes named like the kind that we passed over tell a scope mismatch
  // apart from there being none at all; they are only worth collecting for someone who listens.
  if (!log::enabled(log::Level::Debug, log::kTargetHelpers)) return pids;
  std::vector<Seen> seen;
  for (const auto& entry : table) {
    if (entry.pid == own_pid || entry.name.find(kind.marker) == std::string::npos) continue;
    seen.push_back({entry.pid, lossy_utf8(entry.name), command_line_text(entry.args).size()});
  }
  if (!seen.empty()) {
    log::emit(log::Level::Debug, log::kTargetHelpers, std::string(kind.unmatched_message),
              {{"seen", seen_list(seen)}, {"scope", scope.written()}});
  }
  return pids;
}

Result<ScopedReading> ScopedReading::read(std::span<const KindInScope> searches) {
  const auto own_pid = static_cast<uint32_t>(::getpid());
  // The match needs the command lines alone, and only those with a marker or a scope in an
  // argument; the names serve only the no-match event (which lists the processes named like the
  // kind whatever their command lines), so they are read, with every command line, only for
  // someone who listens to it.
  auto table = read_all_command_lines(
      {.names = log::enabled(log::Level::Debug, log::kTargetHelpers), .mentioning = scan_texts(searches)});
  if (!table) return fail(std::move(table.error()));
  // Only a command line that names a scope without the marker of a kind searched for there costs
  // a look at the executable, once for all the searches.
  std::vector<std::optional<Error>> unlearnt(table->size());
  for (size_t i = 0; i < table->size(); ++i) {
    ProcessEntry& entry = (*table)[i];
    const bool needed = std::any_of(searches.begin(), searches.end(), [&](const KindInScope& search) {
      return needs_program(entry, *search.kind, *search.scope);
    });
    if (entry.pid == own_pid || !needed) continue;
    if (auto learnt = learn_program(entry); !learnt) unlearnt[i] = std::move(learnt.error());
  }
  return ScopedReading(std::move(*table), std::move(unlearnt), own_pid);
}

Result<std::vector<uint32_t>> ScopedReading::pids(const ScopedKind& kind, const QemuScope& scope) const {
  // The first process in the table whose program this search needed and could not be read fails
  // it, as it failed the search's own scan.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (unlearnt_[i] && needs_program(table_[i], kind, scope)) return fail(Error(*unlearnt_[i]));
  }
  return find_cluster_pids_in(table_, kind, scope, own_pid_);
}

Result<std::vector<ProcessHandle>> ScopedReading::processes(const ScopedKind& kind, const QemuScope& scope,
                                                            std::span<const ProcessHandle> held) const {
  auto pids = this->pids(kind, scope);
  if (!pids) return fail(std::move(pids.error()));
  std::vector<ProcessHandle> found;
  for (uint32_t pid : *pids) {
    // While a held process runs, its pid is its own: no other process can be behind it.
    const bool holding = std::any_of(held.begin(), held.end(), [pid](const ProcessHandle& p) {
      return p.pid() == pid && p.alive();
    });
    if (holding) continue;
    auto process = ProcessHandle::open_checked(pid, {.details = true, .executable = false});
    if (!process) return fail(std::move(process.error()));
    if (!*process) continue;
    auto in_scope = handle_in_scope(**process, kind, scope);
    if (!in_scope) return fail(std::move(in_scope.error()));
    if (*in_scope) found.push_back(std::move(**process));
  }
  return found;
}

Result<std::vector<uint32_t>> find_cluster_pids_scoped(const ScopedKind& kind, const QemuScope& scope) {
  const KindInScope search{&kind, &scope};
  auto reading = ScopedReading::read(std::span(&search, 1));
  if (!reading) return fail(std::move(reading.error()));
  return reading->pids(kind, scope);
}

Result<std::vector<uint32_t>> find_cluster_qemu_pids_unreported(const QemuScope& scope) {
  const auto own_pid = static_cast<uint32_t>(::getpid());
  auto table = scan(kScopedQemu, scope, false, own_pid);
  if (!table) return fail(std::move(table.error()));
  return matching_pids(*table, kScopedQemu, scope, own_pid);
}

std::optional<ProcessHandle> open_cluster_qemu(uint32_t pid, const QemuScope& scope) {
  if (pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  auto process = ProcessHandle::open_checked(pid, {.details = true, .executable = false});
  if (!process || !*process) return std::nullopt;
  auto in_scope = handle_in_scope(**process, kScopedQemu, scope);
  if (!in_scope || !*in_scope) return std::nullopt;
  return std::move(**process);
}

Result<std::vector<ProcessHandle>> find_cluster_processes_scoped(const ScopedKind& kind, const QemuScope& scope) {
  const KindInScope search{&kind, &scope};
  auto reading = ScopedReading::read(std::span(&search, 1));
  if (!reading) return fail(std::move(reading.error()));
  return reading->processes(kind, scope);
}

}  // namespace tolva_qemu::helpers
