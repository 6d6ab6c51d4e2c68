#include "tolva_qemu/host_runtime/clearing.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "testing/qemu.h"
#include "tolva_qemu/helpers/boot_time.h"

namespace tolva_qemu::host_runtime {
namespace {

using tolva_test::dead_owner;
using tolva_test::LockHoldingOwner;
using tolva_test::RecordSpec;
using tolva_test::RuntimeDir;
using tolva_test::SleepingChild;

// ---------------------------------------------------------------------------------------------
// Clearing after a retirement.

struct ClearCase {
  const char* name;
  bool same_nonce;
  bool live_child;
  bool endpoints_exist;
  bool deleted;
  // The clearing process itself listed among the children (the owner starts the guardian).
  bool caller_listed = false;
};
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearHostRuntime : public testing::TestWithParam<ClearCase> {};

TEST_P(ClearHostRuntime, DeletesOnlyTheRetiredInstancesDeadRecord) {
  const auto& c = GetParam();
  RuntimeDir d;
  SleepingChild live;
  RecordSpec on_disk = dead_owner();
  on_disk.control_endpoint = d.temp.file("control.sock");
  on_disk.acknowledgement_endpoint = d.temp.file("ack.sock");
  if (c.live_child) on_disk.children = {{live.pid(), live.start_time}};
  if (c.caller_listed) {
    on_disk.children.emplace_back(static_cast<uint32_t>(::getpid()), tolva_test::process_start_time(::getpid()));
  }
  // The endpoints are sockets the dead owner left behind.
  if (c.endpoints_exist) {
    (void)tolva_test::listen_unix(on_disk.control_endpoint);
    (void)tolva_test::listen_unix(on_disk.acknowledgement_endpoint);
  }
  d.publish(on_disk);

  RuntimeRecord retired;
  retired.nonce = c.same_nonce ? on_disk.nonce : "nonce-of-another-instance";
  // The endpoints to delete come from the record on disk, not from the retired one.
  retired.control_endpoint = d.temp.file("other-control.sock");
  (void)tolva_test::listen_unix(retired.control_endpoint);

  auto cleared = clear_host_runtime(d.runtime, retired);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().chain();
  EXPECT_FALSE(cleared->record_kept);
  EXPECT_EQ(d.exists(d.json()), !c.deleted);
  if (c.endpoints_exist) {
    EXPECT_EQ(d.exists(on_disk.control_endpoint), !c.deleted);
    EXPECT_EQ(d.exists(on_disk.acknowledgement_endpoint), !c.deleted);
  }
  EXPECT_TRUE(d.exists(retired.control_endpoint));
  EXPECT_TRUE(d.exists(d.lock()));
  EXPECT_FALSE(tolva_test::lock_is_held(d.lock()));
}

INSTANTIATE_TEST_SUITE_P(Table, ClearHostRuntime,
                         testing::Values(ClearCase{"DeadWithEndpoints", true, false, true, true},
                                         ClearCase{"DeadEndpointsAlreadyGone", true, false, false, true},
                                         ClearCase{"OtherNonce", false, false, true, false},
                                         ClearCase{"ChildStillAlive", true, true, true, false},
                                         ClearCase{"CallerListedAmongChildren", true, false, true, true, true}),
                         [](const testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

TEST(ClearHostRuntimeLocked, LockHeldElsewhereIsWouldBlockAndNothingIsDeleted) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  RecordSpec on_disk = dead_owner();
  d.publish(on_disk);
  RuntimeRecord retired;
  retired.nonce = on_disk.nonce;
  auto cleared = clear_host_runtime(d.runtime, retired);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind(), IoKind::WouldBlock);
  EXPECT_EQ(cleared.error().chain(), "operation would block");
  EXPECT_TRUE(d.exists(d.json()));
}

TEST(ClearHostRuntimeLocked, UnreadableRecordIsReturnedAndTheLockReleased) {
  RuntimeDir d;
  tolva_test::write_text(d.json(), "not json");
  auto cleared = clear_host_runtime(d.runtime, RuntimeRecord{});
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind(), IoKind::InvalidData);
  EXPECT_TRUE(d.exists(d.json()));
  EXPECT_FALSE(tolva_test::lock_is_held(d.lock()));
}

// A record, even a corrupt one, gets only sockets deleted as its endpoints: a regular file, a
// link (to a socket or to anything else) and a socket in a directory another user may write all
// stay; the record itself goes.
TEST(ClearHostRuntimeLocked, EndpointsGoOnlyWhenTheyAreSocketsInTrustedDirectories) {
  RuntimeDir d;
  const std::string open_dir = d.temp.file("open");
  std::filesystem::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string file = d.temp.file("root-only"), socket = d.temp.file("ack.sock"),
                    link = d.temp.file("link.sock"), exposed = open_dir + "/exposed.sock";
  tolva_test::write_text(file, "root's", 0600);
  for (const auto& path : {socket, exposed}) (void)tolva_test::listen_unix(path);
  std::filesystem::create_symlink(socket, link);
  struct Case {
    std::string control;
    std::string acknowledgement;
  };
  const std::vector<Case> cases = {{file, link}, {exposed, file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control + " " + c.acknowledgement);
    RecordSpec on_disk = dead_owner();
    on_disk.control_endpoint = c.control;
    on_disk.acknowledgement_endpoint = c.acknowledgement;
    d.publish(on_disk);
    RuntimeRecord retired;
    retired.nonce = on_disk.nonce;
    auto cleared = clear_host_runtime(d.runtime, retired);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().chain();
    EXPECT_FALSE(d.exists(d.json()));
    for (const auto& path : {file, socket, link, exposed}) {
      struct stat st{};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << " was deleted";
    }
    EXPECT_EQ(tolva_test::read_text(file), "root's");
  }
}

// The clearing works on the directory the guardian watched. A directory mounted over it is
// another's: nothing in it is deleted, made or changed (its mode stays, no runtime.lock appears),
// and the clearing says why. Moved away, the watched directory is not made again at its path.
TEST(ClearHostRuntimeLocked, OnlyTheWatchedDirectoryIsCleared) {
  if (!tolva_test::in_private_mount_namespace()) return;
  RuntimeDir d;
  RecordSpec on_disk = dead_owner();
  d.publish(on_disk);
  auto held = hold_host_runtime(d.runtime.runtime_dir);
  ASSERT_TRUE(held) << held.error().chain();
  RuntimeRecord retired;
  retired.nonce = on_disk.nonce;

  const std::string foreign = d.temp.file("foreign");
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  tolva_test::write_text(foreign + "/runtime.json", tolva_test::record_json(on_disk));
  ASSERT_EQ(::mount(foreign.c_str(), d.runtime.runtime_dir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto cleared = clear_host_runtime(*held, retired);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().chain(), "runtime directory " + d.runtime.runtime_dir +
                                         " no longer leads to the directory watched since start (moved, replaced or "
                                         "mounted over)");
  struct stat st{};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(foreign + "/runtime.json"));
  EXPECT_FALSE(std::filesystem::exists(foreign + "/runtime.lock"));
  ASSERT_EQ(::umount(d.runtime.runtime_dir.c_str()), 0);

  const std::string aside = d.temp.file("aside");
  std::filesystem::rename(d.runtime.runtime_dir, aside);
  cleared = clear_host_runtime(*held, retired);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().chain(), "runtime directory " + d.runtime.runtime_dir + " is gone: nothing cleared");
  EXPECT_FALSE(std::filesystem::exists(d.runtime.runtime_dir));
  EXPECT_TRUE(std::filesystem::exists(aside + "/runtime.json"));
}

// On a file system mounted read-only the clearing does what needs no write: the lock is taken
// through a read-only descriptor, the record read; the dead record that had to go and could not
// is the outcome, named with the reason.
TEST(ClearHostRuntimeLocked, OnAReadOnlyFileSystemTheDeadRecordIsKeptAndSaidSo) {
  if (!tolva_test::in_private_mount_namespace()) return;
  RuntimeDir d;
  ASSERT_EQ(::mount("tolva-rt", d.runtime.runtime_dir.c_str(), "tmpfs", 0, "mode=0700,size=1m"), 0)
      << std::strerror(errno);
  tolva_test::write_text(d.lock(), "", 0600);
  RecordSpec on_disk = dead_owner();
  d.publish(on_disk);
  ASSERT_EQ(::mount(nullptr, d.runtime.runtime_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  RuntimeRecord retired;
  retired.nonce = on_disk.nonce;
  for (const auto& other_nonce : {false, true}) {
    SCOPED_TRACE(other_nonce ? "another instance's record" : "the retired instance's record");
    retired.nonce = other_nonce ? "another" : on_disk.nonce;
    auto cleared = clear_host_runtime(d.runtime, retired);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().chain();
    if (other_nonce) {
      EXPECT_FALSE(cleared->record_kept) << "nothing had to go";
    } else {
      ASSERT_TRUE(cleared->record_kept);
      EXPECT_EQ(cleared->record_kept->chain(), "runtime record " + d.json() + " not deleted: Read-only file system");
    }
    EXPECT_TRUE(d.exists(d.json()));
    EXPECT_FALSE(tolva_test::lock_is_held(d.lock()));
  }
}

// A runtime directory that has gone is not made again: nothing is created, and the clearing says
// why it cleared nothing.
TEST(ClearHostRuntimeLocked, MissingDirectoryIsNotMadeAgain) {
  tolva_test::TempDir temp;
  HostRuntime runtime{temp.file("a/b/rt")};
  auto cleared = clear_host_runtime(runtime, RuntimeRecord{});
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind(), IoKind::NotFound);
  EXPECT_EQ(cleared.error().chain(), "runtime directory " + runtime.runtime_dir + " is gone: nothing cleared");
  EXPECT_FALSE(std::filesystem::exists(temp.file("a")));
}

TEST(ClearHostRuntimeLocked, TheDirectoryAndTheLockAreMadePrivate) {
  RuntimeDir d;
  auto cleared = clear_host_runtime(d.runtime, RuntimeRecord{});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().chain();
  struct stat dir_st{}, lock_st{};
  ASSERT_EQ(::stat(d.runtime.runtime_dir.c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(d.lock().c_str(), &lock_st), 0);
  EXPECT_TRUE(S_ISDIR(dir_st.st_mode));
  EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
  EXPECT_EQ(lock_st.st_mode & 07777, 0600u);
  EXPECT_EQ(lock_st.st_size, 0);
  EXPECT_FALSE(std::filesystem::exists(d.json()));

  // An existing directory with looser permissions is tightened, not refused.
  ASSERT_EQ(::chmod(d.runtime.runtime_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.lock().c_str(), 0644), 0);
  ASSERT_TRUE(clear_host_runtime(d.runtime, RuntimeRecord{}).has_value());
  ASSERT_EQ(::stat(d.runtime.runtime_dir.c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(d.lock().c_str(), &lock_st), 0);
  EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
  EXPECT_EQ(lock_st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
