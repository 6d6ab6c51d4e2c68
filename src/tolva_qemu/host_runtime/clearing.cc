#include "tolva_qemu/host_runtime/clearing.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_qemu::host_runtime {
namespace {

constexpr mode_t kRuntimeDirMode = 0700;
constexpr mode_t kLockFileMode = 0600;

RuntimeRecord without_caller(RuntimeRecord record) {
  const auto own_pid = static_cast<uint32_t>(::getpid());
  std::erase_if(record.child_processes, [own_pid](const RuntimeChildProcess& c) { return c.pid == own_pid; });
  return record;
}

// Sets the mode through the descriptor that was checked, never by path. A file system mounted
// read-only keeps the mode it has: nothing else of the clearing depends on it.
Status set_mode(int fd, mode_t mode, const Path& shown) {
  if (::fchmod(fd, mode) == 0 || errno == EROFS) return {};
  return fail(last_os_error().context(fmt::format("cannot set the mode of {}", display_path(shown))));
}

// An endpoint file goes only when it is a socket, looked at in its directory, itself found
// trusted with every directory above it, and removed through that directory's descriptor (not
// following a link). A record, even a corrupt one, cannot have anything else deleted. Failures
// are ignored, as a file that is already gone is.
void remove_endpoint(const Path& endpoint) {
  const auto name = path_file_name(endpoint);
  const auto parent = path_parent(endpoint);
  if (!name || !parent || parent->empty() || !os_path_ok(endpoint)) return;
  auto dir = open_trusted_directory(Path(*parent), "runtime endpoint directory");
  if (!dir) {
    if (dir.error().os_code() != ENOENT) {
      log::warn(log::kTargetHostRuntime, "")
          .message(fmt::format("Runtime endpoint {} not deleted: {}.", display_path(endpoint), dir.error().chain()))
          .with("path", display_path(endpoint))
          .with("error", dir.error());
    }
    return;
  }
  auto st = stat_at(dir->fd.get(), *name);
  if (!st) return;
  if (!S_ISSOCK(st->st_mode)) {
    log::warn(log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime endpoint {} not deleted: it is not a socket.", display_path(endpoint)))
        .with("path", display_path(endpoint));
    return;
  }
  (void)remove_if_same_at(dir->fd.get(), *name, identity_of(*st));
}

// The record of a dead instance goes, and then its endpoints. The record is the one write the
// clearing exists for: a failure to delete it is the outcome's record_kept.
ClearingOutcome remove_record(const HostRuntime& runtime, int dir, const RuntimeRecord& record,
                              const FileIdentity& identity) {
  auto removed = remove_if_same_at(dir, kRecordFileName, identity);
  if (!removed) {
    return {removed.error().context(fmt::format("runtime record {} not deleted", display_path(runtime.record_path())))};
  }
  if (*removed == RemovalIfSame::Replaced) {
    log::info(log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime record {} left in place: it was replaced since it was read.",
                             display_path(runtime.record_path())))
        .with("path", display_path(runtime.record_path()));
    return {};
  }
  for (const Path* endpoint : {&record.control_endpoint, &record.acknowledgement_endpoint}) remove_endpoint(*endpoint);
  log::info(log::kTargetHostRuntime, "")
      .message(fmt::format("Runtime record {} cleared, with its endpoints.", display_path(runtime.record_path())))
      .with("path", display_path(runtime.record_path()));
  return {};
}

}  // namespace

Result<ClearingOutcome> clear_host_runtime(const HostRuntime& runtime, const RuntimeRecord& retired) {
  auto reached = reach_runtime_directory(runtime);
  if (!reached) return fail(std::move(reached.error()));
  if (!*reached) {
    return fail(Error::io(IoKind::NotFound, fmt::format("runtime directory {} is gone: nothing cleared",
                                                        display_path(runtime.runtime_dir))));
  }
  const std::shared_ptr<const OpenedDirectory> held = std::move(**reached);
  const int dir = held->fd.get();
  if (auto mode = set_mode(dir, kRuntimeDirMode, runtime.runtime_dir); !mode) return fail(std::move(mode.error()));

  auto opened = open_runtime_lock(dir, runtime, true);
  if (!opened) return fail(std::move(opened.error()));
  // Without a lock file (one that cannot be made on a read-only file system) nobody can hold the
  // lock: the record alone decides, as for the inspection.
  UniqueFd fd;
  if (*opened) {
    fd = std::move(**opened);
    if (auto mode = set_mode(fd.get(), kLockFileMode, runtime.lock_path()); !mode) return fail(std::move(mode.error()));
    auto taken = try_runtime_lock(fd.get());
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return fail(Error::io(IoKind::WouldBlock, "operation would block"));
  }

  FileIdentity identity;
  auto record = read_runtime_record_at(dir, runtime.record_path(), &identity);
  if (!record) return fail(std::move(record.error()));

  // Only the retired instance's own record is removed: a new owner that took the lock and
  // published a fresh nonce, or an instance with something still alive, is left alone. The
  // caller itself may be listed among the children (the owner starts the guardian); it is the
  // one process of the instance that is necessarily still running here, and it must not keep
  // the dead instance's record alive.
  ClearingOutcome outcome;
  if (!*record) {
    log::info(log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime record {} already gone.", display_path(runtime.record_path())))
        .with("path", display_path(runtime.record_path()));
  } else if ((*record)->nonce != retired.nonce) {
    log::info(log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime record {} left in place: it names another instance.",
                             display_path(runtime.record_path())))
        .with("path", display_path(runtime.record_path()));
  } else if (runtime_processes_alive(without_caller(**record))) {
    log::warn(log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime record {} left in place: processes of the instance still run.",
                             display_path(runtime.record_path())))
        .with("path", display_path(runtime.record_path()));
  } else {
    outcome = remove_record(runtime, dir, **record, identity);
  }

  if (fd) (void)::flock(fd.get(), LOCK_UN);
  return outcome;
}

}  // namespace tolva_qemu::host_runtime
