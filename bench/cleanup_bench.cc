// Times the whole cluster cleanup of a real vault against the floor of its own pauses: 750 ms
// after the quit attempts, plus 1 s only when QEMU processes had to be signalled. Each round
// builds a fresh vault (real QEMU nodes with Unix and TCP monitors, an swtpm and a vmnet-helper
// stand-in per node) and runs cleanup_cluster_processes on it once.
//
//   cleanup_bench [ROUNDS=10] [UNIX_NODES=2] [TCP_NODES=2] [STOPPED=0]
//
// STOPPED=1 SIGSTOPs every QEMU, so no monitor answers: each node then costs its 2 s quit wait
// and the QEMUs are killed. Meant to run as the first process of a private pid namespace
// (cleanup_bench.sh does that), so that everything it starts ends with it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "testing/vault_fixture.h"
#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/helpers/cluster_cleanup.h"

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

struct Round {
  double wall_ms, quit_ms, floor_ms, scan_ms;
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
    tolva_qemu::helpers::CleanupContext context;
    context.base_dir = vault.state_dir();
    context.state_dir = vault.state_dir();
    context.sink = sink;

    // The real pauses, with the moment the first one (the quit settle) begins noted: everything
    // before it is the quit phase.
    Clock::time_point quit_done{}, settled{};
    auto pause = [&](std::chrono::nanoseconds d) {
      bool first = quit_done == Clock::time_point{};
      if (first) quit_done = Clock::now();
      tolva_qemu::sleep_for(d);
      if (first) settled = Clock::now();
    };
    auto start = Clock::now();
    auto result = tolva_qemu::helpers::cleanup_cluster_processes(context, vault.record().cluster_name,
                                                                vault.record().child_processes, pause);
    auto end = Clock::now();
    if (!result) {
      std::fprintf(stderr, "cleanup failed: %s\n", result.error().chain().c_str());
      return 1;
    }
    double floor = 750.0 + (sink->qemu_signalled() ? 1000.0 : 0.0);
    // From the end of the quit settle to the first report: collecting the lists and the scoped
    // discovery's full process-table scan.
    double scan = Ms(sink->first_report() - settled).count();
    results.push_back({Ms(end - start).count(), Ms(quit_done - start).count(), floor, scan});
    std::printf("round %2d: wall %8.1f ms  quit phase %7.1f ms  floor %6.0f ms  over floor %7.1f ms"
                "  (collect+discovery %5.1f ms)\n",
                r + 1, results.back().wall_ms, results.back().quit_ms, floor, results.back().wall_ms - floor, scan);
  }

  std::vector<double> wall, quit, over;
  for (const auto& r : results) {
    wall.push_back(r.wall_ms);
    quit.push_back(r.quit_ms);
    over.push_back(r.wall_ms - r.floor_ms);
  }
  std::printf("%d nodes (%d unix, %d tcp)%s, %d rounds: wall median %.1f ms (min %.1f, max %.1f); "
              "quit phase median %.1f ms; over floor median %.1f ms\n",
              unix_nodes + tcp_nodes, unix_nodes, tcp_nodes, stopped ? ", QEMUs stopped" : "", rounds,
              median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
              median(quit), median(over));
  return 0;
}
