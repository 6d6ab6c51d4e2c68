#include "tolva_qemu/helpers/qemu_discovery.h"

#include <unistd.h>

#include <fmt/format.h>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

constexpr std::string_view kQemuMarker = "qemu-system";

// Arguments as text, joined by single spaces.
std::string command_line_text(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += lossy_utf8(args[i]);
  }
  return text;
}

// The marker is ASCII without spaces, and the lossy conversion never touches ASCII bytes, so it
// is in the command-line text exactly when it is inside one raw argument. This spares building
// the text for the many processes that are not QEMU.
bool mentions_qemu(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (std::string_view(arg).find(kQemuMarker) != std::string_view::npos) return true;
  }
  return false;
}

// A QEMU command line (the marker) that mentions the scope.
bool qemu_in_scope(const ProcessEntry& entry, std::string_view scope) {
  return mentions_qemu(entry.args) && scope_occurs(command_line_text(entry.args), scope);
}

// The search itself: the entries of the table that are QEMUs of the scope, in table order.
std::vector<uint32_t> matching_pids(std::span<const ProcessEntry> table, std::string_view scope, uint32_t own_pid) {
  std::vector<uint32_t> pids;
  for (const auto& entry : table) {
    if (entry.pid != own_pid && qemu_in_scope(entry, scope)) pids.push_back(entry.pid);
  }
  return pids;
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

bool scope_occurs(std::string_view command_line, std::string_view scope) {
  if (scope.empty()) return true;
  // A scope that ends in a separator cannot run on into a sibling's name.
  const bool self_delimited = scope.back() == '/';
  for (size_t at = command_line.find(scope); at != std::string_view::npos;
       at = command_line.find(scope, at + 1)) {
    // "/state/clusters/a" must not claim "/mnt/copy/state/clusters/a", another vault's copy of
    // the tree: the occurrence has to start a path, not end a longer one.
    if (at > 0) {
      char before = command_line[at - 1];
      if (before != ' ' && before != '=' && before != ',' && before != ':') continue;
    }
    if (self_delimited) return true;
    // "/clusters/a" must not claim "/clusters/ab" or "/clusters/a-old": the occurrence has to end
    // where a path ends or goes on into the cluster's own directory.
    size_t after = at + scope.size();
    if (after == command_line.size()) return true;
    char next = command_line[after];
    if (next == '/' || next == ',' || next == ' ') return true;
  }
  return false;
}

std::vector<uint32_t> find_cluster_qemu_pids_in(std::span<const ProcessEntry> table, std::string_view scope,
                                                uint32_t own_pid) {
  std::vector<uint32_t> pids = matching_pids(table, scope, own_pid);

  if (!pids.empty()) {
    if (log::enabled(log::Level::Debug, log::kTargetHelpers)) {
      log::emit(log::Level::Debug, log::kTargetHelpers, "find_cluster_qemu_pids_scoped matched",
                {{"pids", pid_list(pids)}, {"scope", std::string(scope)}});
    }
    return pids;
  }

  // Nothing matched. The QEMU-named processes we passed over tell a scope mismatch apart from
  // there being no QEMU at all; they are only worth collecting for someone who listens.
  if (!log::enabled(log::Level::Debug, log::kTargetHelpers)) return pids;
  std::vector<Seen> seen;
  for (const auto& entry : table) {
    if (entry.pid == own_pid || entry.name.find(kQemuMarker) == std::string::npos) continue;
    seen.push_back({entry.pid, lossy_utf8(entry.name), command_line_text(entry.args).size()});
  }
  if (!seen.empty()) {
    log::emit(log::Level::Debug, log::kTargetHelpers,
              "find_cluster_qemu_pids_scoped: saw qemu-system but scope did not match",
              {{"seen", seen_list(seen)}, {"scope", std::string(scope)}});
  }
  return pids;
}

std::vector<uint32_t> find_cluster_qemu_pids_unreported(std::string_view scope) {
  return matching_pids(read_all_command_lines({.mentioning = kQemuMarker}), scope,
                       static_cast<uint32_t>(::getpid()));
}

std::vector<uint32_t> find_cluster_qemu_pids_scoped(std::string_view scope) {
  const auto own_pid = static_cast<uint32_t>(::getpid());
  // The match needs the command lines alone, and only those with the marker in an argument; the
  // names serve only the no-match event (which lists QEMU-named processes whatever their command
  // lines), so they are read, with every command line, only for someone who listens to it.
  const bool names = log::enabled(log::Level::Debug, log::kTargetHelpers);
  const auto table = read_all_command_lines({.names = names, .mentioning = kQemuMarker});
  return find_cluster_qemu_pids_in(table, scope, own_pid);
}

std::optional<ProcessHandle> open_cluster_qemu(uint32_t pid, std::string_view scope) {
  if (pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  // The facts are read after the pidfd was opened, so they are that process's own.
  auto process = ProcessHandle::open(pid, {.details = true, .executable = false});
  if (!process || !qemu_in_scope(process->facts(), scope)) return std::nullopt;
  return process;
}

std::vector<ProcessHandle> find_cluster_qemu_processes_scoped(std::string_view scope) {
  std::vector<ProcessHandle> found;
  for (uint32_t pid : find_cluster_qemu_pids_scoped(scope)) {
    if (auto process = open_cluster_qemu(pid, scope)) found.push_back(std::move(*process));
  }
  return found;
}

}  // namespace tolva_qemu::helpers
