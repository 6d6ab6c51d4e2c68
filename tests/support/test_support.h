#pragma once
// Shared test fixtures: a temporary directory removed afterwards, a capturing log subscriber,
// and child processes that the test starts (and always reaps).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolva_qemu/base/log.h"

namespace tolva_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// Captures every event while installed; installs itself in the constructor and removes itself
// in the destructor.
class LogCapture {
 public:
  explicit LogCapture(tolva_qemu::log::Level min_level = tolva_qemu::log::Level::Trace);
  ~LogCapture();
  std::vector<tolva_qemu::log::Event> events() const;
  // The "message" fields of events of the given target, in order.
  std::vector<std::string> messages(const std::string& target) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// A child process started by the test: execv of argv (argv[0] is the program path; exec_name,
// when set, replaces argv[0] as seen by the child). Killed with SIGKILL and reaped on
// destruction unless already reaped.
class Child {
 public:
  static Child spawn(const std::vector<std::string>& argv);
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the child to end; returns the raw wait status.
  int wait();
  // Sends SIGKILL (if still ours to reap) and reaps.
  void kill_and_reap();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
};

// Starts argv as a child on exactly this pid, by setting the pid namespace's last pid just before
// the fork (retried when another fork took the pid first). Only inside a private pid namespace:
// it throws in the host's, where it would steer every other process's pids too. The pid must be
// free (a child that held it must have been reaped).
Child spawn_on_pid(pid_t pid, const std::vector<std::string>& argv);

// While it lives, the process table sees the wall clock stepped by `seconds` (its boot time moves
// by as much), as after an NTP step or `date -s`; the real clock is never touched. Nest none.
class SteppedWallClock {
 public:
  explicit SteppedWallClock(int64_t seconds);
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;
};

// The start time of a process in the unit of the process table (whole seconds since epoch).
uint64_t process_start_time(pid_t pid);

// Waits up to `timeout_ms` until `pid` no longer exists or is a zombie.
bool wait_until_gone(pid_t pid, int timeout_ms);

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

}  // namespace tolva_test
