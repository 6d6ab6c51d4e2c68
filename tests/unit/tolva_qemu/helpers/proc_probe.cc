// A small program the process tests run where they need another process: under another user
// (for EPERM), with chosen uids, with a terminal or a stand-in PATH as its surroundings, or just
// as a long-lived process with a command line of the test's choosing.
//
//   proc_probe alive PID             exit 0 when is_process_alive, else 1
//   proc_probe kill PID              prints "<outcome> <errno>" of kill_process
//   proc_probe hold RUID EUID SUID   takes those uids, then waits to be killed
//   proc_probe pause [ARGS...]       waits to be killed
//   proc_probe boot-times            prints the boot time from the clocks and from /proc/stat
//   proc_probe flock-holders PATH    prints the pids that hold a flock on the file, one a line;
//                                    2 and the error on stderr when they cannot be told
//   proc_probe scoped SCOPE          prints the pids the scoped QEMU search finds, one a line; 2
//                                    and the error on stderr when the search failed
//   proc_probe presence PID START    prints Gone, Running or Unverified (process_presence)
//   proc_probe privileged COMMAND    exit 0/1 from run_privileged; 2 and the error on stderr
//                                    (descriptor 57 is left open without close-on-exec, the
//                                    signals the guardian ignores and SIGTERM are ignored and
//                                    SIGUSR1 blocked, so that the test can check that the
//                                    command inherits none of it)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/helpers/lock_holders.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/helpers/privileged.h"
#include "tolva_qemu/helpers/termination.h"

using namespace tolva_qemu::helpers;

namespace {

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

const char* outcome_name(KillOutcome::Kind kind) {
  switch (kind) {
    case KillOutcome::Killed: return "Killed";
    case KillOutcome::AlreadyGone: return "AlreadyGone";
    case KillOutcome::PermissionDenied: return "PermissionDenied";
    case KillOutcome::Failed: return "Failed";
  }
  return "?";
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "alive" && argc == 3) return is_process_alive(number(argv[2])) ? 0 : 1;
  if (mode == "kill" && argc == 3) {
    KillOutcome outcome = kill_process(number(argv[2]));
    std::printf("%s %d\n", outcome_name(outcome.kind), outcome.os_error);
    return 0;
  }
  if (mode == "hold" && argc == 5) {
    if (::setresuid(number(argv[2]), number(argv[3]), number(argv[4])) != 0) return 3;
    wait_forever();
  }
  if (mode == "pause") wait_forever();
  if (mode == "boot-times" && argc == 2) {
    auto clocks = clock_boot_time(), stat = proc_stat_boot_time();
    if (!clocks || !stat) return 3;
    std::printf("%llu %llu\n", static_cast<unsigned long long>(*clocks), static_cast<unsigned long long>(*stat));
    return 0;
  }
  if (mode == "flock-holders" && argc == 3) {
    struct stat st {};
    if (::stat(argv[2], &st) != 0) return 3;
    auto holders = processes_holding_flock({st.st_dev, st.st_ino});
    if (!holders) {
      std::fprintf(stderr, "%s\n", holders.error().chain().c_str());
      return 2;
    }
    for (const auto& h : *holders) std::printf("%u\n", h.pid);
    return 0;
  }
  if (mode == "scoped" && argc == 3) {
    auto found = find_cluster_qemu_pids_scoped(qemu_scope(argv[2]));
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().chain().c_str());
      return 2;
    }
    for (uint32_t pid : *found) std::printf("%u\n", pid);
    return 0;
  }
  if (mode == "presence" && argc == 4) {
    const Presence presence = process_presence(number(argv[2]), std::strtoull(argv[3], nullptr, 10));
    std::printf("%s\n", presence == Presence::Running ? "Running" : presence == Presence::Gone ? "Gone" : "Unverified");
    return 0;
  }
  if (mode == "privileged" && argc == 3) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || ::dup2(fd, 57) != 57) return 3;
    for (int signo : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGTERM}) ::signal(signo, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    auto result = run_privileged(argv[2]);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().chain().c_str());
      return 2;
    }
    return *result ? 0 : 1;
  }
  return 64;
}
