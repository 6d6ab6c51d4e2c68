// tolva_test_owner LOCK_PATH [REQUESTS]: stands in for the Tolva application that owns a vault.
// It takes the exclusive flock on the runtime lock, says "ready" on standard output, and then
// holds the lock for as long as it lives; only a signal ends it.
//
// tolva_test_owner --inherited FD [REQUESTS]: the same on the open runtime.lock it inherited as
// descriptor FD, an open file description that other processes share (as the children of an
// application that forks, or starts them without close-on-exec, do): they hold the lock it takes
// too, and go on holding it after it died.
//
// With REQUESTS, a FIFO, it also starts guardians when asked, the way the application starts
// its guardian: in its own session and process group, with its own standard input (its
// terminal, when it leads one). Each writer of the FIFO sends one request and closes it: NUL-
// terminated fields, the guardian's standard output and standard error paths, its argv (program
// path first), an empty field, its environment, an empty field. The answer goes to standard
// output: "started PID\n", or "failed ERRNO\n".
//
// Without REQUESTS, SIGUSR1 makes it exec `sleep infinity` (found on PATH) in the same process:
// the same pid and start time, another program. Its lock descriptor is close-on-exec, so the
// lock goes with the exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t exec_requested = 0;

void request_exec(int) { exec_requested = 1; }

bool say(const std::string& line) {
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// One request, read to its writer's close; empty when the FIFO cannot be read.
std::vector<std::string> read_request(const char* fifo) {
  int fd;
  while ((fd = ::open(fifo, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> fields;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  return fields;
}

[[noreturn]] void exec_failed(int report_fd) {
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The guardian's side of the double fork: its streams, then the exec.
[[noreturn]] void become_guardian(const std::vector<std::string>& fields, size_t argv_end, int report_fd) {
  std::vector<char*> argv, envp;
  for (size_t i = 2; i < argv_end; ++i) argv.push_back(const_cast<char*>(fields[i].c_str()));
  argv.push_back(nullptr);
  for (size_t i = argv_end + 1; i < fields.size() && !fields[i].empty(); ++i) {
    envp.push_back(const_cast<char*>(fields[i].c_str()));
  }
  envp.push_back(nullptr);
  const std::string& out = fields[0];
  const std::string& err = fields[1];
  for (auto [path, target] : {std::pair{&out, STDOUT_FILENO}, std::pair{&err, STDERR_FILENO}}) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, target) < 0) exec_failed(report_fd);
    ::close(fd);
  }
  ::execve(argv[0], argv.data(), envp.data());
  exec_failed(report_fd);
}

struct Started {
  pid_t pid = -1;
  int error = 0;
};

// The middle of the double fork: starts the guardian, learns whether its exec went through (the
// report pipe closes with the exec, or carries its errno), tells the owner and ends.
[[noreturn]] void start_from_middle(const std::vector<std::string>& fields, size_t argv_end, int answer_fd) {
  Started started;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    started.error = errno;
  } else if ((started.pid = ::fork()) == 0) {
    become_guardian(fields, argv_end, report[1]);
  } else if (started.pid < 0) {
    started.error = errno;
  } else {
    ::close(report[1]);
    ssize_t n;
    while ((n = ::read(report[0], &started.error, sizeof started.error)) < 0 && errno == EINTR) {
    }
    if (n != sizeof started.error) started.error = 0;
    if (started.error != 0) ::waitpid(started.pid, nullptr, 0);
  }
  (void)!::write(answer_fd, &started, sizeof started);
  ::_exit(0);
}

// Starts the guardian of one request. The double fork leaves it in this session and process
// group, on this terminal, while its parent becomes whoever adopts orphans above us (the test,
// as its pid namespace's init or as a subreaper), which can then wait for it like a child of its
// own. The terminal's signals reach a process by its group and its session, never by its
// parent, so that changes nothing they do.
std::string start_guardian(const std::vector<std::string>& fields) {
  size_t argv_end = 2;
  while (argv_end < fields.size() && !fields[argv_end].empty()) ++argv_end;
  if (argv_end == 2 || argv_end == fields.size()) return "failed " + std::to_string(EINVAL) + "\n";
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "failed " + std::to_string(errno) + "\n";
  const pid_t middle = ::fork();
  if (middle == 0) start_from_middle(fields, argv_end, answer[1]);
  ::close(answer[1]);
  Started started{.pid = -1, .error = middle < 0 ? errno : ECHILD};
  if (middle > 0) {
    ssize_t n;
    while ((n = ::read(answer[0], &started, sizeof started)) < 0 && errno == EINTR) {
    }
    if (n != sizeof started) started = {.pid = -1, .error = ECHILD};
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(answer[0]);
  if (started.error != 0) return "failed " + std::to_string(started.error) + "\n";
  return "started " + std::to_string(started.pid) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The lock is named by its path, or by the descriptor the owner inherited; a request FIFO may follow.
  const bool inherited = argc >= 3 && std::strcmp(argv[1], "--inherited") == 0;
  const int lock_args = inherited ? 2 : 1;
  if (argc < 1 + lock_args || argc > 2 + lock_args) {
    std::fprintf(stderr, "usage: tolva_test_owner (LOCK_PATH | --inherited FD) [REQUESTS]\n");
    return 2;
  }
  // Tests end this stand-in with the signals of a terminal, Ctrl-\ among them: no core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Close-on-exec, so nothing this process might start could keep the lock alive after it.
  // A flock needs no write access, and a file system with a file open for writing cannot be
  // remounted read-only under it (as a test does to the runtime directory).
  int fd = inherited ? std::atoi(argv[2]) : ::open(argv[1], O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || (inherited && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)) {
    std::fprintf(stderr, "tolva_test_owner: open %s: %s\n", argv[lock_args], std::strerror(errno));
    return 1;
  }
  // Blocking: a guardian probing the lock holds it only for an instant.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "tolva_test_owner: flock %s: %s\n", argv[lock_args], std::strerror(errno));
      return 1;
    }
  }
  // Guardians started on request keep the signal mask as it was: only a lone owner waits for
  // SIGUSR1, which stays blocked from before "ready" on except while waited for, so none can
  // slip in before the wait.
  const bool requests = argc == 2 + lock_args;
  sigset_t usr1{}, waiting{};
  if (!requests) {
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);
    struct sigaction on_usr1{};
    on_usr1.sa_handler = request_exec;
    ::sigaction(SIGUSR1, &on_usr1, nullptr);
  }
  if (!say("ready\n")) return 1;
  if (requests) {
    for (;;) {
      const std::vector<std::string> request = read_request(argv[1 + lock_args]);
      if (request.empty()) break;
      if (!say(start_guardian(request))) break;
    }
    for (;;) ::pause();
  }
  while (!exec_requested) ::sigsuspend(&waiting);
  ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  ::execlp("sleep", "sleep", "infinity", static_cast<char*>(nullptr));
  std::fprintf(stderr, "tolva_test_owner: exec sleep: %s\n", std::strerror(errno));
  return 1;
}
