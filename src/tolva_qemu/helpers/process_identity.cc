#include "tolva_qemu/helpers/process_identity.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

// What the kernel appends to the executable link when the file was removed or replaced after
// the process started.
constexpr std::string_view kDeletedMarker = " (deleted)";

}  // namespace

bool is_process_alive(uint32_t pid) {
  if (!pid_addressable(pid)) return false;
  // Not even the existence probe goes to a pid that may never be signalled: the table alone
  // answers for init.
  if (int probed = may_signal(pid) ? signal_probe(pid) : 0; probed != 0) {
    // EPERM: it exists, it just is not ours to signal. A zombie of another user counts as alive
    // here, because we cannot tell without the entry and the probe already answered.
    return probed == EPERM;
  }
  auto entry = read_process_checked(pid, {});
  // The probe found it, or did not ask (init); an entry that cannot be read shows no end.
  if (!entry) return true;
  return *entry && !(*entry)->zombie;
}

Presence process_presence(uint32_t pid, uint64_t start_time) {
  if (!pid_addressable(pid)) return Presence::Gone;
  auto entry = read_process_checked(pid, {});
  if (entry && *entry) return entry_names_process(**entry, pid, start_time) ? Presence::Running : Presence::Gone;
  // No entry to be read: either the process is gone, or /proc does not show it to us. Only the
  // kernel, asked by pid, tells the two apart.
  return pid_exists(pid) ? Presence::Unverified : Presence::Gone;
}

bool owner_entry_matches(const ProcessEntry& entry, uint64_t start_time, const Path& executable,
                         const std::optional<FileIdentity>& noted_file) {
  if (entry.zombie || !started_at(entry, start_time)) return false;
  if (entry.executable) {
    std::string_view link = *entry.executable;
    if (is_valid_utf8(link) && link.ends_with(kDeletedMarker)) link.remove_suffix(kDeletedMarker.size());
    // The kernel names the file by its path from the root, every link on the way already
    // followed, so the link is canonical as it stands and is compared as it is; the caller names
    // the canonical file it was started as.
    if (paths_equal(link, executable)) return true;
    // The link shows the path the file is reached by now; the kernel resolves it to the file the
    // process runs, so the same device and inode mean the same program, moved.
    return noted_file && entry.executable_file == noted_file;
  }
  // The link is unreadable (another user's process): fall back to what the process says of itself.
  if (!entry.args.empty() && paths_match(executable, entry.args.front())) return true;
  auto file_name = path_file_name(executable);
  return file_name && entry.name == *file_name;
}

bool entry_names_process(const ProcessEntry& entry, uint32_t pid, uint64_t start_time) {
  return entry.pid == pid && !entry.zombie && started_at(entry, start_time);
}

std::optional<ProcessHandle> pin_process(uint32_t pid, uint64_t start_time) {
  auto process = ProcessHandle::open(pid);
  if (!process || !entry_names_process(process->facts(), pid, start_time)) return std::nullopt;
  return process;
}

Path canonicalize_best_effort(const Path& path) {
  auto resolved = resolve_path(path);
  if (resolved) return *resolved;
  // A path holding a NUL names nothing the OS could resolve; any error but a missing file leaves
  // the path as it is.
  if (resolved.error().os_code() != ENOENT) return path;

  // A missing last component: resolve where it would be.
  auto parent = path_parent(path);
  auto file_name = path_file_name(path);
  if (!parent || !file_name) return path;
  auto resolved_parent = resolve_path(Path(*parent));
  if (!resolved_parent) return path;
  return path_join(*resolved_parent, *file_name);
}

bool paths_match(const Path& expected, const Path& candidate) {
  if (paths_equal(canonicalize_best_effort(candidate), expected)) return true;
  auto candidate_name = path_file_name(candidate);
  auto expected_name = path_file_name(expected);
  return candidate_name && expected_name && *candidate_name == *expected_name;
}

}  // namespace tolva_qemu::helpers
