#include "tolva_qemu/host_runtime/inspection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_qemu::host_runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 50ms;

constexpr std::string_view kOwnerNotPublished =
    "host runtime lock is owned but its current owner status is not published";

HostRuntimeInspection classify(std::optional<RuntimeRecord> record) {
  if (!record) return NoRuntime{};
  if (runtime_processes_alive(*record)) return InUse{std::move(*record)};
  return Stale{std::move(*record)};
}

// The lock was free and is ours: read the record under it, give the lock back, and only then
// judge liveness, so that a slow process-table scan never keeps a starting owner waiting.
Result<HostRuntimeInspection> read_while_locked(const HostRuntime& runtime, UniqueFd fd) {
  auto record = read_runtime_record(runtime.record_path());
  (void)::flock(fd.get(), LOCK_UN);
  fd.reset();
  if (!record) return fail(std::move(record.error()));
  return classify(std::move(*record));
}

// The lock is owned: the instance is in use as far as its record names the owner as the same
// live process. Answers nothing (nullopt) when the record does not confirm it.
Result<std::optional<HostRuntimeInspection>> confirmed_owner(const HostRuntime& runtime) {
  auto record = read_runtime_record(runtime.record_path());
  if (!record) return fail(std::move(record.error()));
  if (*record && is_owner_alive(**record)) {
    return std::optional<HostRuntimeInspection>(InUse{.record = std::move(**record), .owner_confirmed = true});
  }
  return std::optional<HostRuntimeInspection>();
}

// One attempt of the inspection. Every path that leaves it closes the lock descriptor first.
Result<HostRuntimeInspection> attempt(const HostRuntime& runtime) {
  struct stat st{};
  if (::stat(runtime.runtime_dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return NoRuntime{};
    return fail(errno_error(err));
  }

  UniqueFd fd(::open(runtime.lock_path().c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err != ENOENT) return fail(errno_error(err));
    // No lock file: nobody can hold it, so the record alone says what there is.
    auto record = read_runtime_record(runtime.record_path());
    if (!record) return fail(std::move(record.error()));
    return classify(std::move(*record));
  }

  auto taken = try_runtime_lock(fd.get());
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return read_while_locked(runtime, std::move(fd));

  // Owned. A healthy owner is confirmed here with one read and one owner check.
  {
    auto confirmed = confirmed_owner(runtime);
    if (!confirmed) return fail(std::move(confirmed.error()));
    if (*confirmed) return std::move(**confirmed);
  }

  // Not confirmed: the owner may have just let go (it died, and its lock went with it).
  taken = try_runtime_lock(fd.get());
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return read_while_locked(runtime, std::move(fd));
  fd.reset();

  // Still owned: an owner that has taken the lock but not yet published itself.
  auto confirmed = confirmed_owner(runtime);
  if (!confirmed) return fail(std::move(confirmed.error()));
  if (*confirmed) return std::move(**confirmed);
  return fail(Error::io(IoKind::WouldBlock, std::string(kOwnerNotPublished)));
}

}  // namespace

Result<bool> try_runtime_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  return fail(errno_error(err));
}

Path HostRuntime::lock_path() const { return path_join(runtime_dir, kLockFileName); }
Path HostRuntime::record_path() const { return path_join(runtime_dir, kRecordFileName); }

const RuntimeRecord* inspected_record(const HostRuntimeInspection& inspection) {
  if (const auto* in_use = std::get_if<InUse>(&inspection)) return &in_use->record;
  if (const auto* stale = std::get_if<Stale>(&inspection)) return &stale->record;
  return nullptr;
}

Result<HostRuntimeInspection> inspect_host_runtime(const HostRuntime& runtime, std::chrono::nanoseconds deadline) {
  const auto give_up_at = MonotonicClock::now() + deadline;
  for (;;) {
    auto answer = attempt(runtime);
    if (answer) return answer;
    Error& error = answer.error();
    if (error.kind() != IoKind::WouldBlock) return answer;
    // The deadline is looked at only after a failed attempt, so even a zero deadline makes
    // one full attempt.
    if (MonotonicClock::now() >= give_up_at) {
      return fail(Error::io(IoKind::InvalidData, error.chain()));
    }
    sleep_for(kRetryPause);
  }
}

}  // namespace tolva_qemu::host_runtime
