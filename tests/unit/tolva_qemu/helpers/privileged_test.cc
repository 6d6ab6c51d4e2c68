#include "tolva_qemu/helpers/privileged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/proc_test_util.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/os.h"

namespace tolva_qemu::helpers {
namespace {

using proc_test::Finished;
using proc_test::kProbe;
using tolva_test::Child;
using tolva_test::TempDir;

TEST(PrivilegedCommand, KillCommandAndScriptText) {
  const uint32_t pids[] = {12, 7, 4294967295u};
  EXPECT_EQ(privileged_kill_command(pids), "kill -9 12 7 4294967295");
  EXPECT_EQ(osascript_script(R"(echo "a\b" \")"),
            R"(do shell script "echo \"a\\b\" \\\"" with administrator privileges with prompt )"
            R"("Tolva needs administrator access.")");
  EXPECT_EQ(real_os(), real_os());
}

// A stand-in osascript first on PATH: records what it was given, checks what it inherited, then
// undoes AppleScript's string escaping and runs the command as `do shell script` would.
class FakeOsascript : public ::testing::Test {
 protected:
  void SetUp() override {
    tolva_test::write_text(dir_.file("osascript"), R"SH(#!/bin/sh
log="$(dirname "$0")/log"
printf '%s\n' "$#" "$1" "$2" > "$log"
if [ -e /proc/$$/fd/57 ]; then echo leaked-fd >> "$log"; fi
grep -E '^(SigBlk|SigIgn):' /proc/self/status >> "$log"
[ -t 0 ] && echo stdin-tty >> "$log"
echo "osascript says hello"
echo "osascript complains" >&2
prefix='do shell script "'
suffix='" with administrator privileges with prompt "Tolva needs administrator access."'
script="$2"
case "$script" in "$prefix"*"$suffix") ;; *) echo malformed >> "$log"; exit 99 ;; esac
body="${script#"$prefix"}"
body="${body%"$suffix"}"
command="$(printf '%s' "$body" | sed 's/\\\(.\)/\1/g')"
exec sh -c "$command"
)SH");
    std::filesystem::permissions(dir_.file("osascript"), std::filesystem::perms::owner_all);
  }

  Finished privileged(const std::string& command, const std::string& path) {
    return proc_test::run({kProbe, "privileged", command}, -1, {"PATH=" + path});
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string text = tolva_test::read_text(dir_.file("log")), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  TempDir dir_;
};

TEST_F(FakeOsascript, CommandReachesTheShellUnchanged) {
  const std::string out = dir_.file("out");
  const std::string text = R"(back\slash "double" \"both\" \\ end\)";
  const std::string command = "printf '%s' '" + text + "' > " + out;
  Finished f = privileged(command, dir_.path() + ":/usr/bin:/bin");
  EXPECT_EQ(f.exit_code(), 0) << f.err;
  EXPECT_EQ(tolva_test::read_text(out), text);
  EXPECT_EQ(f.out, "") << "osascript's output is not shown";
  EXPECT_EQ(f.err, "");
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "2");
  EXPECT_EQ(lines[1], "-e");
  EXPECT_EQ(lines[2], osascript_script(command));
  // Nothing but 0, 1 and 2 inherited; default signal dispositions and no blocked signals. glibc's
  // posix_spawn leaves its own two internal signals (32 and 33) ignored; nothing else may be.
  EXPECT_EQ(lines[3], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(lines[4].starts_with("SigIgn:\t"));
  EXPECT_EQ(std::stoull(lines[4].substr(8), nullptr, 16) & ~0x180000000ull, 0u) << lines[4];
  EXPECT_EQ(lines.size(), 5u) << lines.back();
}

TEST_F(FakeOsascript, ExitStatusAndMissingProgram) {
  EXPECT_EQ(privileged("exit 1", dir_.path() + ":/usr/bin:/bin").exit_code(), 1);
  EXPECT_EQ(privileged("kill -9 2147483647", dir_.path() + ":/usr/bin:/bin").exit_code(), 1);
  EXPECT_EQ(privileged("true", dir_.path() + ":/usr/bin:/bin").exit_code(), 0);

  Finished missing = privileged("true", dir_.file("nothing-here"));
  EXPECT_EQ(missing.exit_code(), 2);
  EXPECT_EQ(missing.err, "Failed to run osascript: No such file or directory\n");
}

// On a terminal the command goes through sudo (we are root, so it asks for nothing), and what
// it prints lands on our standard error: the guardian's standard output stays empty.
TEST(PrivilegedOnTerminal, SudoOutputGoesToStderr) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a password-less sudo";
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master), slave_fd(slave);
  Finished ok = proc_test::run({kProbe, "privileged", "echo through-sudo; id -u"}, slave_fd.get());
  EXPECT_EQ(ok.exit_code(), 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_NE(ok.err.find("through-sudo\n0\n"), std::string::npos) << ok.err;

  // sudo gives its command the dispositions it started with: the defaults, although the probe
  // ignores the terminal's signals as the guardian does (glibc's posix_spawn leaves its own two
  // internal signals, 32 and 33, ignored).
  Finished signals = proc_test::run({kProbe, "privileged", "grep -E '^Sig(Blk|Ign):' /proc/self/status"}, slave_fd.get());
  EXPECT_EQ(signals.exit_code(), 0) << signals.err;
  const size_t ign = signals.err.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << signals.err;
  EXPECT_EQ(std::stoull(signals.err.substr(ign + 8), nullptr, 16) & ~0x180000000ull, 0u) << signals.err;
  EXPECT_NE(signals.err.find("SigBlk:\t0000000000000000\n"), std::string::npos) << signals.err;

  Finished no = proc_test::run({kProbe, "privileged", "exit 3"}, slave_fd.get());
  EXPECT_EQ(no.exit_code(), 1) << no.err;

  Finished missing = proc_test::run({kProbe, "privileged", "true"}, slave_fd.get(), {"PATH=/nonexistent"});
  EXPECT_EQ(missing.exit_code(), 2);
  EXPECT_EQ(missing.err, "Failed to run sudo: No such file or directory\n");
}

// A run of the probe that must end by itself within `limit`; killed and reported otherwise.
struct Bounded {
  std::optional<int> exit_code;  // nothing when it had to be killed, or a signal ended it
  std::string out, err;
};
Bounded run_within(tolva_test::LaunchSpec spec, std::chrono::milliseconds limit) {
  const UniqueFd out(tolva_test::memory_file("out")), err(tolva_test::memory_file("err"));
  spec.stdout_fd = out.get();
  spec.stderr_fd = err.get();
  Child child = Child::start(spec);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child.poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Bounded result;
  if (child.reaped() && WIFEXITED(child.status())) result.exit_code = WEXITSTATUS(child.status());
  child.kill_and_reap();
  result.out = tolva_test::read_from_start(out.get());
  result.err = tolva_test::read_from_start(err.get());
  return result;
}

// Everything the pty's master side shows within `limit`, until `until` appears in it.
std::string read_terminal(int master, const std::string& until, std::chrono::milliseconds limit) {
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (shown.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  return shown;
}

// The terminal a privileged kill would ask its password on may be gone by then: its window
// closed (the pty's master side), the session leader that held it as its controlling terminal
// ended, or it closes while sudo waits for the password. The privileged step then fails at once
// and says so; it never waits for an answer that cannot come. sudo runs for real, as nobody,
// who needs a password.
TEST(PrivilegedOnTerminal, AGoneTerminalFailsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as nobody";
  constexpr auto kLimit = std::chrono::seconds(10);
  TempDir reachable;
  ASSERT_EQ(::chmod(reachable.path().c_str(), 0755), 0);
  const std::string probe = reachable.file("proc_probe");
  tolva_test::copy_program(kProbe, probe);
  const std::string path = "PATH=" + reachable.path() + ":/usr/bin:/bin";

  {
    SCOPED_TRACE("closed: a hung-up terminal is not a terminal, so osascript is tried, not sudo");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd slave_fd(slave);
    ::close(master);
    errno = 0;
    EXPECT_FALSE(::isatty(slave_fd.get()));
    EXPECT_EQ(errno, EIO);
    tolva_test::write_text(reachable.file("sudo"), "#!/bin/sh\ntouch " + reachable.file("sudo-ran") + "\n", 0755);
    Bounded closed = run_within({.argv = {probe, "privileged", "true"}, .stdin_fd = slave_fd.get(), .env = {path}},
                                kLimit);
    EXPECT_EQ(closed.exit_code, std::optional<int>(2)) << closed.err;
    EXPECT_EQ(closed.err, "Failed to run osascript: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(reachable.file("sudo-ran")));
    std::filesystem::remove(reachable.file("sudo"));
  }
  {
    SCOPED_TRACE("no controlling terminal: sudo cannot ask, and refuses");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd master_fd(master), slave_fd(slave);
    Bounded orphaned = run_within({.argv = {"setsid", "--wait", probe, "privileged", "true"},
                                   .uid = 65534,
                                   .stdin_fd = slave_fd.get(),
                                   .env = {path}},
                                  kLimit);
    EXPECT_EQ(orphaned.exit_code, std::optional<int>(1)) << orphaned.err;
    pollfd shown{master_fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&shown, 1, 0), 0) << "sudo wrote to the terminal";
  }
  {
    SCOPED_TRACE("closed at the prompt: sudo's read fails, and so does the command");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The slave stays open here until the master closes, so the master reads nothing but what
    // sudo writes, and the terminal is there when the probe opens it.
    UniqueFd master_fd(master), slave_fd(slave);
    const std::string terminal = ::ptsname(master);
    std::optional<Bounded> prompted;
    std::thread run([&] {
      prompted = run_within({.argv = {probe, "privileged", "true"}, .uid = 65534, .terminal = terminal, .env = {path}},
                            kLimit);
    });
    EXPECT_NE(read_terminal(master_fd.get(), "password", kLimit).find("password"), std::string::npos);
    master_fd.reset();
    run.join();
    ASSERT_TRUE(prompted);
    EXPECT_EQ(prompted->exit_code, std::optional<int>(1)) << prompted->err;
  }
}

}  // namespace
}  // namespace tolva_qemu::helpers
