#include "tolva_qemu/host_runtime/succession.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/helpers/process_kind.h"

namespace tolva_qemu::host_runtime {
namespace {

std::string_view lock_name(RuntimeLook::Lock lock) {
  switch (lock) {
    case RuntimeLook::Lock::Free: return "free";
    case RuntimeLook::Lock::Held: return "held";
    case RuntimeLook::Lock::HeldByItsOwn: return "held by the retired instance's own processes";
    case RuntimeLook::Lock::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view record_name(RuntimeLook::Record record) {
  switch (record) {
    case RuntimeLook::Record::Retired: return "retired nonce";
    case RuntimeLook::Record::Another: return "another nonce";
    case RuntimeLook::Record::Absent: return "absent";
    case RuntimeLook::Record::Unknown: return "unreadable";
  }
  return "unreadable";
}

// What the record says, and the record itself when it still carries the retired nonce.
RuntimeLook::Record classify_record(const HostRuntime& runtime, int dir, std::string_view retired_nonce,
                                    std::optional<RuntimeRecord>& retired_record) {
  auto record = read_runtime_record_at(dir, runtime.record_path());
  if (!record) return RuntimeLook::Record::Unknown;
  if (!*record) return RuntimeLook::Record::Absent;
  if ((*record)->nonce != retired_nonce) return RuntimeLook::Record::Another;
  retired_record = std::move(**record);
  return RuntimeLook::Record::Retired;
}

}  // namespace

RuntimeLook look_at_runtime(const HostRuntime& runtime, std::string_view retired_nonce) {
  RuntimeLook look;
  // Through the directory watched since start, and only while the path still leads there:
  // whatever stands at the path otherwise is not the retired instance's runtime, and a look
  // that tells nothing counts as a takeover.
  auto reached = reach_runtime_directory(runtime);
  if (!reached || !*reached) return look;
  const int dir = (**reached)->fd.get();
  auto opened = open_runtime_lock(dir, runtime, false);
  UniqueFd fd;
  if (opened && !*opened) {
    // Without a lock file nobody can hold the lock.
    look.lock = RuntimeLook::Lock::Free;
  } else if (opened) {
    fd = std::move(**opened);
    if (auto taken = try_runtime_lock(fd.get())) look.lock = *taken ? RuntimeLook::Lock::Free : RuntimeLook::Lock::Held;
  }
  // Read while the lock is ours, when it was free: an instance starting now waits for it the
  // moment it takes, and then finds the record as it is.
  std::optional<RuntimeRecord> retired_record;
  look.record = classify_record(runtime, dir, retired_nonce, retired_record);
  if (look.lock == RuntimeLook::Lock::Free && fd) (void)::flock(fd.get(), LOCK_UN);
  // A lock kept by the retired instance's own processes (they inherited the owner's descriptor)
  // stays held until the retirement's kills end them; that is no successor's.
  if (look.lock == RuntimeLook::Lock::Held && retired_record && lock_held_only_by_its_own(*retired_record, fd.get())) {
    look.lock = RuntimeLook::Lock::HeldByItsOwn;
  }
  return look;
}

bool taken_over(const RuntimeLook& look) {
  const bool nobody_else_holds_it =
      look.lock == RuntimeLook::Lock::Free || look.lock == RuntimeLook::Lock::HeldByItsOwn;
  return !(look.record == RuntimeLook::Record::Retired && nobody_else_holds_it);
}

SuccessorCheck::SuccessorCheck(const std::optional<RetiredInstance>& retired, std::string_view step)
    : retired_(retired ? &*retired : nullptr), step_(step) {}

bool SuccessorCheck::leaves_alone(const helpers::ProcessHandle& process, std::string_view kind) {
  if (retired_ == nullptr) return false;
  // A start tick before the one of the death proves the process older than it. One in that very
  // tick proves nothing either way, and is left alone like a later one once there is a successor.
  const uint64_t started = process.facts().start_ticks;
  if (started < retired_->owner_seen_dead_at) return false;
  if (!taken_over_) {
    const RuntimeLook look = look_at_runtime(retired_->runtime, retired_->nonce);
    taken_over_ = taken_over(look);
    log::Pending(*taken_over_ ? log::Level::Info : log::Level::Debug, log::kTargetHostRuntime, "")
        .message(fmt::format("Runtime directory {} {} (seen at the {}).", display_path(retired_->runtime.runtime_dir),
                             *taken_over_ ? "taken over by another instance" : "still the retired instance's", step_))
        .with("path", display_path(retired_->runtime.runtime_dir))
        .with("lock", lock_name(look.lock))
        .with("record", record_name(look.record))
        .with("step", step_);
  }
  if (!*taken_over_) return false;
  const std::pair<uint32_t, uint64_t> seen{process.pid(), started};
  if (std::find(reported_.begin(), reported_.end(), seen) != reported_.end()) return true;
  reported_.push_back(seen);
  log::info(log::kTargetHostRuntime, "")
      .message(fmt::format("Left {} to the instance that took over the runtime: it started after the retired owner "
                           "was seen dead (at the {}).",
                           helpers::describe_process(kind, process.pid()), step_))
      .with("pid", process.pid())
      .with("kind", kind)
      .with("start_ticks", started)
      .with("owner_seen_dead_at_ticks", retired_->owner_seen_dead_at)
      .with("step", step_)
      .with("reason", "it started after the retired owner was seen dead, and the runtime has another owner now");
  return true;
}

void SuccessorCheck::renew() {
  if (taken_over_ && !*taken_over_) taken_over_.reset();
}

}  // namespace tolva_qemu::host_runtime
