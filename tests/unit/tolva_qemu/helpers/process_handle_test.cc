// Process handles against real processes whose pids are handed out again on purpose. CTest runs
// every case in a private pid namespace of its own (the test is its pid 1), where the test can
// choose its next child's pid and nothing it signals can be anyone else's.

#include "tolva_qemu/helpers/process_handle.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "support/proc_test_util.h"
#include "support/forwarding_os.h"
#include "tolva_qemu/helpers/process_identity.h"

namespace tolva_qemu::helpers {
namespace {

using proc_test::upid;
using tolva_test::Child;
using tolva_test::survives;

bool died_of_sigkill(Child& c) {
  int status = c.wait();
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The process on `pid` ends and is reaped, and an unrelated one is started on the same pid. The
// start tick of the newcomer must differ from the old one's (10 ms at the usual 100 Hz), as it
// would after any real reuse, so that a handle without a pidfd can tell them apart too.
Child reuse_pid(Child& old) {
  const pid_t pid = old.pid();
  old.kill_and_reap();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return tolva_test::spawn_on_pid(pid, {"/bin/sleep", "300"});
}

TEST(ProcessHandle, HoldsTheProcessItWasOpenedOnWithItsOwnFacts) {
  Child child = proc_test::spawn({"/bin/sleep", "300", "0"});
  auto handle = ProcessHandle::open(upid(child), {.details = true});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->pinned());
  EXPECT_TRUE(handle->alive());
  auto entry = read_process(upid(child), {.details = true});
  ASSERT_TRUE(entry);
  EXPECT_EQ(handle->facts().start_ticks, entry->start_ticks);
  EXPECT_EQ(handle->facts().start_time, entry->start_time);
  EXPECT_EQ(handle->facts().args, (std::vector<std::string>{"/bin/sleep", "300", "0"}));

  const ProcessHandle copy = *handle;  // copies hold the same pidfd
  EXPECT_EQ(copy.signal(SIGKILL).kind, KillOutcome::Killed);
  EXPECT_TRUE(died_of_sigkill(child));
  EXPECT_FALSE(handle->alive());
  EXPECT_EQ(handle->signal(SIGKILL).kind, KillOutcome::AlreadyGone);
}

TEST(ProcessHandle, NeverReachesTheNextProcessOnItsPid) {
  Child old = proc_test::spawn({"/bin/sleep", "300"});
  auto handle = ProcessHandle::open(upid(old));
  ASSERT_TRUE(handle);
  const uint64_t old_ticks = handle->facts().start_ticks;
  Child newcomer = reuse_pid(old);
  ASSERT_EQ(upid(newcomer), handle->pid());

  EXPECT_FALSE(handle->alive());
  EXPECT_EQ(handle->signal(SIGKILL).kind, KillOutcome::AlreadyGone);
  EXPECT_EQ(handle->signal(SIGTERM).kind, KillOutcome::AlreadyGone);
  EXPECT_TRUE(survives(newcomer)) << "the newcomer on the old pid was signalled";

  // A handle taken now holds the newcomer, with its own facts.
  auto fresh = ProcessHandle::open(upid(newcomer));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->facts().start_ticks, old_ticks);
  EXPECT_TRUE(fresh->alive());
  EXPECT_EQ(fresh->pid(), upid(newcomer));
}

TEST(ProcessHandle, AZombieIsGone) {
  Child child = proc_test::spawn({"/bin/sleep", "300"});
  auto handle = ProcessHandle::open(upid(child));
  ASSERT_TRUE(handle);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);  // not reaped
  EXPECT_FALSE(handle->alive());
  EXPECT_EQ(handle->signal(SIGKILL).kind, KillOutcome::AlreadyGone);
  EXPECT_FALSE(ProcessHandle::open(upid(child)));
}

// A process whose first thread has ended (through pthread_exit) while another thread runs on is
// held, signalled and waited for like any other: the wait ends when its last thread has ended,
// and only then is it a zombie.
TEST(ProcessHandle, AProcessWhoseFirstThreadEndedIsHeldSignalledAndWaitedFor) {
  Child child = proc_test::spawn_first_thread_ended();
  auto handle = ProcessHandle::open(upid(child), {.details = true});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->pinned());
  EXPECT_TRUE(handle->alive());
  EXPECT_FALSE(handle->facts().zombie);
  EXPECT_FALSE(wait_until_exited(std::span(&*handle, 1), std::chrono::milliseconds(50))) << "it runs on";

  EXPECT_EQ(handle->signal(SIGKILL).kind, KillOutcome::Killed);
  EXPECT_TRUE(wait_until_exited(std::span(&*handle, 1), std::chrono::seconds(10)));
  EXPECT_FALSE(handle->alive());
  auto entry = read_process(upid(child), {});
  ASSERT_TRUE(entry) << "not reaped yet";
  EXPECT_TRUE(entry->zombie);
  EXPECT_FALSE(ProcessHandle::open(upid(child)));
  EXPECT_TRUE(died_of_sigkill(child));
}

// A SIGKILL ends the threads of a process one after another, its first thread often among the
// first: for a while the first thread shows Z while other threads still run and hold what the
// process holds (its open files and their locks). No check of the table may call the process
// gone before its pidfd, asked right after the check, says that its last thread has ended: not
// for a process whose first thread ended long before the signal, nor for one whose threads all
// spin on their CPUs when it comes. (The scoped search is left out: it names a process by its
// command line, which goes with the memory a moment before the last thread has ended; see
// bench/thread_exit_bench.cc.)
TEST(ProcessHandle, ASigkilledProcessIsNotGoneBeforeItsLastThreadHasEnded) {
  struct Tally {
    int samples = 0, first_thread_ended = 0, early = 0;
    std::string what_was_early;
  };
  // Starts one process, kills it and checks it until its pidfd fires.
  const auto round = [](const std::vector<std::string>& mode, Tally& tally) {
    std::vector<std::string> argv{tolva_test::threads_program()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    Child child = tolva_test::Child::start({.argv = argv});
    const uint32_t pid = upid(child);
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    const auto stat = [&] { return parse_proc_stat(tolva_test::read_text(stat_path)); };
    if (mode.front() == "spinning") {
      const uint32_t threads = static_cast<uint32_t>(std::stoul(mode[1])) + 1;
      for (auto s = stat(); !s || s->threads < threads; s = stat()) {
        ASSERT_TRUE(s) << "the process ended at its start";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Spinning on their CPUs by now, the threads take a while to reach the signal each.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      ASSERT_TRUE(tolva_test::wait_until_first_thread_ended(child.pid()));
    }
    auto handle = ProcessHandle::open(pid);
    ASSERT_TRUE(handle);
    const auto sample = [&] {
      auto s = stat();
      tally.first_thread_ended += s && s->state == 'Z' && s->threads > 1;
      auto entry = read_process(pid, {});
      const std::pair<const char*, bool> gone[] = {
          {"table", !entry || entry->zombie},
          {"is_process_alive", !is_process_alive(pid)},
          {"handle", !ProcessHandle::open(pid)},
      };
      const bool exited = !handle->alive();
      ++tally.samples;
      for (const auto& [check, said_gone] : gone) {
        if (said_gone && !exited) {
          ++tally.early;
          tally.what_was_early = check;
        }
      }
    };
    sample();
    ASSERT_EQ(handle->signal(SIGKILL).kind, KillOutcome::Killed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handle->alive() && std::chrono::steady_clock::now() < deadline) sample();
    EXPECT_FALSE(handle->alive()) << "the process outlived the wait";
    EXPECT_TRUE(died_of_sigkill(child));
  };

  Tally ended_first;
  for (int i = 0; i < 3; ++i) round({"first-thread-ends"}, ended_first);
  EXPECT_EQ(ended_first.early, 0) << "first thread ended before the signal: reported gone early by the "
                                  << ended_first.what_was_early << " check";
  // The spinning threads' race is a matter of timing: rounds until it was seen a few times (or a
  // round count that only a machine where it never shows reaches).
  Tally spinning;
  for (int i = 0; i < 40 && spinning.first_thread_ended < 20; ++i) round({"spinning", "8"}, spinning);
  EXPECT_EQ(spinning.early, 0) << "spinning threads: reported gone early by the " << spinning.what_was_early
                               << " check; " << spinning.samples << " samples, " << spinning.first_thread_ended
                               << " with the first thread ended and others running";
}

// A thread id is no process: /proc answers for it as for a process (its own start tick, the
// process's name and command line), and kill() of it signals the whole thread group. No handle
// is opened on one (pidfd_open refuses it with ENOENT), nor pinned on the thread's own start time.
TEST(ProcessHandle, NoneForAThreadId) {
  Child daemon = tolva_test::start_waiting_threads(2);
  const std::vector<pid_t> threads = tolva_test::other_thread_ids(daemon.pid());
  ASSERT_EQ(threads.size(), 2u);
  for (pid_t tid : threads) {
    SCOPED_TRACE(tid);
    EXPECT_FALSE(ProcessHandle::open(static_cast<uint32_t>(tid)));
    EXPECT_FALSE(pin_process(static_cast<uint32_t>(tid), tolva_test::thread_start_time(tid)));
    EXPECT_FALSE(pid_exists(static_cast<uint32_t>(tid)));
  }
  EXPECT_TRUE(ProcessHandle::open(upid(daemon)));
  EXPECT_TRUE(survives(daemon));
}

TEST(ProcessHandle, NoneForPidsThatMayNeverBeSignalled) {
  // Here pid 1 is this test itself: it exists, and still no handle is given on it.
  ASSERT_EQ(::getpid(), 1) << "run through CTest, in a pid namespace of its own";
  for (uint32_t pid : {0u, 1u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(ProcessHandle::open(pid, {.details = true}));
    EXPECT_FALSE(may_signal(pid));
  }
  EXPECT_TRUE(may_signal(2));
  EXPECT_TRUE(may_signal(2147483647u));
  EXPECT_FALSE(ProcessHandle::open(2147483647u)) << "beyond any pid_max: no such process";
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long wait_until_exited took, and what it answered.
struct Waited {
  bool all_exited;
  Clock::duration lasted;
};

Waited timed_wait(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest) {
  const auto start = Clock::now();
  const bool all_exited = wait_until_exited(processes, longest);
  return {all_exited, Clock::now() - start};
}

// The wait ends with the last exit (a zombie counts: the test reaps none of them during the
// wait), at once when none is given, and lasts its whole time while any process still runs.
TEST(WaitUntilExited, EndsWithTheLastExitAndLastsItsWholeTimeOtherwise) {
  struct Case {
    const char* what;
    int processes;
    std::function<void(std::vector<Child>&)> before;  // before the wait
    std::function<void(std::vector<Child>&)> during;  // on another thread, while it waits
    std::chrono::nanoseconds longest;
    bool all_exited;
  };
  const auto kill_all = [](std::vector<Child>& children) {
    for (auto& c : children) ::kill(c.pid(), SIGKILL);
  };
  const std::vector<Case> cases = {
      {"every process exited before the wait", 2, kill_all, nullptr, 60s, true},
      {"the last of them exits during the wait", 2, nullptr,
       [](std::vector<Child>& children) {
         for (auto& c : children) {
           std::this_thread::sleep_for(50ms);
           ::kill(c.pid(), SIGKILL);
         }
       },
       60s, true},
      {"one of them still runs", 2, nullptr, [](std::vector<Child>& children) { ::kill(children[0].pid(), SIGKILL); },
       300ms, false},
      {"none given: nothing to wait for", 0, nullptr, nullptr, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Child> children;
    std::vector<ProcessHandle> handles;
    for (int i = 0; i < c.processes; ++i) {
      children.push_back(proc_test::spawn({"/bin/sleep", "300"}));
      auto handle = ProcessHandle::open(upid(children.back()));
      ASSERT_TRUE(handle && handle->pinned());
      handles.push_back(*handle);
    }
    if (c.before) c.before(children);
    std::thread during([&] {
      if (c.during) c.during(children);
    });
    const Waited waited = timed_wait(handles, c.longest);
    during.join();
    EXPECT_EQ(waited.all_exited, c.all_exited);
    if (c.all_exited) {
      EXPECT_LT(waited.lasted, 30s) << "the wait did not end with the exits";
    } else {
      EXPECT_GE(waited.lasted, c.longest);
    }
  }
}

// A signal that interrupts the wait neither shortens it nor makes it miss the exit that follows.
TEST(WaitUntilExited, ASignalNeitherShortensTheWaitNorHidesTheExit) {
  for (const bool exits : {false, true}) {
    SCOPED_TRACE(exits ? "the process exits after the signals" : "the process keeps running");
    Child child = proc_test::spawn({"/bin/sleep", "300"});
    auto handle = ProcessHandle::open(upid(child));
    ASSERT_TRUE(handle);
    Waited waited{};
    {
      tolva_test::Interruptions interruptions(4, 50ms, [&] {
        if (exits) ::kill(child.pid(), SIGKILL);
      });
      waited = timed_wait(std::span(&*handle, 1), exits ? 60s : 400ms);
    }
    EXPECT_EQ(waited.all_exited, exits);
    if (exits) {
      EXPECT_LT(waited.lasted, 30s);
    } else {
      EXPECT_GE(waited.lasted, 400ms);
    }
  }
}

// Makes pidfd_open and pidfd_send_signal answer ENOSYS in this process, as on a kernel before 5.3.
void refuse_pidfds() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("seccomp");
    std::_Exit(2);
  }
}

// Runs in a child of the test (the filter cannot be lifted again) and answers by its exit status.
[[noreturn]] void reuse_without_pidfds() {
  refuse_pidfds();
  auto require = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::_Exit(1);
    }
  };
  Child old = proc_test::spawn({"/bin/sleep", "300"});
  auto handle = ProcessHandle::open(upid(old), {.details = true});
  require(handle.has_value(), "a handle without a pidfd");
  require(!handle->pinned(), "no pidfd");
  require(handle->alive(), "running while its process runs");
  Child newcomer = reuse_pid(old);
  require(upid(newcomer) == handle->pid(), "the newcomer has the old pid");
  require(!handle->alive(), "the newcomer is not the handle's process");
  require(handle->signal(SIGKILL).kind == KillOutcome::AlreadyGone, "no signal for the newcomer");
  require(survives(newcomer), "the newcomer survives");

  auto fresh = ProcessHandle::open(upid(newcomer));
  require(fresh.has_value() && fresh->signal(SIGKILL).kind == KillOutcome::Killed,
          "a handle on the newcomer still signals it");
  require(died_of_sigkill(newcomer), "the newcomer died of that signal");
  std::_Exit(0);
}

// Nothing tells when a process without a pidfd exits: the wait is the plain sleep, even though
// the process has long exited.
[[noreturn]] void wait_without_pidfds() {
  refuse_pidfds();
  Child child = proc_test::spawn({"/bin/sleep", "300"});
  auto unpinned = ProcessHandle::open(upid(child));
  if (!unpinned || unpinned->pinned()) std::_Exit(1);
  ::kill(child.pid(), SIGKILL);
  const Waited waited = timed_wait(std::span(&*unpinned, 1), 200ms);
  std::_Exit(!waited.all_exited && waited.lasted >= 200ms ? 0 : 3);
}

// Without pidfds a thread id is told from a process by its thread group id.
[[noreturn]] void thread_id_without_pidfds() {
  refuse_pidfds();
  Child daemon = tolva_test::start_waiting_threads(1);
  const std::vector<pid_t> threads = tolva_test::other_thread_ids(daemon.pid());
  if (threads.size() != 1) std::_Exit(1);
  if (ProcessHandle::open(static_cast<uint32_t>(threads.front()))) std::_Exit(2);
  if (pid_exists(static_cast<uint32_t>(threads.front())) || !pid_exists(upid(daemon))) std::_Exit(5);
  auto process = ProcessHandle::open(upid(daemon));
  if (!process || process->pinned() || !process->alive()) std::_Exit(3);
  std::_Exit(survives(daemon) ? 0 : 4);
}

TEST(ProcessHandleWithoutPidfds, NoneForAThreadId) {
  EXPECT_EXIT(thread_id_without_pidfds(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHandleWithoutPidfds, ChecksTheIdentityAgainRightBeforeEachSignal) {
  EXPECT_EXIT(reuse_without_pidfds(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHandleWithoutPidfds, AWaitForItsExitIsThePlainSleep) {
  EXPECT_EXIT(wait_without_pidfds(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolva_qemu::helpers
