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

void note_signal(const ProcessHandle& process, int signo, std::string_view kind, const KillOutcome& outcome) {
  const bool refused = outcome.kind == KillOutcome::PermissionDenied || outcome.kind == KillOutcome::Failed;
  std::string_view message = "signal sent";
  if (outcome.kind == KillOutcome::AlreadyGone) message = "process already gone";
  if (outcome.kind == KillOutcome::PermissionDenied) message = "signal refused";
  if (outcome.kind == KillOutcome::Failed) message = "signal failed";
  log::Pending event(refused ? log::Level::Warn : log::Level::Info, log::kTargetHelpers, message);
  if (!event.active()) return;
  event.with("pid", process.pid()).with("kind", kind).with("signal", signal_name(signo));
  event.with("outcome", outcome_name(outcome.kind));
  if (outcome.os_error != 0) event.with("error", errno_error(outcome.os_error).message());
}

// The kinds of the processes, each named once, in order of first appearance.
std::string kinds_of(std::span<const KillTarget* const> targets) {
  std::vector<std::string_view> kinds;
  std::string text;
  for (const KillTarget* t : targets) {
    if (std::find(kinds.begin(), kinds.end(), t->kind) != kinds.end()) continue;
    if (!kinds.empty()) text += ", ";
    kinds.push_back(t->kind);
    text += t->kind;
  }
  return text;
}

std::vector<uint32_t> pids_in(std::span<const KillTarget* const> targets) {
  std::vector<uint32_t> pids;
  for (const KillTarget* t : targets) pids.push_back(t->process.pid());
  return pids;
}

void note_nothing_to_escalate(std::span<const KillTarget* const> left) {
  log::Pending event(log::Level::Info, log::kTargetHelpers, "privileged kill not needed");
  if (event.active()) event.with("pids", pid_list(pids_in(left))).with("kind", kinds_of(left));
}

void note_privileged(std::span<const KillTarget* const> escalated, const std::string& command,
                     const Result<bool>& ran) {
  std::string_view message = "privileged kill could not run", outcome = "CouldNotRun";
  if (ran && *ran) message = "privileged kill ran", outcome = "RanOk";
  if (ran && !*ran) message = "privileged kill exited non-zero", outcome = "NonZero";
  log::Pending event(ran && *ran ? log::Level::Info : log::Level::Warn, log::kTargetHelpers, message);
  if (!event.active()) return;
  event.with("pids", pid_list(pids_in(escalated))).with("kind", kinds_of(escalated));
  event.with("command", command).with("outcome", outcome);
  if (!ran) event.with("error", ran.error());
}

}  // namespace

std::vector<KillTarget> kill_targets(std::span<const ProcessHandle> processes, std::string_view kind) {
  std::vector<KillTarget> targets;
  targets.reserve(processes.size());
  for (const auto& process : processes) targets.push_back({process, kind});
  return targets;
}

KillOutcome send_signal(Os& os, const ProcessHandle& process, int signo, std::string_view kind) {
  const KillOutcome outcome = os.signal(process, signo);
  note_signal(process, signo, kind, outcome);
  return outcome;
}

KillRun kill_escalating(Os& os, std::span<const KillTarget> targets, const KillRules& rules) {
  KillRun run;
  std::vector<const KillTarget*> left;
  for (size_t i = 0; i < targets.size(); ++i) {
    const KillTarget& target = targets[i];
    if (rules.skip_ended && !target.process.alive()) continue;
    const KillOutcome outcome = send_signal(os, target.process, SIGKILL, target.kind);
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
