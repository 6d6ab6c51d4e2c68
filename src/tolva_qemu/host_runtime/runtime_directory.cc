/*
 * Opens the runtime directory and its lock file for other code to use, and decides on each call
 * whether what was opened earlier may still be used. A held runtime keeps one directory
 * descriptor, and each reach compares the device and inode at the path with those noted at the
 * start. The descriptor reached is then passed to the lock functions, which open relative to it.
 * KeptRuntimeLock repeats that comparison for the lock file.
 */
#include "tolva_qemu/host_runtime/runtime_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {
namespace {

constexpr std::string_view kWhat = "runtime directory";
constexpr std::string_view kLockWhat = "runtime lock";

}  // namespace

Path HostRuntime::lock_path() const { return path_join(runtime_dir, kLockFileName); }
Path HostRuntime::record_path() const { return path_join(runtime_dir, kRecordFileName); }

Result<HostRuntime> hold_host_runtime(const Path& runtime_dir) {
  auto dir = open_trusted_directory(runtime_dir, kWhat);
  if (!dir) return fail(std::move(dir.error()));
  // Read from the descriptor, not the path, so the identity is that of the directory just checked
  // even if the path changes meanwhile.
  auto identity = identity_of_fd(dir->fd.get());
  if (!identity) return fail(std::move(identity.error()));
  return HostRuntime{runtime_dir, std::make_shared<const OpenedDirectory>(std::move(*dir)), *identity,
                     std::make_shared<KeptRuntimeLock>()};
}

Result<std::optional<std::shared_ptr<const OpenedDirectory>>> reach_runtime_directory(const HostRuntime& runtime) {
  using Reached = std::optional<std::shared_ptr<const OpenedDirectory>>;
  if (!runtime.held) {
    auto dir = open_trusted_directory(runtime.runtime_dir, kWhat);
    if (!dir) {
      if (dir.error().os_code() == ENOENT) return Reached{};
      return fail(std::move(dir.error()));
    }
    // The caller's pointer is the only owner here, so the directory closes when the caller lets it
    // go.
    return Reached{std::make_shared<const OpenedDirectory>(std::move(*dir))};
  }
  // c_str() would end at an embedded NUL, and stat would then answer for a shorter path.
  if (!os_path_ok(runtime.runtime_dir)) return fail(nul_in_path_error());
  struct stat at_path{};
  if (::stat(runtime.runtime_dir.c_str(), &at_path) != 0) {
    const int err = errno;
    if (err == ENOENT) return Reached{};
    return fail(os_error_at(err, runtime.runtime_dir, "stat"));
  }
  if (identity_of(at_path) != runtime.held_identity) {
    return fail(Error::io(IoKind::NotFound,
                          fmt::format("{} {} no longer leads to the directory watched since start (moved, replaced or "
                                      "mounted over)",
                                      kWhat, display_path(runtime.runtime_dir))));
  }
  return Reached{runtime.held};
}

Result<std::optional<UniqueFd>> open_runtime_lock(int dir_fd, const HostRuntime& runtime, bool create,
                                                  FileIdentity* identity, bool read_only) {
  const std::string name(kLockFileName);
  // O_NONBLOCK and O_NOCTTY: whatever stands there is only opened, never waited for or adopted as
  // a terminal, before the check below refuses it.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int access = read_only ? O_RDONLY : O_RDWR;
  UniqueFd fd(::openat(dir_fd, name.c_str(), access | flags | (create ? O_CREAT : 0), 0666));
  // The retry leaves out O_CREAT: with `create` on a read-only file system and no lock file, the
  // first open gives EROFS, the second ENOENT, and the answer is nothing.
  if (!fd && !read_only && (errno == EROFS || errno == EACCES)) {
    fd.reset(::openat(dir_fd, name.c_str(), O_RDONLY | flags));
  }
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<UniqueFd>{};
    return fail(entry_open_error(err, dir_fd, name, kLockWhat, runtime.lock_path()));
  }
  struct stat st{};
  // Taken from the open descriptor, so the check and the identity concern the file opened,
  // whatever the name shows by now.
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (auto trusted = check_trusted_regular_file(st, kLockWhat, runtime.lock_path()); !trusted) {
    return fail(std::move(trusted.error()));
  }
  if (identity != nullptr) *identity = identity_of(st);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<int>> KeptRuntimeLock::reach(int dir_fd, const HostRuntime& runtime) {
  if (fd_) {
    struct stat st{};
    const std::string name(kLockFileName);
    // An inode number is not reused while a descriptor holds the file open, so an equal device and
    // inode mean the same file.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == identity_) {
      // The very file the descriptor holds: only its metadata can have changed since.
      if (auto trusted = check_trusted_regular_file(st, kLockWhat, runtime.lock_path()); !trusted) {
        drop();
        return fail(std::move(trusted.error()));
      }
      return std::optional<int>(fd_.get());
    }
    drop();
  }
  auto opened = open_runtime_lock(dir_fd, runtime, false, &identity_, true);
  if (!opened) return fail(std::move(opened.error()));
  // fd_ stays empty here, so the next call ignores identity_ and tries the opening again.
  if (!*opened) return std::optional<int>{};
  fd_ = std::move(**opened);
  return std::optional<int>(fd_.get());
}

}  // namespace tolva_qemu::host_runtime
