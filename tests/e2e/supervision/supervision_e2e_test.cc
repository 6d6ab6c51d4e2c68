// The built guardian watching a host runtime whose owner stays alive: it keeps watching, or
// stands down, or fails, exactly as the runtime directory tells it. Runs as pid 1 of a private
// pid and mount namespace (see tolva_isolated_test), so nothing here can signal or mount
// outside it; every process is a child of this test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


struct Ended {
  int status = 0;
  std::string out;
  std::string err;
  double after_seconds = 0;  // since the guardian was started
};

// The guardian as a child of the test, standard streams captured in files and stdin empty, and
// `env` (NAME=value) added to the test's environment. Killed and reaped on destruction when it
// is still running.
class Guardian {
 public:
  Guardian(const std::string& runtime_dir, const std::string& nonce, const tolva_test::TempDir& logs,
           const std::vector<std::string>& env = {})
      : out_(logs.file("guardian.out")), err_(logs.file("guardian.err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {TOLVA_GUARDIAN_BINARY, runtime_dir, nonce};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text(env);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, TOLVA_GUARDIAN_BINARY, &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the guardian: ") + std::strerror(rc));
  }
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;
  ~Guardian() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The end of the guardian when it comes within `timeout`.
  std::optional<Ended> wait_for(std::chrono::milliseconds timeout) {
    const auto give_up = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        return Ended{status, tolva_test::read_text(out_), tolva_test::read_text(err_),
                     std::chrono::duration<double>(Clock::now() - started_).count()};
      }
      if (Clock::now() >= give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool ended_ = false;
  Clock::time_point started_;
};

int exit_code(const Ended& e) { return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1; }

bool mount_tmpfs(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), "tmpfs", 0, "size=1m") == 0) return true;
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
  Guardian g(rt.dir, kNonce, rt.temp);
  EXPECT_FALSE(g.wait_for(1500ms).has_value()) << "the guardian ended while its owner lives";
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
    Guardian g(rt.dir, kNonce, rt.temp,
               {std::string("LD_PRELOAD=") + TOLVA_WALL_CLOCK_STEP_PRELOAD,
                std::string("TOLVA_TEST_WALL_CLOCK_STEP=") + step});
    auto early = g.wait_for(4000ms);
    ASSERT_FALSE(early.has_value()) << "ended after " << early->after_seconds << " s: " << early->err;

    rt.owner->child.kill_and_reap();
    auto e = g.wait_for(10000ms);
    ASSERT_TRUE(e.has_value()) << "no retirement after the owner died";
    EXPECT_EQ(exit_code(*e), 0) << e->err;
    EXPECT_EQ(e->err, "");
    EXPECT_FALSE(std::filesystem::exists(rt.json)) << "the retired instance's record was left";
  }
}

TEST(GuardianSupervision, RecordWithANewNonceMakesItStandDownQuietly) {
  OwnedRuntime rt;
  rt.publish(kNonce);
  Guardian g(rt.dir, kNonce, rt.temp);
  ASSERT_FALSE(g.wait_for(700ms).has_value());
  rt.publish("nonce-of-the-next-instance");
  auto e = g.wait_for(1500ms);
  ASSERT_TRUE(e.has_value()) << "still running after the takeover";
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->out, "");
  EXPECT_EQ(e->err, "");
  EXPECT_TRUE(std::filesystem::exists(rt.json));  // the new instance's record is not touched
}

TEST(GuardianSupervision, MissingRuntimeDirectoryEndsItAtOnce) {
  tolva_test::TempDir temp;
  Guardian g(temp.file("never-created"), kNonce, temp);
  auto e = g.wait_for(5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->out, "");
  EXPECT_EQ(e->err, "");
  EXPECT_LT(e->after_seconds, 1.0);
  EXPECT_FALSE(std::filesystem::exists(temp.file("never-created")));
}

TEST(GuardianSupervision, LockOwnedWithoutARecordFailsAfterTheInspectionDeadline) {
  OwnedRuntime rt;
  Guardian g(rt.dir, kNonce, rt.temp);
  auto e = g.wait_for(6000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 1);
  EXPECT_EQ(e->out, "");
  EXPECT_EQ(e->err,
            "tolva-vault-guardian: host runtime lock is owned but its current owner status is not published\n");
  EXPECT_GE(e->after_seconds, 2.0);
  EXPECT_LT(e->after_seconds, 3.5);
}

TEST(GuardianSupervision, UnreadableRecordUnderTheLockFailsAtOnceWithTheDecoderMessage) {
  OwnedRuntime rt;
  tolva_test::write_text(rt.json, "");
  Guardian g(rt.dir, kNonce, rt.temp);
  auto e = g.wait_for(5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(exit_code(*e), 1);
  EXPECT_EQ(e->err, "tolva-vault-guardian: EOF while parsing a value at line 1 column 0\n");
  EXPECT_LT(e->after_seconds, 1.0);
}

TEST(GuardianSupervision, RemountUnderALiveOwnerMakesItStandDown) {
  // Mounts stay in this test's private mount namespace only when run through CTest.
  if (::getpid() != 1) GTEST_SKIP() << "needs the private namespaces of the CTest run";
  OwnedRuntime rt(/*own_mount=*/true);
  ASSERT_EQ(rt.mounts, 1);
  rt.publish(kNonce);
  Guardian g(rt.dir, kNonce, rt.temp);
  ASSERT_FALSE(g.wait_for(700ms).has_value());
  // Another file system mounted over the runtime directory: same mount point, new device.
  ASSERT_TRUE(mount_tmpfs("tolva-e2e-other", rt.dir));
  ++rt.mounts;
  auto e = g.wait_for(1500ms);
  ASSERT_TRUE(e.has_value()) << "still running on the new mount";
  EXPECT_EQ(exit_code(*e), 0);
  EXPECT_EQ(e->err, "");
  EXPECT_TRUE(::kill(rt.owner->child.pid(), 0) == 0) << "the owner must outlive a stand-down";
}

}  // namespace
