#pragma once
// Holding processes still: SIGSTOP, through the Os, to a process that would otherwise act while
// others are being stopped (the vault's core restarts the nodes it supervises as they die), and
// SIGCONT when it may go on. A held process is never left stopped by the guardian: it is resumed
// when it is let go, when the hold ends on any other way out (the destructor, whatever returned
// or threw), and when a SIGTERM ends the guardian meanwhile (a handler, installed while anything
// is held and only where SIGTERM had its default disposition, resumes every held process through
// a pidfd of its own and then lets the SIGTERM end the guardian as it would have). Only a SIGKILL
// of the guardian, which runs nothing, leaves what it held stopped.
//
// A process is held only where all of that can be kept: when the signal was accepted, and when
// a pidfd of its own could be opened on it and a place for it was free among the few the SIGTERM
// handler knows. Otherwise it is not stopped at all, and runs on as before.
//
// The SIGSTOP and each SIGCONT sent through the Os are events like every other signal
// (kill_escalation.h: send_signal); the handler's SIGCONT, sent while the guardian ends, is none.

#include <cstddef>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/os.h"
#include "tolva_qemu/helpers/process_handle.h"

namespace tolva_qemu::helpers {

class HoldStill {
 public:
  // `os` must outlive the hold.
  explicit HoldStill(Os& os) : os_(os) {}
  ~HoldStill() { resume_all(); }
  HoldStill(const HoldStill&) = delete;
  HoldStill& operator=(const HoldStill&) = delete;

  // SIGSTOP to the process (named `kind` in the events; a literal). True when it is held now;
  // false when it is not (see above), and then nothing is ever sent to resume it.
  bool hold(const ProcessHandle& process, std::string_view kind);

  // Is this process (the pid with the start tick of the handle) held?
  bool holds(const ProcessHandle& process) const;

  // SIGCONT to the process when it is held, and lets it go; nothing otherwise.
  void resume(const ProcessHandle& process);
  void resume_all();

 private:
  struct Held {
    ProcessHandle process;
    std::string_view kind;
    UniqueFd pidfd;  // the handler's own, so that it needs nothing of the handle
    size_t slot;
  };
  size_t index_of(const ProcessHandle& process) const;  // held_.size() when not held
  void resume_at(size_t index);

  Os& os_;
  std::vector<Held> held_;
};

}  // namespace tolva_qemu::helpers
