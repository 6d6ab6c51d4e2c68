#include "supervision.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "diagnostics.h"
#include "tolva_qemu/base/log.h"

namespace tolva_vault_guardian {
namespace {

namespace log = tolva_qemu::log;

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

StandDown stand_down(std::string_view reason) {
  log::info(kTargetGuardian, "stood down").with("reason", reason);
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

Result<SupervisionOutcome> supervise(const std::optional<hr::MountGeneration>& expected_generation,
                                     const Path& runtime_dir, const hr::HostRuntime& runtime,
                                     const std::string& nonce, const SupervisionObservations& observe) {
  std::optional<hr::RuntimeRecord> last_confirmed;
  uint32_t failures = 0;
  std::chrono::nanoseconds retry_delay = kFirstRetryDelay;

  auto wait = [&] {
    observe.sleep(retry_delay, last_confirmed ? &*last_confirmed : nullptr);
    retry_delay = std::min(retry_delay * 2, kRetryDelayCap);
  };
  // While the runtime cannot be observed, the last owner we saw alive still tells us whether
  // the vault has been orphaned.
  auto confirmed_owner_died = [&] { return last_confirmed && !observe.is_owner_alive(*last_confirmed); };

  for (;;) {
    if (expected_generation) {
      const hr::StorageRootStatus root = observe.check_storage_root(*expected_generation, runtime_dir);
      if (std::holds_alternative<hr::Unavailable>(root)) {
        if (confirmed_owner_died()) return Retire{std::move(*last_confirmed)};
        if (failures > kStorageRetryLimit) return stand_down("storage root unavailable for too long");
        log::debug(kTargetGuardian, "storage root unavailable")
            .with("reason", std::get<hr::Unavailable>(root).message)
            .with("failures", failures)
            .with("delay_ms", as_milliseconds(retry_delay));
        wait();
        failures = saturating_increment(failures);
        continue;
      }
      if (std::holds_alternative<hr::Remounted>(root)) {
        // Whatever the directory shows now belongs to another volume: only the record seen
        // before the remount can still justify a retirement.
        if (!last_confirmed || observe.is_owner_alive(*last_confirmed)) {
          return stand_down("storage root remounted while the owner lives");
        }
        return Retire{std::move(*last_confirmed)};
      }
    }

    Result<hr::HostRuntimeInspection> inspection = observe.inspect_host_runtime(runtime, kInspectionDeadline);
    if (!inspection) {
      if (!is_transient_inspection_error(inspection.error())) return tolva_qemu::fail(std::move(inspection.error()));
      failures = saturating_increment(failures);
      if (confirmed_owner_died()) return Retire{std::move(*last_confirmed)};
      if (failures > kTransientErrorLimit) return stand_down("host runtime unobservable for too long");
      log::debug(kTargetGuardian, "host runtime not observable")
          .with("error", inspection.error())
          .with("failures", failures)
          .with("delay_ms", as_milliseconds(retry_delay));
      wait();
      continue;
    }

    // InUse and Stale mean the same here: the owner check below decides.
    const hr::RuntimeRecord* record = hr::inspected_record(*inspection);
    if (record == nullptr) return stand_down("no host runtime");
    // Another nonce means another instance took the directory over; it is not ours to retire.
    if (record->nonce != nonce) return stand_down("host runtime taken over by another instance");
    // An inspection that found the lock owned has just confirmed the owner itself. Asking again
    // microseconds later adds nothing: a death in between is seen by the next pass, which the
    // pause below starts as soon as the owner exits.
    const auto* in_use = std::get_if<hr::InUse>(&*inspection);
    const bool owner_confirmed = in_use != nullptr && in_use->owner_confirmed;
    if (!owner_confirmed && !observe.is_owner_alive(*record)) return Retire{*record};

    last_confirmed = *record;
    log::set_context(kContextCluster, record->cluster_name);
    log::debug(kTargetGuardian, "owner alive").with("pid", record->pid);
    observe.sleep(kOwnerPollInterval, &*last_confirmed);
    failures = 0;
    retry_delay = kFirstRetryDelay;
  }
}

}  // namespace tolva_vault_guardian
