#include "owner_watch.h"

#include <span>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_vault_guardian {

void OwnerWatch::point_at(const tolva_qemu::host_runtime::RuntimeRecord& owner,
                          const tolva_qemu::host_runtime::KnownOwner* known) {
  Identity identity{owner.pid, owner.process_start_time, owner.executable,
                    known ? std::optional(*known) : std::nullopt};
  if (identity_ == identity) return;
  identity_ = std::move(identity);
  owner_.reset();
  if (owner.version != 1) return;  // the owner check's first rule: no process is looked at

  // The handle's facts belong to its process (they were read after its pidfd was opened, and it
  // had not exited then), so the owner check on them confirms that very process. No handle: no
  // such process (it is gone, and the next pass says so), or one that may never be signalled.
  const bool by_file = known && known->names_owner_of(owner) && known->executable_file;
  auto process = tolva_qemu::helpers::ProcessHandle::open(
      owner.pid, {.details = true, .executable_file = by_file, .arguments_only_without_executable = true});
  if (!process || !tolva_qemu::host_runtime::owner_entry_matches(owner, process->facts(), known)) return;
  owner_ = std::move(process);
}

void OwnerWatch::wait(std::chrono::nanoseconds duration, const tolva_qemu::host_runtime::RuntimeRecord* owner,
                      const tolva_qemu::host_runtime::KnownOwner* known) {
  if (owner) point_at(*owner, known);
  if (!owner_) {
    tolva_qemu::sleep_for(duration);
    return;
  }
  // Fired: drop it, or every later pause would return at once and the loop would spin.
  if (tolva_qemu::helpers::wait_until_exited(std::span(&*owner_, 1), duration)) owner_.reset();
}

}  // namespace tolva_vault_guardian
