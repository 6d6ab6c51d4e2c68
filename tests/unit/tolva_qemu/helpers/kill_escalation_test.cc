// The kill-and-escalate run against the test's own children: the kills the test lets through are
// real SIGKILLs through the children's handles; refusals and failures, which a root test cannot
// provoke on its own children, are staged, as is the administrator step.

#include "tolva_qemu/helpers/kill_escalation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/proc_test_util.h"
#include "support/test_support.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

using proc_test::upid;
using tolva_test::Child;
using tolva_test::LogCapture;

// Answers what a case stages for a pid (PermissionDenied with EPERM, Failed with EINVAL); every
// other signal goes through for real. A process staged to end on its refusal is killed for real
// and then answers PermissionDenied, as one that ended just after refusing.
class StagedControl : public OsWrapper {
 public:
  std::map<uint32_t, KillOutcome::Kind> staged;
  std::set<uint32_t> ends_on_refusal;
  Result<bool> privileged = true;
  std::vector<uint32_t> signalled;
  std::vector<std::string> commands;

  KillOutcome signal(const ProcessHandle& process, int signo) override {
    signalled.push_back(process.pid());
    auto it = staged.find(process.pid());
    if (it == staged.end()) return process.signal(signo);
    if (ends_on_refusal.contains(process.pid())) {
      (void)process.signal(SIGKILL);
      EXPECT_TRUE(tolva_test::wait_until_gone(static_cast<pid_t>(process.pid()), 5000));
    }
    return {it->second, it->second == KillOutcome::PermissionDenied ? EPERM : EINVAL};
  }
  Result<bool> run_privileged(const std::string& command) override {
    commands.push_back(command);
    return privileged;
  }
};

ProcessHandle pin(const Child& c) {
  auto process = ProcessHandle::open(upid(c));
  if (!process) throw std::runtime_error("cannot take a handle on a child");
  return *process;
}

Child start_sleep() { return proc_test::spawn({"/bin/sleep", "30"}); }

std::vector<std::string> helper_events(const LogCapture& capture) { return capture.lines(log::kTargetHelpers); }

TEST(SendSignal, EachOutcomeIsOneEventWithPidKindSignalAndOutcome) {
  struct Case {
    const char* what;
    std::optional<KillOutcome::Kind> staged;  // none: the real signal
    bool gone_before;                         // the child ended and was reaped before the signal
    int signo;
    std::string node;
    std::string event;                        // "{0}" stands for the pid
  };
  const Case cases[] = {
      {"killed", std::nullopt, false, SIGKILL, "n0",
       "INFO Sent signal SIGKILL to QEMU {0} of node n0. pid={0} kind=QEMU node=n0 signal=SIGKILL outcome=Killed"},
      {"terminated", std::nullopt, false, SIGTERM, "",
       "INFO Sent signal SIGTERM to QEMU {0}. pid={0} kind=QEMU signal=SIGTERM outcome=Killed"},
      {"already gone", std::nullopt, true, SIGKILL, "n1",
       "INFO QEMU {0} of node n1 had already exited: signal SIGKILL not sent. pid={0} kind=QEMU node=n1 "
       "signal=SIGKILL outcome=AlreadyGone"},
      {"refused", KillOutcome::PermissionDenied, false, SIGKILL, "n0",
       "WARN Signal SIGKILL to QEMU {0} of node n0 refused: Operation not permitted; it needs administrator "
       "rights. pid={0} kind=QEMU node=n0 signal=SIGKILL outcome=PermissionDenied error=Operation not permitted"},
      {"failed", KillOutcome::Failed, false, SIGTERM, "",
       "WARN Signal SIGTERM to QEMU {0} failed: Invalid argument. pid={0} kind=QEMU signal=SIGTERM outcome=Failed "
       "error=Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = start_sleep();
    const ProcessHandle process = pin(child);
    if (c.gone_before) child.kill_and_reap();
    StagedControl control;
    if (c.staged) control.staged[upid(child)] = *c.staged;
    LogCapture capture;

    const KillOutcome outcome = send_signal(control, process, c.signo, "QEMU", c.node);

    EXPECT_EQ(helper_events(capture), std::vector{fmt::format(fmt::runtime(c.event), child.pid())});
    if (!c.staged && !c.gone_before) {
      const int status = child.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
      EXPECT_EQ(outcome.kind, KillOutcome::Killed);
    }
  }
}

// Three processes a, b, c in this order. The cleanup stops at the first refusal and leaves the
// rest to one privileged kill; the retirement tries each, collects the refused ones and stops at
// a failure; a process whose handle shows it ended is skipped only where the rules say so.
TEST(KillEscalating, TheRulesDecideWhatIsSignalledAndWhatIsEscalated) {
  using K = KillOutcome::Kind;
  constexpr KillRules kCleanup{.stop_at_first_refusal = true, .stop_at_failure = false, .skip_ended = false};
  constexpr KillRules kRetirement{.stop_at_first_refusal = false, .stop_at_failure = true, .skip_ended = true};
  struct Case {
    const char* what;
    KillRules rules;
    std::map<size_t, K> staged;
    std::set<size_t> ended;             // ended and reaped before the run
    std::set<size_t> ends_on_refusal;
    Result<bool> privileged;
    std::vector<size_t> signalled;
    KillRun::Ending ending;
    std::vector<size_t> left, escalated;
    size_t failed_at;
  };
  const Error cannot_run = Error::plain("Failed to run osascript: No such file or directory");
  const Case cases[] = {
      {"nothing refused", kCleanup, {}, {}, {}, true, {0, 1, 2}, KillRun::NoneRefused, {}, {}, 0},
      {"first refusal leaves the rest", kCleanup, {{1, K::PermissionDenied}}, {}, {}, true, {0, 1},
       KillRun::PrivilegedKilled, {1, 2}, {1, 2}, 0},
      {"a failure goes on", kCleanup, {{0, K::Failed}}, {}, {}, true, {0, 1, 2}, KillRun::NoneRefused, {}, {}, 0},
      {"an ended process is still signalled", kCleanup, {}, {1}, {}, true, {0, 1, 2}, KillRun::NoneRefused, {}, {},
       0},
      {"an ended process after the refusal is not escalated", kCleanup, {{0, K::PermissionDenied}}, {2}, {}, false,
       {0}, KillRun::PrivilegedNonZero, {0, 1, 2}, {0, 1}, 0},
      {"the refused process ended before the command", kCleanup, {{2, K::PermissionDenied}}, {}, {2}, true,
       {0, 1, 2}, KillRun::RefusedEnded, {2}, {}, 0},
      {"every refusal is collected", kRetirement, {{0, K::PermissionDenied}, {2, K::PermissionDenied}}, {}, {},
       tolva_qemu::fail(cannot_run), {0, 1, 2}, KillRun::PrivilegedNotRun, {0, 2}, {0, 2}, 0},
      {"a failure stops at once", kRetirement, {{0, K::PermissionDenied}, {1, K::Failed}}, {}, {}, true, {0, 1},
       KillRun::StoppedAtFailure, {}, {}, 1},
      {"an ended process is skipped", kRetirement, {}, {1}, {}, true, {0, 2}, KillRun::NoneRefused, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Child> children;
    std::vector<KillTarget> targets;
    for (int i = 0; i < 3; ++i) {
      children.push_back(start_sleep());
      targets.push_back({pin(children.back()), "QEMU"});
    }
    const auto pids = [&](const std::vector<size_t>& indices) {
      std::vector<uint32_t> out;
      for (size_t i : indices) out.push_back(upid(children[i]));
      return out;
    };
    StagedControl control;
    for (const auto& [i, kind] : c.staged) control.staged[upid(children[i])] = kind;
    for (size_t i : c.ends_on_refusal) control.ends_on_refusal.insert(upid(children[i]));
    for (size_t i : c.ended) children[i].kill_and_reap();
    control.privileged = c.privileged;

    const KillRun run = kill_escalating(control, targets, c.rules);

    EXPECT_EQ(control.signalled, pids(c.signalled));
    EXPECT_EQ(run.ending, c.ending);
    EXPECT_EQ(run.left, pids(c.left));
    EXPECT_EQ(run.escalated, pids(c.escalated));
    std::vector<std::string> commands;
    if (!c.escalated.empty()) commands.push_back("kill -9 " + pids_joined(pids(c.escalated)));
    EXPECT_EQ(control.commands, commands);
    if (c.ending == KillRun::StoppedAtFailure) {
      EXPECT_EQ(run.failed_at, c.failed_at);
    }
    if (c.ending == KillRun::PrivilegedNotRun) {
      ASSERT_TRUE(run.error);
      EXPECT_EQ(run.error->chain(), cannot_run.chain());
    }
    // What the staging let through was killed for real.
    for (size_t i : c.signalled) {
      if (!c.staged.contains(i) && !c.ended.contains(i)) {
        EXPECT_TRUE(tolva_test::wait_until_gone(children[i].pid(), 5000)) << i;
      }
    }
  }
}

// The administrator step is one event: the pids and kinds it names, the command and how it ended
// (with the runner's error when it could not run); a refusal whose processes all ended meanwhile
// says that no command was needed.
TEST(KillEscalating, ThePrivilegedStepIsOneEventWithPidsKindCommandAndOutcome) {
  struct Case {
    const char* what;
    Result<bool> privileged;
    bool refused_ends;
    std::string event;  // {0} {1}: the pids of the refused Qemu and VmnetHelper
  };
  const Case cases[] = {
      {"ran", true, false,
       "WARN Escalated to a privileged kill of QEMU {0} of node n0, vmnet-helper {1} of node n0 (\"kill -9 {0} "
       "{1}\"): the command ran. pids=[{0}, {1}] kind=QEMU, vmnet-helper command=kill -9 {0} {1} outcome=RanOk"},
      {"non-zero", false, false,
       "WARN Escalated to a privileged kill of QEMU {0} of node n0, vmnet-helper {1} of node n0 (\"kill -9 {0} "
       "{1}\"): the command exited non-zero (the processes may already be gone). pids=[{0}, {1}] "
       "kind=QEMU, vmnet-helper command=kill -9 {0} {1} outcome=NonZero"},
      {"could not run", tolva_qemu::fail(Error::plain("Failed to run sudo: Permission denied")), false,
       "WARN Escalated to a privileged kill of QEMU {0} of node n0, vmnet-helper {1} of node n0 (\"kill -9 {0} "
       "{1}\"): the command could not run: Failed to run sudo: Permission denied. pids=[{0}, {1}] "
       "kind=QEMU, vmnet-helper command=kill -9 {0} {1} outcome=CouldNotRun "
       "error=Failed to run sudo: Permission denied"},
      {"not needed", true, true,
       "INFO No privileged kill needed: QEMU {0} of node n0, vmnet-helper {1} of node n0 ended first. "
       "pids=[{0}, {1}] kind=QEMU, vmnet-helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child qemu = start_sleep(), helper = start_sleep();
    StagedControl control;
    for (const Child* child : {&qemu, &helper}) {
      control.staged[upid(*child)] = KillOutcome::PermissionDenied;
      if (c.refused_ends) control.ends_on_refusal.insert(upid(*child));
    }
    control.privileged = c.privileged;
    const std::vector<KillTarget> targets = {{pin(qemu), kKindQemu, "n0"}, {pin(helper), kKindVmnetHelper, "n0"}};
    LogCapture capture;

    (void)kill_escalating(control, targets, {.stop_at_first_refusal = false});

    const auto events = helper_events(capture);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], fmt::format("WARN Signal SIGKILL to QEMU {0} of node n0 refused: Operation not "
                                     "permitted; it needs administrator rights. pid={0} kind=QEMU node=n0 "
                                     "signal=SIGKILL outcome=PermissionDenied error=Operation not permitted",
                                     qemu.pid()));
    EXPECT_EQ(events[2], fmt::format(fmt::runtime(c.event), qemu.pid(), helper.pid()));
  }
}

// Events reach a listener when it listens, at the levels it listens to, and are neither kept
// for later nor built for nobody.
TEST(KillEscalating, EventsGoOnlyToAListenerThatWantsTheirLevel) {
  const auto run_once = [] {
    Child a = start_sleep(), b = start_sleep();
    StagedControl control;
    control.staged[upid(b)] = KillOutcome::PermissionDenied;
    const std::vector<KillTarget> targets = {{pin(a), "vmnet-helper"}, {pin(b), "vmnet-helper"}};
    const KillRun run = kill_escalating(control, targets, {});
    EXPECT_EQ(run.ending, KillRun::PrivilegedKilled);
    return std::vector<uint32_t>{upid(a), upid(b)};
  };

  ASSERT_FALSE(log::enabled(log::Level::Error, log::kTargetHelpers));
  run_once();
  {
    LogCapture errors_only(log::Level::Error);
    run_once();
    EXPECT_TRUE(errors_only.events().empty());
  }
  {
    LogCapture warnings(log::Level::Warn);
    const auto pids = run_once();
    EXPECT_EQ(helper_events(warnings),
              (std::vector{fmt::format("WARN Signal SIGKILL to vmnet-helper {0} refused: Operation not permitted; "
                                       "it needs administrator rights. pid={0} kind=vmnet-helper signal=SIGKILL "
                                       "outcome=PermissionDenied error=Operation not permitted",
                                       pids[1]),
                           fmt::format("WARN Escalated to a privileged kill of vmnet-helper {0} (\"kill -9 {0}\"): "
                                       "the command ran. pids=[{0}] kind=vmnet-helper command=kill -9 {0} "
                                       "outcome=RanOk",
                                       pids[1])}));
  }
  LogCapture everything;
  const auto pids = run_once();
  EXPECT_EQ(helper_events(everything).size(), 3u) << "only the last run's events";
  const auto messages = everything.messages(std::string(log::kTargetHelpers));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].starts_with("Sent signal SIGKILL")) << messages[0];
  EXPECT_TRUE(messages[1].starts_with("Signal SIGKILL to vmnet-helper")) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("Escalated to a privileged kill")) << messages[2];
}

}  // namespace
}  // namespace tolva_qemu::helpers
