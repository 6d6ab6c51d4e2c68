#include "tolva_qemu/helpers/os.h"

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/helpers/privileged.h"

namespace tolva_qemu::helpers {
namespace {

class RealOs final : public Os {
 public:
  KillOutcome signal(const ProcessHandle& process, int signo) override { return process.signal(signo); }
  Result<bool> run_privileged(const std::string& command) override { return helpers::run_privileged(command); }
  void wait_for_exit(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest) override {
    (void)wait_until_exited(processes, longest);
  }
  void pause(std::chrono::nanoseconds longest) override { sleep_for(longest); }
};

}  // namespace

const OsPtr& real_os() {
  // Built on the first call, once even when threads race for it.
  static const OsPtr instance = std::make_shared<RealOs>();
  return instance;
}

}  // namespace tolva_qemu::helpers
