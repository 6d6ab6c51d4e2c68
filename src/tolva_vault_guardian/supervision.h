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

using tolva_qemu::Path;
using tolva_qemu::Result;
namespace hr = tolva_qemu::host_runtime;

struct StandDown {
  bool operator==(const StandDown&) const = default;
};
struct Retire {
  hr::RuntimeRecord record;
  bool operator==(const Retire&) const = default;
};
using SupervisionOutcome = std::variant<StandDown, Retire>;

// Every observation of the owner is handed `known`: the owner as the loop knows it since its
// first confirmation (null while it knows none), so each of them recognises that owner by the
// executable file noted then, and not only by the record's path.
struct SupervisionObservations {
  std::function<hr::StorageRootStatus(const hr::MountGeneration&, const Path&)> check_storage_root;
  std::function<Result<hr::HostRuntimeInspection>(const hr::HostRuntime&, std::chrono::nanoseconds,
                                                  const hr::KnownOwner* known)>
      inspect_host_runtime;
  // The owner check: the record's owner as known from now on while it is the same live process
  // (`known` itself when it is of that owner, else noted by this check), nothing once it is not.
  std::function<std::optional<hr::KnownOwner>(const hr::RuntimeRecord&, const hr::KnownOwner* known)> confirm_owner;
  // Pauses the loop for the given duration. `owner` is the last confirmed record (null while
  // none has been confirmed): the pause may end early once that owner's process has exited.
  std::function<void(std::chrono::nanoseconds, const hr::RuntimeRecord* owner, const hr::KnownOwner* known)> sleep;
};

// The real observations: check_storage_root on a mount table held open across passes,
// inspect_host_runtime, confirm_owner, and a monotonic pause that the owner's exit cuts short.
SupervisionObservations real_observations();

Result<SupervisionOutcome> supervise(const std::optional<hr::MountGeneration>& expected_generation,
                                     const Path& runtime_dir, const hr::HostRuntime& runtime,
                                     const std::string& nonce, const SupervisionObservations& observe);

// Is an inspection error one that may pass (and so is retried)?
bool is_transient_inspection_error(const tolva_qemu::Error& error);

// Is an inspection error a torn record: runtime.json read, but what it held does not decode as
// a record, as when the owner has truncated it to rewrite it in place and not yet written it
// all? While the loop holds a confirmed record such an error is retried like a transient one.
bool is_torn_record_error(const tolva_qemu::Error& error);

}  // namespace tolva_vault_guardian
