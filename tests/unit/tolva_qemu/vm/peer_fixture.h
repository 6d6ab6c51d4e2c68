#pragma once
// What the monitor and peer tests build their cases from: listeners on any address, a copy of
// another process's listener, a QEMU held stopped, and a forked stand-in that serves a monitor
// from a process of its own (with tolva_test::without_sock_diag for a kernel that refuses socket
// diagnostics).
//
// CTest runs these tests in a private network namespace (wildcard listeners and fixed ports
// then touch nothing of the host); its loopback comes up down, and a global environment of the
// test program brings it up.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_support.h"
#include "testing/qemu.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/vm/endpoint.h"

namespace peer_test {

using tolva_qemu::UniqueFd;
using tolva_qemu::vm::ControlEndpoint;
using tolva_qemu::vm::TcpAddress;

inline uint32_t upid(pid_t pid) { return static_cast<uint32_t>(pid); }

// "127.0.0.1:5", "[::]:5": the address, or a thrown error.
TcpAddress tcp_address(const std::string& text);
ControlEndpoint tcp_at(const std::string& text);

struct ListenOptions {
  bool v6only = false;
  bool reuseport = false;
};
// A listening TCP socket on `host` (an IPv4 or IPv6 address without brackets) and `port` (0:
// one the kernel picks).
UniqueFd listen_tcp(const std::string& host, uint16_t port, ListenOptions options = {});
uint16_t local_port(int fd);
// A port free for IPv4 and IPv6 alike (bound once on the dual-stack wildcard, then let go).
uint16_t free_port();

// A connected pair made in this process: our end and the server's accepted one.
struct Connection {
  UniqueFd client;
  UniqueFd server;
};
Connection connect_to(int listener, const sockaddr* address, socklen_t length);
Connection connect_tcp(int listener, const std::string& connect_host);
Connection connect_unix(int listener, const std::string& path);

// The inode of the socket behind a descriptor.
uint64_t inode_of(int fd);

// A copy of the listening socket of `family` that process `pid` holds, taken with pidfd_getfd:
// the descriptor a forked child or a process handed it over a Unix socket would hold.
UniqueFd copy_listener(pid_t pid, int family);

// SIGSTOP to a child of this test for as long as this lives (seen stopped before the constructor
// returns), SIGCONT after.
class Stopped {
 public:
  explicit Stopped(pid_t pid);
  ~Stopped();
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

// A QEMU whose monitor listens on TCP `host` (an address without brackets: "::", "0.0.0.0")
// and `port`, with `options` after them (",ipv6=on" makes an IPv6 listener IPv6-only), seen
// ready at `ready_at`.
tolva_test::QemuChild start_qemu_tcp_monitor(const std::string& host, uint16_t port, const std::string& options,
                                             std::optional<uid_t> uid = std::nullopt);
// A QEMU serving its monitor on a listening socket it is handed (as its standard input).
tolva_test::QemuChild start_qemu_on_listener(int listener, const ControlEndpoint& endpoint);

inline constexpr uid_t kNobody = 65534;

// A process of its own (forked, not exec'd) running `body`; killed and reaped when this goes.
// Fork it before the test starts threads of its own: the body may then use anything.
class Forked {
 public:
  explicit Forked(const std::function<void()>& body);
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace peer_test
