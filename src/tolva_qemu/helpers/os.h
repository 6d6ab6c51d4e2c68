#pragma once
// The one seam between the vault's retirement and the operating system: signals through process
// handles, the privileged command, and the waits for processes to exit. The cleanup and the
// retirement reach the OS through it and nothing else, so a test can stage a refused signal or
// a failed escalation and record every wait, while the real processes stay real. The real form
// is the default wherever an Os is carried (CleanupContext, RetirementOptions); a test derives
// from OsWrapper and overrides only what it stages or records.

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"

namespace tolva_qemu::helpers {

class Os {
 public:
  virtual ~Os() = default;

  // `signo` to the process the handle holds (ProcessHandle::signal).
  virtual KillOutcome signal(const ProcessHandle& process, int signo) = 0;

  // The command with administrator rights; true when it exited with status 0 (run_privileged).
  virtual Result<bool> run_privileged(const std::string& command) = 0;

  // A wait of `longest` at the most that ends as soon as every one of `processes` has exited
  // (wait_until_exited): what the vault's processes are given to go. With none given, or none
  // left, there is nothing to wait for and it ends at once.
  virtual void wait_for_exit(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest) = 0;

  // A plain pause of `longest` on the monotonic clock, for a wait whose end nothing can tell.
  virtual void pause(std::chrono::nanoseconds longest) = 0;
};
using OsPtr = std::shared_ptr<Os>;

// The operating system itself; one shared instance.
const OsPtr& real_os();

// Passes every call on to another Os, the real one unless given another.
class OsWrapper : public Os {
 public:
  explicit OsWrapper(OsPtr target = real_os()) : target_(std::move(target)) {}

  KillOutcome signal(const ProcessHandle& process, int signo) override { return target_->signal(process, signo); }
  Result<bool> run_privileged(const std::string& command) override { return target_->run_privileged(command); }
  void wait_for_exit(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest) override {
    target_->wait_for_exit(processes, longest);
  }
  void pause(std::chrono::nanoseconds longest) override { target_->pause(longest); }

 private:
  OsPtr target_;
};

}  // namespace tolva_qemu::helpers
