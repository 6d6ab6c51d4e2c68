/*
 * Starts programs by fork and exec and tells the caller, as an exception, when one could not
 * start. launch() lays out a Prepared and calls fork_once(); the child goes through become() to
 * execve, while the parent blocks on a report pipe that either closes with the exec or carries an
 * errno. Child owns the resulting pid, and its reaped_ flag decides whether that pid may still be
 * signalled or waited for. The waiting functions poll /proc against a steady-clock deadline.
 */
#include "testing/process_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "testing/files.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/helpers/process_table.h"

extern char** environ;

namespace tolva_test {
namespace {

using namespace std::chrono_literals;

std::string os_text(int err) { return std::strerror(err); }

// What the child needs, laid out before the fork so that the child allocates nothing.
struct Prepared {
  std::string program;
  std::vector<std::string> args;
  // Points into args, as envp points into the strings of the spec: both must stay alive and
  // unchanged until the exec, and a copy of a Prepared would still point into the original.
  std::vector<char*> argv;
  std::vector<char*> envp;
  char* const* env = environ;

  explicit Prepared(const LaunchSpec& spec) {
    if (spec.argv.empty()) throw std::runtime_error("launch with an empty command line");
    // The PATH lookup happens here because it is not something a forked child may do. A name such
    // as "sleep" is looked up, "./sleep" is taken as it is.
    program = spec.argv[0].find('/') == std::string::npos ? find_program(spec.argv[0]) : spec.argv[0];
    args = spec.argv;
    // Changes only what the process sees; program was taken from the spec before, so the file
    // executed stays the same.
    if (spec.exec_name) args[0] = *spec.exec_name;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!spec.env.empty()) {
      for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
};

// Sends the errno through the report pipe, where fork_once() turns it into an exception. _exit
// skips the parent's atexit handlers and unflushed stdio buffers, which the fork copied.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The child's part, from the fork to the exec.
[[noreturn]] void become(const LaunchSpec& spec, const Prepared& p, int report_fd) {
  // A blocked mask and ignored signals survive an exec, so without this reset the program would
  // inherit whatever the launching process had blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The calls for SIGKILL and SIGSTOP are refused by the kernel, so results are not checked.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  // Has to follow the loop, which would put SIGTERM back to its default. Unlike a handler, SIG_IGN
  // lasts through the exec.
  if (spec.ignore_sigterm) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, nullptr);
  }
  int in = spec.stdin_fd;
  if (spec.terminal) {
    // Only a session leader can acquire a controlling terminal, so this precedes TIOCSCTTY. setsid
    // cannot be called by a process group leader, which a freshly forked child is not.
    if (::setsid() < 0) child_fail(report_fd, errno);
    in = ::open(spec.terminal->c_str(), O_RDWR);
    if (in < 0) child_fail(report_fd, errno);
    if (::ioctl(in, TIOCSCTTY, 0) != 0) child_fail(report_fd, errno);
  }
  // A failure here matters only if a stream asks for the null device: the loop below then finds a
  // negative descriptor and reports EBADF.
  const int null_fd = ::open("/dev/null", O_RDWR);
  // Lift every source above the standard numbers first, so no dup2 overwrites another source.
  int src[3] = {in, spec.stdout_fd, spec.stderr_fd};
  // Example: with stdout_fd 2 and stderr_fd 1, a direct dup2(2, 1) would destroy the source of
  // stderr before it was copied. Lifted to, say, 5 and 6, both survive.
  for (int& fd : src) {
    if (fd == kClosedStream) continue;
    if (fd == kNullStream) fd = null_fd;
    if (fd < 0) child_fail(report_fd, EBADF);
    fd = ::fcntl(fd, F_DUPFD, 3);
    if (fd < 0) child_fail(report_fd, errno);
  }
  // dup2 leaves close-on-exec off on its copy, so 0 to 2 stay open through the exec while the
  // lifted sources are closed by the marking below.
  for (int i = 0; i < 3; ++i) {
    if (src[i] == kClosedStream) {
      ::close(i);
    } else if (::dup2(src[i], i) < 0) {
      child_fail(report_fd, errno);
    }
  }
  // Nothing of the parent leaks into the child (least of all a lock or a pipe end).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback where close_range or its flag is not supported; unused numbers just fail.
    // Descriptors are marked, not closed, because report_fd must stay usable until the exec.
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Comes after the marking, which covered these too. Numbers below 3 are refused since they
  // belong to the streams set up above.
  for (int fd : spec.inherited_fds) {
    if (fd < 3 || ::fcntl(fd, F_SETFD, 0) != 0) child_fail(report_fd, EBADF);
  }
  // Done before the uid changes, so the directory is entered with the launcher's rights. A
  // relative program path is resolved by execve from here.
  if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) child_fail(report_fd, errno);
  // Groups and gid go first: once setresuid has given up root, changing them would be refused.
  // Setting the real, effective and saved ids leaves no old one to return to.
  if (spec.uid) {
    const gid_t g = spec.gid ? *spec.gid : static_cast<gid_t>(*spec.uid);
    if (::setgroups(0, nullptr) != 0) child_fail(report_fd, errno);
    if (::setresgid(g, g, g) != 0) child_fail(report_fd, errno);
    if (::setresuid(*spec.uid, *spec.uid, *spec.uid) != 0) child_fail(report_fd, errno);
  } else if (spec.gid) {
    if (::setresgid(*spec.gid, *spec.gid, *spec.gid) != 0) child_fail(report_fd, errno);
  }
  // Limits follow the uid change: lowering one needs no privilege, but raising a hard limit after
  // giving up root fails and is reported.
  if (spec.address_space_limit) {
    const rlimit lim{static_cast<rlim_t>(*spec.address_space_limit), static_cast<rlim_t>(*spec.address_space_limit)};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) child_fail(report_fd, errno);
  }
  if (spec.descriptor_limit) {
    rlimit lim{static_cast<rlim_t>(*spec.descriptor_limit), static_cast<rlim_t>(*spec.descriptor_limit)};
    // Example: a limit of 13 under a hard limit of 4096 gives 13/13 by default; with soft only,
    // getrlimit first loads the current pair and the next line makes it 13/4096. Descriptors
    // already open above the limit keep working.
    if (spec.descriptor_limit_soft_only && ::getrlimit(RLIMIT_NOFILE, &lim) != 0) child_fail(report_fd, errno);
    lim.rlim_cur = static_cast<rlim_t>(*spec.descriptor_limit);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) child_fail(report_fd, errno);
  }
  ::execve(p.program.c_str(), p.argv.data(), p.env);
  child_fail(report_fd, errno);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One fork: the pid, or nothing when the child did not get `wanted` (it then ended at once,
// before anything of the program ran, and is reaped).
std::optional<pid_t> fork_once(const LaunchSpec& spec, const Prepared& p, std::optional<pid_t> wanted) {
  // Close-on-exec is what signals success: the exec closes the child's write end and the parent
  // reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + os_text(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("fork: " + os_text(err));
  }
  if (pid == 0) {
    if (wanted && ::getpid() != *wanted) ::_exit(0);
    become(spec, p, report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until the exec or a failure. The parent's own write end must be closed by now, or end
  // of file would never come.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (wanted && pid != *wanted) {
    reap(pid);
    return std::nullopt;
  }
  // Bytes arrived, so the exec did not happen; the child is reaped before throwing, leaving no
  // zombie.
  if (n > 0) {
    reap(pid);
    throw std::runtime_error("cannot start " + p.program + ": " + os_text(err));
  }
  return pid;
}

void set_last_pid(pid_t last) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string text = std::to_string(last);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write ns_last_pid: " + os_text(errno));
}

// The host's pid namespace has a fixed inode number (the kernel's PROC_PID_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;

}  // namespace

bool in_private_pid_namespace() {
  struct stat st {};
  // False also when /proc cannot be read, which makes launch() refuse a chosen pid.
  return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitialPidNamespace;
}

pid_t launch(const LaunchSpec& spec) {
  const Prepared p(spec);
  pid_t pid = -1;
  if (!spec.pid) {
    // With no wanted pid, fork_once() returns a pid or throws, so there is a value to take.
    pid = *fork_once(spec, p, std::nullopt);
  } else {
    if (!in_private_pid_namespace()) throw std::runtime_error("a chosen pid needs a private pid namespace");
    for (int attempt = 0; attempt < 100 && pid < 0; ++attempt) {
      // Example: for pid 500 this writes 499, and the next fork in the namespace gets 500. If
      // another process forks in between, ours gets a different pid, ends at once, and the loop
      // tries again.
      set_last_pid(*spec.pid - 1);
      if (auto got = fork_once(spec, p, spec.pid)) {
        pid = *got;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (pid < 0) throw std::runtime_error("pid " + std::to_string(*spec.pid) + " never became free");
  }
  // Compares with args[0], not program, because exec_name may have replaced it.
  if (spec.wait_until_shown) wait_until_shown(pid, p.args[0], {}, 2s);
  return pid;
}

Child Child::start(const LaunchSpec& spec) {
  Child c;
  c.pid_ = launch(spec);
  // Cleared only once launch() has returned: if it throws, the Child still counts as reaped and
  // its destructor signals nothing.
  c.reaped_ = false;
  return c;
}

Child Child::spawn(const std::vector<std::string>& argv) { return start(LaunchSpec{.argv = argv}); }

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_), gone_at_(o.gone_at_) {
  // The source gives up ownership, so its destructor neither kills nor waits for the process now
  // held here.
  o.reaped_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far before its pid is overwritten; the self-assignment check keeps
    // this from killing the very child being assigned.
    kill_and_reap();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    gone_at_ = o.gone_at_;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::reaped_with(int status) {
  reaped_ = true;
  status_ = status;
  // The time the end was noticed, which may be later than the end itself.
  if (!gone_at_) gone_at_ = std::chrono::steady_clock::now();
}

int Child::wait() {
  // Later calls return the stored status; the pid is not waited for again once it is free for
  // reuse.
  if (!reaped_) reaped_with(reap(pid_));
  return status_;
}

bool Child::poll() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is no such child left to wait for,
  // which counts as gone with status 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_with(status);
  return reaped_;
}

void Child::kill() {
  // An unreaped child keeps its pid reserved even as a zombie, so the signal cannot hit a
  // stranger. The check on pid_ matters because kill(-1) would address every process it may
  // signal.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void Child::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  kill();
  wait();
}

Child spawn_on_pid(pid_t pid, const std::vector<std::string>& argv) {
  return Child::start(LaunchSpec{.argv = argv, .pid = pid});
}

int Finished::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Finished run(LaunchSpec spec) {
  // Files instead of pipes: nothing has to drain them while the child runs, so large output cannot
  // block it during wait().
  const tolva_qemu::UniqueFd out(memory_file("stdout"));
  const tolva_qemu::UniqueFd err(memory_file("stderr"));
  spec.stdout_fd = out.get();
  spec.stderr_fd = err.get();
  Finished f;
  f.status = Child::start(spec).wait();
  f.out = read_from_start(out.get());
  f.err = read_from_start(err.get());
  return f;
}

uint64_t process_start_time(pid_t pid) {
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  if (!e) throw std::runtime_error("no process " + std::to_string(pid) + " to read a start time of");
  return e->start_time;
}

uint64_t thread_start_time(pid_t tid) {
  auto stat = tolva_qemu::helpers::parse_proc_stat(read_text("/proc/" + std::to_string(tid) + "/stat"));
  auto boot = tolva_qemu::helpers::current_boot_time();
  if (!stat || !boot) throw std::runtime_error("no thread " + std::to_string(tid) + " to read a start time of");
  // Clock ticks since boot become whole seconds: at 100 ticks per second, 12345 ticks add 123 to
  // the boot time.
  return *boot + stat->start_ticks / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
}

bool wait_until_shown(pid_t pid, std::string_view argv0, std::string_view name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {.details = true});
    if (!e || e->zombie) return false;
    if (!e->args.empty() && e->args.front() == argv0 && (name.empty() || e->name == name)) return true;
    // Checked after looking, so even a zero timeout examines the process once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::string threads_program() { return TOLVA_TEST_THREADS_BINARY; }

bool wait_until_first_thread_ended(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    // Read from stat directly rather than through the table's rule, which is what tests of it
    // put to the test.
    auto stat = tolva_qemu::helpers::parse_proc_stat(read_text(stat_path));
    if (!stat) return false;
    // Z with more than one thread means only the first has ended; with a count of one, the whole
    // process is a zombie and the answer is false.
    if (stat->state == 'Z') return stat->threads > 1;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<pid_t> other_thread_ids(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  // With the error code given, a process that does not exist yields an empty list instead of an
  // exception on opening.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid != pid) ids.push_back(tid);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Child start_waiting_threads(int threads, const std::vector<std::string>& args) {
  std::vector<std::string> argv{threads_program(), "waiting", std::to_string(threads)};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = Child::start({.argv = argv});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The first thread is not counted: for threads = 3 this waits for three others, four in all. If
  // it throws, the Child's destructor kills and reaps the process.
  while (other_thread_ids(child.pid()).size() < static_cast<size_t>(threads)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the threads of " + std::to_string(child.pid()) + " did not start");
    }
    std::this_thread::sleep_for(1ms);
  }
  return child;
}

char process_state(pid_t pid) {
  std::string text;
  try {
    text = read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::runtime_error&) {
    return '\0';
  }
  auto stat = tolva_qemu::helpers::parse_proc_stat(text);
  return stat ? stat->state : '\0';
}

bool wait_until_stopped(pid_t pid, bool stopped, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One comparison serves both directions. A process that is gone has state '\0', so it counts
    // as not stopped.
    if ((process_state(pid) == 'T') == stopped) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool child_ended(pid_t pid) {
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  return !e || e->zombie;
}

bool wait_until_gone(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline is checked before looking, so a timeout of 0 returns false without examining the
  // process.
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace tolva_test
