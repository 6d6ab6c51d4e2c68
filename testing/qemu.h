#pragma once
// A real QEMU with nothing but its human monitor (no machine, no devices), started as a child
// of the test, and the small socket helpers the monitor and cleanup tests share. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_test {

inline constexpr const char* kQemuBinary = "/usr/bin/qemu-system-x86_64";

inline tolva_qemu::cluster_state::TcpAddress loopback_address(uint16_t port) {
  tolva_qemu::cluster_state::TcpAddress a;
  a.v4.sin_family = AF_INET;
  a.v4.sin_port = htons(port);
  a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline tolva_qemu::cluster_state::ControlEndpoint unix_endpoint(const std::string& path) {
  return {tolva_qemu::Path(path)};
}
inline tolva_qemu::cluster_state::ControlEndpoint tcp_endpoint(uint16_t port) {
  return {loopback_address(port)};
}

// A TCP socket bound to 127.0.0.1 on a port the kernel picked; listening when asked.
inline tolva_qemu::UniqueFd bind_loopback(uint16_t& port, bool listen_too) {
  tolva_qemu::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback_address(0).v4;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    throw std::runtime_error("cannot bind 127.0.0.1:0");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (listen_too && ::listen(fd.get(), 8) < 0) throw std::runtime_error("cannot listen");
  return fd;
}

// A listening Unix socket at `path`. `unterminated` binds a name that fills sun_path without a
// NUL (Linux accepts a 108-byte name that way), which a careful client must never reach.
inline tolva_qemu::UniqueFd listen_unix(const std::string& path, bool unterminated = false) {
  tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t room = unterminated ? sizeof addr.sun_path : sizeof addr.sun_path - 1;
  if (path.size() > room) throw std::runtime_error("socket path too long for the test");
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = unterminated ? sizeof addr : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0 || ::listen(fd.get(), 8) < 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

// One connect attempt (then closed at once): does the endpoint accept?
inline bool endpoint_accepts(const tolva_qemu::cluster_state::ControlEndpoint& endpoint) {
  if (endpoint.is_path()) {
    tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.path().c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  tolva_qemu::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = endpoint.tcp().v4;
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Waits until the monitor at the Unix endpoint greets a connection with QEMU's prompt: QEMU is
// then through its start-up (its backends, a TPM among them, are connected).
inline bool monitor_prompts(const tolva_qemu::cluster_state::ControlEndpoint& endpoint,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval limit{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string seen;
      char buf[256];
      for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find("(qemu) ") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool child_ended(pid_t pid) {
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  return !e || e->zombie;
}

struct QemuChild {
  Child child;
  tolva_qemu::cluster_state::ControlEndpoint endpoint;
};

// True when the QEMU ends within `timeout_ms` by itself, as after "quit": an ordinary exit with
// status 0, not a signal. Reaps it either way once it ended.
inline bool quits_by_itself(QemuChild& qemu, int timeout_ms = 10000) {
  if (!wait_until_gone(qemu.child.pid(), timeout_ms)) return false;
  int status = qemu.child.wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts QEMU with its monitor on `endpoint` plus `extra` arguments and waits until the monitor
// accepts. Throws when QEMU ends first (for TCP: usually a port clash).
inline QemuChild start_qemu_on(const tolva_qemu::cluster_state::ControlEndpoint& endpoint,
                               const std::vector<std::string>& extra) {
  std::string monitor = endpoint.is_path()
                            ? "unix:" + endpoint.path() + ",server=on,wait=off"
                            : "tcp:127.0.0.1:" + std::to_string(ntohs(endpoint.tcp().v4.sin_port)) +
                                  ",server=on,wait=off";
  std::vector<std::string> argv = {kQemuBinary, "-M", "none", "-nodefaults", "-display", "none",
                                   "-monitor", monitor};
  argv.insert(argv.end(), extra.begin(), extra.end());
  QemuChild q{Child::spawn(argv), endpoint};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (endpoint_accepts(endpoint)) return q;
    if (child_ended(q.child.pid())) throw std::runtime_error("qemu ended before its monitor accepted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("qemu monitor never accepted");
}

inline QemuChild start_qemu_unix(const std::string& socket_path, const std::vector<std::string>& extra = {}) {
  return start_qemu_on(unix_endpoint(socket_path), extra);
}

// A free port is found by binding port 0 and closing it again; another process may take it in
// between, so a QEMU that cannot bind is retried on a fresh port.
inline QemuChild start_qemu_tcp(const std::vector<std::string>& extra = {}) {
  for (int attempt = 0;; ++attempt) {
    uint16_t port = 0;
    { bind_loopback(port, false); }
    try {
      return start_qemu_on(tcp_endpoint(port), extra);
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

}  // namespace tolva_test
