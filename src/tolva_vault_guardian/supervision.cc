#include "supervision.h"

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "diagnostics.h"
#include "tolva_qemu/base/log.h"

namespace tolva_vault_guardian {
namespace {

namespace hr = tolva_qemu::host_runtime;
namespace log = tolva_qemu::log;
using tolva_qemu::Path;
using tolva_qemu::Result;

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kOwnerPollInterval = 500ms;
constexpr std::chrono::nanoseconds kFirstRetryDelay = 500ms;
constexpr std::chrono::nanoseconds kRetryDelayCap = 5s;
constexpr std::chrono::nanoseconds kInspectionDeadline = 2s;
// Both limits allow 11 waits in a row from a count of 0 (42.5 s of sleeping): the storage
// limit is compared before the count is raised, the transient one after.
constexpr uint32_t kStorageRetryLimit = 10;
constexpr uint32_t kTransientErrorLimit = 11;

uint32_t saturating_increment(uint32_t count) {
  return count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
}

long long as_milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

StandDown stand_down(const Path& runtime_dir, std::string_view reason) {
  log::info(kTargetGuardian, "")
      .message(fmt::format("Stood down from runtime directory {}: {}.", tolva_qemu::display_path(runtime_dir), reason))
      .with("reason", reason);
  return StandDown{};
}

}  // namespace

bool is_transient_inspection_error(const tolva_qemu::Error& error) {
  using tolva_qemu::IoKind;
  if (error.kind() == IoKind::NotFound || error.kind() == IoKind::BrokenPipe) return true;
  switch (error.os_code()) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

bool is_torn_record_error(const tolva_qemu::Error& error) {
  // Exactly the errors marked undecodable where runtime.json is read: bytes that are not UTF-8,
  // and every JSON error of the record (the "EOF while parsing a value" of a file just
  // truncated, a value cut off mid-write, a missing field, trailing characters). Not torn,
  // though of the same invalid-data kind: the inspection's deadline for an owned lock whose
  // owner is not published, a record path that holds no regular file (a FIFO, a device, a
  // directory), a file too large to read; nor any error the operating system gave. None of
  // those is a moment of a rewrite.
  return error.is_undecodable();
}

namespace {

// What the loop holds across passes about the owner it watches.
struct Watched {
  std::optional<hr::RuntimeRecord> last_confirmed;
  // What the first confirmation of the last confirmed record's owner noted of it.
  std::optional<hr::KnownOwner> known;

  const hr::RuntimeRecord* record() const { return last_confirmed ? &*last_confirmed : nullptr; }
  const hr::KnownOwner* owner() const { return known ? &*known : nullptr; }
};

// The owner check on a record the inspection has just read with our nonce: the owner as known
// from now on, or nothing when it is gone. An inspection that found the lock owned has just
// confirmed the owner itself, with what we knew of it; asking again microseconds later adds
// nothing (a death in between is seen by the next pass, which the pause starts as soon as the
// owner exits). The one exception is an owner's first confirmation: that check notes the file
// its executable is, for every later check.
std::optional<hr::KnownOwner> confirm_inspected(const hr::HostRuntimeInspection& inspection,
                                                const hr::RuntimeRecord& record, const Watched& watched,
                                                const SupervisionObservations& observe) {
  const auto* in_use = std::get_if<hr::InUse>(&inspection);
  if (in_use != nullptr && in_use->owner_confirmed && watched.known && watched.known->names_owner_of(record)) {
    return watched.known;
  }
  auto owner = observe.confirm_owner(record, watched.owner());
  if (owner && owner != watched.known) {
    const auto& file = owner->executable_file;
    const std::string executable = file ? fmt::format("{}:{}", file->device, file->inode) : std::string("unreadable");
    log::debug(kTargetGuardian, "")
        .message(fmt::format("Owner {} noted: its executable is file {}.", owner->pid, executable))
        .with("pid", owner->pid)
        .with("executable_file", executable);
  }
  return owner;
}

// The loop, pass by pass. Each step of a pass either ends the loop (with its outcome or error)
// or lets it go on; a step that could not observe waits before the next pass, longer each time.
class Supervision {
 public:
  Supervision(const std::optional<hr::MountGeneration>& expected_generation, const hr::HostRuntime& runtime,
              const std::string& nonce, const SupervisionObservations& observe)
      : expected_generation_(expected_generation), runtime_(runtime), nonce_(nonce), observe_(observe) {}

  Result<SupervisionOutcome> run() {
    for (;;) {
      if (Ended ended = pass()) return std::move(*ended);
    }
  }

 private:
  // Nothing while the loop goes on.
  using Ended = std::optional<Result<SupervisionOutcome>>;

  Ended pass() {
    if (expected_generation_) {
      const hr::StorageRootStatus root = observe_.check_storage_root(*expected_generation_, runtime_.runtime_dir);
      if (const auto* unavailable = std::get_if<hr::Unavailable>(&root)) return storage_unavailable(*unavailable);
      if (std::holds_alternative<hr::Remounted>(root)) return remounted();
    }
    Result<hr::HostRuntimeInspection> inspection =
        observe_.inspect_host_runtime(runtime_, kInspectionDeadline, watched_.owner());
    if (!inspection) return not_observed(std::move(inspection.error()));
    return inspected(*inspection);
  }

  Ended storage_unavailable(const hr::Unavailable& unavailable) {
    if (confirmed_owner_died()) return Retire{std::move(*watched_.last_confirmed)};
    if (failures_ > kStorageRetryLimit) {
      return stand_down(runtime_.runtime_dir, "storage root unavailable for too long");
    }
    const std::string& why = unavailable.message;
    log::debug(kTargetGuardian, "")
        .message(fmt::format("Storage root of runtime directory {} unavailable ({}); looking again in {} ms.",
                             tolva_qemu::display_path(runtime_.runtime_dir), why, as_milliseconds(retry_delay_)))
        .with("reason", why)
        .with("failures", failures_)
        .with("delay_ms", as_milliseconds(retry_delay_));
    wait();
    failures_ = saturating_increment(failures_);
    return std::nullopt;
  }

  // Whatever the directory shows now belongs to another volume: only the record seen before the
  // remount can still justify a retirement.
  Result<SupervisionOutcome> remounted() {
    if (!watched_.last_confirmed || confirmed_owner_alive()) {
      return stand_down(runtime_.runtime_dir, "storage root remounted while the owner lives");
    }
    return Retire{std::move(*watched_.last_confirmed)};
  }

  // A record that does not decode, while we hold one we confirmed, is most likely its owner
  // rewriting it in place: a moment, retried like a transient error, and should that owner die
  // meanwhile, the confirmed record is the one retired. Without a confirmed record there is
  // nothing to fall back on, and it ends the run as any other error.
  Ended not_observed(tolva_qemu::Error error) {
    const bool torn = watched_.last_confirmed && is_torn_record_error(error);
    if (!torn && !is_transient_inspection_error(error)) return tolva_qemu::fail(std::move(error));
    failures_ = saturating_increment(failures_);
    if (confirmed_owner_died()) return Retire{std::move(*watched_.last_confirmed)};
    if (failures_ > kTransientErrorLimit) {
      return stand_down(runtime_.runtime_dir, "host runtime unobservable for too long");
    }
    log::debug(kTargetGuardian, "")
        .message(fmt::format("{} {}: {}; looking again in {} ms.",
                             torn ? "Runtime record torn in" : "Host runtime not observable in",
                             tolva_qemu::display_path(runtime_.runtime_dir), error.chain(),
                             as_milliseconds(retry_delay_)))
        .with("error", error)
        .with("failures", failures_)
        .with("delay_ms", as_milliseconds(retry_delay_));
    wait();
    return std::nullopt;
  }

  Ended inspected(const hr::HostRuntimeInspection& inspection) {
    // InUse and Stale mean the same here: the owner check decides.
    const hr::RuntimeRecord* record = hr::inspected_record(inspection);
    if (record == nullptr) return stand_down(runtime_.runtime_dir, "no host runtime");
    // Another nonce means another instance took the directory over; it is not ours to retire.
    if (record->nonce != nonce_) return stand_down(runtime_.runtime_dir, "host runtime taken over by another instance");
    std::optional<hr::KnownOwner> owner = confirm_inspected(inspection, *record, watched_, observe_);
    if (!owner) return Retire{*record};

    watched_.last_confirmed = *record;
    watched_.known = std::move(owner);
    note_cluster(record->cluster_name);
    log::debug(kTargetGuardian, "").message(fmt::format("Owner {} alive.", record->pid)).with("pid", record->pid);
    observe_.sleep(kOwnerPollInterval, watched_.record(), watched_.owner());
    failures_ = 0;
    retry_delay_ = kFirstRetryDelay;
    return std::nullopt;
  }

  void wait() {
    observe_.sleep(retry_delay_, watched_.record(), watched_.owner());
    retry_delay_ = std::min(retry_delay_ * 2, kRetryDelayCap);
  }
  // While the runtime cannot be observed, the last owner we saw alive still tells us whether
  // the vault has been orphaned.
  bool confirmed_owner_alive() const {
    return observe_.confirm_owner(*watched_.last_confirmed, watched_.owner()).has_value();
  }
  bool confirmed_owner_died() const { return watched_.last_confirmed && !confirmed_owner_alive(); }

  const std::optional<hr::MountGeneration>& expected_generation_;
  const hr::HostRuntime& runtime_;
  const std::string& nonce_;
  const SupervisionObservations& observe_;
  Watched watched_;
  uint32_t failures_ = 0;
  std::chrono::nanoseconds retry_delay_ = kFirstRetryDelay;
};

}  // namespace

Result<SupervisionOutcome> supervise(const std::optional<hr::MountGeneration>& expected_generation,
                                     const hr::HostRuntime& runtime, const std::string& nonce,
                                     const SupervisionObservations& observe) {
  return Supervision(expected_generation, runtime, nonce, observe).run();
}

}  // namespace tolva_vault_guardian
