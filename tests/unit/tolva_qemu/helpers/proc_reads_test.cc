// What each reading of the process table costs, counted in read calls (the kernel's own count of
// this process's reads, taken before and after). CTest runs every case in a
// private pid namespace with its own /proc, so the table holds this test and its children only.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "support/proc_test_util.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace tolva_qemu::helpers {
namespace {

using host_runtime::is_owner_alive;
using proc_test::upid;
using tolva_test::Child;

// The processes in this namespace's table now.
size_t table_size() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  return n;
}

TEST(ProcReads, AnEntryIsOneReadOfItsStatPlusTheCommandLineOnlyWhereAsked) {
  ASSERT_EQ(::getpid(), 1) << "run through CTest, in a pid namespace of its own";
  Child live = proc_test::spawn({"/bin/sleep", "300"});
  Child zombie = proc_test::spawn({"/bin/sleep", "300"});
  ::kill(zombie.pid(), SIGKILL);
  ASSERT_TRUE(tolva_test::wait_until_gone(zombie.pid(), 5000));  // a zombie: no executable link
  // Its own command line reads empty: the thread that runs on shows it, one read more.
  Child first_thread_ended = proc_test::spawn_first_thread_ended();

  struct Case {
    const char* what;
    const Child* process;
    ProcessQuery query;
    uint64_t reads;
    bool args_read;
  };
  const ProcessQuery owner_query{.details = true, .arguments_only_without_executable = true};
  const Case cases[] = {
      {"state and start time", &live, {}, 1, false},
      {"details", &live, {.details = true}, 2, true},
      {"details but the executable", &live, {.details = true, .executable = false}, 2, true},
      {"the owner check's details, executable link readable", &live, owner_query, 1, false},
      {"the owner check's details, executable link unreadable", &zombie, owner_query, 2, true},
      {"details of a process whose first thread has ended", &first_thread_ended, {.details = true}, 3, true},
      {"the owner check's details, first thread ended", &first_thread_ended, owner_query, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcessEntry> entry;
    EXPECT_EQ(tolva_test::read_calls_of([&] { entry = read_process(upid(*c.process), c.query); }), c.reads);
    ASSERT_TRUE(entry);
    if (c.process != &zombie) {
      EXPECT_EQ(!entry->args.empty(), c.args_read);
    }
  }
}

TEST(ProcReads, TheOwnerCheckReadsTheOwnersStatAloneAndNoBootTimeFile) {
  Child owner = proc_test::spawn({"/bin/sleep", "300"});
  host_runtime::RuntimeRecord record;
  record.version = 1;
  record.pid = upid(owner);
  record.process_start_time = tolva_test::process_start_time(owner.pid());
  record.executable = std::filesystem::canonical("/bin/sleep").string();
  bool alive = false;
  EXPECT_EQ(tolva_test::read_calls_of([&] { alive = is_owner_alive(record); }), 1u);
  EXPECT_TRUE(alive);

  // Known by the file noted at its first confirmation: while its path still names it, the file
  // is never looked at, and the check costs what it did.
  auto known = host_runtime::confirm_owner(record);
  ASSERT_TRUE(known && known->executable_file);
  alive = false;
  EXPECT_EQ(tolva_test::read_calls_of([&] { alive = is_owner_alive(record, &*known); }), 1u);
  EXPECT_TRUE(alive);
}

// The search matches on command lines, so it reads them and nothing else, one read each; the
// names are read (from stat) only when the no-match event has a listener. A match is pinned by a
// handle, which reads its stat and command line once more.
TEST(ProcReads, TheScopedSearchReadsCommandLinesAndNamesOnlyForAListener) {
  ASSERT_EQ(::getpid(), 1) << "run through CTest, in a pid namespace of its own";
  tolva_test::TempDir dir;
  const std::string scope = dir.file("clusters/a");
  std::filesystem::create_directories(scope);
  const std::string qemu_exe = scope + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu_exe);
  std::vector<Child> crowd;
  for (int i = 0; i < 5; ++i) crowd.push_back(proc_test::spawn({"/bin/sleep", "300"}));
  Child qemu = proc_test::spawn({qemu_exe, "300"});
  const uint64_t processes = table_size();
  ASSERT_EQ(processes, 7u);  // this test, the crowd and the QEMU look-alike

  const QemuScope other = qemu_scope(dir.file("clusters/b")), own = qemu_scope(scope);
  EXPECT_EQ(tolva_test::read_calls_of([&] { EXPECT_TRUE(find_cluster_qemu_pids_scoped(other).value().empty()); }),
            processes);
  {
    tolva_test::LogCapture listener(log::Level::Debug);
    EXPECT_EQ(tolva_test::read_calls_of([&] { EXPECT_TRUE(find_cluster_qemu_pids_scoped(other).value().empty()); }),
              2 * processes);
  }
  std::vector<ProcessHandle> found;
  EXPECT_EQ(tolva_test::read_calls_of([&] { found = find_cluster_qemu_processes_scoped(own).value(); }), processes + 2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().pid(), upid(qemu));
}
}  // namespace
}  // namespace tolva_qemu::helpers
