#include "tolva_qemu/helpers/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "proc_test_util.h"

namespace tolva_qemu::helpers {
namespace {

using tolva_test::Child;
using tolva_test::TempDir;

std::string run_output(const std::string& command) { return proc_test::run({"/bin/sh", "-c", command}).out; }

using proc_test::upid;

TEST(ProcStat, ParsesNameStateAndStartTime) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    char state;
    uint64_t ticks;
  };
  // Fields numbered from the state on (3), with the start time (22) set apart.
  const std::string fields = " 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 4242 23 24\n";
  const Case cases[] = {
      {"12 (sleep) S" + fields, "sleep", 'S', 4242},
      {"12 (a) b) Z" + fields, "a) b", 'Z', 4242},
      {"12 ((x) ) (y)) R" + fields, "(x) ) (y)", 'R', 4242},
      {"12 () X" + fields, "", 'X', 4242},
      // Too few fields, no name, a state of two letters, a start time that is not a number.
      {"12 (sleep) S 1 2 3", std::nullopt, 0, 0},
      {"12 sleep S" + fields, std::nullopt, 0, 0},
      {"12 (sleep) SS" + fields, std::nullopt, 0, 0},
      {"12 (sleep) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 4x2 23\n", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_proc_stat(c.text);
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name);
    EXPECT_EQ(parsed->state, c.state);
    EXPECT_EQ(parsed->start_ticks, c.ticks);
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
