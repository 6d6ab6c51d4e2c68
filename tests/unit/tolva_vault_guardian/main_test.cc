// The built guardian on its command line: what it prints, where, and how it ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// The guardian as a child of the test: argv holds raw bytes, passed on exactly as given.
// Killed and reaped on destruction if the test has not reaped it.
class Guardian {
 public:
  struct Options {
    std::optional<std::string> cwd;
    bool stderr_reader_closed = false;
  };

  Guardian(const std::vector<std::string>& args, const Options& options) {
    std::vector<char*> argv;
    std::string program = TOLVA_GUARDIAN_BINARY;
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Closed before the start, so that the guardian's one write meets a pipe without reader.
    if (options.stderr_reader_closed) err_.close_read();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_.write, STDERR_FILENO);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the guardian");
    out_.close_write();
    err_.close_write();
  }
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;
  ~Guardian() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  // Still running after `patience`?
  bool still_running_after(std::chrono::milliseconds patience) {
    std::this_thread::sleep_for(patience);
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
    }
    return false;
  }

  // Waits for the end (at most `limit`) and collects what was written.
  void finish(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pid_, -1) << "the guardian did not end";
    stdout_ = drain(out_.read);
    if (err_.read >= 0) stderr_ = drain(err_.read);
  }

  int raw_status() const { return status_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  void reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
  }

  Pipe out_;
  Pipe err_;
  pid_t pid_ = -1;
  int status_ = 0;
  std::string stdout_;
  std::string stderr_;
};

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
    Guardian g(c.args, {});
    g.finish();
    EXPECT_EQ(exit_description(g.raw_status()), "exit 1");
    EXPECT_EQ(g.err(), c.stderr_line);
    EXPECT_EQ(g.out(), "");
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
    Guardian g(c.args, {.cwd = dir.path()});
    g.finish();
    EXPECT_EQ(exit_description(g.raw_status()), "exit 0");
    EXPECT_EQ(g.err(), "");
    EXPECT_EQ(g.out(), "");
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
    Guardian other({dir.path(), "a?b"}, {});
    other.finish();
    EXPECT_EQ(exit_description(other.raw_status()), "exit 0") << "another nonce is another instance";
  }

  Guardian g({dir.path(), std::string("a\xff" "b")}, {});
  ASSERT_TRUE(g.still_running_after(1500ms)) << "the guardian did not recognise its instance";
  // Another instance takes the directory over: ours stands down quietly.
  publish(dir, owner.pid(), "someone-else");
  g.finish();
  EXPECT_EQ(exit_description(g.raw_status()), "exit 0");
  EXPECT_EQ(g.err(), "");
  EXPECT_EQ(g.out(), "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("runtime.json")));
}

// A FIFO where the record belongs: the guardian does not wait for a writer that never comes but
// ends with one line, well within the 2 s an inspection may take.
TEST(CommandLine, RecordThatIsAFifoEndsTheRunWithOneLine) {
  tolva_test::TempDir dir;
  const std::string record = dir.file("runtime.json");
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  Guardian g({dir.path(), "nonce"}, {});
  g.finish(5s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(exit_description(g.raw_status()), "exit 1");
  EXPECT_EQ(g.err(), "tolva-vault-guardian: " + record + " is not a regular file\n");
  EXPECT_EQ(g.out(), "");
}

TEST(CommandLine, ClosedStderrDoesNotKillTheGuardian) {
  Guardian g({}, {.cwd = std::nullopt, .stderr_reader_closed = true});
  g.finish();
  EXPECT_EQ(exit_description(g.raw_status()), "exit 1");
}

}  // namespace
