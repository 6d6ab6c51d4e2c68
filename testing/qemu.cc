/*
 * Launches real QEMU processes with a human monitor on a Unix or loopback TCP endpoint and returns
 * each one once that endpoint accepts a connection. start_qemu_unix and start_qemu_tcp build the
 * endpoint and hand over to start_qemu_on, which composes the command line, starts the child and
 * polls it. The remaining helpers open listeners, probe endpoints and watch for the prompt or a
 * clean exit. Setup failures surface as std::runtime_error and a caller's cancellation as
 * Interrupted.
 */
#include "testing/qemu.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace tolva_test {
namespace {

namespace cs = tolva_qemu::cluster_state;
using namespace std::chrono_literals;

constexpr auto kMonitorTimeout = 20s;

}  // namespace

// Port and address are stored in network byte order, so readers go through ntohs. Port 0 is valid
// and lets the kernel choose at bind.
cs::TcpAddress loopback_address(uint16_t port) {
  cs::TcpAddress a;
  a.is_v6 = false;
  a.v4.sin_family = AF_INET;
  a.v4.sin_port = htons(port);
  a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

cs::ControlEndpoint unix_endpoint(const std::string& path) { return {tolva_qemu::Path(path)}; }
cs::ControlEndpoint tcp_endpoint(uint16_t port) { return {loopback_address(port)}; }

void bring_loopback_up() {
  tolva_qemu::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) throw std::runtime_error("cannot read the loopback's flags");
  // Reading the flags needs no privilege but setting them does, so an interface that is already up
  // must return here.
  if (ifr.ifr_flags & IFF_UP) return;
  // SIOCSIFFLAGS replaces the whole flag set, hence the OR onto the flags just read.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) throw std::runtime_error("cannot bring the loopback up");
}

tolva_qemu::UniqueFd bind_loopback(uint16_t& port, bool listen_too) {
  tolva_qemu::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback_address(0).v4;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    throw std::runtime_error("cannot bind 127.0.0.1:0");
  }
  // After bind, addr still holds port 0; getsockname fills in the port the kernel picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Without listen the port stays reserved while the descriptor lives, but connections are
  // refused.
  if (listen_too && ::listen(fd.get(), 8) < 0) throw std::runtime_error("cannot listen");
  return fd;
}

tolva_qemu::UniqueFd listen_unix(const std::string& path, bool unterminated) {
  tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t room = unterminated ? sizeof addr.sun_path : sizeof addr.sun_path - 1;
  if (path.size() > room) throw std::runtime_error("socket path too long for the test");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An ordinary name is passed with its exact length: "/tmp/m" gives offset 2 + 6 + 1 for the NUL
  // = 9. The unterminated form passes the whole structure, so a 108-byte name leaves no room for a
  // NUL.
  socklen_t len = unterminated ? sizeof addr : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0 || ::listen(fd.get(), 8) < 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

bool endpoint_accepts(const cs::ControlEndpoint& endpoint) {
  if (endpoint.is_path()) {
    tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.path().c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  const auto& tcp = endpoint.tcp();
  tolva_qemu::UniqueFd fd(::socket(tcp.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (tcp.is_v6) return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&tcp.v6), sizeof tcp.v6) == 0;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&tcp.v4), sizeof tcp.v4) == 0;
}

// The endpoint must be a Unix path. The timeout limits when a round may begin, so a round already
// reading can run past it.
bool monitor_prompts(const cs::ControlEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Without a receive limit, a listener that connects but stays silent would block the read
      // forever.
      timeval limit{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string seen;
      char buf[256];
      for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
        // The prompt may arrive split over two reads, so the search covers everything received so
        // far.
        if (seen.find("(qemu) ") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool quits_by_itself(QemuChild& qemu, int timeout_ms) {
  // On a timeout the process is left running and unreaped.
  if (!wait_until_gone(qemu.child.pid(), timeout_ms)) return false;
  int status = qemu.child.wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QemuChild start_qemu_on(const cs::ControlEndpoint& endpoint, const QemuOptions& options) {
  // On Linux sun_path holds 108 bytes, so 107 is the longest path that leaves room for the NUL.
  if (endpoint.is_path() && endpoint.path().size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::runtime_error("monitor socket path too long for a Unix socket: " + endpoint.path());
  }
  // With wait=off QEMU starts up without waiting for a first client.
  const std::string monitor = endpoint.is_path()
                                  ? "unix:" + endpoint.path() + ",server=on,wait=off"
                                  : "tcp:127.0.0.1:" + std::to_string(ntohs(endpoint.tcp().v4.sin_port)) +
                                        ",server=on,wait=off";
  LaunchSpec spec;
  spec.argv = {kQemuBinary, "-M", "none", "-nodefaults", "-display", "none"};
  if (options.monitor.empty()) {
    spec.argv.insert(spec.argv.end(), {"-monitor", monitor});
  } else {
    spec.argv.insert(spec.argv.end(), options.monitor.begin(), options.monitor.end());
  }
  spec.argv.insert(spec.argv.end(), options.extra.begin(), options.extra.end());
  spec.exec_name = options.argv0;
  spec.uid = options.uid;
  spec.inherited_fds = options.inherited_fds;
  spec.stdin_fd = options.stdin_fd;
  QemuChild q{Child::start(spec), endpoint};
  const auto deadline = std::chrono::steady_clock::now() + kMonitorTimeout;
  for (;;) {
    if (options.cancelled && options.cancelled()) throw Interrupted();
    // The probe comes before the poll, so the child is known to be alive after the connection was
    // made.
    const bool up = endpoint_accepts(endpoint);
    // A connection counts only while our QEMU runs: another process may hold the port.
    if (q.child.poll()) throw std::runtime_error("qemu ended before its monitor accepted");
    if (up) return q;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("qemu monitor never accepted");
    std::this_thread::sleep_for(5ms);
  }
}

QemuChild start_qemu_unix(const std::string& socket_path, const QemuOptions& options) {
  return start_qemu_on(unix_endpoint(socket_path), options);
}

QemuChild start_qemu_tcp(const QemuOptions& options) {
  // Attempts 0 to 4 make five tries, each on a fresh port; the last failure is passed on.
  for (int attempt = 0;; ++attempt) {
    uint16_t port = 0;
    { bind_loopback(port, false); }
    try {
      return start_qemu_on(tcp_endpoint(port), options);
    } catch (const Interrupted&) {
      // Caught ahead of the general handler, so a cancellation is not retried.
      throw;
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

}  // namespace tolva_test
