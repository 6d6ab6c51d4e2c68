#pragma once
// An Os for tests that sends every signal for real, through the handles the code under test
// took, and lets the test act at the moments that matter: after each signal (to hand a pid to
// someone else, say) and in place of the administrator step (which, like a password prompt, may
// take its time). Pids it is told to refuse get PermissionDenied and no signal. Waits go to the
// Os it wraps (the real one unless given another). Header-only.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/helpers/os.h"

namespace tolva_test {

class ForwardingOs : public tolva_qemu::helpers::OsWrapper {
 public:
  using KillOutcome = tolva_qemu::helpers::KillOutcome;
  using OsWrapper::OsWrapper;

  std::set<uint32_t> refuse;
  std::function<void(uint32_t pid, int signo)> after_signal = [](uint32_t, int) {};
  std::function<tolva_qemu::Result<bool>(const std::string&)> privileged = [](const std::string&) {
    return tolva_qemu::Result<bool>(true);
  };
  std::vector<std::pair<uint32_t, int>> signals;  // pid, signal number, in order
  std::vector<std::string> commands;

  KillOutcome signal(const tolva_qemu::helpers::ProcessHandle& process, int signo) override {
    signals.emplace_back(process.pid(), signo);
    KillOutcome outcome = refuse.contains(process.pid()) ? KillOutcome{KillOutcome::PermissionDenied, EPERM}
                                                         : OsWrapper::signal(process, signo);
    after_signal(process.pid(), signo);
    return outcome;
  }
  tolva_qemu::Result<bool> run_privileged(const std::string& command) override {
    commands.push_back(command);
    return privileged(command);
  }

  std::vector<uint32_t> signalled_pids() const {
    std::vector<uint32_t> pids;
    for (const auto& s : signals) pids.push_back(s.first);
    return pids;
  }
};

// The command run the way root would run it (the test runs as root): true on status 0.
inline bool run_as_root(const std::string& command) { return run({"/bin/sh", "-c", command}).exit_code() == 0; }

// Ends a child of the test, reaps it, and starts an unrelated process on the same pid (inside a
// private pid namespace only; see spawn_on_pid).
inline Child recycle(Child& c) {
  const pid_t pid = c.pid();
  c.kill_and_reap();
  return spawn_on_pid(pid, {"/usr/bin/sleep", "300"});
}

// A signal takes a moment to end a process after kill() returned: a survivor is one that still
// runs a while later.
inline bool survives(const Child& c) { return !wait_until_gone(c.pid(), 300); }

}  // namespace tolva_test
