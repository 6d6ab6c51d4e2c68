#pragma once
// Small helpers shared by the process tests: the probe program, a child run to completion with
// chosen streams and environment, and copies of programs under other names.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/helpers/process_table.h"

namespace proc_test {

inline const std::string kProbe = PROC_PROBE;

inline uint32_t upid(const tolva_test::Child& c) { return static_cast<uint32_t>(c.pid()); }

// A child started and through its exec. posix_spawn returns once the child has let go of our
// memory, which is a moment before the kernel has set up its arguments and name: a test that
// looks at those at once could see an empty command line.
inline tolva_test::Child spawn(const std::vector<std::string>& argv) {
  tolva_test::Child child = tolva_test::Child::spawn(argv);
  const std::string name = std::filesystem::path(argv[0]).filename().string().substr(0, 15);
  for (int i = 0; i < 2000; ++i) {
    auto e = tolva_qemu::helpers::read_process(upid(child), {.details = true});
    if (!e || e->zombie || (e->name == name && e->args == argv)) break;
    usleep(1000);
  }
  return child;
}

struct Finished {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs argv[0] (searched on PATH) to completion. stdin_fd is given to the child as its standard
// input (-1: the null device); env, when not empty, replaces the environment.
inline Finished run(const std::vector<std::string>& argv, int stdin_fd = -1,
                    const std::vector<std::string>& env = {}) {
  tolva_test::TempDir dir;
  const std::string out_path = dir.file("out"), err_path = dir.file("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  Finished f;
  while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  f.out = tolva_test::read_text(out_path);
  f.err = tolva_test::read_text(err_path);
  return f;
}

// The same as another user, with no supplementary groups.
inline Finished run_as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return run(argv);
}

// A copy of an executable at `path` (the kernel names the process after the file).
inline void copy_program(const std::string& from, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec);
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

}  // namespace proc_test
