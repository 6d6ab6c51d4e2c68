// Holding real child processes still, and letting them go on every way out: release, the end of
// the hold, and a SIGTERM that ends the process holding them.

#include "tolva_qemu/helpers/hold_still.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "testing/process_launcher.h"

namespace tolva_qemu::helpers {
namespace {

using tolva_test::Child;

// Every signal asked for, in order; a SIGSTOP to a pid of `refuse_stop` is refused as for
// another user's process, the rest go through for real.
class Recorded : public OsWrapper {
 public:
  std::vector<std::pair<uint32_t, int>> sent;
  std::set<uint32_t> refuse_stop;
  KillOutcome signal(const ProcessHandle& process, int signo) override {
    sent.emplace_back(process.pid(), signo);
    if (signo == SIGSTOP && refuse_stop.contains(process.pid())) return {KillOutcome::PermissionDenied, EPERM};
    return OsWrapper::signal(process, signo);
  }
};

Child spawn_sleep() { return Child::spawn({"/bin/sleep", "30"}); }

ProcessHandle pin(const Child& c) {
  auto process = ProcessHandle::open(static_cast<uint32_t>(c.pid()));
  if (!process) throw std::runtime_error("no handle on a child");
  return *process;
}

using Sent = std::vector<std::pair<uint32_t, int>>;

TEST(HoldStill, StopsAProcessUntilItIsLetGoOrTheHoldEnds) {
  Child a = spawn_sleep(), b = spawn_sleep();
  const uint32_t pa = static_cast<uint32_t>(a.pid()), pb = static_cast<uint32_t>(b.pid());
  Recorded os;
  {
    HoldStill hold(os);
    ASSERT_TRUE(hold.hold(pin(a), "StandaloneCore"));
    ASSERT_TRUE(hold.hold(pin(b), "StandaloneCore"));
    EXPECT_TRUE(hold.holds(pin(a)) && hold.holds(pin(b)));
    EXPECT_TRUE(tolva_test::wait_until_stopped(a.pid(), true));
    EXPECT_TRUE(tolva_test::wait_until_stopped(b.pid(), true));

    hold.resume(pin(a));
    EXPECT_FALSE(hold.holds(pin(a)));
    EXPECT_TRUE(tolva_test::wait_until_stopped(a.pid(), false));
    EXPECT_EQ(tolva_test::process_state(b.pid()), 'T') << "letting one go let the other go too";
    hold.resume(pin(a));  // not held any more: nothing is sent
  }
  EXPECT_TRUE(tolva_test::wait_until_stopped(b.pid(), false)) << "the end of the hold left a process stopped";
  EXPECT_EQ(os.sent, (Sent{{pa, SIGSTOP}, {pb, SIGSTOP}, {pa, SIGCONT}, {pb, SIGCONT}}));
}

// A process that refuses the SIGSTOP, or that has ended, is not held, and nothing is ever sent to
// let it go; one that ends while held is let go all the same, and the SIGCONT reaches nobody.
TEST(HoldStill, WhatCannotBeStoppedIsNotHeld) {
  Child refusing = spawn_sleep(), ending = spawn_sleep();
  const auto refusing_process = pin(refusing), ending_process = pin(ending);
  std::optional<ProcessHandle> ended;
  {
    Child c = spawn_sleep();
    ended = pin(c);
  }
  Recorded os;
  os.refuse_stop.insert(refusing_process.pid());
  {
    HoldStill hold(os);
    EXPECT_FALSE(hold.hold(refusing_process, "StandaloneCore"));
    EXPECT_FALSE(hold.hold(*ended, "StandaloneCore"));
    EXPECT_FALSE(hold.holds(refusing_process));
    ASSERT_TRUE(hold.hold(ending_process, "StandaloneCore"));
    ending.kill_and_reap();
  }
  EXPECT_EQ(os.sent, (Sent{{refusing_process.pid(), SIGSTOP}, {ending_process.pid(), SIGSTOP},
                           {ending_process.pid(), SIGCONT}}));
  EXPECT_NE(tolva_test::process_state(refusing.pid()), 'T');
}

// A SIGTERM that ends the holder while it holds a process lets the process go first, then ends
// the holder as SIGTERM always did. Where SIGTERM is ignored it ends nothing, and the hold stays.
// The holder is a fork of this test; the held process is this test's own child.
TEST(HoldStill, ASigtermThatEndsTheHolderLetsWhatItHeldGoFirst) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGTERM ignored" : "SIGTERM at its default");
    Child held = spawn_sleep();
    const auto process = pin(held);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      if (ignored) ::signal(SIGTERM, SIG_IGN);
      HoldStill hold(*real_os());
      const char answer = hold.hold(process, "StandaloneCore") ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    ASSERT_TRUE(tolva_test::wait_until_stopped(held.pid(), true));

    ASSERT_EQ(::kill(holder, SIGTERM), 0);
    if (ignored) {
      EXPECT_FALSE(tolva_test::wait_until_gone(holder, 300)) << "an ignored SIGTERM ended the holder";
      EXPECT_EQ(tolva_test::process_state(held.pid()), 'T');
      ::kill(holder, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (ignored ? SIGKILL : SIGTERM)) << status;
    if (!ignored) {
      EXPECT_TRUE(tolva_test::wait_until_stopped(held.pid(), false)) << "left stopped";
    }
  }
}

// While something is held SIGTERM runs the hold's handler; once nothing is, it has its default
// disposition again.
TEST(HoldStill, SigtermHasItsDefaultDispositionAgainOnceNothingIsHeld) {
  Child a = spawn_sleep();
  const auto disposition = [] {
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler;
  };
  ASSERT_EQ(disposition(), SIG_DFL);
  {
    HoldStill hold(*real_os());
    ASSERT_TRUE(hold.hold(pin(a), "StandaloneCore"));
    EXPECT_NE(disposition(), SIG_DFL);
  }
  EXPECT_EQ(disposition(), SIG_DFL);
}

}  // namespace
}  // namespace tolva_qemu::helpers
