// The loop's real senses: the storage-root guard, the host runtime inspection, the owner check
// and a pause that ends early when the owner exits. The loop itself only ever sees them through
// its observations. The mount table and the owner's pidfd live as long as the observations, so
// a healthy pass reads neither the table nor anything to learn when to wake.

#include <memory>

#include "owner_watch.h"
#include "supervision.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_vault_guardian {
namespace {

namespace hr = tolva_qemu::host_runtime;
using tolva_qemu::Path;

}  // namespace

SupervisionObservations real_observations() {
  auto mounts = std::make_shared<hr::MountTable>();
  auto owner = std::make_shared<OwnerWatch>();
  return SupervisionObservations{
      .check_storage_root = [mounts](const hr::MountGeneration& expected,
                                     const Path& dir) { return hr::check_storage_root(expected, dir, *mounts); },
      .inspect_host_runtime = &hr::inspect_host_runtime,
      .confirm_owner = &hr::confirm_owner,
      .sleep = [owner](std::chrono::nanoseconds duration, const hr::RuntimeRecord* confirmed,
                       const hr::KnownOwner* known) { owner->wait(duration, confirmed, known); },
  };
}

}  // namespace tolva_vault_guardian
