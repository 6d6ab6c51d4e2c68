#include "tolva_qemu/helpers/process_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/proc_test_util.h"

namespace tolva_qemu::helpers {
namespace {

using tolva_test::Child;
using tolva_test::TempDir;

std::string run_output(const std::string& command) { return proc_test::run({"/bin/sh", "-c", command}).out; }

using proc_test::upid;

TEST(ProcStat, ParsesNameStateThreadsAndStartTime) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    char state;
    uint32_t threads;
    uint64_t ticks;
  };
  // Fields numbered from the state on (3), with the threads (20) and the start time (22) set apart.
  const std::string fields = " 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 3 21 4242 23 24\n";
  const Case cases[] = {
      {"12 (sleep) S" + fields, "sleep", 'S', 3, 4242},
      {"12 (a) b) Z" + fields, "a) b", 'Z', 3, 4242},
      {"12 ((x) ) (y)) R" + fields, "(x) ) (y)", 'R', 3, 4242},
      {"12 () X" + fields, "", 'X', 3, 4242},
      // Too few fields, no name, a state of two letters, a start time or a number of threads that
      // is not a number.
      {"12 (sleep) S 1 2 3", std::nullopt, 0, 0, 0},
      {"12 sleep S" + fields, std::nullopt, 0, 0, 0},
      {"12 (sleep) SS" + fields, std::nullopt, 0, 0, 0},
      {"12 (sleep) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 4x2 23\n", std::nullopt, 0, 0, 0},
      {"12 (sleep) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 -1 21 4242 23\n", std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_proc_stat(c.text);
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name);
    EXPECT_EQ(parsed->state, c.state);
    EXPECT_EQ(parsed->threads, c.threads);
    EXPECT_EQ(parsed->start_ticks, c.ticks);
  }
}

// The first thread's Z alone says nothing: the process has ended only when no other thread of
// it is counted any more. A first thread being reaped reads X for a moment: gone as well, or a
// process seen gone by one check would be seen running by the next.
TEST(ProcStat, AThreadGroupHasEndedWhenItsFirstThreadIsAZombieAndAlone) {
  struct Case {
    char state;
    uint32_t threads;
    bool ended;
  };
  const Case cases[] = {
      {'Z', 1, true},   // an unreaped zombie
      {'Z', 0, true},   // read while it is reaped
      {'Z', 2, false},  // its first thread has ended, another runs on
      {'Z', 40, false},
      {'S', 1, false},
      {'R', 2, false},
      {'X', 0, true},   // being reaped: its entry is about to go
      {'X', 1, true},
      {'X', 2, false},  // never seen for a first thread with others running; not gone then either
      {'T', 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " with " << c.threads << " threads");
    StatFields stat;
    stat.state = c.state;
    stat.threads = c.threads;
    EXPECT_EQ(thread_group_ended(stat), c.ended);
  }
}

TEST(ProcessTable, ReadsALiveChild) {
  Child child = proc_test::spawn({"/bin/sleep", "30", "0"});
  auto entry = read_process(upid(child), {.details = true, .user_ids = true});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, upid(child));
  EXPECT_FALSE(entry->zombie);
  EXPECT_EQ(entry->name, "sleep");
  EXPECT_EQ(entry->args, (std::vector<std::string>{"/bin/sleep", "30", "0"}));
  ASSERT_TRUE(entry->executable);
  EXPECT_EQ(*entry->executable, std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(entry->real_uid, ::getuid());
  EXPECT_EQ(entry->effective_uid, ::geteuid());

  // ps computes the start time the same way; lstart is local time, so ask for it as seconds.
  std::string ps = run_output("date -d \"$(LC_ALL=C ps -o lstart= -p " + std::to_string(child.pid()) + ")\" +%s");
  EXPECT_EQ(std::to_string(entry->start_time) + "\n", ps);
  EXPECT_NEAR(static_cast<double>(entry->start_time), static_cast<double>(::time(nullptr)), 5);
}

TEST(ProcessTable, ReadsOnlyWhatIsAsked) {
  Child child = proc_test::spawn({"/bin/sleep", "30"});
  auto bare = read_process(upid(child), {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_FALSE(bare->executable);
  EXPECT_FALSE(bare->real_uid);
  EXPECT_FALSE(bare->effective_uid);
}

FileIdentity identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The executable's file is the one the process runs: after its directory was renamed, and
// after it was removed, while a new copy may stand at its old path. Only read when asked, and
// through the thread that runs on when the first thread has ended.
TEST(ProcessTable, TheExecutableFileIsTheFileTheProcessRunsWhereverItIsNow) {
  TempDir dir;
  const std::string app = std::filesystem::canonical(dir.path()).string() + "/app";
  proc_test::copy_program("/bin/sleep", app + "/sleep");
  const FileIdentity file = identity_of(app + "/sleep");
  Child child = proc_test::spawn({app + "/sleep", "30"});
  const ProcessQuery with_file{.details = true, .executable_file = true};
  EXPECT_EQ(read_process(upid(child), with_file)->executable_file, file);
  EXPECT_FALSE(read_process(upid(child), {.details = true})->executable_file) << "not asked for";
  EXPECT_FALSE(read_process(upid(child), {.details = true, .executable = false, .executable_file = true})->executable_file)
      << "only with the executable";

  std::filesystem::rename(app, app + ".old");
  proc_test::copy_program("/bin/sleep", app + "/sleep");
  auto moved = read_process(upid(child), with_file);
  EXPECT_EQ(moved->executable, app + ".old/sleep");
  EXPECT_EQ(moved->executable_file, file);
  EXPECT_NE(identity_of(app + "/sleep"), file);

  std::filesystem::remove_all(app + ".old");
  EXPECT_EQ(read_process(upid(child), with_file)->executable_file, file) << "removed";

  Child threads = proc_test::spawn_first_thread_ended();
  EXPECT_EQ(read_process(upid(threads), with_file)->executable_file, identity_of(tolva_test::threads_program()));
}

TEST(ProcessTable, NameWithSpacesAndParenthesis) {
  TempDir dir;
  std::string odd = dir.file("a) b");
  std::filesystem::copy_file("/bin/sleep", odd);
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  Child child = proc_test::spawn({odd, "30"});
  auto entry = read_process(upid(child), {.details = true});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "a) b");
  EXPECT_FALSE(entry->zombie);
  EXPECT_EQ(entry->start_time, tolva_test::process_start_time(child.pid()));
  EXPECT_EQ(entry->executable, odd);
}

TEST(ProcessTable, UnreapedChildIsAZombie) {
  Child child = Child::spawn({"/bin/sh", "-c", "exit 0"});
  // The child exits at once but stays in the table until we reap it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  auto entry = read_process(upid(child), {.details = true});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->zombie);
  EXPECT_TRUE(entry->args.empty());
  child.wait();
  EXPECT_FALSE(read_process(upid(child), {}));
}

// Its first thread let go of the process's memory as it ended, so the process's own files show
// no command line and no executable; the thread that runs on shows both.
TEST(ProcessTable, AProcessWhoseFirstThreadEndedRunsWithItsExecutableAndArguments) {
  TempDir dir;
  const std::string marker = dir.file("first thread ended");
  Child child = proc_test::spawn_first_thread_ended({"qemu-system-x86_64", "-name", marker});
  const std::vector<std::string> argv{tolva_test::threads_program(), "first-thread-ends", "qemu-system-x86_64",
                                      "-name", marker};
  auto entry = read_process(upid(child), {.details = true});
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->zombie);
  EXPECT_EQ(entry->args, argv);
  EXPECT_EQ(entry->executable, std::filesystem::canonical(tolva_test::threads_program()).string());

  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "with names" : "filtered");
    auto read = read_all_command_lines({.names = names, .mentioning = {names ? std::string_view() : marker}});
    ASSERT_TRUE(read) << read.error().chain();
    const auto& lines = *read;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const ProcessEntry& e) { return e.pid == upid(child); });
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->args, argv);
  }

  // Once the last thread has ended it is a zombie like any other.
  child.kill();
  proc_test::wait_exited_unreaped(child);
  entry = read_process(upid(child), {.details = true});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->zombie);
  EXPECT_TRUE(entry->args.empty());
}

// A read that fails for another reason than the process being gone (here: no descriptor to
// spare) is passed over by the readings that may pass it over, and is the error of those that
// must not take it for a process gone: the checked readings and the command-line scan.
TEST(ProcessTable, AReadThatFailedIsAnErrorWhereItMustNotPassForAProcessGone) {
  if (proc_test::kStarvationBreaksSanitizers) GTEST_SKIP() << "starves the process of descriptors";
  Child child = proc_test::spawn({proc_test::kProbe, "pause", "marker-of-this-test"});
  Child reaped = proc_test::spawn({"/bin/sleep", "30"});
  const uint32_t gone = upid(reaped);
  reaped.kill_and_reap();
  const uint32_t pids[] = {upid(child)};

  auto entry = read_process_checked(upid(child), {.details = true});
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->args.back(), "marker-of-this-test");
  auto nothing = read_process_checked(gone, {.details = true});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "a process gone is no error";
  auto link = read_executable_link(upid(child));
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(**link, std::filesystem::canonical(proc_test::kProbe).string());
  auto no_link = read_executable_link(gone);
  ASSERT_TRUE(no_link) << "no error";
  EXPECT_FALSE(*no_link);

  proc_test::NoDescriptorsLeft exhausted;
  EXPECT_FALSE(read_process(upid(child), {})) << "passed over";
  EXPECT_TRUE(read_processes(pids, {}).empty());
  const auto expect_emfile = [](const Error& error) {
    EXPECT_EQ(error.os_code(), EMFILE) << error.chain();
    EXPECT_TRUE(error.chain().starts_with("cannot read /proc")) << error.chain();
  };
  auto checked = read_process_checked(upid(child), {});
  ASSERT_FALSE(checked);
  expect_emfile(checked.error());
  auto listed = read_processes_checked(pids, {.details = true});
  ASSERT_FALSE(listed);
  expect_emfile(listed.error());
  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "with names" : "filtered");
    auto scan = read_all_command_lines({.names = names, .mentioning = {"marker-of-this-test"}});
    ASSERT_FALSE(scan) << scan->size() << " entries";
    expect_emfile(scan.error());
  }
}

TEST(ProcessTable, UnaddressablePidsHaveNoEntry) {
  Child child = proc_test::spawn({"/bin/sleep", "30"});
  const uint32_t pids[] = {0, upid(child), 4294967295u, 2147483648u, upid(child)};
  auto entries = read_processes(pids, {});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, upid(child));
  EXPECT_EQ(entries[1].pid, upid(child));
  EXPECT_FALSE(read_process(0, {.details = true, .user_ids = true}));
  EXPECT_FALSE(read_process(4294967295u, {.details = true, .user_ids = true}));
}

// A thread id names no process: /proc answers for it as for one (its own stat, the process's
// command line), and the table reads none for it. The thread shows -1 as its exit signal (field
// 38), which no process does.
TEST(ProcessTable, AThreadIdHasNoEntry) {
  Child daemon = tolva_test::start_waiting_threads(2);
  const std::vector<pid_t> threads = tolva_test::other_thread_ids(daemon.pid());
  ASSERT_EQ(threads.size(), 2u);
  for (pid_t tid : threads) {
    SCOPED_TRACE(tid);
    auto stat = parse_proc_stat(tolva_test::read_text("/proc/" + std::to_string(tid) + "/stat"));
    ASSERT_TRUE(stat) << "/proc answers for the thread";
    EXPECT_TRUE(stat->thread);
    EXPECT_FALSE(read_process(static_cast<uint32_t>(tid), {.details = true, .user_ids = true}));
  }
  const uint32_t pids[] = {static_cast<uint32_t>(threads[0]), upid(daemon), static_cast<uint32_t>(threads[1])};
  auto entries = read_processes(pids, {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pid, upid(daemon));
  auto leader = parse_proc_stat(tolva_test::read_text("/proc/" + std::to_string(daemon.pid()) + "/stat"));
  ASSERT_TRUE(leader);
  EXPECT_FALSE(leader->thread);
}

TEST(ProcessTable, WholeTableHoldsUsAndOurChild) {
  Child child = proc_test::spawn({"/bin/sleep", "30", "0.0"});
  auto all = read_all_processes();
  bool saw_self = false, saw_child = false;
  for (const auto& e : all) {
    if (e.pid == static_cast<uint32_t>(::getpid())) saw_self = true;
    if (e.pid == upid(child)) {
      saw_child = true;
      EXPECT_EQ(e.args.back(), "0.0");
      EXPECT_TRUE(e.executable);
    }
  }
  EXPECT_TRUE(saw_self);
  EXPECT_TRUE(saw_child);
}

}  // namespace
}  // namespace tolva_qemu::helpers
