#include "tolva_qemu/helpers/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;

// A process that ended, or a descriptor it closed, while it was looked at: nothing to hold.
bool vanished(int err) { return err == ENOENT || err == ESRCH; }

Error unreadable(uint32_t pid, std::string_view what, int err) {
  return errno_error(err).context(fmt::format("cannot read the {} of pid {}", what, pid));
}

// The directory /proc/<pid>/fd, opened relative to /proc; an empty listing for a process that
// has gone.
Result<Listing> open_descriptors(int proc_fd, uint32_t pid) {
  const std::string leaf = fmt::format("{}/fd", pid);
  const int fd = ::openat(proc_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (vanished(err)) return Listing(nullptr, ::closedir);
    return fail(unreadable(pid, "descriptors", err));
  }
  Listing listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return fail(unreadable(pid, "descriptors", err));
  }
  return listing;
}

// Does the descriptor (a name in /proc/<pid>/fd) name the file? The link is followed to the
// open file itself; AT_STATX_DONT_SYNC keeps a network or FUSE file system from being asked, so
// no dead server can stall the scan (device and inode are known without it).
Result<bool> names_file(int fd_dir, const char* name, uint32_t pid, FileIdentity file) {
  struct statx stx{};
  if (::statx(fd_dir, name, AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0) {
    const int err = errno;
    if (vanished(err)) return false;
    return fail(unreadable(pid, "descriptor " + std::string(name), err));
  }
  return stx.stx_ino == file.inode && ::makedev(stx.stx_dev_major, stx.stx_dev_minor) == file.device;
}

// Does one of the process's descriptors of the file carry a flock?
Result<bool> process_holds_flock(int proc_fd, uint32_t pid, FileIdentity file) {
  auto listing = open_descriptors(proc_fd, pid);
  if (!listing) return fail(std::move(listing.error()));
  if (!*listing) return false;
  const int fd_dir = ::dirfd(listing->get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing->get());
    if (!entry) {
      // A listing cut short may have passed over the very descriptor that holds the lock.
      if (errno != 0 && !vanished(errno)) return fail(unreadable(pid, "descriptors", errno));
      return false;
    }
    if (entry->d_name[0] == '.') continue;
    auto names = names_file(fd_dir, entry->d_name, pid, file);
    if (!names) return fail(std::move(names.error()));
    if (!*names) continue;
    auto fdinfo = read_file(fmt::format("/proc/{}/fdinfo/{}", pid, entry->d_name));
    if (!fdinfo) {
      if (vanished(fdinfo.error().os_code())) continue;
      return fail(std::move(fdinfo.error()).context(fmt::format("cannot read the descriptors of pid {}", pid)));
    }
    if (fdinfo_shows_flock(*fdinfo)) return true;
  }
}

}  // namespace

bool fdinfo_shows_flock(std::string_view fdinfo) {
  // "lock:\t1: FLOCK  ADVISORY  WRITE 4100 fe:00:10953122 0 EOF": the lock's number, its kind,
  // then its mode, access, taker and inode.
  while (!fdinfo.empty()) {
    const size_t end = fdinfo.find('\n');
    std::string_view line = fdinfo.substr(0, end);
    fdinfo.remove_prefix(end == std::string_view::npos ? fdinfo.size() : end + 1);
    if (!line.starts_with("lock:")) continue;
    line.remove_prefix(5);
    const size_t number = line.find_first_not_of(" \t");
    if (number == std::string_view::npos) continue;
    line.remove_prefix(number);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !parse_decimal<uint32_t>(line.substr(0, colon))) continue;
    line.remove_prefix(colon + 1);
    const size_t kind = line.find_first_not_of(" \t");
    if (kind == std::string_view::npos) continue;
    line.remove_prefix(kind);
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    if (word == "FLOCK") return true;
  }
  return false;
}

Result<std::vector<ProcessEntry>> processes_holding_flock(FileIdentity file) {
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return fail(last_os_error().context("cannot list the processes in /proc"));
  Listing proc(::fdopendir(proc_fd), ::closedir);
  if (!proc) {
    const int err = errno;
    ::close(proc_fd);
    return fail(errno_error(err).context("cannot list the processes in /proc"));
  }
  std::vector<uint32_t> holders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (!entry) {
      if (errno != 0) return fail(last_os_error().context("cannot list the processes in /proc"));
      break;
    }
    auto pid = parse_decimal<uint32_t>(std::string_view(entry->d_name));
    if (!pid || !pid_addressable(*pid)) continue;
    auto holds = process_holds_flock(proc_fd, *pid, file);
    if (!holds) return fail(std::move(holds.error()));
    if (*holds) holders.push_back(*pid);
  }
  // Read after the descriptors: a holder that ended meanwhile has no entry (and holds nothing
  // any more), and a process that took its pid since started after it, so no record made before
  // can name it.
  return read_processes(holders, {});
}

}  // namespace tolva_qemu::helpers
