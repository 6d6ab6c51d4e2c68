#include "tolva_qemu/base/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu {

bool os_path_ok(std::string_view path) { return path.find('\0') == std::string_view::npos; }

Error nul_in_path_error() { return Error::io(IoKind::Other, "file name contained an unexpected NUL byte", EINVAL); }

namespace {

Error too_large_error(std::string_view path, std::size_t limit) {
  return Error::io(IoKind::InvalidData, fmt::format("{} is larger than {} bytes", display_path(path), limit));
}

// The read of one opened file: see read_file. `shown` names it in messages; `st_out`, when given,
// receives what fstat said of the descriptor.
Result<std::string> read_opened(UniqueFd fd, std::string_view shown, std::size_t limit,
                                struct stat* st_out = nullptr) {
  // The descriptor is checked, not the name, so nothing can be swapped in between.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_at(errno, shown, "stat"));
  if (st_out != nullptr) *st_out = st;
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::io(IoKind::InvalidData, fmt::format("{} is not a regular file", display_path(shown))));
  }
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return fail(too_large_error(shown, limit));

  // The size is only a hint: the file may grow while it is read, and files such as those under
  // /proc report none. Reading stops one byte past the limit either way. A read that comes back
  // short exactly at the size the file reported has met its end: a file that grew would have
  // given more, so no further read is needed to see the end (a file of size 0 is read until a
  // read returns nothing).
  std::string out;
  out.reserve(size);
  char buf[16384];
  bool blocking = false;
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Local file systems ignore O_NONBLOCK on regular files, but a FUSE file system is handed
      // the flag and may answer EAGAIN to a read that only has to wait for its server: from then
      // on the reads wait, as reading a file always does.
      if (errno == EAGAIN && !blocking) {
        blocking = true;
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
      }
      return fail(os_error_at(errno, shown, "read"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (size > 0 && out.size() == size && static_cast<std::size_t>(n) < want) return out;
  }
  return fail(too_large_error(shown, limit));
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and some devices
// wait in open too. O_NOCTTY: a terminal put in a file's place must not become ours.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// An entry name that names something inside the directory (and can be handed to the OS).
Status check_entry_name(std::string_view name) {
  if (!os_path_ok(name)) return fail(nul_in_path_error());
  if (!is_single_component(name)) {
    return fail(Error::io(IoKind::InvalidData, fmt::format("{} is not one directory entry name", display_path(name))));
  }
  return {};
}

}  // namespace

Error os_error_at(int err, std::string_view shown, std::string_view operation) {
  return errno_error(err).context(fmt::format("{}: {}", display_path(shown), operation));
}

Result<std::string> read_file(const Path& path, std::size_t limit) {
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd) return fail(os_error_at(errno, path, "open"));
  return read_opened(std::move(fd), path, limit);
}

Result<std::string> read_text_file(const Path& path, std::size_t limit) {
  auto bytes = read_file(path, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(Error::undecodable("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

bool path_exists(const Path& path) {
  struct stat st{};
  return os_path_ok(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const Path& path) {
  struct stat st{};
  return os_path_ok(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status create_dir_all(const Path& dir) {
  if (dir.empty()) return {};
  if (!os_path_ok(dir)) return fail(nul_in_path_error());
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_directory(dir)) return {};
    return fail(errno_error(err));
  }
  auto parent = path_parent(dir);
  if (!parent || parent->empty()) return fail(errno_error(err));
  if (auto made = create_dir_all(Path(*parent)); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_directory(dir)) return {};
  return fail(errno_error(err));
}

Result<Path> resolve_path(const Path& path) {
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(last_os_error());
  return Path(resolved.get());
}

Result<ResolvedLookup> look_up_resolved(const Path& path) {
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  // O_PATH opens without reading anything, so it needs no permission on the file itself and
  // never waits (a FIFO, a device): only the lookup stat makes.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  ResolvedLookup lookup;
  if (::fstat(fd.get(), &lookup.st) != 0) return fail(last_os_error());
  // The kernel's name of an open file is its canonical path from our root, built from the
  // dentries the lookup passed: every link already followed, "." and ".." already gone.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/') {
    const std::string_view named(target, static_cast<size_t>(n));
    // A file deleted since it was opened is named with this mark, and a path may also end so of
    // its own; realpath tells which.
    if (!named.ends_with(" (deleted)")) {
      lookup.resolved = Path(named);
      return lookup;
    }
  }
  if (auto resolved = resolve_path(path)) lookup.resolved = std::move(*resolved);
  return lookup;
}

void reserve_descriptor_table(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t fitting = std::min<rlim_t>(count, limit.rlim_cur);
  if (fitting < 2 || fitting - 1 > static_cast<rlim_t>(INT_MAX)) return;
  // A descriptor at the highest number the table must hold makes the kernel size it for that
  // number; closing it leaves the table as it is.
  UniqueFd any(::open("/", O_PATH | O_CLOEXEC));
  if (!any) return;
  UniqueFd highest(::fcntl(any.get(), F_DUPFD_CLOEXEC, static_cast<int>(fitting - 1)));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

Result<FileIdentity> identity_of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return identity_of(st);
}

Result<UniqueFd> open_directory(const Path& path) {
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<OpenedDirectory> open_resolved_directory(const Path& path) {
  auto resolved = resolve_path(path);
  if (!resolved) return fail(std::move(resolved.error()));
  auto fd = open_directory(*resolved);
  if (!fd) return fail(std::move(fd.error()));
  return OpenedDirectory{std::move(*resolved), std::move(*fd)};
}

Result<bool> directory_still_at(int dir_fd, const Path& path) {
  auto held = identity_of_fd(dir_fd);
  if (!held) return fail(std::move(held.error()));
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Nothing at the path, or no directory on the way to it: it leads nowhere.
    if (err == ENOENT || err == ENOTDIR) return false;
    return fail(errno_error(err));
  }
  return identity_of(st) == *held;
}

Result<struct stat> stat_at(int dir_fd, std::string_view name) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  struct stat st{};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  return st;
}

Result<PinnedEntry> pin_entry_at(int dir_fd, std::string_view name) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  PinnedEntry pinned;
  pinned.fd = UniqueFd(::openat(dir_fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned.fd) return fail(last_os_error());
  if (::fstat(pinned.fd.get(), &pinned.st) != 0) return fail(last_os_error());
  return pinned;
}

Result<std::string> read_file_at(int dir_fd, std::string_view name, std::string_view shown, std::size_t limit) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  UniqueFd fd(::openat(dir_fd, std::string(name).c_str(), kReadFlags));
  if (!fd) return fail(os_error_at(errno, shown, "open"));
  return read_opened(std::move(fd), shown, limit);
}

Result<FileRead> read_entry_at(int dir_fd, std::string_view name, std::string_view shown, std::size_t limit) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  UniqueFd fd(::openat(dir_fd, std::string(name).c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd) return fail(os_error_at(errno, shown, "open"));
  FileRead read;
  auto bytes = read_opened(std::move(fd), shown, limit, &read.st);
  if (!bytes) return fail(std::move(bytes.error()));
  read.bytes = std::move(*bytes);
  return read;
}

Result<RemovalIfSame> remove_if_same_at(int dir_fd, std::string_view name, const FileIdentity& expected) {
  auto now = stat_at(dir_fd, name);
  if (!now) {
    if (now.error().kind() == IoKind::NotFound) return RemovalIfSame::Gone;
    return fail(std::move(now.error()));
  }
  if (identity_of(*now) != expected) return RemovalIfSame::Replaced;
  // A directory is never one of the files deleted this way: unlinkat without AT_REMOVEDIR
  // refuses it.
  if (::unlinkat(dir_fd, std::string(name).c_str(), 0) != 0) {
    if (errno == ENOENT) return RemovalIfSame::Gone;
    return fail(last_os_error());
  }
  return RemovalIfSame::Removed;
}

Status exchange_at(int dir_fd, std::string_view a, std::string_view b) {
  if (auto ok = check_entry_name(a); !ok) return ok;
  if (auto ok = check_entry_name(b); !ok) return ok;
  if (::renameat2(dir_fd, std::string(a).c_str(), dir_fd, std::string(b).c_str(), RENAME_EXCHANGE) != 0) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace tolva_qemu
