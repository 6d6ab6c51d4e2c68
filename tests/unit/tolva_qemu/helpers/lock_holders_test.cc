/*
 * Checks the search for flock holders at two levels: the parser that reads one descriptor's fdinfo
 * text, and the walk over live processes for a file named by device and inode. The second test
 * hands open descriptors to sleeping children and closes its own copies, so that the children
 * alone decide who holds the lock. The last test holds the lock itself and runs the search in a
 * separate probe process, once directly and once as nobody.
 */
#include "tolva_qemu/helpers/lock_holders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_test_util.h"
#include "tolva_qemu/base/fd.h"

namespace tolva_qemu::helpers {
namespace {

using proc_test::upid;
using tolva_test::Child;

TEST(FdinfoShowsFlock, OnlyAFlockLineOfTheDescriptionCounts) {
  const std::string head = "pos:\t0\nflags:\t0100002\nmnt_id:\t28\nino:\t10953122\n";
  struct Case {
    const char* what;
    std::string text;
    bool flock;
  };
  // The lock type must follow the numbered prefix, as in "1: FLOCK". The pid field does not
  // matter: 17799 and 0 both give true.
  const Case cases[] = {
      {"no lock lines", head, false},
      {"exclusive flock", head + "lock:\t1: FLOCK  ADVISORY  WRITE 17799 fe:00:10953122 0 EOF\n", true},
      {"shared flock", head + "lock:\t1: FLOCK  ADVISORY  READ 17799 fe:00:10953122 0 EOF\n", true},
      {"flock whose taker the kernel cannot name", head + "lock:\t1: FLOCK  ADVISORY  WRITE 0 fe:00:1 0 EOF\n", true},
      {"last line without a newline", head + "lock:\t1: FLOCK  ADVISORY  WRITE 4100 fe:00:1 0 EOF", true},
      {"POSIX record lock", head + "lock:\t1: POSIX  ADVISORY  WRITE 4100 fe:00:10953122 0 EOF\n", false},
      {"open file description lock", head + "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10953122 0 EOF\n", false},
      {"lease", head + "lock:\t1: LEASE  ACTIVE    READ 4100 fe:00:10953122 0 EOF\n", false},
      {"flock after a POSIX lock",
       head + "lock:\t1: POSIX  ADVISORY  WRITE 4100 fe:00:1 0 EOF\nlock:\t2: FLOCK  ADVISORY  WRITE 4100 fe:00:1 0 EOF\n",
       true},
      {"the word on another line", "flags:\tFLOCK\n" + head, false},
      {"a lock line without its number", head + "lock:\tFLOCK  ADVISORY  WRITE 4100 fe:00:1 0 EOF\n", false},
      {"a lock line cut short", head + "lock:\t1:", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fdinfo_shows_flock(c.text), c.flock);
  }
}

// A failed stat marks the test failed but does not stop it; the zeroed struct then yields identity
// 0, 0.
FileIdentity identity_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Each call creates a new open file description, and a flock belongs to the description, so two
// calls on one path do not share a lock. Write access is needed for the F_WRLCK record lock below.
UniqueFd open_rw(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

Child sleep_keeping(int fd) { return Child::start({.argv = {"/usr/bin/sleep", "600"}, .inherited_fds = {fd}}); }

std::vector<uint32_t> pids_of(const std::vector<ProcessEntry>& entries) {
  std::vector<uint32_t> pids;
  for (const auto& e : entries) pids.push_back(e.pid);
  return pids;
}

// The lock is taken by a process that exits at once; two others keep the locked description.
// They hold the lock, and nothing else that touches the file does.
TEST(ProcessesHoldingFlock, AreTheProcessesKeepingTheLockedDescriptionNotItsTaker) {
  proc_test::CanonicalDir dir;
  const std::string path = dir.file("runtime.lock"), other = dir.file("other.lock");
  tolva_test::write_text(path, "");
  tolva_test::write_text(other, "");

  UniqueFd shared = open_rw(path);
  // The flock program locks the inherited description and exits. The lock survives because this
  // process still has that description open.
  auto taker = tolva_test::run({.argv = {"/usr/bin/flock", "-x", std::to_string(shared.get())},
                                .inherited_fds = {shared.get()}});
  ASSERT_EQ(taker.exit_code(), 0) << taker.err;
  Child a = sleep_keeping(shared.get());
  Child b = sleep_keeping(shared.get());
  // Closed only after both children have started, since the last close would release the lock, and
  // before the search, which would otherwise list this process too.
  shared.reset();

  // A description of its own on the same file, without a lock.
  UniqueFd unlocked = open_rw(path);
  Child c = sleep_keeping(unlocked.get());
  unlocked.reset();
  // A flock on another file.
  UniqueFd elsewhere = open_rw(other);
  ASSERT_EQ(::flock(elsewhere.get(), LOCK_EX | LOCK_NB), 0);
  Child d = sleep_keeping(elsewhere.get());
  elsewhere.reset();
  // A POSIX record lock on the same file, held by this process.
  UniqueFd record_locked = open_rw(path);
  // The zeroed start and length cover the whole file. Closing any descriptor of the file would
  // drop this process's record locks, so this one is taken after the other two are closed.
  struct flock range{};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(record_locked.get(), F_SETLK, &range), 0);

  auto holders = processes_holding_flock(identity_of(path));
  ASSERT_TRUE(holders) << holders.error().chain();
  EXPECT_THAT(pids_of(*holders), testing::UnorderedElementsAre(upid(a), upid(b)));
  for (const auto& h : *holders) {
    EXPECT_FALSE(h.zombie);
    EXPECT_EQ(h.start_time, tolva_test::process_start_time(static_cast<pid_t>(h.pid)));
  }

  // Once they are gone, nobody holds it.
  a.kill_and_reap();
  b.kill_and_reap();
  // The child c and the record lock still refer to the file, yet the result is an empty list, not
  // an error.
  holders = processes_holding_flock(identity_of(path));
  ASSERT_TRUE(holders) << holders.error().chain();
  EXPECT_THAT(*holders, testing::IsEmpty());
}

// Another user cannot read this process's descriptors (nor those of any root process): any of
// them might hold the lock, so the holders are unknown rather than none.
TEST(ProcessesHoldingFlock, CannotBeToldWhileSomeProcessCannotBeRead) {
  tolva_test::TempDir dir;
  // Without search permission for others, the probe run as nobody would fail at stat and exit 3
  // instead of 2.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("runtime.lock");
  tolva_test::write_text(path, "", 0644);
  UniqueFd locked = open_rw(path);
  ASSERT_EQ(::flock(locked.get(), LOCK_EX | LOCK_NB), 0);

  auto as_root = proc_test::run({proc_test::kProbe, "flock-holders", path});
  EXPECT_EQ(as_root.exit_code(), 0) << as_root.err;
  EXPECT_EQ(as_root.out, std::to_string(::getpid()) + "\n");

  auto as_nobody = proc_test::run_as_nobody({proc_test::kProbe, "flock-holders", path});
  EXPECT_EQ(as_nobody.exit_code(), 2) << as_nobody.out;
  // The pid is left open because whichever unreadable process is reported depends on the machine.
  EXPECT_THAT(as_nobody.err, testing::MatchesRegex("cannot read the descriptors of pid [0-9]+: Permission denied\n"));
  EXPECT_EQ(as_nobody.out, "");
}

}  // namespace
}  // namespace tolva_qemu::helpers
