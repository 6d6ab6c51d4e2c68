// The built guardian watching a host runtime whose owner stays alive: it keeps watching, or
// stands down, or fails, exactly as the runtime directory tells it. Runs as pid 1 of a private
// pid and mount namespace (see tolva_isolated_test), so nothing here can signal or mount
// outside it; every process is a child of this test.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "testing/guardian.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianResult;

// The built guardian on `runtime_dir` and `nonce` as a child of the test, with `env` added to
// the test's environment.
std::unique_ptr<tolva_test::GuardianRun> start(const std::string& runtime_dir, const std::string& nonce,
                                               std::vector<std::pair<std::string, std::string>> env = {}) {
  return tolva_test::start_guardian(TOLVA_GUARDIAN_BINARY, {.env = std::move(env), .args = {{runtime_dir, nonce}}});
}

int exit_code(const GuardianResult& e) { return e.exit_code.value_or(-1); }

bool mount_tmpfs(const std::string& source, const std::string& target) {
  // A tmpfs root is open to all (1777) unless told otherwise, and no guardian obeys such a
  // runtime directory.
  if (::mount(source.c_str(), target.c_str(), "tmpfs", 0, "mode=0755,size=1m") == 0) return true;
  ADD_FAILURE() << "mount " << target << ": " << std::strerror(errno);
  return false;
}

// A runtime directory with an owner holding its lock; on request the directory is a tmpfs
// mount of its own (only inside the test's private mount namespace).
struct OwnedRuntime {
  tolva_test::TempDir temp;
  std::string dir = temp.file("runtime");
  std::string lock = dir + "/runtime.lock";
  std::string json = dir + "/runtime.json";
  int mounts = 0;
  std::optional<tolva_test::LockHoldingOwner> owner;

  explicit OwnedRuntime(bool own_mount = false) {
    std::filesystem::create_directory(dir);
    if (own_mount && mount_tmpfs("tolva-e2e-runtime", dir)) ++mounts;
    owner.emplace(lock);
  }
  ~OwnedRuntime() {
    owner.reset();
    while (mounts-- > 0) ::umount2(dir.c_str(), MNT_DETACH);
  }
  void publish(const std::string& nonce) const {
    tolva_test::publish_text(json, tolva_test::record_json(owner->record(nonce)));
  }
};

constexpr const char* kNonce = "e2e-nonce";

TEST(GuardianSupervision, HealthyOwnerKeepsItWatching) {
  OwnedRuntime rt;
  rt.publish(kNonce);
  auto g = start(rt.dir, kNonce);
  EXPECT_FALSE(g->wait(1500ms).has_value()) << "the guardian ended while its owner lives";
  EXPECT_TRUE(rt.owner->child.pid() > 0 && ::kill(rt.owner->child.pid(), 0) == 0);
  EXPECT_TRUE(std::filesystem::exists(rt.json));
}

// The guardian alone is shown its wall clock stepped (+3 s, then -2 s) 700 ms after it started,
// with /proc/stat's btime moved as the kernel would move it. The live owner it confirmed before
// is still confirmed after: the guardian keeps watching, well past the 2 s an inspection waits
// for an owner it cannot confirm. When the owner then dies, the vault is retired as ever.
TEST(GuardianSupervision, AWallClockStepUnderALiveOwnerChangesNothing) {
  for (const char* step : {"3@700", "-2@700"}) {
    SCOPED_TRACE(step);
    OwnedRuntime rt;
    rt.publish(kNonce);
    auto g = start(rt.dir, kNonce, {{"LD_PRELOAD", TOLVA_WALL_CLOCK_STEP_PRELOAD}, {"TOLVA_TEST_WALL_CLOCK_STEP", step}});
    auto early = g->wait(4000ms);
    ASSERT_FALSE(early.has_value()) << "ended after " << early->ran_for().count() << " s: " << early->stderr_text;

    rt.owner->child.kill_and_reap();
    auto e = g->wait(10000ms);
    ASSERT_TRUE(e.has_value()) << "no retirement after the owner died";
    EXPECT_EQ(exit_code(*e), 0) << e->stderr_text;
    EXPECT_EQ(e->stderr_text, "");
    EXPECT_FALSE(std::filesystem::exists(rt.json)) << "the retired instance's record was left";
  }
}

TEST(GuardianSupervision, RecordWithANewNonceMakesItStandDownQuietly) {
  OwnedRuntime rt;
  rt.publish(kNonce);
  auto g = start(rt.dir, kNonce);
  ASSERT_FALSE(g->wait(700ms).has_value());
  rt.publish("nonce-of-the-next-instance");
  auto e = g->wait(1500ms);
  ASSERT_TRUE(e.has_value()) << "still running after the takeover";
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->stdout_text, "");
  EXPECT_EQ(e->stderr_text, "");
  EXPECT_TRUE(std::filesystem::exists(rt.json));  // the new instance's record is not touched
}

TEST(GuardianSupervision, MissingRuntimeDirectoryEndsItAtOnce) {
  tolva_test::TempDir temp;
  auto g = start(temp.file("never-created"), kNonce);
  auto e = g->wait(5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->stdout_text, "");
  EXPECT_EQ(e->stderr_text, "");
  EXPECT_LT(e->ran_for().count(), 1.0);
  EXPECT_FALSE(std::filesystem::exists(temp.file("never-created")));
}

TEST(GuardianSupervision, LockOwnedWithoutARecordFailsAfterTheInspectionDeadline) {
  OwnedRuntime rt;
  auto g = start(rt.dir, kNonce);
  auto e = g->wait(6000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 1);
  EXPECT_EQ(e->stdout_text, "");
  EXPECT_EQ(e->stderr_text,
            "tolva-vault-guardian: host runtime lock is owned but its current owner status is not published\n");
  EXPECT_GE(e->ran_for().count(), 2.0);
  EXPECT_LT(e->ran_for().count(), 3.5);
}

TEST(GuardianSupervision, UnreadableRecordUnderTheLockFailsAtOnceWithTheDecoderMessage) {
  OwnedRuntime rt;
  tolva_test::write_text(rt.json, "");
  auto g = start(rt.dir, kNonce);
  auto e = g->wait(5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 1);
  EXPECT_EQ(e->stderr_text, "tolva-vault-guardian: EOF while parsing a value at line 1 column 0\n");
  EXPECT_LT(e->ran_for().count(), 1.0);
}

TEST(GuardianSupervision, RemountUnderALiveOwnerMakesItStandDown) {
  // Mounts stay in this test's private mount namespace only when run through CTest.
  if (::getpid() != 1) GTEST_SKIP() << "needs the private namespaces of the CTest run";
  OwnedRuntime rt(/*own_mount=*/true);
  ASSERT_EQ(rt.mounts, 1);
  rt.publish(kNonce);
  auto g = start(rt.dir, kNonce);
  ASSERT_FALSE(g->wait(700ms).has_value());
  // Another file system mounted over the runtime directory: same mount point, new device.
  ASSERT_TRUE(mount_tmpfs("tolva-e2e-other", rt.dir));
  ++rt.mounts;
  auto e = g->wait(1500ms);
  ASSERT_TRUE(e.has_value()) << "still running on the new mount";
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->stderr_text, "");
  EXPECT_TRUE(::kill(rt.owner->child.pid(), 0) == 0) << "the owner must outlive a stand-down";
}

}  // namespace
