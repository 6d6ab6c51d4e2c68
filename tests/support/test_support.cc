/*
 * Support code that lets tests observe or bend their surroundings: it collects log events, shifts
 * the reported boot time, interrupts a waiting thread, counts read calls, re-runs a test in its
 * own mount namespace and refuses one kind of socket. The log, clock and signal helpers change
 * process-wide state in their constructors and put it back in their destructors, so the object
 * must outlive the code it affects. The seccomp filter has no such undo and stays with its thread
 * until that thread ends.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <optional>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/boot_time.h"

namespace tolva_test {

// Events may arrive on one thread while a test reads them on another, so the list is reached only
// under the mutex.
class LogCapture::Sink : public tolva_qemu::log::Subscriber {
 public:
  explicit Sink(tolva_qemu::log::Level min) : min_(min) {}
  // The threshold is inclusive, and the target is ignored here; messages() and lines() filter by
  // it later.
  bool enabled(tolva_qemu::log::Level level, std::string_view) const override { return level >= min_; }
  void on_event(const tolva_qemu::log::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<tolva_qemu::log::Event> events() const {
    std::lock_guard lock(mu_);
    // The copy is made before the lock is released, so callers iterate over a snapshot that later
    // events cannot disturb.
    return events_;
  }

 private:
  tolva_qemu::log::Level min_;
  mutable std::mutex mu_;
  std::vector<tolva_qemu::log::Event> events_;
};

LogCapture::LogCapture(tolva_qemu::log::Level min_level) : sink_(std::make_shared<Sink>(min_level)) {
  tolva_qemu::log::set_subscriber(sink_);
}

// This clears the subscriber instead of reinstating an earlier one, so a nested capture would
// leave the outer one deaf.
LogCapture::~LogCapture() { tolva_qemu::log::set_subscriber(nullptr); }

std::vector<tolva_qemu::log::Event> LogCapture::events() const { return sink_->events(); }

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.target == target) out.push_back(*e.field("message"));
  }
  return out;
}

std::vector<std::string> LogCapture::lines(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.target != target) continue;
    std::string line(tolva_qemu::log::level_name(e.level));
    // Fields keep their order: message=started followed by pid=7 appends " started pid=7" to the
    // level name.
    for (const auto& [name, value] : e.fields) line += name == "message" ? " " + value : " " + name + "=" + value;
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

// Global because the boot time source is a plain function with nowhere to carry the step.
std::atomic<int64_t> g_wall_clock_step{0};

std::optional<uint64_t> stepped_boot_time() {
  auto real = tolva_qemu::helpers::system_boot_time();
  if (!real) return real;
  // The sum is done in signed arithmetic so that a negative step works: 1000 with a step of -2
  // gives 998.
  return static_cast<uint64_t>(static_cast<int64_t>(*real) + g_wall_clock_step.load());
}

}  // namespace

SteppedWallClock::SteppedWallClock(int64_t seconds) {
  // The step is stored before the source is installed, and the destructor undoes both in reverse,
  // so the hook never starts out with a stale step.
  g_wall_clock_step.store(seconds);
  tolva_qemu::helpers::set_boot_time_source(&stepped_boot_time);
}

SteppedWallClock::~SteppedWallClock() {
  tolva_qemu::helpers::set_boot_time_source(nullptr);
  g_wall_clock_step.store(0);
}

namespace {
// An empty handler is needed because a signal set to SIG_IGN would not interrupt a wait.
void ignore_interruption(int) {}
}  // namespace

Interruptions::Interruptions(int times, std::chrono::milliseconds every, std::function<void()> after) {
  struct sigaction action {};
  action.sa_handler = ignore_interruption;  // no SA_RESTART: the wait sees EINTR
  if (::sigaction(SIGUSR1, &action, &previous_) != 0) throw std::runtime_error("cannot catch SIGUSR1");
  // pthread_self() is evaluated in the capture, on the constructing thread; inside the body it
  // would name the new thread. The handler is already in place, as SIGUSR1 would otherwise end the
  // process.
  thread_ = std::thread([waiter = ::pthread_self(), times, every, after = std::move(after)] {
    for (int i = 0; i < times; ++i) {
      std::this_thread::sleep_for(every);
      ::pthread_kill(waiter, SIGUSR1);
    }
    if (after) after();
  });
}

Interruptions::~Interruptions() {
  // Joining first ensures that no signal is sent after the old disposition returns. It also waits
  // for the remaining rounds and for `after`.
  thread_.join();
  ::sigaction(SIGUSR1, &previous_, nullptr);
}

uint64_t read_calls_so_far() {
  tolva_qemu::UniqueFd fd(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  char buf[1024];
  const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/io");
  buf[n] = '\0';
  const char* at = std::strstr(buf, "syscr: ");
  if (!at) throw std::runtime_error("no syscr in /proc/self/io");
  // Skips the seven characters of "syscr: ", so "syscr: 42" yields 42.
  return std::strtoull(at + 7, nullptr, 10);
}

bool in_private_mount_namespace() {
  static constexpr const char* kInMountNamespace = "TOLVA_TEST_IN_MOUNT_NAMESPACE";
  // Set only for the re-run below, this variable stops it from spawning yet another one.
  if (std::getenv(kInMountNamespace)) return true;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Resolved here because unshare, given /proc/self/exe itself, would find its own binary there.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = Child::spawn({"/usr/bin/env", std::string(kInMountNamespace) + "=1", "unshare", "--mount",
                             "--propagation", "private", self,
                             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  const int status = child.wait();
  // A non-fatal check, so false is still returned and the caller must skip its test body.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario in the mount namespace failed";
  return false;
}

// Each comparison jumps over the following ALLOW on a match and falls into it otherwise, so only a
// call passing all four checks reaches the final errno return. The architecture is checked first
// because system call numbers depend on it.
bool refuse_sock_diag_on_this_thread(int refusal) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr uint32_t kArch = 0;  // no filter for this architecture here
#endif
  if (kArch == 0) return false;
  // socket(AF_NETLINK, *, NETLINK_SOCK_DIAG) fails with `refusal`; every other call is let be.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(refusal) & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without a thread-sync flag the filter binds this thread only (and what it would start).
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace tolva_test
