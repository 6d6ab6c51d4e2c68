#pragma once
// Small helpers shared by the process tests: the probe program, and the testing library's
// launcher in the forms these tests use (a child whose command line shows at once, a program
// run to completion with chosen standard input and environment, the same as another user, a
// temporary directory by its canonical name, a child waited for but left unreaped).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace proc_test {

inline const std::string kProbe = PROC_PROBE;

using tolva_test::copy_program;
using tolva_test::Finished;

inline uint32_t upid(const tolva_test::Child& c) { return static_cast<uint32_t>(c.pid()); }

// A child started and through its exec, its command line already in /proc.
inline tolva_test::Child spawn(const std::vector<std::string>& argv) {
  return tolva_test::Child::start({.argv = argv, .wait_until_shown = true});
}

// Runs argv[0] (a path, or a name on PATH) to completion. stdin_fd is given to the child as its
// standard input (-1: the null device); env, when not empty, replaces the environment.
inline Finished run(const std::vector<std::string>& argv, int stdin_fd = -1,
                    const std::vector<std::string>& env = {}) {
  return tolva_test::run({.argv = argv, .stdin_fd = stdin_fd >= 0 ? stdin_fd : tolva_test::kNullStream, .env = env});
}

// The same as another user (nobody), with no supplementary groups. The program runs from a copy
// in a directory anyone may enter: the build tree may lie under one only root can (a clone in a
// mkdtemp directory, mode 0700).
inline Finished run_as_nobody(std::vector<std::string> argv) {
  tolva_test::TempDir reachable;
  if (::chmod(reachable.path().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + reachable.path());
  const std::string copy = reachable.file(std::filesystem::path(argv.front()).filename());
  copy_program(argv.front(), copy);
  argv.front() = copy;
  return tolva_test::run({.argv = argv, .uid = 65534});
}

// Runs the test from another working directory, and goes back afterwards.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDir() { std::filesystem::current_path(previous_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// A temp dir by its canonical name, so that paths built in it are what the kernel reports.
struct CanonicalDir {
  tolva_test::TempDir dir;
  std::string path = std::filesystem::canonical(dir.path()).string();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A child whose first thread has ended (through pthread_exit) while another thread of it runs on,
// with `args` on its command line after tolva_test_threads' own.
inline tolva_test::Child spawn_first_thread_ended(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{tolva_test::threads_program(), "first-thread-ends"};
  argv.insert(argv.end(), args.begin(), args.end());
  tolva_test::Child child = tolva_test::Child::start({.argv = argv});
  if (!tolva_test::wait_until_first_thread_ended(child.pid())) {
    throw std::runtime_error("the first thread of " + std::to_string(child.pid()) + " did not end alone");
  }
  return child;
}

// Waits until the child has exited and leaves it unreaped: a zombie.
inline void wait_exited_unreaped(const tolva_test::Child& child) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
}

// Whether a process of this build can be starved of descriptors at all: the sanitizers' check
// of a dynamic type it meets for the first time goes through a pipe, and it takes the pipe it
// cannot make then for a bad object (a false report, which ends the test). Tests that starve
// this process skip themselves in the sanitizer build.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kStarvationBreaksSanitizers = true;
#else
inline constexpr bool kStarvationBreaksSanitizers = false;
#endif

// While it lives, this process can open no descriptor more: its soft limit is lowered to the
// lowest number free, so every open, listing and pidfd fails with EMFILE, as in a guardian whose
// pins hold all its limit allows. The limit is put back at the end.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) throw std::runtime_error("open /dev/null");
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace proc_test
