// The floor under a cooperative retirement: how long a vault's real QEMUs take to exit once they
// are told "quit", with nothing else done, and what one scan of the process table costs on the
// same table. Each round builds a fresh vault the way the demo tool does (nodes alternately with
// a Unix and a TCP monitor, an swtpm and a vmnet-helper stand-in per node, the core stand-in),
// connects to every monitor and reads its prompt first, then sends "quit":
//   all at once      to every monitor, then waits until the last QEMU has exited;
//   one after another to each monitor in node order, waiting for its QEMU to exit before the next.
// The time runs from the first "quit" written to the last exit (seen on pidfds). The scan is the
// cleanup's own search for the cluster's QEMUs (find_cluster_qemu_pids_scoped), timed on the
// running vault before anything is told to quit. Meant to run as the first process of a private
// pid namespace (retirement_latency.sh does that), so that everything it starts ends with it.
//
//   quit_floor [NODES=8] [ROUNDS=3]
// prints one line: floor nodes=N all_ms=M serial_ms=M scan_ms=M (medians over the rounds)

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/vault_fixture.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolva_qemu::UniqueFd;
namespace cs = tolva_qemu::cluster_state;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Connected to the monitor, its prompt read: QEMU has accepted and waits for a command.
UniqueFd greeted(const cs::ControlEndpoint& endpoint) {
  UniqueFd fd;
  if (endpoint.is_path()) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.path().data(), endpoint.path().size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to " + endpoint.path());
    }
  } else {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = endpoint.tcp().v4;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to " + endpoint.tcp().to_string());
    }
  }
  std::string text;
  char buf[1024];
  while (text.find("(qemu) ") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("no prompt");
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("the monitor closed before its prompt");
    text.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

void say_quit(int fd) {
  if (::send(fd, "quit\n", 5, MSG_NOSIGNAL) != 5) throw std::runtime_error("cannot send quit");
}

UniqueFd pidfd_of(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (!fd) throw std::runtime_error("pidfd_open failed");
  return fd;
}

// Until every one of the pidfds is readable: each of those processes has exited.
void wait_all_exited(std::vector<UniqueFd>& pidfds) {
  std::vector<pollfd> waiting;
  for (const auto& fd : pidfds) waiting.push_back({fd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    if (::poll(waiting.data(), waiting.size(), 10000) <= 0) throw std::runtime_error("a QEMU did not quit");
    std::erase_if(waiting, [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
  }
}

struct Node {
  UniqueFd monitor;
  UniqueFd pidfd;
};

tolva_test::VaultOptions demo_vault(int nodes) {
  tolva_test::VaultOptions options;
  options.nodes = tolva_test::nodes_of(0, 0);
  for (int i = 0; i < nodes; ++i) {
    tolva_test::NodeSpec n;
    n.monitor = i % 2 == 0 ? tolva_test::MonitorKind::Unix : tolva_test::MonitorKind::Tcp;
    options.nodes.push_back(n);
  }
  return options;
}

std::vector<Node> greeted_nodes(const tolva_test::VaultFixture& vault) {
  std::vector<Node> nodes;
  const auto& documented = vault.expected_state().nodes;
  for (size_t i = 0; i < documented.size(); ++i) {
    nodes.push_back({greeted(documented[i].monitor_endpoint), pidfd_of(*vault.nodes()[i].qemu_pid)});
  }
  return nodes;
}

double all_at_once(const tolva_test::VaultFixture& vault) {
  std::vector<Node> nodes = greeted_nodes(vault);
  std::vector<UniqueFd> pidfds;
  const auto start = Clock::now();
  for (auto& node : nodes) say_quit(node.monitor.get());
  for (auto& node : nodes) pidfds.push_back(std::move(node.pidfd));
  wait_all_exited(pidfds);
  return ms_since(start);
}

// The same, each monitor connected and greeted after the clock starts, all at once (one thread
// per node): what a retirement cannot do without, since it connects only once the owner is gone.
double connect_all_at_once(const tolva_test::VaultFixture& vault) {
  const auto& documented = vault.expected_state().nodes;
  std::vector<UniqueFd> pidfds;
  for (const auto& n : vault.nodes()) pidfds.push_back(pidfd_of(*n.qemu_pid));
  // Each connection stays open until its QEMU has gone: one closed at once may take the command
  // with it.
  std::vector<UniqueFd> monitors(documented.size());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < documented.size(); ++i) {
    threads.emplace_back([&, i] {
      monitors[i] = greeted(documented[i].monitor_endpoint);
      say_quit(monitors[i].get());
    });
  }
  for (auto& t : threads) t.join();
  wait_all_exited(pidfds);
  return ms_since(start);
}

double one_after_another(const tolva_test::VaultFixture& vault) {
  std::vector<Node> nodes = greeted_nodes(vault);
  const auto start = Clock::now();
  for (auto& node : nodes) {
    say_quit(node.monitor.get());
    std::vector<UniqueFd> one;
    one.push_back(std::move(node.pidfd));
    wait_all_exited(one);
  }
  return ms_since(start);
}

double scan(const tolva_test::VaultFixture& vault) {
  // Resolved once, as a retirement does.
  const auto scope = tolva_qemu::helpers::qemu_scope(vault.cluster_dir());
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const auto found = tolva_qemu::helpers::find_cluster_qemu_pids_scoped(scope);
    times.push_back(ms_since(start));
    if (!found || found->size() != vault.nodes().size()) throw std::runtime_error("the scan missed a QEMU");
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  try {
    std::vector<double> all, connected, serial, scans;
    for (int r = 0; r < rounds; ++r) {
      {
        tolva_test::VaultFixture vault(demo_vault(nodes));
        scans.push_back(scan(vault));
        all.push_back(all_at_once(vault));
      }
      {
        tolva_test::VaultFixture vault(demo_vault(nodes));
        connected.push_back(connect_all_at_once(vault));
      }
      tolva_test::VaultFixture vault(demo_vault(nodes));
      serial.push_back(one_after_another(vault));
    }
    std::printf("floor nodes=%d all_ms=%.1f connect_all_ms=%.1f serial_ms=%.1f scan_ms=%.2f\n", nodes, median(all),
                median(connected), median(serial), median(scans));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quit_floor: %s\n", e.what());
    return 1;
  }
}
