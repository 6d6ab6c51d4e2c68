/*
 * Runs a guardian process and collects its exit status, times and output. Starting one builds a
 * launch specification, while adopting one takes over a pid and its capture descriptors; both end
 * in a GuardianRun whose reaper thread alone waits for that pid. The reaper fills the result and
 * sets `done` under the mutex, then wakes the waiters. Signals are sent under the same mutex and
 * only before `done`, so they cannot reach a later process with the same pid.
 */
#include "testing/guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/files.h"

extern char** environ;

namespace tolva_test {
namespace {

// Reads errno itself, so it must be called right after the call that failed.
[[noreturn]] void failed(const std::string& what) {
  throw std::runtime_error("guardian run: " + what + ": " + std::strerror(errno));
}

}  // namespace

// Later steps win: the inherited environment, then the PATH prefix, then the options' own entries,
// which may replace PATH again or bring back the log variable dropped below.
std::vector<std::string> guardian_environment(const GuardianOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Diagnostics of the guardian are on only where a test (or the demo) asks for them.
    if (!std::string_view(*e).starts_with("TOLVA_GUARDIAN_LOG=")) env.emplace_back(*e);
  }
  auto set = [&](const std::string& key, const std::string& value) {
    for (auto& e : env) {
      // The "=" is part of the comparison, so setting PATH leaves an entry such as PATHEXT=x
      // alone.
      if (e.compare(0, key.size() + 1, key + "=") == 0) {
        e = key + "=" + value;
        return;
      }
    }
    env.push_back(key + "=" + value);
  };
  if (options.path_prefix) {
    const char* path = std::getenv("PATH");
    set("PATH", *options.path_prefix + ":" + (path ? path : "/usr/bin:/bin"));
  }
  for (const auto& [key, value] : options.env) set(key, value);
  return env;
}

struct GuardianRun::State {
  pid_t pid = -1;
  SteadyTime started_at;
  int out_fd = -1;  // captures, when the options asked for no descriptor of their own
  int err_fd = -1;
  int pty_master = -1;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // reaped: from then on the pid is not ours and gets no signal
  GuardianResult result;
  std::thread reaper;

  // Runs after the reaper has been joined, so no read is in progress on these descriptors. Streams
  // the caller directed elsewhere are not stored here and stay open.
  ~State() {
    for (int fd : {out_fd, err_fd, pty_master}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

GuardianRun::GuardianRun(std::unique_ptr<State> state) : state_(std::move(state)) {
  State* s = state_.get();
  // The thread keeps a plain pointer to the state, which is valid because the destructor joins the
  // thread before the state is freed.
  s->reaper = std::thread([s] {
    // Wait without reaping first, so the time of exit is taken at once and the pid stays ours
    // (unreaped) until `done` is set under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const SteadyTime exited = std::chrono::steady_clock::now();
    std::lock_guard lock(s->mu);
    int status = 0;
    // The child has already exited, so this does not block while the lock is held.
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->result.wait_status = status;
    if (WIFEXITED(status)) s->result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s->result.signal = WTERMSIG(status);
    s->result.started_at = s->started_at;
    s->result.exited_at = exited;
    // The output is read before `done` is set, so a waiter never sees a result without it.
    // Anything a surviving descendant writes later is not included.
    s->result.stdout_text = read_from_start(s->out_fd);
    s->result.stderr_text = read_from_start(s->err_fd);
    s->done = true;
    s->cv.notify_all();
  });
}

GuardianRun::~GuardianRun() {
  {
    // The lock must be released before the join: the reaper needs it to finish, and holding it
    // would deadlock.
    std::lock_guard lock(state_->mu);
    // The check for a positive pid matters because kill() with -1 would signal every process it
    // may, and with 0 the caller's own group.
    if (!state_->done && state_->pid > 0) ::kill(state_->pid, SIGKILL);
  }
  state_->reaper.join();
}

// These three need no lock: the values are set before the reaper starts and do not change
// afterwards.
pid_t GuardianRun::pid() const { return state_->pid; }
SteadyTime GuardianRun::started_at() const { return state_->started_at; }
int GuardianRun::pty_master() const { return state_->pty_master; }

bool GuardianRun::alive() const {
  std::lock_guard lock(state_->mu);
  return !state_->done;
}

std::optional<GuardianResult> GuardianRun::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The condition is tested before sleeping, so a finished run returns at once even with a timeout
  // of 0. After a timeout the process keeps running and wait may be called again.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return std::nullopt;
  return state_->result;
}

GuardianResult GuardianRun::kill_and_wait() {
  std::unique_lock lock(state_->mu);
  // A process that has already been reaped gets no signal, and its real exit status is returned.
  if (!state_->done && state_->pid > 0) ::kill(state_->pid, SIGKILL);
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->result;
}

std::unique_ptr<GuardianRun> start_guardian(const std::string& binary, const GuardianOptions& options) {
  auto state = std::make_unique<GuardianRun::State>();
  LaunchSpec spec;
  spec.argv = {binary};
  if (options.args) spec.argv.insert(spec.argv.end(), options.args->begin(), options.args->end());
  spec.uid = options.uid;
  spec.gid = options.gid;
  spec.cwd = options.cwd;
  spec.inherited_fds = options.inherited_fds;
  spec.env = guardian_environment(options);
  spec.address_space_limit = options.address_space_limit;
  spec.descriptor_limit = options.descriptor_limit;
  spec.descriptor_limit_soft_only = options.descriptor_limit_soft_only;
  // A stream the options do not direct is captured.
  if (!options.stdout_fd) state->out_fd = memory_file("guardian-stdout");
  if (!options.stderr_fd) state->err_fd = memory_file("guardian-stderr");
  // For a stream the caller directs, the capture descriptor stays -1 and its text in the result is
  // empty.
  spec.stdout_fd = options.stdout_fd.value_or(state->out_fd);
  spec.stderr_fd = options.stderr_fd.value_or(state->err_fd);
  if (options.stdin_mode == GuardianOptions::Stdin::Pty) {
    // The state keeps the master open for the whole run, since closing it would hang up the
    // guardian's terminal.
    state->pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (state->pty_master < 0 || ::grantpt(state->pty_master) != 0 || ::unlockpt(state->pty_master) != 0) {
      failed("pty");
    }
    const char* slave = ::ptsname(state->pty_master);
    if (!slave) failed("ptsname");
    spec.terminal = slave;
  }
  // Taken before the launch, so durations measured from it include the launch itself.
  state->started_at = std::chrono::steady_clock::now();
  state->pid = launch(spec);
  return std::make_unique<GuardianRun>(std::move(state));
}

// The pid must be an unreaped child of this process, or the reaper cannot wait for it. Both
// descriptors now belong to the run, which closes them; -1 means not captured.
std::unique_ptr<GuardianRun> adopt_guardian(pid_t pid, SteadyTime started_at, int out_fd, int err_fd) {
  auto state = std::make_unique<GuardianRun::State>();
  state->pid = pid;
  state->started_at = started_at;
  state->out_fd = out_fd;
  state->err_fd = err_fd;
  return std::make_unique<GuardianRun>(std::move(state));
}

}  // namespace tolva_test
