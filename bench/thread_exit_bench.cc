// After a SIGKILL, how long before a multi-threaded process has really ended (the last of its
// threads, so that its pidfd polls readable) each reading already calls it gone:
//   first thread Z       the first thread's state letter alone (what the table once went by)
//   table rule           the process table's zombie rule now: the whole thread group has ended
//   own command line     the first thread's own command line reads empty (what the scoped
//                        search once went by)
//   scoped search        find_cluster_qemu_pids_scoped now, which reads a command line that the
//                        first thread's file no longer shows through the threads that run on
// A reading counts as early only when the pidfd, polled right after it, still says the process
// runs; the figure is how long before the pidfd fired that reading was taken.
// Each round starts tolva_test_threads with THREADS spinning threads and a QEMU's command line
// under a cluster directory, lets them spin, kills it and reads all four until its pidfd fires.
// Meant to run as the first process of a private pid namespace (thread_exit_bench.sh does that),
// so that everything it starts ends with it.
//
//   thread_exit_bench [THREADS=8] [ROUNDS=50]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/process_launcher.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace helpers = tolva_qemu::helpers;

struct Reading {
  const char* name;
  std::vector<double> early_us;  // per round that called it gone early: by how much
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  tolva_test::TempDir dir("tolva-bench");
  const std::string scope = dir.file("clusters/a");
  const auto spelled = helpers::qemu_scope(scope);

  Reading readings[] = {{"first thread Z", {}}, {"table rule", {}}, {"own command line", {}}, {"scoped search", {}}};
  std::vector<double> exit_us;
  for (int r = 0; r < rounds; ++r) {
    tolva_test::Child child = tolva_test::Child::start(
        {.argv = {tolva_test::threads_program(), "spinning", std::to_string(threads), "qemu-system-x86_64", "-name",
                  scope + "/node-0"}});
    const uint32_t pid = static_cast<uint32_t>(child.pid());
    const std::string proc = "/proc/" + std::to_string(pid);
    for (;;) {
      auto stat = helpers::parse_proc_stat(tolva_test::read_text(proc + "/stat"));
      if (!stat) return 1;
      if (stat->threads > static_cast<uint32_t>(threads)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every thread spinning
    auto handle = helpers::ProcessHandle::open(pid);
    if (!handle) return 1;

    const auto start = Clock::now();
    // When a reading first called the process gone while its pidfd, asked right after, still
    // said it runs.
    std::optional<Clock::time_point> gone[4];
    const auto note = [&](int i, bool said_gone) {
      const auto at = Clock::now();
      if (said_gone && !gone[i] && handle->alive()) gone[i] = at;
    };
    if (handle->signal(SIGKILL).kind != helpers::KillOutcome::Killed) return 1;
    while (handle->alive()) {
      auto stat = helpers::parse_proc_stat(tolva_test::read_text(proc + "/stat"));
      note(0, !stat || stat->state == 'Z');
      auto entry = helpers::read_process(pid, {});
      note(1, !entry || entry->zombie);
      note(2, tolva_test::read_text(proc + "/cmdline").empty());
      // A search that could not read the table says nothing is gone.
      auto found = helpers::find_cluster_qemu_pids_scoped(spelled);
      note(3, found && std::find(found->begin(), found->end(), pid) == found->end());
    }
    const auto end = Clock::now();
    exit_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    for (int i = 0; i < 4; ++i) {
      if (gone[i]) readings[i].early_us.push_back(std::chrono::duration<double, std::micro>(end - *gone[i]).count());
    }
    child.wait();
  }

  std::printf("%d rounds, %d spinning threads; SIGKILL to the end (pidfd readable): median %.0f us, max %.0f us\n",
              rounds, threads, percentile(exit_us, 0.5), percentile(exit_us, 1));
  std::printf("%-18s %s\n", "reading", "rounds that called it gone before its end; by how much (median, max)");
  for (const auto& reading : readings) {
    std::printf("%-18s %3zu of %d; %.0f us, %.0f us\n", reading.name, reading.early_us.size(), rounds,
                percentile(reading.early_us, 0.5), percentile(reading.early_us, 1));
  }
  return 0;
}
