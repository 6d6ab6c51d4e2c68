#include "tolva_qemu/host_runtime/inspection.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/lock_holders.h"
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

// runtime.lock as one attempt uses it: the descriptor the held runtime keeps, or one opened for
// this attempt alone (`opened`), closed when the attempt is over.
struct LockFile {
  UniqueFd opened;
  int fd = -1;
};

Result<std::optional<LockFile>> reach_lock(int dir, const HostRuntime& runtime) {
  if (runtime.kept_lock) {
    auto kept = runtime.kept_lock->reach(dir, runtime);
    if (!kept) return fail(std::move(kept.error()));
    if (!*kept) return std::optional<LockFile>{};
    return std::optional<LockFile>(LockFile{UniqueFd(), **kept});
  }
  auto opened = open_runtime_lock(dir, runtime, false);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<LockFile>{};
  const int fd = (*opened)->get();
  return std::optional<LockFile>(LockFile{std::move(**opened), fd});
}

// The lock was free and is ours: read the record under it, give the lock back, and only then
// judge liveness, so that a slow process-table scan never keeps a starting owner waiting. A kept
// descriptor whose lock could not be given back is let go, which gives it back as it closes.
Result<HostRuntimeInspection> read_while_locked(const HostRuntime& runtime, int dir, LockFile lock) {
  auto record = read_runtime_record_at(dir, runtime.record_path());
  if (::flock(lock.fd, LOCK_UN) != 0 && !lock.opened && runtime.kept_lock) runtime.kept_lock->drop();
  lock.opened.reset();
  if (!record) return fail(std::move(record.error()));
  return classify(std::move(*record));
}

// The lock is owned: the record as it is now, and whether it names the owner as the same live
// process (then the instance is in use).
struct OwnedLock {
  std::optional<RuntimeRecord> record;
  bool owner_alive = false;
};

Result<OwnedLock> read_owned(const HostRuntime& runtime, int dir, const KnownOwner* known) {
  auto record = read_runtime_record_at(dir, runtime.record_path());
  if (!record) return fail(std::move(record.error()));
  const bool owner_alive = *record && is_owner_alive(**record, known);
  return OwnedLock{std::move(*record), owner_alive};
}

HostRuntimeInspection confirmed(OwnedLock owned) {
  return InUse{.record = std::move(*owned.record), .owner_confirmed = true};
}

std::optional<helpers::FileIdentity> file_identity(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return helpers::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string holders_text(std::span<const RuntimeChildProcess> holders) {
  std::string text;
  for (const auto& holder : holders) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}:{}", event_kind(holder.kind), holder.pid);
  }
  return text;
}

// The lock is owned and the record's owner is gone. A flock belongs to the open file
// description, so every process that inherited the owner's descriptor (forked without exec, or
// started without close-on-exec) holds it still. When each holder is one of the record's own
// processes, no one else can own the instance and no successor can take the lock: the instance
// is dead, and is answered as for a free lock, so that the loop retires it (its kills release
// the lock for the clearing). A holder the record does not vouch for (a successor that has not
// published yet, someone else), or holders that cannot be told, leave the lock to the retry
// rule: nothing is retired on a doubt.
std::optional<HostRuntimeInspection> held_by_its_own(const HostRuntime& runtime, RuntimeRecord& record, int lock_fd) {
  auto vouched = lock_held_only_by_its_own(record, lock_fd);
  if (!vouched) return std::nullopt;
  log::info(log::kTargetHostRuntime, "")
      .message(fmt::format("Runtime lock {} held only by dead owner {}'s recorded processes ({}): the instance is "
                           "dead, as with a free lock.",
                           display_path(runtime.lock_path()), record.pid, holders_text(*vouched)))
      .with("path", display_path(runtime.lock_path()))
      .with("owner_pid", record.pid)
      .with("holders", holders_text(*vouched))
      .with("cluster", record.cluster_name);
  return classify(std::move(record));
}

// One attempt of the inspection. Every path that leaves it has given the lock back (when it took
// it) and closed a lock descriptor opened for it alone.
Result<HostRuntimeInspection> attempt(const HostRuntime& runtime, const KnownOwner* known) {
  auto reached = reach_runtime_directory(runtime);
  if (!reached) return fail(std::move(reached.error()));
  if (!*reached) return NoRuntime{};
  // The directory stays open (held, or opened for this attempt) until the attempt is over.
  const std::shared_ptr<const OpenedDirectory> held = std::move(**reached);
  const int dir = held->fd.get();

  auto reached_lock = reach_lock(dir, runtime);
  if (!reached_lock) return fail(std::move(reached_lock.error()));
  if (!*reached_lock) {
    // No lock file: nobody can hold it, so the record alone says what there is.
    auto record = read_runtime_record_at(dir, runtime.record_path());
    if (!record) return fail(std::move(record.error()));
    return classify(std::move(*record));
  }
  LockFile lock = std::move(**reached_lock);

  auto taken = try_runtime_lock(lock.fd);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return read_while_locked(runtime, dir, std::move(lock));

  // Owned. A healthy owner is confirmed here with one read and one owner check.
  {
    auto owned = read_owned(runtime, dir, known);
    if (!owned) return fail(std::move(owned.error()));
    if (owned->owner_alive) return confirmed(std::move(*owned));
  }

  // Not confirmed: the owner may have just let go (it died, and its lock went with it).
  taken = try_runtime_lock(lock.fd);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return read_while_locked(runtime, dir, std::move(lock));

  // Still owned: an owner that has taken the lock but not yet published itself, or processes
  // that kept the lock of an owner now gone.
  auto owned = read_owned(runtime, dir, known);
  if (!owned) return fail(std::move(owned.error()));
  if (owned->owner_alive) return confirmed(std::move(*owned));
  if (owned->record) {
    if (auto dead = held_by_its_own(runtime, *owned->record, lock.fd)) return std::move(*dead);
  }
  return fail(Error::io(IoKind::WouldBlock, std::string(kOwnerNotPublished)));
}

}  // namespace

std::optional<std::vector<RuntimeChildProcess>> lock_held_only_by_its_own(const RuntimeRecord& record, int lock_fd) {
  const auto lock_file = file_identity(lock_fd);
  if (!lock_file) return std::nullopt;
  auto holders = helpers::processes_holding_flock(*lock_file);
  if (!holders) return std::nullopt;
  return vouched_children(record, *holders, static_cast<uint32_t>(::getpid()));
}

Result<bool> try_runtime_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  return fail(errno_error(err));
}

const RuntimeRecord* inspected_record(const HostRuntimeInspection& inspection) {
  if (const auto* in_use = std::get_if<InUse>(&inspection)) return &in_use->record;
  if (const auto* stale = std::get_if<Stale>(&inspection)) return &stale->record;
  return nullptr;
}

Result<HostRuntimeInspection> inspect_host_runtime(const HostRuntime& runtime, std::chrono::nanoseconds deadline,
                                                   const KnownOwner* known) {
  const auto give_up_at = MonotonicClock::now() + deadline;
  for (;;) {
    auto answer = attempt(runtime, known);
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
