// Retirement of a vault against real child processes; the cluster cleanup, the kill and
// escalation seam and the 100 ms pause are fakes so that every schedule runs in milliseconds
// and every refusal can be staged.

#include "tolva_qemu/retirement.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_child.h"
#include "support/fake_control.h"
#include "testing/qemu.h"
#include "support/forwarding_control.h"
#include "support/test_support.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"
#include "support/host_runtime_fixture.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/host_runtime/standalone_core.h"
#include "tolva_qemu/progress.h"

namespace tolva_qemu {
namespace {

namespace hr = host_runtime;
using helpers::KillOutcome;
using host_runtime::RuntimeChildKind;
using host_runtime::RuntimeChildProcess;
using host_runtime::RuntimeRecord;
using tolva_test::Child;
using tolva_test::FakeControl;
using tolva_test::TempDir;

uint32_t u32(pid_t pid) { return static_cast<uint32_t>(pid); }

RuntimeChildProcess target_of(pid_t pid, RuntimeChildKind kind) {
  return {u32(pid), tolva_test::process_start_time(pid), kind};
}

Child spawn_sleep() { return Child::spawn({"/bin/sleep", "30"}); }

bool alive(pid_t pid) {
  auto e = helpers::read_process(u32(pid), {});
  return e && !e->zombie;
}

// A fork of the test that only renames itself and sleeps: its name is the one thing marking it.
// With `ends_on_sigterm` a handler of its own ends it on SIGTERM (status 0), so that a SIGTERM
// sent while it is stopped waits for its SIGCONT (without a handler the kernel ends a stopped
// process on it at once). Returns once the child is ready.
class ForkedChild {
 public:
  explicit ForkedChild(const char* name, bool ends_on_sigterm = false) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      if (ends_on_sigterm) ::signal(SIGTERM, [](int) { ::_exit(0); });
      (void)!::write(ready[1], "r", 1);
      for (;;) pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Counts pauses, running `during` (if set) in each instead of waiting; signals and escalations
// go on to `signals`.
class PauseCounter : public helpers::Os {
 public:
  std::atomic<int> count{0};
  std::function<void()> during;
  helpers::OsPtr signals = helpers::real_os();

  helpers::KillOutcome signal(const helpers::ProcessHandle& process, int signo) override {
    return signals->signal(process, signo);
  }
  Result<bool> run_privileged(const std::string& command) override { return signals->run_privileged(command); }
  void wait_for_exit(std::span<const helpers::ProcessHandle>, std::chrono::nanoseconds longest) override {
    pause(longest);
  }
  void pause(std::chrono::nanoseconds longest) override {
    EXPECT_EQ(longest, std::chrono::milliseconds(100));
    ++count;
    if (during) during();
  }
};

// The real cluster cleanup with its waits skipped (they are not the retirement's pauses).
Result<CleanupOutcome> cleanup_without_waits(const CleanupContext& context, const ClusterLocation& cluster,
                                             std::span<const RuntimeChildProcess> targets) {
  class SkippedWaits : public helpers::OsWrapper {
   public:
    using OsWrapper::OsWrapper;
    void wait_for_exit(std::span<const helpers::ProcessHandle>, std::chrono::nanoseconds) override {}
    void pause(std::chrono::nanoseconds) override {}
  };
  CleanupContext unpaused = context;
  unpaused.os = std::make_shared<SkippedWaits>(context.os);
  return cleanup_cluster_processes(unpaused, cluster, targets);
}


struct CleanupCall {
  std::vector<RuntimeChildProcess> targets;
  CleanupContext context;
  std::string cluster_name;
  std::thread::id thread;
  int calls = 0;
};

class RetirementTest : public ::testing::Test {
 protected:
  RetirementTest() {
    record.version = 1;
    record.cluster_name = "alpha";
    record.state_dir = dir.path();
    std::filesystem::create_directories(dir.file("tier0-vault"));
    pauses.signals = control;
    options.os = pause_os;
    options.cleanup = [this](const CleanupContext& ctx, const ClusterLocation& cluster,
                             std::span<const RuntimeChildProcess> targets) -> Result<CleanupOutcome> {
      cleanup_call.targets.assign(targets.begin(), targets.end());
      cleanup_call.context = ctx;
      cleanup_call.cluster_name = cluster.name;
      cleanup_call.thread = std::this_thread::get_id();
      ++cleanup_call.calls;
      if (cleanup_result) return *cleanup_result;
      return CleanupOutcome{};
    };
  }

  std::string pid_file() const { return dir.file("tier0-vault/tolva-core.pid"); }
  bool pid_file_exists() const { return std::filesystem::exists(pid_file()); }

  Child& own(Child child) {
    control->ours.insert(u32(child.pid()));
    children.push_back(std::move(child));
    return children.back();
  }

  TempDir dir;
  RuntimeRecord record;
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<PauseCounter> pause_os = std::make_shared<PauseCounter>();
  PauseCounter& pauses = *pause_os;
  RetirementOptions options;
  CleanupCall cleanup_call;
  std::optional<Result<CleanupOutcome>> cleanup_result;
  std::deque<Child> children;
};

TEST_F(RetirementTest, GuardianNeverSignalsOrWaitsForItselfAndHandsTheCleanupItsOwnCopies) {
  auto& qemu = own(spawn_sleep());
  auto self = target_of(getpid(), RuntimeChildKind::Guardian);
  auto self_as_qemu = target_of(getpid(), RuntimeChildKind::Qemu);
  auto qemu_target = target_of(qemu.pid(), RuntimeChildKind::Qemu);
  record.child_processes = {self, qemu_target, self_as_qemu};
  // The real cleanup kills the recorded QEMU; the fake does the same so nothing is left to wait for.
  options.cleanup = [&, inner = options.cleanup](const CleanupContext& ctx,
                                                  const ClusterLocation& cluster,
                                                  std::span<const RuntimeChildProcess> targets) {
    auto status = inner(ctx, cluster, targets);
    ::kill(qemu.pid(), SIGKILL);
    EXPECT_TRUE(tolva_test::wait_until_gone(qemu.pid(), 5000));
    return status;
  };

  ASSERT_TRUE(retire_vault(record, options)) << "retirement failed";

  EXPECT_EQ(cleanup_call.targets, std::vector{qemu_target});
  EXPECT_EQ(cleanup_call.cluster_name, "alpha");
  EXPECT_NE(cleanup_call.thread, std::this_thread::get_id());
  EXPECT_EQ(cleanup_call.context.base_dir, dir.path());
  EXPECT_EQ(cleanup_call.context.state_dir, std::optional<Path>(dir.path()));
  EXPECT_EQ(cleanup_call.context.config_store, nullptr);
  EXPECT_NE(dynamic_cast<LogProgressSink*>(cleanup_call.context.sink.get()), nullptr);
  EXPECT_EQ(cleanup_call.context.os, options.os);
  EXPECT_TRUE(control->kills.empty());
  EXPECT_EQ(pauses.count, 0);
}

TEST_F(RetirementTest, CoreAndGuardiansGetSigtermAndAreNotKilledWhenTheyStop) {
  auto& core = own(spawn_sleep());
  auto& guardian = own(spawn_sleep());
  record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore),
                            target_of(guardian.pid(), RuntimeChildKind::Guardian)};
  // A pause lasts until both are gone: the wait must then end at its next check.
  pauses.during = [&] {
    tolva_test::wait_until_gone(core.pid(), 5000);
    tolva_test::wait_until_gone(guardian.pid(), 5000);
  };

  ASSERT_TRUE(retire_vault(record, options));

  for (Child* c : {&core, &guardian}) {
    int status = c->wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
  // SIGTERM goes through the same seam as every other signal.
  EXPECT_EQ(control->terms, (std::vector{u32(core.pid()), u32(guardian.pid())}));
  EXPECT_TRUE(control->kills.empty());
  EXPECT_LE(pauses.count, 1);
}

// Records what each wait of the retirement waits for (nothing for a plain pause) and how long it
// lasted; waits for real (ending with the exits, as the OS does) only when `really`.
class WaitLog : public helpers::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  ~WaitLog() override { join(); }
  bool really = false;
  std::vector<std::optional<std::vector<uint32_t>>> waited_for;
  std::vector<std::chrono::steady_clock::duration> lasted;

  // SIGKILL to `pid` (a child of the test) 20 ms into the first wait, from a thread of its own.
  void kill_during_first_wait(pid_t pid) { victim_ = pid; }
  // Returns once that kill has been sent (or when there is none).
  void join() {
    if (killer_.joinable()) killer_.join();
  }

  void wait_for_exit(std::span<const helpers::ProcessHandle> processes, std::chrono::nanoseconds longest) override {
    record(helpers::pids_of(processes), longest, [&] { helpers::real_os()->wait_for_exit(processes, longest); });
  }
  void pause(std::chrono::nanoseconds longest) override {
    record(std::nullopt, longest, [&] { helpers::real_os()->pause(longest); });
  }

 private:
  void record(std::optional<std::vector<uint32_t>> pids, std::chrono::nanoseconds longest,
              const std::function<void()>& really_wait) {
    EXPECT_EQ(longest, std::chrono::milliseconds(100));
    waited_for.push_back(std::move(pids));
    const auto start = std::chrono::steady_clock::now();
    if (victim_ > 0 && !killer_.joinable()) {
      killer_ = std::thread([pid = victim_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, SIGKILL);  // our own child: a zombie until it is reaped
      });
    }
    if (really) really_wait();
    lasted.push_back(std::chrono::steady_clock::now() - start);
  }

  pid_t victim_ = -1;
  std::thread killer_;
};

// A pause ends once what it waits for has exited: the pinned targets that still run (a core
// that ignores SIGTERM), or, once the targets are gone, the QEMUs that the last search found by
// scope. Each is ended by someone else 20 ms into the first pause.
TEST_F(RetirementTest, APauseEndsWhenWhatItWaitsForHasExited) {
  const std::string scope = dir.file("clusters/alpha");
  std::filesystem::create_directories(scope);
  const std::string qemu_exe = scope + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu_exe);
  struct Case {
    const char* what;
    std::function<pid_t()> stage;  // the process the pause waits for
    bool sigterm;                  // which is sent SIGTERM first
  };
  const Case cases[] = {
      {"a pinned core that ignores SIGTERM",
       [&] {
         auto& core = own(Child::spawn({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"}));
         EXPECT_TRUE(tolva_test::wait_until_shown(core.pid(), "/bin/sleep"));
         record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore)};
         return core.pid();
       },
       true},
      {"a QEMU found by scope",
       [&] {
         auto& qemu = own(Child::spawn({qemu_exe, "30"}));
         EXPECT_TRUE(tolva_test::wait_until_shown(qemu.pid(), qemu_exe));
         record.process_scope = scope;
         return qemu.pid();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record.child_processes.clear();
    record.process_scope.reset();
    control->terms.clear();
    const pid_t pid = c.stage();
    auto waits = std::make_shared<WaitLog>(control);
    waits->really = true;
    waits->kill_during_first_wait(pid);
    options.os = waits;

    auto result = retire_vault(record, options);
    waits->join();
    ASSERT_TRUE(result) << result.error().chain();

    EXPECT_EQ(control->terms, c.sigterm ? std::vector{u32(pid)} : std::vector<uint32_t>{});
    EXPECT_EQ(waits->waited_for, (std::vector<std::optional<std::vector<uint32_t>>>{std::vector{u32(pid)}}));
    ASSERT_EQ(waits->lasted.size(), 1u);
    EXPECT_LT(waits->lasted[0], std::chrono::milliseconds(100)) << "the pause outlasted what it waited for";
  }
  EXPECT_TRUE(control->kills.empty());
}

// A target that the checks count as alive but that no running pin stands for cannot be watched
// (pid 1 here, which is never pinned; a process that took a target's pid within its start second
// is another): every pause then lasts its whole length, whatever the pinned targets do.
TEST_F(RetirementTest, APauseLastsItsWholeLengthWhileATargetCannotBeWatched) {
  ASSERT_NE(::getpid(), 1) << "run through CTest, under a pid namespace init of its own";
  auto& helper = own(spawn_sleep());
  record.child_processes = {{1, tolva_test::process_start_time(1), RuntimeChildKind::Qemu},
                            target_of(helper.pid(), RuntimeChildKind::VmnetHelper)};
  auto waits = std::make_shared<WaitLog>(control);
  options.os = waits;

  auto result = retire_vault(record, options);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: Qemu:1");
  EXPECT_EQ(control->kills, std::vector{u32(helper.pid())});
  // Plain pauses, each its whole length.
  EXPECT_EQ(waits->waited_for, std::vector<std::optional<std::vector<uint32_t>>>(50)) << "a pause could end early";
}

// The pid file names the standalone core only when it holds a plain number naming a live
// process that carries the core's marker in its executable, name or first argument.
TEST_F(RetirementTest, StandaloneCoreDiscoveryThroughThePidFile) {
  TempDir bin;
  // The marker inside a longer executable file name; the kernel's 15-byte name and the first
  // argument do not carry it.
  const std::string long_exe = bin.file("long-prefix-for-tolva-core-x");
  std::filesystem::copy_file("/bin/sleep", long_exe);
  auto& by_exe = own(Child::spawn({"/bin/bash", "-c", "exec -a plain " + long_exe + " 30"}));
  ASSERT_TRUE(tolva_test::wait_until_shown(by_exe.pid(), "plain", "long-prefix-for"));
  auto& by_arg = own(Child::spawn({"/bin/bash", "-c", "exec -a tolva-core-arg /bin/sleep 30"}));
  ASSERT_TRUE(tolva_test::wait_until_shown(by_arg.pid(), "tolva-core-arg"));
  ForkedChild by_name("tolva-core");
  control->ours.insert(u32(by_name.pid()));
  auto& plain = own(spawn_sleep());
  pid_t dead_pid;
  {
    auto dead = Child::spawn({"/bin/true"});
    dead_pid = dead.pid();
    dead.wait();
  }
  const auto core = u32(by_exe.pid());

  struct Case {
    std::string label;
    std::string content;
    std::optional<pid_t> found;
  };
  const std::vector<Case> cases = {
      {"plus sign and newline", fmt::format("+{}\n", core), by_exe.pid()},
      {"surrounded by spaces", fmt::format(" {} ", core), by_exe.pid()},
      {"tabs and CRLF", fmt::format("\t{}\r\n", core), by_exe.pid()},
      {"unicode white space", fmt::format("\u3000{}\u00a0", core), by_exe.pid()},
      {"minus sign", fmt::format("-{}", core), std::nullopt},
      {"trailing letter", fmt::format("{}a", core), std::nullopt},
      {"sign alone", "+", std::nullopt},
      {"two signs", fmt::format("++{}", core), std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"overflow", "4294967296", std::nullopt},
      {"overflow that wraps to the core's pid", std::to_string(uint64_t{core} + 4294967296ull), std::nullopt},
      {"not UTF-8", fmt::format("{}\xff", core), std::nullopt},
      {"own pid", std::to_string(getpid()), std::nullopt},
      {"dead pid", std::to_string(dead_pid), std::nullopt},
      {"live process without marker", std::to_string(plain.pid()), std::nullopt},
      {"marker in first argument", std::to_string(by_arg.pid()), by_arg.pid()},
      {"marker in name", std::to_string(by_name.pid()), by_name.pid()},
  };

  // Stop after the cleanup: the discovery is visible in the targets it receives, and nothing
  // gets signalled.
  cleanup_result = fail(Error::plain("stop after cleanup"));
  char old_name[16] = {};
  prctl(PR_GET_NAME, old_name);
  prctl(PR_SET_NAME, "tolva-core-test");  // so that skipping our own pid is what keeps us out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tolva_test::write_text(pid_file(), c.content);
    cleanup_call = {};
    auto result = retire_vault(record, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "stop after cleanup");
    std::vector<RuntimeChildProcess> expected;
    if (c.found) expected.push_back(target_of(*c.found, RuntimeChildKind::StandaloneCore));
    EXPECT_EQ(cleanup_call.targets, expected);
    EXPECT_TRUE(pid_file_exists()) << "the pid file stays after a failure";
  }
  prctl(PR_SET_NAME, old_name);

  std::filesystem::remove(pid_file());
  EXPECT_FALSE(retire_vault(record, options)) << "a missing pid file skips the discovery";
  EXPECT_TRUE(cleanup_call.targets.empty());
  EXPECT_TRUE(control->kills.empty());
  EXPECT_TRUE(alive(by_exe.pid()) && alive(by_arg.pid()) && alive(by_name.pid()));
}

// A pid file is a short number: a FIFO, an endless device or a file past 4 KiB in its place is
// skipped like any unreadable pid file, at once and without growing, and the retirement goes on
// (and removes what stood there). A link in its place is not followed: it is not the file, and
// is neither used nor removed.
TEST_F(RetirementTest, PidFileThatIsNoSmallFileIsSkipped) {
  ForkedChild core("tolva-core");
  control->ours.insert(u32(core.pid()));
  std::string padded = std::to_string(core.pid());
  padded.insert(0, host_runtime::kPidFileReadLimit - padded.size(), ' ');

  struct Case {
    std::string label;
    std::function<void()> make;
    bool found;
    bool removed = true;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { tolva_test::place_hostile_file(tolva_test::HostileFile::Fifo, pid_file()); }, false},
      {"a link to /dev/zero",
       [&] { tolva_test::place_hostile_file(tolva_test::HostileFile::DevZeroLink, pid_file()); }, false, false},
      {"4 KiB", [&] { tolva_test::write_text(pid_file(), padded); }, true},
      {"one byte past 4 KiB", [&] { tolva_test::write_text(pid_file(), " " + padded); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(pid_file());
    c.make();
    auto run = tolva_test::run_bounded([&] {
      cleanup_result = fail(Error::plain("stop after cleanup"));
      auto found = retire_vault(record, options);
      std::string out = found ? std::string("retired") : found.error().chain();
      out += cleanup_call.targets.empty() ? ", no core" : ", core found";
      cleanup_result.reset();
      auto retired = retire_vault(record, options);
      out += retired ? ", then retired" : ", then " + retired.error().chain();
      out += std::filesystem::is_symlink(pid_file()) || std::filesystem::exists(pid_file()) ? ", pid file kept"
                                                                                            : ", pid file removed";
      return out;
    });
    EXPECT_EQ(run.answer(), std::string("stop after cleanup, ") + (c.found ? "core found" : "no core") +
                              ", then retired, pid file " + (c.removed ? "removed" : "kept"));
  }
}

// The pid file is obeyed only when it and the directories on the way to it are trusted: another
// user's pid file, one others may write, or one under a directory another user controls is not
// used at all (no core is looked for, and it is not removed), and one warning says why.
TEST_F(RetirementTest, AnUntrustedPidFileIsNotUsed) {
  ForkedChild core("tolva-core");
  control->ours.insert(u32(core.pid()));
  const std::string tier0 = dir.file("tier0-vault");
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"another user's pid file", [&] { ASSERT_EQ(::chown(pid_file().c_str(), 1000, 1000), 0); },
       "standalone core pid file " + pid_file() + " is owned by uid 1000 (mode 0644): not trusted"},
      {"a pid file others may write", [&] { ASSERT_EQ(::chmod(pid_file().c_str(), 0666), 0); },
       "standalone core pid file " + pid_file() + " is owned by uid 0 and writable by others (mode 0666): not trusted"},
      {"tier0-vault open to all", [&] { ASSERT_EQ(::chmod(tier0.c_str(), 0777), 0); },
       "standalone core directory " + tier0 + " is owned by uid 0 and writable by others (mode 0777): not trusted"},
      {"a state directory of another user", [&] { ASSERT_EQ(::chown(dir.path().c_str(), 1000, 1000), 0); },
       "state directory " + dir.path() + " is owned by uid 1000 (mode 0700): not trusted"},
  };
  cleanup_result = fail(Error::plain("stop after cleanup"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(tier0.c_str(), 0755), 0);
    std::filesystem::remove(pid_file());
    tolva_test::write_text(pid_file(), std::to_string(core.pid()), 0644);
    c.make();
    tolva_test::LogCapture log;
    cleanup_call = {};
    EXPECT_FALSE(retire_vault(record, options));
    EXPECT_TRUE(cleanup_call.targets.empty()) << "no core is looked for";
    EXPECT_EQ(log.lines(log::kTargetRoot),
              std::vector<std::string>{"WARN standalone core pid file not used path=" + pid_file() + " error=" + c.why});
    // Nor is it removed after a retirement that succeeds.
    cleanup_result.reset();
    EXPECT_TRUE(retire_vault(record, options));
    EXPECT_TRUE(pid_file_exists());
    cleanup_result = fail(Error::plain("stop after cleanup"));
  }
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  EXPECT_TRUE(alive(core.pid()));
}

// A pid file cannot name a process younger than itself: one written before its pid's process
// started (allowing 2 s for the clocks' whole seconds) names a process that took the pid over
// since, which is not looked at as a core.
TEST_F(RetirementTest, APidFileNamesNoProcessYoungerThanItself) {
  ForkedChild core("tolva-core");
  control->ours.insert(u32(core.pid()));
  // The fork names itself a moment after it started.
  for (int i = 0; i < 5000; ++i) {
    auto e = helpers::read_process(u32(core.pid()), {.details = true});
    if (e && e->name == "tolva-core") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto started = static_cast<int64_t>(tolva_test::process_start_time(core.pid()));
  struct Case {
    std::string label;
    int64_t written_at;
    bool found;
  };
  const std::vector<Case> cases = {
      {"written three days before the process started", started - 3 * 86400, false},
      {"written 3 s before", started - 3, false},
      {"written 2 s before", started - 2, true},
      {"written as it started", started, true},
      {"written later", started + 60, true},
  };
  cleanup_result = fail(Error::plain("stop after cleanup"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tolva_test::write_text(pid_file(), std::to_string(core.pid()));
    const timespec times[2] = {{c.written_at, 0}, {c.written_at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pid_file().c_str(), times, 0), 0);
    tolva_test::LogCapture log;
    cleanup_call = {};
    EXPECT_FALSE(retire_vault(record, options));
    std::vector<RuntimeChildProcess> expected;
    if (c.found) expected.push_back(target_of(core.pid(), RuntimeChildKind::StandaloneCore));
    EXPECT_EQ(cleanup_call.targets, expected);
    EXPECT_EQ(log.messages(std::string(log::kTargetRoot)),
              c.found ? std::vector<std::string>{}
                      : std::vector<std::string>{"standalone core pid file not used: it names a process younger than itself"});
  }
  EXPECT_TRUE(alive(core.pid()));
}

TEST_F(RetirementTest, ListedCoreSkipsThePidFileWhichIsStillRemovedOnSuccess) {
  ForkedChild marked("tolva-core");
  control->ours.insert(u32(marked.pid()));
  tolva_test::write_text(pid_file(), std::to_string(marked.pid()));
  pid_t gone;
  uint64_t gone_start;
  {
    auto c = spawn_sleep();
    gone = c.pid();
    gone_start = tolva_test::process_start_time(gone);
  }
  record.child_processes = {{u32(gone), gone_start, RuntimeChildKind::StandaloneCore}};

  ASSERT_TRUE(retire_vault(record, options));

  EXPECT_EQ(cleanup_call.targets, record.child_processes);
  EXPECT_TRUE(alive(marked.pid())) << "the process named by the pid file was treated as the core";
  EXPECT_FALSE(pid_file_exists());
  EXPECT_EQ(pauses.count, 0);
}

// The core pid file goes at the end only while it is the file read at the start and says what it
// said then: a successor's core that wrote its pid there meanwhile (in place, or as a new file),
// or a pid file that appeared during the retirement, stays.
TEST_F(RetirementTest, TheCorePidFileGoesOnlyWhileItIsTheFileThatWasRead) {
  ForkedChild successor_core("tolva-core");
  control->ours.insert(u32(successor_core.pid()));
  const std::string successor_pid = std::to_string(successor_core.pid()) + "\n";
  struct Case {
    const char* what;
    bool there_at_start;
    std::function<void()> during;  // in the cleanup
    bool removed;
  };
  const Case cases[] = {
      {"unchanged", true, [] {}, true},
      {"rewritten in place", true, [&] { tolva_test::write_text(pid_file(), successor_pid); }, false},
      {"replaced by a new file", true, [&] { tolva_test::publish_text(pid_file(), successor_pid); }, false},
      {"replaced by a new file with the same text", true, [&] { tolva_test::publish_text(pid_file(), "1\n"); }, false},
      {"written during the retirement", false, [&] { tolva_test::write_text(pid_file(), successor_pid); }, false},
  };
  // A listed core that is gone already, so the pid file is not what finds it.
  record.child_processes = {{1, 0, RuntimeChildKind::StandaloneCore}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pid_file());
    if (c.there_at_start) tolva_test::write_text(pid_file(), "1\n");
    options.cleanup = [&](const CleanupContext&, const ClusterLocation&, std::span<const RuntimeChildProcess>) {
      c.during();
      return Result<CleanupOutcome>{};
    };
    tolva_test::LogCapture capture;
    ASSERT_TRUE(retire_vault(record, options));
    EXPECT_EQ(pid_file_exists(), !c.removed);
    const auto messages = capture.messages(std::string(log::kTargetRoot));
    const bool reported = std::find(messages.begin(), messages.end(),
                                    "standalone core pid file left in place: it is no longer the one read at the "
                                    "start") != messages.end();
    EXPECT_EQ(reported, !c.removed);
  }
  EXPECT_TRUE(alive(successor_core.pid()));
}

// A new instance took the runtime over during the retirement: a target whose process started
// after the owner was seen dead (a pid of the record that now names a successor's process) and a
// QEMU of the record's scope started then are neither signalled nor waited for. While the runtime
// is still the retired instance's, they are treated as today.
TEST_F(RetirementTest, ASuccessorsProcessesAreNeitherSignalledNorWaitedFor) {
  TempDir runtime_root;
  const hr::HostRuntime runtime{runtime_root.path()};
  auto& old_core = own(spawn_sleep());
  const auto next_tick_after = [](uint64_t tick) {
    for (;;) {
      const auto now = helpers::ticks_since_boot();
      if (!now) throw std::runtime_error("no boot clock");
      if (*now > tick) return *now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const uint64_t seen_dead_at = next_tick_after(helpers::read_process(u32(old_core.pid()), {})->start_ticks);
  next_tick_after(seen_dead_at);
  auto& successor_guardian = own(spawn_sleep());
  const std::string scope = dir.file("clusters/alpha");
  std::filesystem::create_directories(scope);
  const std::string qemu_exe = scope + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu_exe);
  auto& successor_qemu = own(Child::spawn({qemu_exe, "30"}));
  ASSERT_TRUE(tolva_test::wait_until_shown(successor_qemu.pid(), qemu_exe));
  record.process_scope = scope;
  record.child_processes = {target_of(old_core.pid(), RuntimeChildKind::StandaloneCore),
                            target_of(successor_guardian.pid(), RuntimeChildKind::Guardian)};
  options.retired = hr::RetiredInstance{runtime, "old", seen_dead_at};

  // Taken over: the record carries another nonce.
  tolva_test::RecordSpec successor;
  successor.nonce = "new";
  tolva_test::publish_text(runtime.record_path(), tolva_test::record_json(successor));
  pauses.during = [&] { tolva_test::wait_until_gone(old_core.pid(), 5000); };
  auto retired = retire_vault(record, options);
  EXPECT_TRUE(retired) << retired.error().chain();
  EXPECT_EQ(control->terms, std::vector{u32(old_core.pid())});
  EXPECT_TRUE(control->kills.empty());
  EXPECT_TRUE(alive(successor_guardian.pid()) && alive(successor_qemu.pid()));
  EXPECT_LE(pauses.count, 1);

  // Still the retired instance's: the same processes are signalled, and the scoped QEMU keeps
  // the vault from converging, as without any successor.
  tolva_test::RecordSpec same;
  same.nonce = "old";
  tolva_test::publish_text(runtime.record_path(), tolva_test::record_json(same));
  control->terms.clear();
  pauses.count = 0;
  pauses.during = nullptr;
  pauses.during = [&] { tolva_test::wait_until_gone(successor_guardian.pid(), 5000); };
  auto not_taken_over = retire_vault(record, options);
  ASSERT_FALSE(not_taken_over);
  EXPECT_EQ(not_taken_over.error().chain(), "vault process cleanup did not converge; remaining: ");
  EXPECT_EQ(control->terms, std::vector{u32(successor_guardian.pid())});
  EXPECT_TRUE(alive(successor_qemu.pid()));
}

// Three live targets that the graceful stop leaves alone; each case stages the SIGKILL
// outcomes and the privileged runner.
TEST_F(RetirementTest, HardAndPrivilegedStop) {
  using K = KillOutcome::Kind;
  struct Case {
    std::string label;
    std::vector<K> outcomes;
    Result<bool> privileged;
    std::string error;  // empty: success; "{0}", "{1}", "{2}" stand for the targets' pids
    size_t kill_calls;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"all killed", {K::Killed, K::Killed, K::Killed}, true, "", 3, {}},
      {"target gone between check and kill", {K::AlreadyGone, K::Killed, K::AlreadyGone}, true, "", 3, {}},
      {"two refusals share one privileged command in target order",
       {K::PermissionDenied, K::Killed, K::PermissionDenied}, true, "", 3, {"kill -9 {0} {2}"}},
      {"privileged command reports failure", {K::PermissionDenied, K::Killed, K::PermissionDenied},
       false, "privileged termination failed for recorded pids {0} {2}", 3, {"kill -9 {0} {2}"}},
      {"privileged runner cannot run", {K::Killed, K::PermissionDenied, K::Killed}, FakeControl::cannot_run(),
       "Failed to run osascript: No such file or directory", 3, {"kill -9 {1}"}},
      {"failed kill stops at once", {K::PermissionDenied, K::Failed, K::Killed}, true,
       "failed to terminate recorded Swtpm pid {1}", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    children.clear();
    control = std::make_shared<FakeControl>();
    pauses.signals = control;
    pauses.count = 0;
    std::vector<std::string> pids;
    record.child_processes.clear();
    const RuntimeChildKind kinds[] = {RuntimeChildKind::Qemu, RuntimeChildKind::Swtpm, RuntimeChildKind::VmnetHelper};
    for (size_t i = 0; i < 3; ++i) {
      auto& child = own(spawn_sleep());
      record.child_processes.push_back(target_of(child.pid(), kinds[i]));
      control->staged[u32(child.pid())] = c.outcomes[i];
      if (c.outcomes[i] == K::PermissionDenied) control->privileged_pids.push_back(u32(child.pid()));
      pids.push_back(std::to_string(child.pid()));
    }
    control->privileged = c.privileged;
    auto fill = [&](const std::string& s) { return fmt::format(fmt::runtime(s), pids[0], pids[1], pids[2]); };

    auto result = retire_vault(record, options);

    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().chain();
      for (auto& child : children) EXPECT_FALSE(alive(child.pid()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), fill(c.error));
      if (!c.privileged) {
        EXPECT_EQ(result.error().kind(), IoKind::NotFound);
        EXPECT_EQ(result.error().os_code(), ENOENT);
      }
    }
    std::vector<uint32_t> expected_calls;
    for (size_t i = 0; i < c.kill_calls; ++i) expected_calls.push_back(record.child_processes[i].pid);
    EXPECT_EQ(control->kills, expected_calls);
    std::vector<std::string> expected_commands;
    for (const auto& cmd : c.commands) expected_commands.push_back(fill(cmd));
    EXPECT_EQ(control->commands, expected_commands);
    // The graceful wait ends after its twentieth pause; what the kills leave is already gone
    // when the convergence wait looks.
    EXPECT_EQ(pauses.count, 20);
  }
}

// The graceful stop's SIGTERM, each SIGKILL and the privileged stop reach the log through the
// process layer, each process named by its recorded kind.
TEST_F(RetirementTest, EverySignalAndThePrivilegedStopAreEventsWithTheRecordedKind) {
  ForkedChild core("tolva-core", true);
  control->ours.insert(u32(core.pid()));
  auto& qemu = own(spawn_sleep());
  auto& helper = own(spawn_sleep());
  record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore),
                            target_of(qemu.pid(), RuntimeChildKind::Qemu),
                            target_of(helper.pid(), RuntimeChildKind::VmnetHelper)};
  for (const Child* c : {&qemu, &helper}) {
    control->staged[u32(c->pid())] = KillOutcome::PermissionDenied;
    control->privileged_pids.push_back(u32(c->pid()));
  }
  // The core ends on its SIGTERM before the hard stop looks at it.
  pauses.during = [&] { tolva_test::wait_until_gone(core.pid(), 5000); };
  tolva_test::LogCapture capture(log::Level::Info);

  ASSERT_TRUE(retire_vault(record, options));

  const auto refusal = [](const Child& c, const char* kind) {
    return fmt::format("WARN signal refused pid={} kind={} signal=SIGKILL outcome=PermissionDenied "
                       "error=Operation not permitted", c.pid(), kind);
  };
  const auto core_signal = [&](const char* signal) {
    return fmt::format("INFO signal sent pid={} kind=StandaloneCore signal={} outcome=Killed", core.pid(), signal);
  };
  // The core is held still (SIGSTOP) while the cluster is retired, and goes on (SIGCONT) once its
  // SIGTERM is there.
  EXPECT_EQ(capture.lines(log::kTargetHelpers),
            (std::vector<std::string>{
                core_signal("SIGSTOP"), core_signal("SIGTERM"), core_signal("SIGCONT"),
                refusal(qemu, "Qemu"), refusal(helper, "VmnetHelper"),
                fmt::format("INFO privileged kill ran pids=[{0}, {1}] kind=Qemu, VmnetHelper command=kill -9 {0} {1} "
                            "outcome=RanOk", qemu.pid(), helper.pid())}));
}

TEST_F(RetirementTest, NoConvergenceNamesWhatRemainsAfterThirtyPauses) {
  // A QEMU of this vault found only by its scope: a copy of sleep whose command line holds
  // the marker and the cluster directory.
  const std::string scope = dir.file("clusters/alpha");
  std::filesystem::create_directories(scope);
  const std::string qemu_exe = scope + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu_exe);
  tolva_test::write_text(pid_file(), "not a pid");

  struct Case {
    std::string label;
    bool scoped_qemu;
    std::vector<RuntimeChildKind> stubborn;  // targets that survive SIGKILL
    std::string remaining;                   // "{0}", "{1}" stand for their pids
    int pauses;
  };
  const std::vector<Case> cases = {
      {"only a scoped QEMU remains", true, {}, "", 30},
      {"recorded targets survive", false, {RuntimeChildKind::Qemu, RuntimeChildKind::Unknown},
       "Qemu:{0}, Unknown:{1}", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    children.clear();
    pauses.count = 0;
    record.process_scope.reset();
    record.child_processes.clear();
    if (c.scoped_qemu) {
      auto& q = own(Child::spawn({qemu_exe, "30"}));
      ASSERT_TRUE(tolva_test::wait_until_shown(q.pid(), qemu_exe));
      record.process_scope = scope;
    }
    std::vector<std::string> pids;
    for (auto kind : c.stubborn) {
      auto& child = own(spawn_sleep());
      control->survives_sigkill.insert(u32(child.pid()));
      record.child_processes.push_back(target_of(child.pid(), kind));
      pids.push_back(std::to_string(child.pid()));
    }
    pids.resize(2);

    auto result = retire_vault(record, options);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: " +
                                          fmt::format(fmt::runtime(c.remaining), pids[0], pids[1]));
    EXPECT_EQ(pauses.count, c.pauses);
    EXPECT_TRUE(pid_file_exists());
  }
}

// A node QEMU the cleanup left running (its node kept in the document) keeps the vault busy as a
// target does, but is never signalled: the wait waits for it, on its pin, and ends as soon as it
// has gone; while it stays, the retirement fails with the convergence message and the pid file
// stays. A node that has gone by then, or whose pid now names another process, costs nothing.
TEST_F(RetirementTest, ANodeQemuTheCleanupLeftRunningIsWaitedForAndNeverSignalled) {
  struct Case {
    const char* what;
    bool reaped;            // gone before the retirement looks
    bool another_process;   // the node's start time names another process
    int ends_after_pauses;  // it exits in this pause (0: never)
    bool retired;
    int pauses;
  };
  const Case cases[] = {
      {"it stays", false, false, 0, false, 30},
      {"it ends during the wait", false, false, 3, true, 3},
      {"it has gone already", true, false, 0, true, 0},
      {"its pid names another process", false, true, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    children.clear();
    pauses.count = 0;
    control->kills.clear();
    tolva_test::write_text(pid_file(), "not a pid");
    auto& node = own(spawn_sleep());
    RuntimeChildProcess left = target_of(node.pid(), RuntimeChildKind::Qemu);
    if (c.another_process) left.process_start_time -= 3600;
    if (c.reaped) node.kill_and_reap();
    record.child_processes.clear();
    options.cleanup = [&](const CleanupContext&, const ClusterLocation&, std::span<const RuntimeChildProcess>) {
      return Result<CleanupOutcome>(CleanupOutcome{{left}});
    };
    pauses.during = [&] {
      if (pauses.count == c.ends_after_pauses) node.kill_and_reap();
    };

    auto result = retire_vault(record, options);

    EXPECT_EQ(result.has_value(), c.retired) << (result ? "" : result.error().chain());
    if (!c.retired) {
      EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: ");
    }
    EXPECT_EQ(pauses.count, c.pauses);
    EXPECT_TRUE(control->kills.empty()) << "a node QEMU left running is never signalled";
    EXPECT_EQ(pid_file_exists(), !c.retired);
    pauses.during = nullptr;
  }
}

// Only an absolute process scope names a place: an empty one (which would claim every QEMU of
// the host) or a relative one is left out of the convergence wait, with one warning, and a QEMU
// elsewhere keeps nothing busy. An absolute scope naming no running QEMU needs no warning.
TEST_F(RetirementTest, AnEmptyOrRelativeProcessScopeIsNoScope) {
  const std::string elsewhere = dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const std::string qemu_exe = elsewhere + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu_exe);
  auto& other = own(Child::spawn({qemu_exe, "30"}));
  ASSERT_TRUE(tolva_test::wait_until_shown(other.pid(), qemu_exe));
  const std::string kWarning = "Ignoring the runtime record's process scope";
  for (const auto& [scope, warned] : {std::pair{std::string(""), true}, std::pair{std::string("clusters/alpha"), true},
                                      std::pair{dir.file("clusters/alpha"), false}}) {
    SCOPED_TRACE(scope);
    record.process_scope = scope;
    pauses.count = 0;
    tolva_test::LogCapture capture(log::Level::Warn);

    auto result = retire_vault(record, options);

    EXPECT_TRUE(result) << result.error().chain();
    EXPECT_EQ(pauses.count, 0);
    const auto messages = capture.messages(std::string(log::kTargetRoot));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(kWarning); }),
              warned ? 1 : 0)
        << ::testing::PrintToString(messages);
    EXPECT_FALSE(tolva_test::child_ended(other.pid()));
  }
}

// The real cluster cleanup (with its pauses skipped) and a QEMU that only the cluster directory
// ties to the vault: no target names it and the record has no process_scope. Its SIGKILL is
// refused and the escalation cannot run. The convergence wait searches the cleanup's own scope,
// so the retirement fails while that QEMU runs.
TEST_F(RetirementTest, AQemuOfTheClusterDirectoryThatSurvivesKeepsTheVaultFromConverging) {
  const std::string cluster_dir = dir.file("clusters/alpha");
  std::filesystem::create_directories(cluster_dir);
  auto qemu = tolva_test::start_qemu_unix(cluster_dir + "/node-0.monitor");
  const auto qemu_pid = u32(qemu.child.pid());
  control->staged[qemu_pid] = KillOutcome::PermissionDenied;
  control->privileged = FakeControl::cannot_run();
  record.process_scope.reset();
  options.cleanup = cleanup_without_waits;

  auto result = retire_vault(record, options);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: ");
  EXPECT_EQ(control->kills, std::vector<uint32_t>{qemu_pid});
  EXPECT_EQ(control->commands, std::vector<std::string>{"kill -9 " + std::to_string(qemu_pid)});
  EXPECT_EQ(pauses.count, 30);
  EXPECT_FALSE(tolva_test::child_ended(qemu.child.pid()));
}

// A cluster name that is not one directory name gives no scope to search or wait for: a QEMU of
// a sibling cluster is neither signalled nor waited for, and the retirement rests on its other
// checks alone (here a recorded QEMU that is killed).
TEST_F(RetirementTest, ANameThatIsNoDirectoryAddsNoScope) {
  std::filesystem::create_directories(dir.file("clusters/sibling"));
  auto sibling = tolva_test::start_qemu_unix(dir.file("clusters/sibling/node-0.monitor"));
  options.cleanup = cleanup_without_waits;
  for (const std::string& name : std::vector<std::string>{"", "/", "..", dir.file("clusters/sibling")}) {
    SCOPED_TRACE(name);
    auto& recorded = own(spawn_sleep());
    record.child_processes = {target_of(recorded.pid(), RuntimeChildKind::Qemu)};
    record.cluster_name = name;
    control->kills.clear();
    auto result = retire_vault(record, options);
    EXPECT_TRUE(result) << result.error().chain();
    EXPECT_EQ(control->kills, std::vector<uint32_t>{u32(recorded.pid())});
    EXPECT_FALSE(alive(recorded.pid()));
    EXPECT_FALSE(tolva_test::child_ended(sibling.child.pid()));
  }
}

TEST_F(RetirementTest, CleanupFailuresEndTheRetirementBeforeAnySignal) {
  struct Case {
    std::string label;
    std::function<Result<CleanupOutcome>()> cleanup;
    std::string chain;
    IoKind kind;
  };
  const std::vector<Case> cases = {
      {"cleanup error passes unchanged",
       [] { return fail(Error::io(IoKind::InvalidData, "bad document", 0).context("Failed to load cluster state")); },
       "Failed to load cluster state: bad document", IoKind::InvalidData},
      {"throwing cleanup", []() -> Result<CleanupOutcome> { throw std::runtime_error("quit thread could not start"); },
       "stale-process retirement task failed: quit thread could not start", IoKind::None},
      {"throwing something that is no exception", []() -> Result<CleanupOutcome> { throw 7; },
       "stale-process retirement task failed: the cleanup task ended with an unknown exception", IoKind::None},
  };
  auto& core = own(spawn_sleep());
  record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    options.cleanup = [&](const CleanupContext&, const ClusterLocation&,
                          std::span<const RuntimeChildProcess>) { return c.cleanup(); };
    auto result = retire_vault(record, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
    EXPECT_EQ(result.error().kind(), c.kind);
  }
  EXPECT_TRUE(alive(core.pid()));
  // Held still during the cleanup, the core goes on as it was.
  EXPECT_TRUE(tolva_test::wait_until_stopped(core.pid(), false));
  EXPECT_TRUE(control->kills.empty());
  EXPECT_EQ(pauses.count, 0);
}

// A core that ignores SIGTERM, as a shell that traps it.
Child spawn_core_ignoring_sigterm() {
  auto core = Child::spawn({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"});
  EXPECT_TRUE(tolva_test::wait_until_shown(core.pid(), "/bin/sleep"));
  return core;
}

using Sent = std::vector<std::pair<uint32_t, int>>;

// The standalone core restarts whatever of the cluster dies: it is held still (stopped) from
// before the cleanup until its SIGTERM is there, and then goes on to end as before: on its
// SIGTERM, or by SIGKILL after the graceful wait when it ignores that. Another guardian of the
// vault is never held. A core that refuses the SIGSTOP runs on and is stopped as before.
TEST_F(RetirementTest, TheCoreIsHeldStillWhileTheClusterIsRetired) {
  struct Case {
    const char* what;
    bool ignores_sigterm;
    bool refuses_stop;
    int ended_by;
  };
  const Case cases[] = {
      {"a core that ends on its SIGTERM", false, false, SIGTERM},
      {"a core that ignores SIGTERM", true, false, SIGKILL},
      {"a core that cannot be held", false, true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control = std::make_shared<FakeControl>();
    pauses.signals = control;
    pauses.count = 0;
    auto& core = own(c.ignores_sigterm ? spawn_core_ignoring_sigterm() : spawn_sleep());
    auto& guardian = own(spawn_sleep());
    const uint32_t core_pid = u32(core.pid()), guardian_pid = u32(guardian.pid());
    if (c.refuses_stop) control->refuses_stop.insert(core_pid);
    record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore),
                              target_of(guardian.pid(), RuntimeChildKind::Guardian)};
    std::pair<bool, bool> stopped_during_cleanup;
    options.cleanup = [&](const CleanupContext&, const ClusterLocation&, std::span<const RuntimeChildProcess>) {
      // A SIGSTOP takes effect a moment after it was sent; one that was never sent, never.
      const bool core_stopped = c.refuses_stop ? tolva_test::process_state(core.pid()) == 'T'
                                               : tolva_test::wait_until_stopped(core.pid(), true);
      stopped_during_cleanup = {core_stopped, tolva_test::process_state(guardian.pid()) == 'T'};
      return Result<CleanupOutcome>{};
    };
    pauses.during = [&] {
      if (!c.ignores_sigterm) tolva_test::wait_until_gone(core.pid(), 5000);
      tolva_test::wait_until_gone(guardian.pid(), 5000);
    };

    auto result = retire_vault(record, options);
    ASSERT_TRUE(result) << result.error().chain();

    EXPECT_EQ(stopped_during_cleanup, std::make_pair(!c.refuses_stop, false));
    Sent expected = {{core_pid, SIGSTOP}, {core_pid, SIGTERM}};
    if (!c.refuses_stop) expected.push_back({core_pid, SIGCONT});
    expected.push_back({guardian_pid, SIGTERM});
    if (c.ignores_sigterm) expected.push_back({core_pid, SIGKILL});
    EXPECT_EQ(control->sent, expected);
    const int status = core.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by) << status;
    if (c.ignores_sigterm) {
      EXPECT_EQ(pauses.count, 20);
    } else {
      EXPECT_LE(pauses.count, 1);
    }
  }
}

// Whatever ends the retirement once the core is held, the core is not left stopped. An error
// before anything of the cluster was signalled (a document that cannot be loaded, a cleanup that
// throws) lets it go on as it was, and nothing more is signalled; a failed save, a failed hard
// stop and a wait that does not converge all come after its SIGTERM and its SIGCONT.
TEST_F(RetirementTest, NoWayOutOfTheRetirementLeavesTheCoreStopped) {
  struct Case {
    const char* what;
    std::function<Result<CleanupOutcome>()> cleanup;
    std::optional<KillOutcome::Kind> other_target;  // the staged SIGKILL answer of a Qemu target
    bool other_survives;
    std::string error;  // "{}" stands for the other target's pid
    bool core_ends;
  };
  const auto load_error = [] { return Result<CleanupOutcome>(fail(Error::plain("Failed to load cluster state"))); };
  const auto save_error = [] {
    return Result<CleanupOutcome>(
        CleanupOutcome{.running_nodes = {}, .save_error = Error::plain("Failed to write cluster state")});
  };
  const Case cases[] = {
      {"a document that cannot be loaded", load_error, std::nullopt, false, "Failed to load cluster state", false},
      {"a cleanup that throws", []() -> Result<CleanupOutcome> { throw std::runtime_error("no thread"); },
       std::nullopt, false, "stale-process retirement task failed: no thread", false},
      {"a failed save", save_error, std::nullopt, false, "Failed to write cluster state", true},
      {"a hard stop that fails", [] { return Result<CleanupOutcome>{}; }, KillOutcome::Failed, false,
       "failed to terminate recorded Qemu pid {}", true},
      {"a wait that does not converge", [] { return Result<CleanupOutcome>{}; }, KillOutcome::Killed, true,
       "vault process cleanup did not converge; remaining: Qemu:{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control = std::make_shared<FakeControl>();
    pauses.signals = control;
    auto& core = own(spawn_core_ignoring_sigterm());
    record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore)};
    uint32_t other = 0;
    if (c.other_target) {
      auto& qemu = own(spawn_sleep());
      other = u32(qemu.pid());
      control->staged[other] = *c.other_target;
      if (c.other_survives) control->survives_sigkill.insert(other);
      record.child_processes.push_back(target_of(qemu.pid(), RuntimeChildKind::Qemu));
    }
    options.cleanup = [&](const CleanupContext&, const ClusterLocation&, std::span<const RuntimeChildProcess>) {
      EXPECT_TRUE(tolva_test::wait_until_stopped(core.pid(), true)) << "the core is not held";
      return c.cleanup();
    };

    auto result = retire_vault(record, options);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), fmt::format(fmt::runtime(c.error), other));
    ASSERT_GE(control->sent.size(), 2u);
    EXPECT_EQ(control->sent[0], std::make_pair(u32(core.pid()), SIGSTOP));
    if (c.core_ends) {
      EXPECT_EQ(control->sent[1], std::make_pair(u32(core.pid()), SIGTERM));
      EXPECT_EQ(control->sent[2], std::make_pair(u32(core.pid()), SIGCONT));
    } else {
      EXPECT_EQ(control->sent, (Sent{{u32(core.pid()), SIGSTOP}, {u32(core.pid()), SIGCONT}}));
      EXPECT_TRUE(alive(core.pid()));
    }
    EXPECT_TRUE(tolva_test::wait_until_stopped(core.pid(), false)) << "the core was left stopped";
  }
}

// A save that fails comes after the cluster's processes were handled: the core, another guardian
// and the other recorded processes are stopped all the same, the wait for them runs, and the
// retirement then fails with the save's error, its kind and code unchanged, the pid file kept.
// When the rest fails too, that is reported beside it, and the save's error stays the result.
TEST_F(RetirementTest, AFailedSaveStillStopsTheRestAndIsTheResult) {
  tolva_test::write_text(pid_file(), "not a pid");
  for (const bool rest_fails : {false, true}) {
    SCOPED_TRACE(rest_fails ? "the rest does not converge either" : "the rest stops");
    control = std::make_shared<FakeControl>();
    pauses.signals = control;
    pauses.count = 0;
    auto& core = own(spawn_sleep());
    auto& guardian = own(spawn_sleep());
    auto& helper = own(spawn_sleep());
    if (rest_fails) control->survives_sigkill.insert(u32(helper.pid()));
    record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore),
                              target_of(guardian.pid(), RuntimeChildKind::Guardian),
                              target_of(helper.pid(), RuntimeChildKind::Unknown)};
    options.cleanup = [](const CleanupContext&, const ClusterLocation&, std::span<const RuntimeChildProcess>) {
      return Result<CleanupOutcome>(CleanupOutcome{
          .running_nodes = {}, .save_error = errno_error(ENOSPC).context("Failed to write cluster state")});
    };
    // The core and the guardian end on their SIGTERM; the helper, which gets none, keeps the
    // graceful wait to its twentieth pause.
    pauses.during = [&] {
      tolva_test::wait_until_gone(core.pid(), 5000);
      tolva_test::wait_until_gone(guardian.pid(), 5000);
    };
    tolva_test::LogCapture capture(log::Level::Warn);

    auto result = retire_vault(record, options);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Failed to write cluster state: No space left on device");
    EXPECT_EQ(result.error().os_code(), ENOSPC);
    EXPECT_EQ(control->terms, (std::vector{u32(core.pid()), u32(guardian.pid())}));
    EXPECT_EQ(control->kills, std::vector{u32(helper.pid())});
    EXPECT_EQ(pauses.count, rest_fails ? 50 : 20);
    for (const Child* c : {&core, &guardian}) EXPECT_TRUE(tolva_test::wait_until_gone(c->pid(), 5000));
    EXPECT_EQ(tolva_test::child_ended(helper.pid()), !rest_fails);
    EXPECT_TRUE(pid_file_exists());
    const auto messages = capture.messages(std::string(log::kTargetRoot));
    const bool reported =
        std::find(messages.begin(), messages.end(),
                  "the retirement failed after the cluster state could not be saved") != messages.end();
    EXPECT_EQ(reported, rest_fails);
  }
}

// An swtpm or a vmnet-helper naming the cluster directory keeps the vault from converging, as a
// QEMU found there does, whoever started it (here the cleanup is a fake that leaves them): the
// wait runs its 30 pauses and what still runs is reported by kind and pid. One that names a
// sibling cluster's directory counts for nothing.
TEST_F(RetirementTest, AnSwtpmOrVmnetHelperOfTheClusterDirectoryKeepsTheVaultBusy) {
  struct Case {
    const char* program;  // under the state directory
    const char* kind;     // reported; none: the vault converges
  };
  const Case cases[] = {
      {"clusters/alpha/swtpm", "swtpm"},
      {"clusters/alpha/vmnet-helper", "vmnet-helper"},
      {"clusters/alpha-old/swtpm", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    pauses.count = 0;
    const std::string program = dir.file(c.program);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
    auto& process = own(Child::spawn({program, "30"}));
    ASSERT_TRUE(tolva_test::wait_until_shown(process.pid(), program));
    tolva_test::LogCapture capture(log::Level::Warn);

    auto result = retire_vault(record, options);

    if (!c.kind) {
      EXPECT_TRUE(result) << result.error().chain();
      EXPECT_EQ(pauses.count, 0);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: ");
    EXPECT_EQ(pauses.count, 30);
    const std::string report = "WARN processes found by the cluster's scope still run remaining=";
    EXPECT_EQ(capture.lines(log::kTargetRoot),
              std::vector<std::string>{fmt::format("{}{}:{}", report, c.kind, process.pid())});
    process.kill_and_reap();
  }
  EXPECT_TRUE(control->sent.empty());
}

// The record's identity of a process is its pid and its start time in whole seconds; a process
// that takes a target's pid within the same second matches the record just as well. What keeps it
// safe is the handle taken on each target before anything was signalled. Such a newcomer is
// still counted as the vault's by the waits (the record names it), so the retirement then does
// not converge, and says so, instead of signalling it.
std::string remaining_when(const std::vector<std::pair<const RuntimeChildProcess*, const Child*>>& taken) {
  std::string remaining;
  for (const auto& [target, newcomer] : taken) {
    if (tolva_test::process_start_time(newcomer->pid()) != target->process_start_time) continue;
    if (!remaining.empty()) remaining += ", ";
    remaining += fmt::format("{}:{}", host_runtime::kind_name(target->kind), target->pid);
  }
  return remaining;
}

// The signalled processes take a moment to die: each pause lasts a little, as a real one does.
void let_pauses_last(PauseCounter& pauses) {
  pauses.during = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
}

void expect_result(const Status& result, const std::string& remaining) {
  if (remaining.empty()) {
    EXPECT_TRUE(result) << result.error().chain();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "vault process cleanup did not converge; remaining: " + remaining);
  }
}

// A SIGTERM target and a SIGKILL target each end while an earlier target is signalled, and an
// unrelated process takes each pid: neither newcomer gets a signal.
TEST_F(RetirementTest, APidThatChangesHandsAfterItsTargetWasPinnedGetsNoSignal) {
  auto& core = own(spawn_sleep());
  auto& guardian = own(spawn_sleep());
  auto& qemu = own(spawn_sleep());
  auto& swtpm = own(spawn_sleep());
  record.child_processes = {target_of(core.pid(), RuntimeChildKind::StandaloneCore),
                            target_of(guardian.pid(), RuntimeChildKind::Guardian),
                            target_of(qemu.pid(), RuntimeChildKind::Qemu),
                            target_of(swtpm.pid(), RuntimeChildKind::Swtpm)};
  auto forwarding = std::make_shared<tolva_test::ForwardingControl>();
  pauses.signals = forwarding;
  let_pauses_last(pauses);
  std::deque<Child> newcomers;
  forwarding->after_signal = [&](uint32_t pid, int signo) {
    if (pid == u32(core.pid()) && signo == SIGTERM) newcomers.push_back(tolva_test::recycle(guardian));
    if (pid == u32(qemu.pid()) && signo == SIGKILL) newcomers.push_back(tolva_test::recycle(swtpm));
  };

  auto result = retire_vault(record, options);

  // The handles of the guardian and the swtpm show their processes gone: nothing is sent for them.
  // (The core, held still during the cleanup, goes on once its SIGTERM is there.)
  EXPECT_EQ(forwarding->signals, (std::vector<std::pair<uint32_t, int>>{{u32(core.pid()), SIGSTOP},
                                                                       {u32(core.pid()), SIGTERM},
                                                                       {u32(core.pid()), SIGCONT},
                                                                       {u32(qemu.pid()), SIGKILL}}));
  ASSERT_EQ(newcomers.size(), 2u);
  for (const auto& n : newcomers) EXPECT_TRUE(tolva_test::survives(n)) << "newcomer " << n.pid() << " was signalled";
  const int core_status = core.wait(), qemu_status = qemu.wait();
  EXPECT_TRUE(WIFSIGNALED(core_status) && WTERMSIG(core_status) == SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(qemu_status) && WTERMSIG(qemu_status) == SIGKILL);
  expect_result(result, remaining_when({{&record.child_processes[1], &newcomers[0]},
                                        {&record.child_processes[3], &newcomers[1]}}));
}

// A refused target that ends before the privileged command is built, its pid taken by another
// process: the command would kill that process as root, so there is none.
TEST_F(RetirementTest, NoPrivilegedKillForARefusedTargetThatEndedMeanwhile) {
  auto& qemu = own(spawn_sleep());
  auto& helper = own(spawn_sleep());
  record.child_processes = {target_of(qemu.pid(), RuntimeChildKind::Qemu),
                            target_of(helper.pid(), RuntimeChildKind::VmnetHelper)};
  auto forwarding = std::make_shared<tolva_test::ForwardingControl>();
  forwarding->refuse = {u32(qemu.pid()), u32(helper.pid())};
  forwarding->privileged = [](const std::string& command) { return Result<bool>(tolva_test::run_as_root(command)); };
  pauses.signals = forwarding;
  let_pauses_last(pauses);
  std::optional<Child> newcomer;
  forwarding->after_signal = [&](uint32_t pid, int) {
    if (pid == u32(qemu.pid())) newcomer = tolva_test::recycle(qemu);
  };

  auto result = retire_vault(record, options);

  // The helper was refused as well and still runs: the command names it alone.
  EXPECT_EQ(forwarding->commands, (std::vector<std::string>{fmt::format("kill -9 {}", helper.pid())}));
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(tolva_test::survives(*newcomer)) << "the privileged kill reached the newcomer";
  const int helper_status = helper.wait();
  EXPECT_TRUE(WIFSIGNALED(helper_status) && WTERMSIG(helper_status) == SIGKILL);
  expect_result(result, remaining_when({{&record.child_processes[0], &*newcomer}}));
}

// Pid 1 is this namespace's init (a shell waiting for the test). A record that lists it, with its
// true start time, gets no signal and no privileged kill for it; the retirement waits for it and
// says it remains. A pid file naming it gives no standalone core.
TEST_F(RetirementTest, PidOneIsNeverSignalledWhateverTheRecordSays) {
  ASSERT_NE(::getpid(), 1) << "run through CTest, under a pid namespace init of its own";
  const uint64_t init_start = tolva_test::process_start_time(1);
  auto forwarding = std::make_shared<tolva_test::ForwardingControl>();
  forwarding->refuse = {1};
  pauses.signals = forwarding;
  tolva_test::write_text(pid_file(), "1");

  record.child_processes = {{1, init_start, RuntimeChildKind::Qemu}};
  auto unlisted_core = retire_vault(record, options);
  EXPECT_EQ(cleanup_call.targets, record.child_processes) << "pid 1 was taken for the standalone core";
  expect_result(unlisted_core, "Qemu:1");

  record.child_processes = {{1, init_start, RuntimeChildKind::StandaloneCore},
                            {1, init_start, RuntimeChildKind::Guardian}};
  auto listed = retire_vault(record, options);
  expect_result(listed, "StandaloneCore:1, Guardian:1");

  EXPECT_TRUE(forwarding->signals.empty());
  EXPECT_TRUE(forwarding->commands.empty());
}

}  // namespace
}  // namespace tolva_qemu
