#pragma once
// A retirement takes seconds, and the application is often started again meanwhile: a new
// instance takes the runtime's lock, publishes its record with a nonce of its own and starts its
// own processes, in the same cluster directory and at the same paths. What tells them from the
// retired instance's: whether the runtime has been taken over (looked at again before each step
// that signals), and when each process started, compared with the moment the retired owner was
// seen dead. Everything of the retired instance was started before that moment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/host_runtime/inspection.h"

namespace tolva_qemu::host_runtime {

// The instance being retired, as far as telling it from a successor needs.
struct RetiredInstance {
  HostRuntime runtime;
  std::string nonce;
  // When the guardian saw the owner dead, in clock ticks since boot (helpers::ticks_since_boot),
  // the unit of a process's start tick.
  uint64_t owner_seen_dead_at = 0;
};

// One look at the runtime, as the supervision loop takes it: a lock attempt and the record.
struct RuntimeLook {
  enum class Lock {
    Free,     // taken and given back at once (or no lock file: nobody can hold it)
    Held,     // owned by another process
    // Owned only through descriptors that the retired instance's own recorded processes
    // inherited (see lock_held_only_by_its_own): no successor can have taken it.
    HeldByItsOwn,
    Unknown,  // the attempt failed
  };
  enum class Record {
    Retired,  // carries the retired instance's nonce
    Another,  // carries another nonce
    Absent,
    Unknown,  // could not be read (torn, unreadable, mid-write)
  };
  Lock lock = Lock::Unknown;
  Record record = Record::Unknown;
};

// Takes one look: the lock (opened without creating it, released at once) and the record read
// while the lock is held by us or by the one who owns it.
RuntimeLook look_at_runtime(const HostRuntime& runtime, std::string_view retired_nonce);

// The takeover rule. The runtime is still the retired instance's only when its record carries
// the retired nonce and nobody holds the lock: an instance starting takes the lock before it
// publishes, so a held lock is a successor that has not published yet, and a record with another
// nonce, or none, no longer names the retired instance. A look that failed cannot rule a
// successor out and counts as a takeover: all it changes is that processes started after the
// owner's death are left alone, and none of the retired instance's started then.
//
// A lock held only through descriptors inherited by the retired instance's own processes is no
// successor either: the look tells it apart (HeldByItsOwn) when the record is still the retired
// instance's and vouches for every holder.
bool taken_over(const RuntimeLook& look);

// The check of one step that signals (or waits for) processes. Whether a process is a
// successor's is decided for each process of the step: one that started in or after the tick
// in which the owner was seen dead is a successor's when the runtime has been taken over, which
// the check looks at once per step (and only when such a process comes up). Every process so
// left alone is one event (target tolva_qemu::host_runtime, info): "process left to the instance
// that took over the runtime", with its pid, kind, start tick, the step and why. Without a
// retired instance (no moment of death known) nothing is ever left alone.
class SuccessorCheck {
 public:
  // `retired` and `step` (a literal) must outlive the check.
  SuccessorCheck(const std::optional<RetiredInstance>& retired, std::string_view step);

  // Is the process a successor's, to be neither signalled nor waited for?
  bool leaves_alone(const helpers::ProcessHandle& process, std::string_view kind);

  // Whether the step has found the runtime taken over (only once it had to look).
  bool saw_takeover() const { return taken_over_.value_or(false); }

  // For a step that lasts (a wait that checks again and again): the next process that needs it
  // makes a fresh look, unless a takeover was seen already (a takeover is not undone). A process
  // already left alone is not reported again.
  void renew();

 private:
  const RetiredInstance* retired_;  // null: none
  std::string_view step_;
  std::optional<bool> taken_over_;  // looked at for this step
  std::vector<std::pair<uint32_t, uint64_t>> reported_;  // pid and start tick
};

}  // namespace tolva_qemu::host_runtime
