#include "tolva_qemu/host_runtime/clearing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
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

}  // namespace

Status clear_host_runtime(const HostRuntime& runtime, const RuntimeRecord& retired) {
  if (auto made = create_dir_all(runtime.runtime_dir); !made) return made;
  if (::chmod(runtime.runtime_dir.c_str(), kRuntimeDirMode) != 0) return fail(last_os_error());

  UniqueFd fd(::open(runtime.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  if (::fchmod(fd.get(), kLockFileMode) != 0) return fail(last_os_error());

  auto taken = try_runtime_lock(fd.get());
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return fail(Error::io(IoKind::WouldBlock, "operation would block"));

  auto record = read_runtime_record(runtime.record_path());
  if (!record) return fail(std::move(record.error()));

  // Only the retired instance's own record is removed: a new owner that took the lock and
  // published a fresh nonce, or an instance with something still alive, is left alone. The
  // caller itself may be listed among the children (the owner starts the guardian); it is the
  // one process of the instance that is necessarily still running here, and it must not keep
  // the dead instance's record alive.
  if (!*record) {
    log::info(log::kTargetHostRuntime, "runtime record already gone").with("path", display_path(runtime.record_path()));
  } else if ((*record)->nonce != retired.nonce) {
    log::info(log::kTargetHostRuntime, "runtime record left in place: it names another instance")
        .with("path", display_path(runtime.record_path()));
  } else if (runtime_processes_alive(without_caller(**record))) {
    log::warn(log::kTargetHostRuntime, "runtime record left in place: processes of the instance still run")
        .with("path", display_path(runtime.record_path()));
  } else {
    (void)::unlink(runtime.record_path().c_str());
    for (const Path* endpoint : {&(*record)->control_endpoint, &(*record)->acknowledgement_endpoint}) {
      if (os_path_ok(*endpoint)) (void)::unlink(endpoint->c_str());
    }
    log::info(log::kTargetHostRuntime, "runtime record cleared").with("path", display_path(runtime.record_path()));
  }

  (void)::flock(fd.get(), LOCK_UN);
  return {};
}

}  // namespace tolva_qemu::host_runtime
