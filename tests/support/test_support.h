#pragma once
// Shared test fixtures: a capturing log subscriber, a wall clock shown stepped to the process
// table and a thread on which the kernel refuses socket diagnostics, beside the testing
// library's temporary directories and child processes (which every test that includes this gets
// too).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/process_launcher.h"
#include "tolva_qemu/base/log.h"

namespace tolva_test {

// Captures every event while installed; installs itself in the constructor and removes itself
// in the destructor.
class LogCapture {
 public:
  explicit LogCapture(tolva_qemu::log::Level min_level = tolva_qemu::log::Level::Trace);
  ~LogCapture();
  std::vector<tolva_qemu::log::Event> events() const;
  // The "message" fields of events of the given target, in order.
  std::vector<std::string> messages(const std::string& target) const;
  // The events of the given target, one line each: "LEVEL message name=value name=value".
  std::vector<std::string> lines(std::string_view target) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// While it lives, the process table sees the wall clock stepped by `seconds` (its boot time moves
// by as much), as after an NTP step or `date -s`; the real clock is never touched. Nest none.
class SteppedWallClock {
 public:
  explicit SteppedWallClock(int64_t seconds);
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;
};

// While it lives, a thread of its own sends SIGUSR1 to the thread that made it `times` times,
// `every` apart, then runs `after` (if given). The signal is caught by a handler installed without
// SA_RESTART, so a wait in progress sees EINTR each time; the previous disposition is restored and
// the thread joined at destruction.
class Interruptions {
 public:
  Interruptions(int times, std::chrono::milliseconds every, std::function<void()> after = {});
  ~Interruptions();
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

 private:
  struct sigaction previous_ {};
  std::thread thread_;
};

// The read calls this process has made so far (syscr in /proc/self/io; reading it is one more).
uint64_t read_calls_so_far();

// The read calls `f` makes (when no other thread reads meanwhile).
template <class F>
uint64_t read_calls_of(F&& f) {
  const uint64_t before = read_calls_so_far();
  f();
  return read_calls_so_far() - before - 1;
}

// Installs, on the calling thread alone, a filter under which the kernel refuses every
// NETLINK_SOCK_DIAG socket with `refusal`, as on a host without socket diagnostics or where a
// policy denies them. False where the filter cannot be installed.
bool refuse_sock_diag_on_this_thread(int refusal);

// Runs `f` on a thread of its own under that filter (which every thread it starts inherits) and
// returns what it returned.
template <class F>
auto without_sock_diag(int refusal, F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  bool installed = false;
  std::thread t([&] {
    installed = refuse_sock_diag_on_this_thread(refusal);
    if (installed) out.emplace(f());
  });
  t.join();
  if (!installed) throw std::runtime_error("cannot refuse socket diagnostics on a thread");
  return std::move(*out);
}

// For a test that mounts: true in a re-run of the current test inside a private mount namespace
// of its own (root only), where the test body goes on; in the test itself, runs that re-run,
// checks that it passed, and answers false. Its mounts never reach the host and vanish with it.
bool in_private_mount_namespace();

}  // namespace tolva_test
