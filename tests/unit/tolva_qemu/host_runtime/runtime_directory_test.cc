// The runtime directory held for the run and its lock, against what another user or a changed
// host puts in their way: directories and files of another uid or open to all, links, a
// directory moved or mounted over, a file system remounted read-only (in a private mount
// namespace of the test's own).

#include "tolva_qemu/host_runtime/runtime_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"

namespace tolva_qemu::host_runtime {
namespace {

using tolva_test::RuntimeDir;

std::string outcome(const Result<HostRuntime>& held) { return held ? "held" : held.error().chain(); }

mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An existing root-owned file that a planted link aims at.
struct Target {
  tolva_test::TempDir dir;
  std::string path = dir.file("login-blocker");
  Target() {
    tolva_test::write_text(path, "root's own", 0644);
  }
};

TEST(HoldHostRuntime, OnlyATrustedDirectoryIsHeld) {
  RuntimeDir d;
  const std::string& rt = d.runtime.runtime_dir;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the guardian's own", [] {}, "held"},
      {"open to all", [&] { ASSERT_EQ(::chmod(rt.c_str(), 0777), 0); },
       "runtime directory " + rt + " is owned by uid 0 and writable by others (mode 0777): not trusted"},
      {"another user's", [&] { ASSERT_EQ(::chown(rt.c_str(), 1000, 1000), 0); },
       "runtime directory " + rt + " is owned by uid 1000 (mode 0755): not trusted"},
      {"under another user's directory", [&] { ASSERT_EQ(::chown(d.temp.path().c_str(), 1000, 1000), 0); },
       "runtime directory " + rt + " lies under " + d.temp.path() + ", which is owned by uid 1000 (mode 0700): not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(d.temp.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(rt.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(rt.c_str(), 0755), 0);
    c.make();
    auto held = hold_host_runtime(rt);
    EXPECT_EQ(outcome(held), c.expected);
    if (!held) {
      EXPECT_EQ(held.error().kind(), IoKind::PermissionDenied);
    }
  }
  ASSERT_EQ(::chown(d.temp.path().c_str(), 0, 0), 0);
  auto missing = hold_host_runtime(d.temp.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

// The held directory is reached only while the path still leads to it: moved away it is nothing
// at the path; replaced by another directory, the path leads elsewhere, and that is said.
TEST(ReachRuntimeDirectory, OnlyWhileThePathLeadsToTheHeldDirectory) {
  RuntimeDir d;
  const std::string rt = d.runtime.runtime_dir;
  auto held = hold_host_runtime(rt);
  ASSERT_TRUE(held) << held.error().chain();
  auto here = reach_runtime_directory(*held);
  ASSERT_TRUE(here && *here);
  EXPECT_EQ((*here)->get(), held->held.get());

  std::filesystem::rename(rt, d.temp.file("moved"));
  auto gone = reach_runtime_directory(*held);
  ASSERT_TRUE(gone) << gone.error().chain();
  EXPECT_FALSE(*gone);

  std::filesystem::create_directory(rt);
  auto elsewhere = reach_runtime_directory(*held);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), IoKind::NotFound);
  EXPECT_EQ(elsewhere.error().chain(), "runtime directory " + rt +
                                           " no longer leads to the directory watched since start (moved, replaced "
                                           "or mounted over)");
}

TEST(ReachRuntimeDirectory, ADirectoryMountedOverTheHeldOneIsNotIt) {
  if (!tolva_test::in_private_mount_namespace()) return;
  RuntimeDir d;
  const std::string rt = d.runtime.runtime_dir;
  auto held = hold_host_runtime(rt);
  ASSERT_TRUE(held) << held.error().chain();
  const std::string foreign = d.temp.file("foreign");
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::mount(foreign.c_str(), rt.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto over = reach_runtime_directory(*held);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), IoKind::NotFound);
  ASSERT_EQ(::umount(rt.c_str()), 0);
  auto back = reach_runtime_directory(*held);
  EXPECT_TRUE(back && *back);
}

// runtime.lock is used only when it is a trusted regular file in its own right: a link in its
// place is refused and never followed, so neither is a missing target made nor an existing one
// changed, even when the lock file is to be made.
TEST(OpenRuntimeLock, OnlyATrustedRegularFile) {
  RuntimeDir d;
  Target target;
  const std::string lock = d.lock();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a regular file", [&] { tolva_test::write_text(lock, "", 0644); }, "opened"},
      {"a link to a missing file", [&] { std::filesystem::create_symlink(d.temp.file("nothing-here"), lock); },
       "runtime lock " + lock + " is a symbolic link (owned by uid 0): not trusted"},
      {"a link to root's file", [&] { std::filesystem::create_symlink(target.path, lock); },
       "runtime lock " + lock + " is a symbolic link (owned by uid 0): not trusted"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
       "runtime lock " + lock + " is not a regular file (owned by uid 0, mode 0644): not trusted"},
      {"another user's file",
       [&] {
         tolva_test::write_text(lock, "", 0644);
         ASSERT_EQ(::chown(lock.c_str(), 1000, 1000), 0);
       },
       "runtime lock " + lock + " is owned by uid 1000 (mode 0644): not trusted"},
      {"a file open to all", [&] { tolva_test::write_text(lock, "", 0666); },
       "runtime lock " + lock + " is owned by uid 0 and writable by others (mode 0666): not trusted"},
  };
  auto held = hold_host_runtime(d.runtime.runtime_dir);
  ASSERT_TRUE(held) << held.error().chain();
  for (const bool create : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (create ? ", made when missing" : ""));
      std::filesystem::remove(lock);
      c.make();
      auto opened = open_runtime_lock(held->held->fd.get(), *held, create);
      EXPECT_EQ(opened ? std::string("opened") : opened.error().chain(), c.expected);
      EXPECT_FALSE(std::filesystem::exists(d.temp.file("nothing-here")));
      EXPECT_EQ(tolva_test::read_text(target.path), "root's own");
      EXPECT_EQ(mode_of(target.path), 0644u);
    }
  }
  std::filesystem::remove(lock);
  auto none = open_runtime_lock(held->held->fd.get(), *held, false);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A flock needs no write access: on a file system remounted read-only (EROFS), and for a user
// who may not write the lock file (EACCES), the lock is taken through a read-only descriptor,
// and it excludes the owner's as ever.
TEST(OpenRuntimeLock, WhereWritingIsRefusedTheLockIsTakenReadOnly) {
  if (!tolva_test::in_private_mount_namespace()) return;
  tolva_test::TempDir temp;
  const std::string rt = temp.file("rt");
  ASSERT_EQ(::mkdir(rt.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tolva-rt", rt.c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0) << std::strerror(errno);
  tolva_test::write_text(rt + "/runtime.lock", "", 0644);
  auto held = hold_host_runtime(rt);
  ASSERT_TRUE(held) << held.error().chain();
  ASSERT_EQ(::mount(nullptr, rt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::open((rt + "/runtime.lock").c_str(), O_RDWR | O_CLOEXEC), -1);
  ASSERT_EQ(errno, EROFS);

  auto opened = open_runtime_lock(held->held->fd.get(), *held, true);
  ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error().chain());
  EXPECT_EQ(::fcntl((*opened)->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(::flock((*opened)->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(tolva_test::lock_is_held(rt + "/runtime.lock"));
  opened->reset();

  // Made when missing is no help on a read-only file system: there is then no lock file.
  const std::string empty = temp.file("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tolva-empty", empty.c_str(), "tmpfs", MS_RDONLY, "mode=0755,size=1m"), 0) << std::strerror(errno);
  auto held_empty = hold_host_runtime(empty);
  ASSERT_TRUE(held_empty) << held_empty.error().chain();
  auto none = open_runtime_lock(held_empty->held->fd.get(), *held_empty, true);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
}

TEST(OpenRuntimeLock, ALockFileThisUserMayNotWriteIsTakenReadOnly) {
  tolva_test::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const std::string rt = temp.file("rt");
  ASSERT_EQ(::mkdir(rt.c_str(), 0755), 0);
  tolva_test::write_text(rt + "/runtime.lock", "", 0644);
  // A guardian of another user: root's files are trusted, and root's lock file is not its to write.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) ::_exit(2);
    auto held = hold_host_runtime(rt);
    if (!held) ::_exit(3);
    auto opened = open_runtime_lock(held->held->fd.get(), *held, false);
    if (!opened || !*opened) ::_exit(4);
    if ((::fcntl((*opened)->get(), F_GETFL) & O_ACCMODE) != O_RDONLY) ::_exit(5);
    ::_exit(::flock((*opened)->get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
