// The loop's real senses: the storage-root guard, the host runtime inspection, the owner check
// and a monotonic sleep. The loop itself only ever sees them through its observations.

#include "supervision.h"
#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/helpers/process_identity.h"

namespace tolva_vault_guardian {

SupervisionObservations real_observations() {
  return SupervisionObservations{
      .check_storage_root = &hr::check_storage_root,
      .inspect_host_runtime = &hr::inspect_host_runtime,
      .is_owner_alive = &tolva_qemu::helpers::is_owner_alive,
      .sleep = &tolva_qemu::sleep_for,
  };
}

}  // namespace tolva_vault_guardian
