#pragma once
// Forced termination of a list of processes, with one administrator step for what refuses:
// SIGKILL to each process through the OS interface, then one privileged "kill -9" of what the
// refusals left that still runs. The cluster cleanup and the retirement run it with their own
// rules for refusals and failures and word its ending themselves.
//
// Every signal and every privileged step is reported as an event of the logging facade (target
// tolva_qemu::helpers), so that a retirement can be read back afterwards, each message one line
// that names the process by kind, pid and node: "Sent signal SIGKILL to QEMU 1234 of node n0.",
// "QEMU 1234 of node n0 had already exited: signal SIGKILL not sent.", "Signal SIGKILL to QEMU
// 1234 of node n0 refused: ...", "Signal SIGKILL to QEMU 1234 of node n0 failed: ..." (fields
// pid, kind, node, signal, outcome, and error when the OS gave one); "Escalated to a privileged
// kill of ...: the command ran", "...: exited non-zero", "...: could not run" (pids, kind,
// command, outcome, and error when it could not run); "No privileged kill needed: ... ended
// first." when the refused processes ended before the command was built (pids, kind). A refusal,
// a failure and every escalation are at warn level (an escalation means ordinary signals were
// refused), the rest at info. Nothing is formatted when nobody listens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_kind.h"
#include "tolva_qemu/helpers/os.h"

namespace tolva_qemu::helpers {

// A process to signal, its kind as the events name it (helpers/process_kind.h; the name must
// outlive every call it is given to, as a literal does) and the cluster node it belongs to, when
// it is a node's.
struct KillTarget {
  ProcessHandle process;
  std::string_view kind;
  std::string node{};
};

// The processes, all of one kind, in the order given; `nodes`, when not empty, names each one's
// node (an empty name for none).
std::vector<KillTarget> kill_targets(std::span<const ProcessHandle> processes, std::string_view kind,
                                     std::span<const std::string> nodes = {});

// `signo` to the process through `os`, reported as one event.
KillOutcome send_signal(Os& os, const ProcessHandle& process, int signo, std::string_view kind,
                        std::string_view node = {});

// What a caller decides about the answers that are not Killed.
struct KillRules {
  // Stop at the first PermissionDenied and leave that process and those not tried after it to
  // the administrator step together. Otherwise every process is tried and each refused one is
  // left to it.
  bool stop_at_first_refusal = true;
  // A Failed answer ends the run, with nothing escalated. Otherwise the run goes on past it
  // (administrator rights would not cure it either way).
  bool stop_at_failure = false;
  // A process whose handle shows that it ended is not signalled. Otherwise it is signalled all
  // the same, through its handle, and answers AlreadyGone.
  bool skip_ended = false;
};

struct KillRun {
  enum Ending {
    NoneRefused,        // every process was tried and none refused
    StoppedAtFailure,   // a Failed answer ended the run: `failed_at`
    RefusedEnded,       // refused, but nothing the refusals left still ran: no command
    PrivilegedKilled,   // the privileged command ran and exited with status 0
    PrivilegedNonZero,  // it ran and exited otherwise
    PrivilegedNotRun,   // it could not be started: `error`
  };
  Ending ending = NoneRefused;
  size_t failed_at = 0;  // index in the targets, for StoppedAtFailure
  // The pids the refusals left to the administrator step, in the order given.
  std::vector<uint32_t> left;
  // Those of them that still ran: the pids the privileged command named.
  std::vector<uint32_t> escalated;
  std::optional<Error> error;  // for PrivilegedNotRun
};

// SIGKILL to each target in order under `rules`, then, when anything was refused, one privileged
// "kill -9" naming the processes the refusals left that still run: never one that took its
// signal, nor a pid whose process ended since (by then that pid may be someone else's, and the
// command runs as root).
KillRun kill_escalating(Os& os, std::span<const KillTarget> targets, const KillRules& rules);

}  // namespace tolva_qemu::helpers
