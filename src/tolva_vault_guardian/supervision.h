#pragma once
// The supervision loop: watch one host runtime instance until it must be retired, is gone or
// taken over, or cannot be observed for too long. Its observations, and its sleep, are
// parameters, so the decision rules run under test with fakes in microseconds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/host_runtime/inspection.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/host_runtime/runtime_record.h"
#include "tolva_qemu/host_runtime/storage_root.h"

namespace tolva_vault_guardian {

struct StandDown {
  bool operator==(const StandDown&) const = default;
};
struct Retire {
  tolva_qemu::host_runtime::RuntimeRecord record;
  bool operator==(const Retire&) const = default;
};
using SupervisionOutcome = std::variant<StandDown, Retire>;

// Every observation of the owner is handed `known`: the owner as the loop knows it since its
// first confirmation (null while it knows none), so each of them recognises that owner by the
// executable file noted then, and not only by the record's path.
struct SupervisionObservations {
  std::function<tolva_qemu::host_runtime::StorageRootStatus(const tolva_qemu::host_runtime::MountGeneration&,
                                                            const tolva_qemu::Path&)>
      check_storage_root;
  std::function<tolva_qemu::Result<tolva_qemu::host_runtime::HostRuntimeInspection>(
      const tolva_qemu::host_runtime::HostRuntime&, std::chrono::nanoseconds,
      const tolva_qemu::host_runtime::KnownOwner* known)>
      inspect_host_runtime;
  // The owner check: the record's owner as known from now on while it is the same live process
  // (`known` itself when it is of that owner, else noted by this check), nothing once it is not.
  std::function<std::optional<tolva_qemu::host_runtime::KnownOwner>(const tolva_qemu::host_runtime::RuntimeRecord&,
                                                                    const tolva_qemu::host_runtime::KnownOwner* known)>
      confirm_owner;
  // Pauses the loop for the given duration. `owner` is the last confirmed record (null while
  // none has been confirmed): the pause may end early once that owner's process has exited.
  std::function<void(std::chrono::nanoseconds, const tolva_qemu::host_runtime::RuntimeRecord* owner,
                     const tolva_qemu::host_runtime::KnownOwner* known)>
      sleep;
};

// The real observations: check_storage_root on a mount table held open across passes,
// inspect_host_runtime, confirm_owner, and a monotonic pause that the owner's exit cuts short.
SupervisionObservations real_observations();

// Watches `runtime` (its storage root, when `expected_generation` is known, at the runtime
// directory's path) until the instance of `nonce` must be retired, or the loop stands down.
tolva_qemu::Result<SupervisionOutcome> supervise(
    const std::optional<tolva_qemu::host_runtime::MountGeneration>& expected_generation,
    const tolva_qemu::host_runtime::HostRuntime& runtime, const std::string& nonce,
    const SupervisionObservations& observe);

// Is an inspection error one that may pass (and so is retried)?
bool is_transient_inspection_error(const tolva_qemu::Error& error);

// Is an inspection error a torn record: runtime.json read, but what it held does not decode as
// a record, as when the owner has truncated it to rewrite it in place and not yet written it
// all? While the loop holds a confirmed record such an error is retried like a transient one.
bool is_torn_record_error(const tolva_qemu::Error& error);

}  // namespace tolva_vault_guardian
