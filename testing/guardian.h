#pragma once
// The guardian binary (or a stand-in for it) run as a child, the way its tests, the demo and
// the benchmarks run it: chosen arguments, uid, terminal, environment and streams, its exit
// collected by a thread blocked in waitid, so the moment of its end is exact.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process_launcher.h"

namespace tolva_test {

struct GuardianOptions {
  // Run as this uid (gid the same unless given, no supplementary groups). On a vault, build it
  // with VaultOptions::tree_uid (or an owner of that uid) so that uid can rewrite and delete what
  // the retirement touches, and obeys it.
  std::optional<uid_t> uid{};
  std::optional<gid_t> gid{};
  enum class Stdin { DevNull, Pty } stdin_mode = Stdin::DevNull;
  // Prepended to PATH (e.g. a directory holding a stand-in `osascript` or `sudo`).
  std::optional<std::string> path_prefix{};
  // Added to (or replacing in) this process's environment. TOLVA_GUARDIAN_LOG is never passed
  // on from it, so a setting in the caller's environment cannot change what a test sees.
  std::vector<std::pair<std::string, std::string>> env{};
  // The command line after the program. Unset: none, or for VaultFixture::start_guardian the
  // vault's runtime directory and nonce.
  std::optional<std::vector<std::string>> args{};
  std::optional<std::string> cwd{};
  // Descriptors of this process the guardian inherits, as LaunchSpec::inherited_fds.
  std::vector<int> inherited_fds{};
  // Where standard output and error go: a descriptor of this process, or kClosedStream for
  // none at all. Unset: captured into the result.
  std::optional<int> stdout_fd{};
  std::optional<int> stderr_fd{};
  // A limit on the guardian's address space (RLIMIT_AS, in bytes), so that a guardian reading
  // something endless fails instead of exhausting the host. Not for a sanitizer build, whose
  // guardian reserves terabytes of address space when it starts.
  std::optional<uint64_t> address_space_limit{};
  // The guardian's descriptor limit (RLIMIT_NOFILE): soft and hard as `ulimit -n 13` leaves them,
  // or only the soft one (`ulimit -Sn 13`), see LaunchSpec.
  std::optional<uint64_t> descriptor_limit{};
  bool descriptor_limit_soft_only = false;
};

struct GuardianResult {
  int wait_status = 0;           // raw, as waitpid gave it
  std::optional<int> exit_code;  // when it exited
  std::optional<int> signal;     // when a signal ended it
  std::string stdout_text;       // when captured
  std::string stderr_text;
  SteadyTime started_at;
  SteadyTime exited_at;          // taken as soon as waitid returned
  std::chrono::duration<double> ran_for() const { return exited_at - started_at; }
};

// A running guardian. The destructor SIGKILLs a guardian still running and reaps it.
class GuardianRun {
 public:
  ~GuardianRun();
  GuardianRun(const GuardianRun&) = delete;
  GuardianRun& operator=(const GuardianRun&) = delete;

  pid_t pid() const;
  SteadyTime started_at() const;
  bool alive() const;
  // The result once it ended within `timeout`; nothing otherwise (it keeps running).
  std::optional<GuardianResult> wait(std::chrono::milliseconds timeout);
  // SIGKILL (if still running) and the result.
  GuardianResult kill_and_wait();
  // The pty master when started with Stdin::Pty (-1 otherwise): what the guardian's children
  // write to the terminal can be read here, and answers written.
  int pty_master() const;

  struct State;
  explicit GuardianRun(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Starts `binary` with `options`. Throws std::runtime_error when it cannot start.
std::unique_ptr<GuardianRun> start_guardian(const std::string& binary, const GuardianOptions& options);

// The environment a guardian started with `options` gets: this process's, with the options
// applied, as NAME=value entries.
std::vector<std::string> guardian_environment(const GuardianOptions& options);

// A guardian that another process started (the owner of a vault, in its own process group) and
// that is a child of this process by now (an orphan adopted by it): watched and reaped like one
// started here. The run takes over `out_fd` and `err_fd`, the descriptors its standard output
// and error were written to, and reads them from their start for the result.
std::unique_ptr<GuardianRun> adopt_guardian(pid_t pid, SteadyTime started_at, int out_fd, int err_fd);

}  // namespace tolva_test
