// The per-node peer check of a "quit" attempt, as the host's socket count grows: finding the
// socket that accepted the monitor connection and proving that a candidate holds it, by reading
// /proc/net (how the check read it before, and where the kernel refuses socket diagnostics now)
// and by asking the kernel (NETLINK_SOCK_DIAG), side by side, with their ratio.
//
//   quit_peer_bench [ROUNDS=200] [SOCKETS=100,10000]
//
// Each count is made of sockets of its kind (TCP listeners on 127.0.0.1, or connected Unix
// socket pairs) held by another process, as the host's other sockets are; the node's monitor
// connection is this process's own, so that the descriptor scan costs what it costs for a QEMU.
// Meant to run as the first process of a private network and pid namespace (quit_peer_bench.sh
// does that), where these are the only sockets there are.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/qemu.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/vm/monitor_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using tolva_qemu::UniqueFd;
namespace vm = tolva_qemu::vm;

enum class Kind { Tcp, Unix };

// Holds `count` sockets of the kind in a child of its own until this goes.
class Crowd {
 public:
  Crowd(Kind kind, size_t count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) < 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      rlimit files{count + 64, count + 64};
      ::setrlimit(RLIMIT_NOFILE, &files);
      std::vector<UniqueFd> held;
      while (held.size() < count) {
        if (kind == Kind::Tcp) {
          uint16_t port = 0;
          held.push_back(tolva_test::bind_loopback(port, true));
        } else {
          int sv[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) ::_exit(1);
          held.emplace_back(sv[0]);
          held.emplace_back(sv[1]);
        }
      }
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) {
      std::fprintf(stderr, "the crowd of sockets could not be made\n");
      std::exit(1);
    }
    ::close(ready[0]);
  }
  ~Crowd() {
    ::kill(pid_, SIGKILL);  // our own child, not reaped yet
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The node's monitor connection, both ends in this process: ours, and the server's accepted one.
struct Node {
  tolva_test::TempDir dir;
  UniqueFd listener, client, server;
};

void connect_node(Node& n, Kind kind) {
  if (kind == Kind::Tcp) {
    uint16_t port = 0;
    n.listener = tolva_test::bind_loopback(port, true);
    n.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = tolva_test::loopback_address(port).v4;
    if (::connect(n.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) std::exit(1);
  } else {
    const std::string path = n.dir.file("node.monitor");
    n.listener = tolva_test::listen_unix(path);
    n.client = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(n.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) std::exit(1);
  }
  n.server = UniqueFd(::accept4(n.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!n.server) std::exit(1);
}

struct Figures {
  double median, p90;
};

Figures time_check(int rounds, const std::function<tolva_qemu::Result<std::vector<uint64_t>>()>& find) {
  const std::vector<uint32_t> candidates = {static_cast<uint32_t>(::getpid())};
  std::vector<double> taken;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto inodes = find();
    const bool held = inodes && vm::held_by(*inodes, candidates);
    taken.push_back(Ms(Clock::now() - start).count());
    if (!held) {
      std::fprintf(stderr, "the check did not find the node's accepted socket: %s\n",
                   inodes ? "not held" : inodes.error().chain().c_str());
      std::exit(1);
    }
  }
  std::sort(taken.begin(), taken.end());
  return {taken[taken.size() / 2], taken[taken.size() * 9 / 10]};
}

std::vector<size_t> counts_of(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    out.push_back(std::strtoul(p, nullptr, 10));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::vector<size_t> counts = counts_of(argc > 2 ? argv[2] : "100,10000");
  tolva_test::bring_loopback_up();

  std::printf("%-5s %12s  %22s  %22s  %7s\n", "node", "host sockets", "/proc/net ms (p50/p90)",
              "sock_diag ms (p50/p90)", "ratio");
  for (Kind kind : {Kind::Tcp, Kind::Unix}) {
    for (size_t count : counts) {
      Crowd crowd(kind, count);
      Node node;
      connect_node(node, kind);
      const int fd = node.client.get();
      const Figures proc_net = time_check(rounds, [fd] { return vm::server_side_by_proc_net(fd); });
      const Figures sock_diag = time_check(rounds, [fd] {
        return vm::server_side_by_sock_diag(fd, Clock::now() + std::chrono::seconds(5));
      });
      std::printf("%-5s %12zu  %10.3f / %9.3f  %10.3f / %9.3f  %6.0fx\n", kind == Kind::Tcp ? "tcp" : "unix",
                  count, proc_net.median, proc_net.p90, sock_diag.median, sock_diag.p90,
                  proc_net.median / sock_diag.median);
    }
  }
  return 0;
}
