// The built guardian on its command line: what it prints, where, and how it ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/host_runtime_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;

// The guardian as a child of the test: `args` hold raw bytes, passed on exactly as given.
std::unique_ptr<tolva_test::GuardianRun> start(std::vector<std::string> args, GuardianOptions options = {}) {
  options.args = std::move(args);
  return tolva_test::start_guardian(TOLVA_GUARDIAN_BINARY, options);
}

// Its end, at most `limit` after the start.
GuardianResult run_guardian(std::vector<std::string> args, GuardianOptions options = {},
                            std::chrono::milliseconds limit = 10s) {
  return tolva_test::finish(*start(std::move(args), std::move(options)), limit);
}

std::string exit_description(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(CommandLine, BadArgumentsReportOneLineAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_line;
  };
  const std::vector<Case> cases = {
      {{}, "tolva-vault-guardian: missing runtime directory\n"},
      {{"/run/tolva"}, "tolva-vault-guardian: missing runtime nonce\n"},
      {{"/run/tolva", "nonce", "extra"}, "tolva-vault-guardian: unexpected extra arguments\n"},
      {{"-x", "--nonce", "--"}, "tolva-vault-guardian: unexpected extra arguments\n"},
      {{"a", "b", "c", "d"}, "tolva-vault-guardian: unexpected extra arguments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_line);
    auto g = run_guardian(c.args);
    EXPECT_EQ(exit_description(g.wait_status), "exit 1");
    EXPECT_EQ(g.stderr_text, c.stderr_line);
    EXPECT_EQ(g.stdout_text, "");
  }
}

// A directory that does not exist holds no runtime: the guardian stands down quietly, whatever
// the bytes of its arguments look like.
TEST(CommandLine, ValuesThatLookOddAreStillPositional) {
  tolva_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{"-x", "nonce"}},
      {{"--help", "-v"}},
      {{dir.file("missing"), std::string("n\xff\xfe" "once")}},
      {{std::string(dir.file("missing\xc3")), "nonce"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto g = run_guardian(c.args, {.cwd = dir.path()});
    EXPECT_EQ(exit_description(g.wait_status), "exit 0");
    EXPECT_EQ(g.stderr_text, "");
    EXPECT_EQ(g.stdout_text, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("-x")));
}

// `owner` (a sleep) publishes the runtime in `dir` under `nonce`.
void publish(const tolva_test::TempDir& dir, pid_t owner, const std::string& nonce) {
  tolva_test::RecordSpec r;
  r.pid = static_cast<uint32_t>(owner);
  r.start_time = tolva_test::process_start_time(owner);
  r.executable = std::filesystem::canonical("/bin/sleep").string();
  r.nonce = nonce;
  r.state_dir = dir.file("state");
  r.control_endpoint = dir.file("control.sock");
  r.acknowledgement_endpoint = dir.file("ack.sock");
  tolva_test::publish_text(dir.file("runtime.json"), tolva_test::record_json(r));
}

// The nonce is compared as text with invalid bytes replaced, so "a\xffb" names the instance
// whose record says "a\ufffdb", and a guardian started with it keeps watching a live owner.
TEST(CommandLine, NonceWithInvalidUtf8MatchesTheReplacedText) {
  tolva_test::TempDir dir;
  tolva_test::Child owner = tolva_test::Child::spawn({"/bin/sleep", "60"});
  publish(dir, owner.pid(), "a\uFFFDb");

  {
    auto other = run_guardian({dir.path(), "a?b"});
    EXPECT_EQ(exit_description(other.wait_status), "exit 0") << "another nonce is another instance";
  }

  auto running = start({dir.path(), std::string("a\xff" "b")});
  ASSERT_FALSE(running->wait(1500ms).has_value()) << "the guardian did not recognise its instance";
  // Another instance takes the directory over: ours stands down quietly.
  publish(dir, owner.pid(), "someone-else");
  auto g = tolva_test::finish(*running, 10s);
  EXPECT_EQ(exit_description(g.wait_status), "exit 0");
  EXPECT_EQ(g.stderr_text, "");
  EXPECT_EQ(g.stdout_text, "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("runtime.json")));
}

// A FIFO where the record belongs: the guardian does not wait for a writer that never comes but
// ends with one line, well within the 2 s an inspection may take.
TEST(CommandLine, RecordThatIsAFifoEndsTheRunWithOneLine) {
  tolva_test::TempDir dir;
  const std::string record = dir.file("runtime.json");
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto g = run_guardian({dir.path(), "nonce"}, {}, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(exit_description(g.wait_status), "exit 1");
  EXPECT_EQ(g.stderr_text, "tolva-vault-guardian: " + record + " is not a regular file\n");
  EXPECT_EQ(g.stdout_text, "");
}

TEST(CommandLine, ClosedStderrDoesNotKillTheGuardian) {
  // Closed before the start, so that the guardian's one write meets a pipe without reader.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto g = run_guardian({}, {.stderr_fd = fds[1]});
  ::close(fds[1]);
  EXPECT_EQ(exit_description(g.wait_status), "exit 1");
}

// The application may start the guardian without close-on-exec on its own descriptors (its
// runtime.lock among them): the guardian keeps none of them, so the other end of an inherited
// pipe sees it closed while the guardian goes on supervising.
TEST(CommandLine, InheritedDescriptorsAreClosedAtStart) {
  tolva_test::RuntimeDir d;
  tolva_test::LockHoldingOwner owner(d.lock());
  d.publish(owner.record());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto g = start({d.runtime.runtime_dir, "nonce-1"}, {.inherited_fds = {fds[1]}});
  ::close(fds[1]);

  pollfd hangup{fds[0], POLLIN, 0};
  const int ready = ::poll(&hangup, 1, 5000);
  ::close(fds[0]);
  EXPECT_EQ(ready, 1) << "the guardian still holds the inherited descriptor";
  EXPECT_TRUE(hangup.revents & POLLHUP);
  EXPECT_TRUE(g->alive()) << "the guardian stood down while the owner lived";
  g->kill_and_wait();
}

}  // namespace
