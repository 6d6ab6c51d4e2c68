#pragma once
// An OS for tests (waits are real) that answers what each case stages, for the refusals and races
// that cannot be produced for real here, and signals for real only processes the test marks as
// its own. Header-only; it checks what it is asked with gtest.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/process_launcher.h"
#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/os.h"
#include "tolva_qemu/helpers/process_handle.h"

namespace tolva_test {

class FakeOs : public tolva_qemu::helpers::OsWrapper {
 public:
  using KillOutcome = tolva_qemu::helpers::KillOutcome;

  FakeOs() = default;
  FakeOs(const FakeOs&) = delete;
  FakeOs& operator=(const FakeOs&) = delete;

  // The answer to a SIGKILL, by pid: what `staged` says (with the errno it implies), Killed for
  // a pid it does not name. A case that computes its answers replaces the function.
  std::map<uint32_t, KillOutcome::Kind> staged;
  std::function<KillOutcome(uint32_t)> outcome = [this](uint32_t pid) {
    auto it = staged.find(pid);
    const auto kind = it == staged.end() ? KillOutcome::Killed : it->second;
    return KillOutcome{kind, kind == KillOutcome::PermissionDenied ? EPERM : kind == KillOutcome::Failed ? ESRCH : 0};
  };
  // The test's own processes. One that a SIGKILL is answered Killed for (or AlreadyGone: the
  // race where it ends just before the signal) is really ended, unless it survives_sigkill;
  // SIGTERM goes through for real to them, and to no other process.
  std::set<uint32_t> ours;
  std::set<uint32_t> survives_sigkill;
  // The privileged runner's answer; when it ran and succeeded, the privileged_pids (of ours)
  // end as a privileged kill would end them.
  tolva_qemu::Result<bool> privileged = true;
  std::vector<uint32_t> privileged_pids;

  // SIGSTOP and SIGCONT go through for real to the test's own processes, except that a SIGSTOP
  // to one of these is refused (PermissionDenied), as to another user's process.
  std::set<uint32_t> refuses_stop;

  std::vector<uint32_t> kills;  // SIGKILL, in order
  std::vector<uint32_t> terms;  // SIGTERM, in order
  std::vector<std::pair<uint32_t, int>> sent;  // every signal asked for (pid, signal), in order
  std::vector<std::string> commands;

  // What the privileged runner answers when there is none to run.
  static tolva_qemu::Result<bool> cannot_run() {
    return tolva_qemu::fail(tolva_qemu::Error::io(tolva_qemu::IoKind::NotFound,
                                                  "Failed to run osascript: No such file or directory", ENOENT));
  }

  KillOutcome signal(const tolva_qemu::helpers::ProcessHandle& process, int signo) override {
    std::lock_guard lock(mu_);
    const uint32_t pid = process.pid();
    sent.emplace_back(pid, signo);
    if (signo == SIGSTOP || signo == SIGCONT) {
      EXPECT_TRUE(ours.contains(pid)) << "signal " << signo << " to " << pid << ", which is not the test's";
      if (!ours.contains(pid)) return {KillOutcome::Failed, ESRCH};
      if (signo == SIGSTOP && refuses_stop.contains(pid)) return {KillOutcome::PermissionDenied, EPERM};
      return process.signal(signo);
    }
    if (signo == SIGTERM) {
      terms.push_back(pid);
      EXPECT_TRUE(ours.contains(pid)) << "SIGTERM to " << pid << ", which is not the test's";
      if (!ours.contains(pid)) return {KillOutcome::Failed, ESRCH};
      return process.signal(signo);
    }
    EXPECT_EQ(signo, SIGKILL);
    kills.push_back(pid);
    const KillOutcome answer = outcome(pid);
    if ((answer.kind == KillOutcome::Killed && !survives_sigkill.contains(pid)) ||
        answer.kind == KillOutcome::AlreadyGone) {
      really_kill(pid);
    }
    return answer;
  }

  tolva_qemu::Result<bool> run_privileged(const std::string& command) override {
    std::lock_guard lock(mu_);
    commands.push_back(command);
    if (privileged && *privileged) {
      for (auto pid : privileged_pids) really_kill(pid);
    }
    return privileged;
  }

 private:
  // Returns once the process is gone, so that the pauses a case sees are the schedule's own.
  void really_kill(uint32_t pid) {
    if (!ours.contains(pid) || !tolva_qemu::helpers::may_signal(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(wait_until_gone(static_cast<pid_t>(pid), 5000));
  }

  std::mutex mu_;
};

}  // namespace tolva_test
