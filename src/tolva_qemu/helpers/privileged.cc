#include "tolva_qemu/helpers/privileged.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tolva_qemu/base/text.h"

extern char** environ;

namespace tolva_qemu::helpers {
namespace {

// posix_spawn's attribute and file-action objects, destroyed whatever happens.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts `program` (searched on PATH) and waits for it. `to_terminal` keeps our stdin and stderr
// and sends the program's stdout to our stderr (we never write to stdout); otherwise all three
// are the null device.
Result<bool> spawn_and_wait(const char* program, std::vector<std::string> args, bool to_terminal) {
  SpawnSetup setup;
  // The guardian ignores SIGPIPE and the terminal's signals and may block signals; the command
  // must start with the defaults, as from a shell: a `kill` pipeline behaves as it would there,
  // and Ctrl-C at sudo's password prompt ends sudo (the person declines), not the guardian.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  if (to_terminal) {
    posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Our own descriptors are close-on-exec already; this also keeps out any that a library
  // opened without it, so that no lock or socket outlives us in a privileged child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    Error os = errno_error(rc);
    return fail(Error::io(os.kind(), fmt::format("Failed to run {}: {}", program, os.message()), rc));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error().context(fmt::format("Failed to wait for {}", program)));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string osascript_script(const std::string& command) {
  std::string escaped;
  escaped.reserve(command.size());
  for (char c : command) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "do shell script \"" + escaped +
         "\" with administrator privileges with prompt \"Tolva needs administrator access.\"";
}

Result<bool> run_privileged(const std::string& command) {
  if (::isatty(STDIN_FILENO)) return spawn_and_wait("sudo", {"sh", "-c", command}, true);
  return spawn_and_wait("osascript", {"-e", osascript_script(command)}, false);
}

std::string privileged_kill_command(std::span<const uint32_t> pids) { return "kill -9 " + pids_joined(pids); }

}  // namespace tolva_qemu::helpers
