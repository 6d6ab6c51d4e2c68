// Times the whole cluster cleanup of a real vault and its two settles against their limits: up
// to 750 ms after the quit attempts, ending once the QEMUs that could be asked have gone, and up
// to 1 s after QEMU processes had to be signalled, ending once they are gone. Each round builds a
// fresh vault (real QEMU nodes with Unix and TCP monitors, an swtpm and a vmnet-helper stand-in
// per node) and runs cleanup_cluster_processes on it once.
//
//   cleanup_bench [ROUNDS=10] [UNIX_NODES=2] [TCP_NODES=2] [STOPPED=0]
//
// STOPPED=1 SIGSTOPs every QEMU, so no monitor answers: the quit phase then costs one 2 s monitor
// wait (every node is asked at once), the quit settle its whole 750 ms (nothing quits), and the
// QEMUs are killed. Meant to run as the
// first process of a private pid namespace (cleanup_bench.sh does that), so that everything it
// starts ends with it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "testing/vault_fixture.h"
#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/cluster_cleanup.h"
#include "tolva_qemu/helpers/os.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

class CountingSink : public tolva_qemu::ProgressSink {
 public:
  void report(tolva_qemu::ProgressEvent event) override {
    auto& log = std::get<tolva_qemu::ProgressEvent::Log>(event.value);
    std::lock_guard lock(mu_);
    if (first_report_ == Clock::time_point{}) first_report_ = Clock::now();
    if (log.message.starts_with("Killing ")) qemu_signalled_ = true;
  }
  Clock::time_point first_report() const {
    std::lock_guard lock(mu_);
    return first_report_;
  }
  bool qemu_signalled() const {
    std::lock_guard lock(mu_);
    return qemu_signalled_;
  }

 private:
  mutable std::mutex mu_;
  bool qemu_signalled_ = false;
  Clock::time_point first_report_{};
};

// The real waits, each timed, the first one's start noted: everything before it is the quit
// phase.
class TimedWaits : public tolva_qemu::helpers::OsWrapper {
 public:
  struct Wait {
    double limit_ms, taken_ms;
  };
  void wait_for_exit(std::span<const tolva_qemu::helpers::ProcessHandle> processes,
                     std::chrono::nanoseconds longest) override {
    timed(longest, [&] { OsWrapper::wait_for_exit(processes, longest); });
  }
  void pause(std::chrono::nanoseconds longest) override {
    timed(longest, [&] { OsWrapper::pause(longest); });
  }
  std::vector<Wait> waits;
  Clock::time_point first_start{};

 private:
  template <class F>
  void timed(std::chrono::nanoseconds longest, F&& wait) {
    const auto start = Clock::now();
    if (waits.empty()) first_start = start;
    wait();
    waits.push_back({Ms(longest).count(), Ms(Clock::now() - start).count()});
  }
};

struct Round {
  double wall_ms, quit_ms, quit_settle_ms, qemu_settle_ms, scan_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  int unix_nodes = argc > 2 ? std::atoi(argv[2]) : 2;
  int tcp_nodes = argc > 3 ? std::atoi(argv[3]) : 2;
  bool stopped = argc > 4 && std::atoi(argv[4]) != 0;

  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    tolva_test::VaultOptions options;
    options.nodes = tolva_test::nodes_of(unix_nodes, tcp_nodes);
    for (auto& n : options.nodes) n.stop_qemu = stopped;
    options.core.start = false;
    tolva_test::VaultFixture vault(options);

    auto sink = std::make_shared<CountingSink>();
    tolva_qemu::CleanupContext context;
    context.base_dir = vault.state_dir();
    context.state_dir = vault.state_dir();
    context.sink = sink;

    auto waits = std::make_shared<TimedWaits>();
    context.os = waits;
    const auto start = Clock::now();
    auto result = tolva_qemu::cleanup_cluster_processes(
        context, tolva_qemu::locate_cluster(context, vault.record().cluster_name),
        vault.record().child_processes);
    const auto end = Clock::now();
    if (!result || result->save_error) {
      std::fprintf(stderr, "cleanup failed: %s\n", (result ? *result->save_error : result.error()).chain().c_str());
      return 1;
    }
    if (waits->waits.empty()) {
      std::fprintf(stderr, "the cleanup did not settle\n");
      return 1;
    }
    const double quit_settle = waits->waits[0].taken_ms;
    const double qemu_settle = waits->waits.size() > 1 ? waits->waits[1].taken_ms : 0.0;
    // From the end of the quit settle to the first report: collecting the lists and the scoped
    // discovery's full process-table scan.
    const auto settled = waits->first_start + std::chrono::duration_cast<Clock::duration>(Ms(quit_settle));
    const double scan = Ms(sink->first_report() - settled).count();
    results.push_back(
        {Ms(end - start).count(), Ms(waits->first_start - start).count(), quit_settle, qemu_settle, scan});
    std::printf("round %2d: wall %8.1f ms  quit phase %7.1f ms  quit settle %6.1f of 750 ms  QEMU settle %6.1f of"
                " %s  (collect+discovery %5.1f ms)\n",
                r + 1, results.back().wall_ms, results.back().quit_ms, quit_settle, qemu_settle,
                sink->qemu_signalled() ? "1000 ms" : "0 ms (nothing signalled)", scan);
  }

  std::vector<double> wall, quit, quit_settle, qemu_settle;
  for (const auto& r : results) {
    wall.push_back(r.wall_ms);
    quit.push_back(r.quit_ms);
    quit_settle.push_back(r.quit_settle_ms);
    qemu_settle.push_back(r.qemu_settle_ms);
  }
  std::printf("%d nodes (%d unix, %d tcp)%s, %d rounds: wall median %.1f ms (min %.1f, max %.1f); "
              "quit phase median %.1f ms; quit settle median %.1f ms of 750; QEMU settle median %.1f ms\n",
              unix_nodes + tcp_nodes, unix_nodes, tcp_nodes, stopped ? ", QEMUs stopped" : "", rounds,
              median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
              median(quit), median(quit_settle), median(qemu_settle));
  return 0;
}
