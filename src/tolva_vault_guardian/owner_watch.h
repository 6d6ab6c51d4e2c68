#pragma once
// The loop's pause, cut short by the owner's exit. While a confirmed owner is known, a pause
// waits on a pidfd of that owner's process, so the pass that sees its death starts at once
// instead of up to half a second later. Without pidfds, or without an owner that can be pinned,
// the pause is a plain sleep of the same length.

#include <chrono>
#include <cstdint>
#include <optional>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_vault_guardian {

class OwnerWatch {
 public:
  // Pauses for `duration` on the monotonic clock, resuming after signals for what remains, or
  // until the process of `owner` exits, whichever comes first. A null owner gives a plain sleep.
  //
  // The pidfd is opened once per owner identity (pid, start time, executable) and kept across
  // pauses. It is taken only when the owner check confirms the record after the pidfd was opened
  // and the pidfd's process has not exited since, so a pid handed to another process never stands
  // in for the owner. Once it has fired it is dropped: later pauses for that owner are plain sleeps.
  void wait(std::chrono::nanoseconds duration, const tolva_qemu::host_runtime::RuntimeRecord* owner);

  // Does the watch hold a pidfd of an owner that has not yet exited?
  bool pinned() const { return pidfd_.valid(); }

 private:
  struct Identity {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    tolva_qemu::Path executable;
    bool operator==(const Identity&) const = default;
  };

  void point_at(const tolva_qemu::host_runtime::RuntimeRecord& owner);

  std::optional<Identity> identity_;  // the owner the watch was last pointed at
  tolva_qemu::UniqueFd pidfd_;        // its pidfd, until that fires or cannot be waited on
  bool pidfds_unavailable_ = false;   // the kernel, or a filter, refuses pidfd_open
};

}  // namespace tolva_vault_guardian
