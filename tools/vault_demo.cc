// tolva_vault_demo: builds a real vault in a temporary directory (QEMU nodes with Unix and TCP
// monitors, an swtpm and a vmnet-helper stand-in per node, a standalone core stand-in, an owner
// holding the runtime lock), starts the guardian on it, kills the owner with SIGKILL and prints
// what happened when, relative to the kill, followed by the guardian's own account of it (its
// diagnostics, one line per event). Everything it started is killed and the directory removed
// when it ends, also on SIGINT or SIGTERM.
//
//   tolva_vault_demo [--nodes N] [--no-swtpm] [--no-helpers] [--no-core] [--stop-qemu]
//                    [--guardian PATH] [--log LEVEL] [--quiet] [--report-latency]
//
// --nodes N        N nodes, alternately with a Unix and a TCP monitor (default 2)
// --stop-qemu      every QEMU stopped (SIGSTOP) before the owner dies, so that no monitor answers
// --log LEVEL      the guardian's TOLVA_GUARDIAN_LOG (default info); "none" runs it without one,
//                  as the application does. Its lines show only where no journal socket is
//                  present (scripts/demo.sh hides the host's journal in its mount namespace).
// --quiet          no timeline
// --report-latency one line "latency_ms=<kill to guardian exit>" on standard output
//
// Exit status: 0 when the guardian exited 0 and nothing of the vault is left, 1 otherwise,
// 128 + signal when interrupted.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

namespace cs = tolva_qemu::cluster_state;
using namespace std::chrono_literals;
using tolva_test::SteadyTime;

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

struct Args {
  int nodes = 2;
  bool swtpm = true;
  bool helpers = true;
  bool core = true;
  bool stop_qemu = false;
  bool quiet = false;
  bool report_latency = false;
  std::string guardian = TOLVA_GUARDIAN_BINARY;
  std::optional<std::string> log_level = "info";
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tolva_vault_demo: %s\n"
               "usage: tolva_vault_demo [--nodes N] [--no-swtpm] [--no-helpers] [--no-core] [--stop-qemu]\n"
               "                        [--guardian PATH] [--log LEVEL] [--quiet] [--report-latency]\n",
               why);
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--nodes") {
      std::string v = value();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 64) usage("--nodes takes a number from 1 to 64");
      a.nodes = static_cast<int>(n);
    } else if (arg == "--no-swtpm") {
      a.swtpm = false;
    } else if (arg == "--no-helpers") {
      a.helpers = false;
    } else if (arg == "--no-core") {
      a.core = false;
    } else if (arg == "--stop-qemu") {
      a.stop_qemu = true;
    } else if (arg == "--guardian") {
      a.guardian = value();
    } else if (arg == "--log") {
      std::string v = value();
      a.log_level = v == "none" ? std::nullopt : std::optional<std::string>(v);
    } else if (arg == "--quiet") {
      a.quiet = true;
    } else if (arg == "--report-latency") {
      a.report_latency = true;
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  return a;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_whole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

template <class T>
std::string show(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("null");
}

std::string process_fields(const cs::NodeState& n) {
  return fmt::format("pid={} pid_start_time={} swtpm_pid={} vmnet_helper_pid={}", show(n.pid),
                     n.pid_start_time ? std::to_string(*n.pid_start_time) : std::string("(absent)"),
                     show(n.swtpm_pid), show(n.vmnet_helper_pid));
}

double seconds_since(SteadyTime t0, SteadyTime t) {
  return std::chrono::duration<double>(t - t0).count();
}

struct Event {
  SteadyTime at;
  std::string text;
  std::vector<std::string> details;
};

int run(const Args& args) {
  tolva_test::VaultOptions opts;
  opts.nodes = tolva_test::nodes_of(0, 0);
  for (int i = 0; i < args.nodes; ++i) {
    tolva_test::NodeSpec n;
    n.monitor = i % 2 == 0 ? tolva_test::MonitorKind::Unix : tolva_test::MonitorKind::Tcp;
    n.start_swtpm = args.swtpm;
    n.start_vmnet_helper = args.helpers;
    n.stop_qemu = args.stop_qemu;
    opts.nodes.push_back(n);
  }
  opts.core.start = args.core;
  opts.cancelled = [] { return g_signal != 0; };

  tolva_test::VaultFixture vault(opts);
  const auto say = [&](const std::string& line) {
    if (!args.quiet) std::printf("%s\n", line.c_str());
  };

  say(fmt::format("vault in {}", vault.root()));
  say(fmt::format("  owner        pid {:<7} holds {}", vault.owner_pid(), "runtime/runtime.lock"));
  for (const auto& n : vault.nodes()) {
    std::string monitor = n.monitor == tolva_test::MonitorKind::Unix
                              ? fmt::format("unix monitor {}.monitor", n.name)
                              : fmt::format("tcp monitor 127.0.0.1:{}", n.monitor_port);
    std::string extra;
    if (n.swtpm_pid) extra += fmt::format(", swtpm {}", *n.swtpm_pid);
    if (n.vmnet_helper_pid) extra += fmt::format(", vmnet-helper {}", *n.vmnet_helper_pid);
    say(fmt::format("  {:<12} QEMU {:<6} {}{}", n.name, n.qemu_pid.value_or(0), monitor, extra));
  }
  if (vault.core_pid()) say(fmt::format("  core         pid {:<7} tolva-core-standin", *vault.core_pid()));

  tolva_test::GuardianOptions guardian_options;
  if (args.log_level) guardian_options.env.emplace_back("TOLVA_GUARDIAN_LOG", *args.log_level);
  auto guardian = vault.start_guardian(args.guardian, guardian_options);
  say(fmt::format("guardian pid {} watching {}", guardian->pid(), vault.runtime_dir()));

  // Let the guardian confirm the live owner at least once (one pass, then its 500 ms pause), and
  // kill the owner at a random point of the guardian's pass cycle, so that repeated runs sample
  // every delay until the next pass rather than always the same one.
  std::random_device random;
  const auto phase = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 499)(random));
  const auto settle_until = std::chrono::steady_clock::now() + 1000ms + phase;
  while (std::chrono::steady_clock::now() < settle_until && guardian->alive() && !g_signal) {
    std::this_thread::sleep_for(10ms);
  }
  if (g_signal) return 128 + g_signal;
  if (auto early = guardian->wait(0ms)) {
    std::fprintf(stderr, "tolva_vault_demo: the guardian ended before the owner was killed (status %d): %s",
                 early->exit_code.value_or(-1), early->stderr_text.c_str());
    return 1;
  }

  const SteadyTime t0 = vault.kill_owner();
  std::vector<Event> events;
  events.push_back({t0, fmt::format("owner {} killed (SIGKILL)", vault.owner_pid()), {}});

  // Watch every 2 ms: processes (reaped as they go), the document, the record, the guardian.
  std::vector<pid_t> pending = vault.vault_pids();
  std::optional<SteadyTime> document_at, record_at;
  std::optional<tolva_test::GuardianResult> result;
  // Room for a guardian that gives each stopped node's monitor its 2 s one after another, as
  // builds before this one did (the latency bench measures them beside the current one).
  const auto deadline = t0 + 60s + args.nodes * 2500ms;
  while (!g_signal) {
    const auto now = std::chrono::steady_clock::now();
    // The guardian first: once it is seen ended, the looks below see all it did before it ended.
    if (!result) result = guardian->wait(0ms);
    std::erase_if(pending, [&](pid_t p) { return vault.gone(p); });
    if (!document_at) {
      auto text = read_whole(vault.cluster_state_path());
      if (!text || *text != vault.document_text()) document_at = now;
    }
    if (!record_at && !file_exists(vault.runtime_json())) record_at = now;
    // Done once the guardian has ended and had its last say (or everything it should do is seen).
    if (result && (pending.empty() || now > result->exited_at + 2s)) break;
    if (now > deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  if (g_signal) return 128 + g_signal;
  if (!result) result = guardian->kill_and_wait();

  // The timeline.
  std::vector<pid_t> swtpm_and_helpers;
  for (const auto& n : vault.nodes()) {
    if (n.qemu_pid) {
      if (auto at = vault.gone_at(*n.qemu_pid); at && vault.gone(*n.qemu_pid)) {
        events.push_back({*at, fmt::format("{} QEMU {} gone", n.name, *n.qemu_pid), {}});
      }
    }
    for (auto p : {n.swtpm_pid, n.vmnet_helper_pid}) {
      if (p) swtpm_and_helpers.push_back(*p);
    }
  }
  if (!swtpm_and_helpers.empty()) {
    std::optional<SteadyTime> last;
    bool all = true;
    for (pid_t p : swtpm_and_helpers) {
      auto at = vault.gone_at(p);
      if (!at) {
        all = false;
        continue;
      }
      if (!last || *at > *last) last = at;
    }
    if (all && last) {
      events.push_back({*last, fmt::format("swtpm and vmnet-helper processes gone ({})", swtpm_and_helpers.size()), {}});
    }
  }
  if (vault.core_pid()) {
    if (auto at = vault.gone_at(*vault.core_pid())) {
      events.push_back({*at, fmt::format("standalone core {} gone", *vault.core_pid()), {}});
    }
  }
  if (document_at) {
    Event e{*document_at, "cluster-state.json rewritten", {}};
    if (!vault.expected_state().nodes.empty()) {
      const auto& before = vault.expected_state().nodes.front();
      e.details.push_back(fmt::format("{} before: {}", before.name, process_fields(before)));
      auto text = read_whole(vault.cluster_state_path());
      auto after = text ? cs::parse_cluster_state(*text)
                        : tolva_qemu::Result<cs::ClusterState>(std::unexpected(
                              tolva_qemu::Error::plain("cluster-state.json is gone")));
      if (after && !after->nodes.empty()) {
        e.details.push_back(fmt::format("{} after:  {}", after->nodes.front().name,
                                        process_fields(after->nodes.front())));
      } else if (!after) {
        e.details.push_back("after: " + after.error().chain());
      }
    }
    events.push_back(std::move(e));
  }
  if (record_at) events.push_back({*record_at, "runtime.json cleared", {}});
  const std::string status = result->exit_code ? fmt::format("status {}", *result->exit_code)
                                               : fmt::format("signal {}", result->signal.value_or(0));
  events.push_back({result->exited_at, "guardian exited with " + status, {}});

  // Polled events are stamped when first seen; one seen in the poll right after the guardian's
  // exit happened before it (the guardian has nobody left to do it for it), so it is not shown
  // after the exit.
  for (auto& e : events) {
    if (e.at > result->exited_at && e.at - result->exited_at < 3ms) e.at = result->exited_at;
  }
  // In time order, events of one instant in the order they were recorded. Each goes in after
  // every event not later than it: std::stable_sort would do the same, but the C++ library's
  // version of it reaches the deprecated std::get_temporary_buffer, which clang reports.
  std::vector<Event> timeline;
  for (auto& e : events) {
    timeline.insert(std::ranges::upper_bound(timeline, e.at, {}, &Event::at), std::move(e));
  }
  events = std::move(timeline);
  say("timeline (t=0 at the owner's SIGKILL; process, file and record changes polled every 2 ms):");
  for (const auto& e : events) {
    say(fmt::format("  t={:+7.3f}s  {}", seconds_since(t0, e.at), e.text));
    for (const auto& d : e.details) say(fmt::format("               {}", d));
  }
  if (!result->stderr_text.empty()) {
    say(args.log_level ? fmt::format("guardian's account (TOLVA_GUARDIAN_LOG={}, on its stderr):", *args.log_level)
                       : std::string("guardian stderr:"));
    size_t start = 0;
    while (start < result->stderr_text.size()) {
      size_t end = result->stderr_text.find('\n', start);
      if (end == std::string::npos) end = result->stderr_text.size();
      say("  " + result->stderr_text.substr(start, end - start));
      start = end + 1;
    }
  }

  const double latency_ms = seconds_since(t0, result->exited_at) * 1000.0;
  if (args.report_latency) std::printf("latency_ms=%.1f\n", latency_ms);

  bool ok = result->exit_code == 0 && pending.empty() && record_at.has_value();
  if (!pending.empty()) {
    std::string left;
    for (pid_t p : pending) left += fmt::format(" {}", p);
    std::fprintf(stderr, "tolva_vault_demo: still running after the guardian ended:%s\n", left.c_str());
  }
  if (!record_at) std::fprintf(stderr, "tolva_vault_demo: runtime.json was not cleared\n");
  if (result->exit_code != 0) std::fprintf(stderr, "tolva_vault_demo: the guardian failed (%s)\n", status.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_handlers();
  Args args = parse_args(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    int rc = run(args);
    // The vault is gone by now: the fixture's destructor has run.
    if (g_signal) {
      std::fprintf(stderr, "tolva_vault_demo: interrupted; the vault was stopped and removed\n");
      return 128 + g_signal;
    }
    return rc;
  } catch (const tolva_test::Interrupted&) {
    std::fprintf(stderr, "tolva_vault_demo: interrupted; the vault was stopped and removed\n");
    return 128 + g_signal;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolva_vault_demo: %s\n", e.what());
    return 1;
  }
}
