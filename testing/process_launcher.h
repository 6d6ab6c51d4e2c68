#pragma once
// Starting the processes of tests, the demo and the benchmarks. One launcher for all of them:
// fork + exec (some children run under another uid, on a terminal of their own, or on a pid
// chosen in advance, which posix_spawn cannot give), with the signal mask emptied and every
// disposition back at its default, and nothing of the parent beyond the three standard streams
// (and the descriptors it is asked to pass on).
// Everything the child needs is prepared before the fork; the child calls only async-signal-safe
// functions, so a launcher in a threaded test is safe.
//
// A Child owns what it started: killed (SIGKILL) and reaped on destruction unless reaped
// already, and never signalled once reaped, so a pid the kernel may have handed on is never hit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_test {

using SteadyTime = std::chrono::steady_clock::time_point;

// Thrown by a wait of the testing library when its `cancelled` answers true (the demo's
// SIGINT/SIGTERM).
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};
using Cancelled = std::function<bool()>;

// A standard stream of a launched process: the null device, or none at all.
inline constexpr int kNullStream = -1;
inline constexpr int kClosedStream = -2;

struct LaunchSpec {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv{};
  // What the process sees as its argv[0], in place of the program.
  std::optional<std::string> exec_name{};
  // Run under this uid (the gid the same unless given), with no supplementary groups.
  std::optional<uid_t> uid{};
  std::optional<gid_t> gid{};
  // Descriptors of this process, or kNullStream / kClosedStream.
  int stdin_fd = kNullStream;
  int stdout_fd = kNullStream;
  int stderr_fd = kNullStream;
  // A new session with this terminal as its controlling terminal and its standard input.
  std::optional<std::string> terminal{};
  // NAME=value each, in place of this process's environment (when empty: this process's own).
  std::vector<std::string> env{};
  std::optional<std::string> cwd{};
  // Descriptors of this process (above 2) that the child keeps under the same numbers, as a
  // child started without close-on-exec does: an open runtime.lock shares its lock this way.
  std::vector<int> inherited_fds{};
  bool ignore_sigterm = false;
  // RLIMIT_AS, in bytes.
  std::optional<uint64_t> address_space_limit{};
  // RLIMIT_NOFILE, soft and hard alike as `ulimit -n` sets them, or with descriptor_limit_soft_only
  // the soft one alone (`ulimit -Sn`), the hard one left as it is.
  std::optional<uint64_t> descriptor_limit{};
  bool descriptor_limit_soft_only = false;
  // Exactly this pid: the pid namespace's last pid is set just before the fork (retried while
  // another fork takes it first). Only inside a private pid namespace; in the host's it would
  // steer every other process's pids, so the launch throws there. The pid must be free.
  std::optional<pid_t> pid{};
  // Returns only once /proc shows the new command line. The exec is through when launch()
  // returns, but the kernel sets the arguments up a moment later; a test that reads them at
  // once needs this. (Not for scripts, whose command line names their interpreter.)
  bool wait_until_shown = false;
};

// Starts the process; the caller reaps it. Throws std::runtime_error when it cannot start
// (the exec's own error included).
pid_t launch(const LaunchSpec& spec);

class Child {
 public:
  static Child start(const LaunchSpec& spec);
  // argv[0] is the program path (or a name on PATH), everything else as in LaunchSpec.
  static Child spawn(const std::vector<std::string>& argv);
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the child to end; the raw wait status.
  int wait();
  // Reaps the child when it has ended, without waiting: true when it is gone.
  bool poll();
  // SIGKILL, unless reaped already (then it is not ours any more); no reap.
  void kill();
  // SIGKILL (if still ours to reap) and reap.
  void kill_and_reap();
  bool reaped() const { return reaped_; }
  // The raw wait status, once reaped.
  int status() const { return status_; }
  // When the child was seen gone (reaped), if it was.
  std::optional<SteadyTime> gone_at() const { return gone_at_; }

 private:
  void reaped_with(int status);

  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  std::optional<SteadyTime> gone_at_;
};

// Starts argv as a child on exactly this pid (see LaunchSpec::pid).
Child spawn_on_pid(pid_t pid, const std::vector<std::string>& argv);

// True inside a pid namespace other than the host's.
bool in_private_pid_namespace();

// A process run to its end, its standard output and error captured.
struct Finished {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
  int exit_code() const;  // -1 when a signal ended it
};
// `spec`'s stdout and stderr are replaced by the capture.
Finished run(LaunchSpec spec);
inline Finished run(const std::vector<std::string>& argv) { return run(LaunchSpec{.argv = argv}); }

// The start time of a process in the unit of the process table (whole seconds since epoch).
uint64_t process_start_time(pid_t pid);
// The same for a thread id, which the process table reads as no process: its own start, as its
// stat in /proc shows it (what a record naming it would carry).
uint64_t thread_start_time(pid_t tid);

// Waits until /proc shows `pid` running with this first argument (and, when given, this
// process name): an exec, the launcher's own or a later one, is through. False when the process
// ended or the time ran out first.
bool wait_until_shown(pid_t pid, std::string_view argv0, std::string_view name = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The path of tolva_test_threads (testing/threads_main.cc), a process of several threads.
std::string threads_program();
// Waits until the first thread of `pid` has ended while another thread of it still runs (its
// stat shows the state Z and more than one thread). False when the process ended or the time ran
// out first.
bool wait_until_first_thread_ended(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A child of tolva_test_threads in the mode "waiting": its first thread and `threads` more, each
// waiting to be killed; returns once every one of them runs.
Child start_waiting_threads(int threads, const std::vector<std::string>& args = {});
// The thread ids of `pid` other than the pid itself (from /proc/<pid>/task), in ascending order.
std::vector<pid_t> other_thread_ids(pid_t pid);
// The state letter of `pid` as its stat shows it ('T' while it is stopped), '\0' when there is
// no such process.
char process_state(pid_t pid);
// Waits until `pid` is stopped (`stopped`), or runs or has ended (not `stopped`): a SIGSTOP or a
// SIGCONT takes effect a moment after it was sent. False when the time ran out first.
bool wait_until_stopped(pid_t pid, bool stopped, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True when `pid` no longer exists or is a zombie (every thread of it has ended).
bool child_ended(pid_t pid);
// Waits up to `timeout_ms` until child_ended(pid).
bool wait_until_gone(pid_t pid, int timeout_ms);

}  // namespace tolva_test
