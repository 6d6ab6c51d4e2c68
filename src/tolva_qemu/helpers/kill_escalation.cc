#include "tolva_qemu/helpers/kill_escalation.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/privileged.h"

namespace tolva_qemu::helpers {
namespace {

// Signal 9 has the abbreviation "KILL" and gives "SIGKILL"; a number without one yields null and
// is shown as digits.
std::string signal_name(int signo) {
  const char* abbreviation = ::sigabbrev_np(signo);
  return abbreviation ? fmt::format("SIG{}", abbreviation) : std::to_string(signo);
}

std::string_view outcome_name(KillOutcome::Kind kind) {
  switch (kind) {
    case KillOutcome::Killed: return "Killed";
    case KillOutcome::AlreadyGone: return "AlreadyGone";
    case KillOutcome::PermissionDenied: return "PermissionDenied";
    case KillOutcome::Failed: return "Failed";
  }
  return "Failed";
}

void note_signal(const ProcessHandle& process, int signo, std::string_view kind, std::string_view node,
                 const KillOutcome& outcome) {
  const bool refused = outcome.kind == KillOutcome::PermissionDenied || outcome.kind == KillOutcome::Failed;
  log::Pending event(refused ? log::Level::Warn : log::Level::Info, log::kTargetHelpers, "");
  if (!event.active()) return;
  const std::string who = describe_process(kind, process.pid(), node);
  const std::string signal = signal_name(signo);
  const std::string why = outcome.os_error != 0 ? errno_error(outcome.os_error).message() : std::string("refused");
  std::string message;
  switch (outcome.kind) {
    case KillOutcome::Killed: message = fmt::format("Sent signal {} to {}.", signal, who); break;
    case KillOutcome::AlreadyGone:
      message = fmt::format("{} had already exited: signal {} not sent.", who, signal);
      break;
    case KillOutcome::PermissionDenied:
      message = fmt::format("Signal {} to {} refused: {}; it needs administrator rights.", signal, who, why);
      break;
    case KillOutcome::Failed: message = fmt::format("Signal {} to {} failed: {}.", signal, who, why); break;
  }
  event.message(std::move(message));
  event.with("pid", process.pid()).with("kind", kind);
  if (!node.empty()) event.with("node", node);
  event.with("signal", signal).with("outcome", outcome_name(outcome.kind));
  if (outcome.os_error != 0) event.with("error", errno_error(outcome.os_error).message());
}

// The kinds of the processes, each named once, in order of first appearance.
std::string kinds_of(std::span<const KillTarget* const> targets) {
  std::vector<std::string_view> kinds;
  std::string text;
  for (const KillTarget* t : targets) {
    // Kinds QEMU, swtpm, QEMU give "QEMU, swtpm".
    if (std::find(kinds.begin(), kinds.end(), t->kind) != kinds.end()) continue;
    if (!kinds.empty()) text += ", ";
    kinds.push_back(t->kind);
    text += t->kind;
  }
  return text;
}

// "QEMU 1234 of node n0, QEMU 1235 of node n1".
std::string described(std::span<const KillTarget* const> targets) {
  std::string text;
  for (const KillTarget* t : targets) {
    if (!text.empty()) text += ", ";
    text += describe_process(t->kind, t->process.pid(), t->node);
  }
  return text;
}

std::vector<uint32_t> pids_in(std::span<const KillTarget* const> targets) {
  std::vector<uint32_t> pids;
  for (const KillTarget* t : targets) pids.push_back(t->process.pid());
  return pids;
}

void note_nothing_to_escalate(std::span<const KillTarget* const> left) {
  log::Pending event(log::Level::Info, log::kTargetHelpers, "");
  if (!event.active()) return;
  event.message(fmt::format("No privileged kill needed: {} ended first.", described(left)));
  event.with("pids", pid_list(pids_in(left))).with("kind", kinds_of(left));
}

// Every escalation is a warning, whatever its outcome: ordinary signals were refused, and the
// administrator was asked (or could not be).
void note_privileged(std::span<const KillTarget* const> escalated, const std::string& command,
                     const Result<bool>& ran) {
  log::Pending event(log::Level::Warn, log::kTargetHelpers, "");
  if (!event.active()) return;
  std::string_view outcome = "CouldNotRun";
  std::string ending;
  if (ran && *ran) {
    outcome = "RanOk";
    ending = "the command ran";
  } else if (ran) {
    outcome = "NonZero";
    ending = "the command exited non-zero (the processes may already be gone)";
  } else {
    ending = fmt::format("the command could not run: {}", ran.error().chain());
  }
  event.message(
      fmt::format("Escalated to a privileged kill of {} (\"{}\"): {}.", described(escalated), command, ending));
  event.with("pids", pid_list(pids_in(escalated))).with("kind", kinds_of(escalated));
  event.with("command", command).with("outcome", outcome);
  if (!ran) event.with("error", ran.error());
}

}  // namespace

std::vector<KillTarget> kill_targets(std::span<const ProcessHandle> processes, std::string_view kind,
                                     std::span<const std::string> nodes) {
  std::vector<KillTarget> targets;
  targets.reserve(processes.size());
  for (size_t i = 0; i < processes.size(); ++i) {
    targets.push_back({processes[i], kind, i < nodes.size() ? nodes[i] : std::string()});
  }
  return targets;
}

KillOutcome send_signal(Os& os, const ProcessHandle& process, int signo, std::string_view kind,
                        std::string_view node) {
  const KillOutcome outcome = os.signal(process, signo);
  note_signal(process, signo, kind, node, outcome);
  return outcome;
}

KillRun kill_escalating(Os& os, std::span<const KillTarget> targets, const KillRules& rules) {
  KillRun run;
  std::vector<const KillTarget*> left;
  for (size_t i = 0; i < targets.size(); ++i) {
    const KillTarget& target = targets[i];
    if (rules.skip_ended && !target.process.alive()) continue;
    const KillOutcome outcome = send_signal(os, target.process, SIGKILL, target.kind, target.node);
    if (outcome.kind == KillOutcome::PermissionDenied) {
      if (!rules.stop_at_first_refusal) {
        left.push_back(&target);
        continue;
      }
      // One prompt for the user, for everything from here on.
      for (size_t j = i; j < targets.size(); ++j) left.push_back(&targets[j]);
      break;
    }
    if (outcome.kind == KillOutcome::Failed && rules.stop_at_failure) {
      run.ending = KillRun::StoppedAtFailure;
      run.failed_at = i;
      return run;
    }
  }
  if (left.empty()) return run;

  run.left = pids_in(left);
  std::vector<const KillTarget*> escalated;
  for (const KillTarget* t : left) {
    if (t->process.alive()) escalated.push_back(t);
  }
  if (escalated.empty()) {
    note_nothing_to_escalate(left);
    run.ending = KillRun::RefusedEnded;
    return run;
  }
  run.escalated = pids_in(escalated);
  const std::string command = privileged_kill_command(run.escalated);
  Result<bool> ran = os.run_privileged(command);
  note_privileged(escalated, command, ran);
  if (!ran) {
    run.ending = KillRun::PrivilegedNotRun;
    run.error = std::move(ran).error();
  } else {
    run.ending = *ran ? KillRun::PrivilegedKilled : KillRun::PrivilegedNonZero;
  }
  return run;
}

}  // namespace tolva_qemu::helpers
