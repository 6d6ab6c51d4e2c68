#pragma once
// The loop's pause, cut short by the owner's exit. While a confirmed owner is known, a pause
// waits on a handle of that owner's process, so the pass that sees its death starts at once
// instead of up to half a second later. Without pidfds, or without an owner that can be pinned,
// the pause is a plain sleep of the same length.

#include <chrono>
#include <cstdint>
#include <optional>

#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_vault_guardian {

class OwnerWatch {
 public:
  // Pauses for `duration` on the monotonic clock, resuming after signals for what remains, or
  // until the process of `owner` exits, whichever comes first. A null owner gives a plain sleep.
  // `known` is what the loop knows of that owner (null when nothing): the owner check below
  // recognises it by its noted executable file too.
  //
  // The handle is taken once per owner identity (pid, start time, executable, what is known of
  // it) and kept across pauses. It is kept only when the owner check, made on the facts the
  // handle read after its pidfd was opened, confirms the record, so a pid handed to another
  // process never stands in for the owner. Once it has fired it is dropped: later pauses for that
  // owner are plain sleeps.
  void wait(std::chrono::nanoseconds duration, const tolva_qemu::host_runtime::RuntimeRecord* owner,
            const tolva_qemu::host_runtime::KnownOwner* known = nullptr);

  // Does the watch hold a pidfd of an owner that has not yet exited?
  bool pinned() const { return owner_ && owner_->pinned(); }

 private:
  struct Identity {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    tolva_qemu::Path executable;
    std::optional<tolva_qemu::host_runtime::KnownOwner> known;
    bool operator==(const Identity&) const = default;
  };

  void point_at(const tolva_qemu::host_runtime::RuntimeRecord& owner,
                const tolva_qemu::host_runtime::KnownOwner* known);

  std::optional<Identity> identity_;                    // the owner the watch was last pointed at
  std::optional<tolva_qemu::helpers::ProcessHandle> owner_;  // its process, until that exits
};

}  // namespace tolva_vault_guardian
