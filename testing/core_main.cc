// tolva_test_core LOG PID...: stands in for the vault's standalone core, which supervises the
// nodes' processes. It watches each process it is given (through a pidfd: they need not be its
// children), and the moment one ends it starts it again with the same command line, as its own
// child, and watches that one in turn. LOG is created once everything is watched; each process
// it starts is one line appended to it:
// "PID START_TICKS\n" (the start tick of its stat), so that whoever cleans up can tell it from a
// later owner of the pid.
//
// SIGTERM ends it at once, starting nothing more (status 0), unless SIGTERM was ignored when it
// started: then it ignores it, as a core that does not stop when asked. At most 50 restarts per
// process, so that a program that cannot start again does not spin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kRestartLimit = 50;

volatile sig_atomic_t g_stop = 0;
void on_sigterm(int) { g_stop = 1; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> command_line_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

// Field 22 of stat, read after the last ')' (the name may hold anything).
std::string start_ticks_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "0";
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t space = stat.find(' ', at);
    if (space == std::string::npos) space = stat.size();
    fields.push_back(stat.substr(at, space - at));
    at = space + 1;
  }
  return fields.size() > 19 ? fields[19] : "0";  // field 3 is fields[0]
}

struct Watched {
  std::vector<std::string> args;
  pid_t pid;
  int pidfd;
  bool ours;  // started here, so reaped here
  int restarts = 0;
};

pid_t start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tolva_test_core LOG PID...\n");
    return 64;
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  if (now.sa_handler != SIG_IGN) {
    struct sigaction on_term {};
    on_term.sa_handler = on_sigterm;
    ::sigaction(SIGTERM, &on_term, nullptr);  // no SA_RESTART: the poll below returns at once
  }
  std::vector<Watched> watched;
  for (int i = 2; i < argc; ++i) {
    const pid_t pid = static_cast<pid_t>(std::atol(argv[i]));
    auto args = command_line_of(pid);
    const int fd = pidfd_open(pid);
    if (args.empty() || fd < 0) return 66;
    watched.push_back({std::move(args), pid, fd, false});
  }
  // Created once everything is watched: whoever started it may go on from here.
  const int log = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return 65;

  while (!g_stop) {
    std::vector<pollfd> fds;
    for (const auto& w : watched) fds.push_back({w.pidfd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 67;
    for (size_t i = 0; i < watched.size() && !g_stop; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Watched& w = watched[i];
      if (w.ours) ::waitpid(w.pid, nullptr, 0);
      ::close(w.pidfd);
      if (w.restarts++ >= kRestartLimit) {
        w.pidfd = -1;  // poll skips it from now on
        continue;
      }
      w.pid = start(w.args);
      w.ours = true;
      w.pidfd = pidfd_open(w.pid);
      const std::string line = std::to_string(w.pid) + " " + start_ticks_of(w.pid) + "\n";
      (void)!::write(log, line.data(), line.size());
    }
  }
  return 0;
}
