#include "tolva_qemu/helpers/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/proc_test_util.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::helpers {
namespace {

using proc_test::Finished;
using proc_test::kProbe;
using proc_test::upid;
using tolva_test::Child;
using tolva_test::TempDir;

TEST(KillProcess, KillsOurChild) {
  Child child = proc_test::spawn({"/bin/sleep", "30"});
  KillOutcome outcome = kill_process(upid(child));
  EXPECT_EQ(outcome.kind, KillOutcome::Killed);
  int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Pid 0, pid 1 and the pids beyond pid_t's range never reach a signal call (nor a pidfd), which
// strace shows; 2147483647 is a pid no process ever has (beyond any pid_max), so the handle
// finds nothing and nothing is signalled either. The probe runs in a pid namespace of its own,
// where pid 1 is the tracer: a stray signal could reach nobody else.
TEST(KillProcess, UnaddressableAndMissingPidsAreAlreadyGone) {
  TempDir dir;
  struct Case {
    const char* pid;
    bool handle_tried;
  };
  const Case cases[] = {
      {"0", false}, {"1", false}, {"2147483648", false}, {"4294967295", false}, {"2147483647", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::string trace = dir.file(std::string("trace-") + c.pid);
    // The leak checker of a sanitized build cannot run under ptrace.
    Finished f = proc_test::run({"unshare", "--pid", "--fork", "--mount-proc", "strace", "-qq", "-f", "-e",
                                 "trace=kill,tgkill,pidfd_open,pidfd_send_signal", "-o", trace, kProbe, "kill", c.pid},
                                -1, {"ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"});
    ASSERT_EQ(f.exit_code(), 0) << f.err;
    EXPECT_EQ(f.out, "AlreadyGone 0\n");
    const std::string calls = tolva_test::read_text(trace);
    EXPECT_EQ(calls.find("kill("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("pidfd_send_signal("), std::string::npos) << calls;
    if (c.handle_tried) {
      EXPECT_NE(calls.find("pidfd_open(2147483647, 0)"), std::string::npos) << calls;
      EXPECT_NE(calls.find("= -1 ESRCH"), std::string::npos) << calls;
    } else {
      EXPECT_EQ(calls.find("pidfd_open("), std::string::npos) << calls;
    }
  }

  // Not even the existence probe (signal 0) goes to pid 1: the table answers that it is alive.
  const std::string trace = dir.file("trace-alive-1");
  Finished alive = proc_test::run({"unshare", "--pid", "--fork", "--mount-proc", "strace", "-qq", "-f", "-e",
                                   "trace=kill", "-o", trace, kProbe, "alive", "1"},
                                  -1, {"ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(alive.exit_code(), 0) << alive.err;
  EXPECT_EQ(tolva_test::read_text(trace).find("kill("), std::string::npos) << tolva_test::read_text(trace);
}

TEST(KillProcess, RefusalsSayWhetherEscalationCanHelp) {
  // Another user's (root's) process: administrator rights would help.
  Child root_owned = proc_test::spawn({"/bin/sleep", "30"});
  Finished denied = proc_test::run_as_nobody({kProbe, "kill", std::to_string(root_owned.pid())});
  EXPECT_EQ(denied.out, "PermissionDenied " + std::to_string(EPERM) + "\n") << denied.err;
  EXPECT_TRUE(read_process(upid(root_owned), {}).has_value()) << "still running";

  // A process running with nobody's effective uid but whose real and saved uids are another
  // user's refuses nobody's signal although it runs as nobody: escalation would not be the cure.
  Child odd = proc_test::spawn({kProbe, "hold", "1", "65534", "1"});
  for (int i = 0; i < 500; ++i) {
    auto e = read_process(upid(odd), {.user_ids = true});
    if (e && e->effective_uid == 65534u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ids = read_process(upid(odd), {.user_ids = true});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->real_uid, 1u);
  ASSERT_EQ(ids->effective_uid, 65534u);
  Finished failed = proc_test::run_as_nobody({kProbe, "kill", std::to_string(odd.pid())});
  EXPECT_EQ(failed.out, "Failed " + std::to_string(EPERM) + "\n") << failed.err;
}

}  // namespace
}  // namespace tolva_qemu::helpers
