#pragma once
// A real QEMU with nothing but its human monitor (no machine, no devices), started as a child,
// and the small socket helpers the monitor, cleanup and vault code around it share.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/process_launcher.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/cluster_state/document.h"

namespace tolva_test {

inline constexpr const char* kQemuBinary = "/usr/bin/qemu-system-x86_64";

tolva_qemu::cluster_state::TcpAddress loopback_address(uint16_t port);
tolva_qemu::cluster_state::ControlEndpoint unix_endpoint(const std::string& path);
tolva_qemu::cluster_state::ControlEndpoint tcp_endpoint(uint16_t port);

// Brings the loopback interface up where it is down: a fresh network namespace (unshare --net)
// has it down, so that nothing connects, not even to 127.0.0.1. Throws when it cannot.
void bring_loopback_up();

// A TCP socket bound to 127.0.0.1 on a port the kernel picked; listening when asked.
tolva_qemu::UniqueFd bind_loopback(uint16_t& port, bool listen_too);

// A listening Unix socket at `path`. `unterminated` binds a name that fills sun_path without a
// NUL (Linux accepts a 108-byte name that way), which a careful client must never reach.
tolva_qemu::UniqueFd listen_unix(const std::string& path, bool unterminated = false);

// One connect attempt (then closed at once): does the endpoint accept? (IPv4 and IPv6 alike.)
bool endpoint_accepts(const tolva_qemu::cluster_state::ControlEndpoint& endpoint);

// Waits until the monitor at the Unix endpoint greets a connection with QEMU's prompt: QEMU is
// then through its start-up (its backends, a TPM among them, are connected).
bool monitor_prompts(const tolva_qemu::cluster_state::ControlEndpoint& endpoint, std::chrono::milliseconds timeout);

struct QemuChild {
  Child child;
  tolva_qemu::cluster_state::ControlEndpoint endpoint;
};

// True when the QEMU ends within `timeout_ms` by itself, as after "quit": an ordinary exit with
// status 0, not a signal. Reaps it either way once it ended.
bool quits_by_itself(QemuChild& qemu, int timeout_ms = 10000);

struct QemuOptions {
  std::vector<std::string> extra{};  // arguments after the monitor's
  // What QEMU sees as its argv[0], in place of the program's path (as `exec -a` gives it).
  std::optional<std::string> argv0{};
  // In place of the monitor built from the endpoint ("-monitor unix:PATH,..." or
  // "-monitor tcp:127.0.0.1:PORT,..."): a monitor listening elsewhere (a wildcard or IPv6
  // address) or on a descriptor handed in. The endpoint is then only where readiness is seen.
  std::vector<std::string> monitor{};
  // QEMU's standard input: a descriptor of this process (a listening socket for "fd=0").
  int stdin_fd = kNullStream;
  std::optional<uid_t> uid{};
  std::vector<int> inherited_fds{};  // kept by QEMU, as LaunchSpec::inherited_fds
  Cancelled cancelled{};           // polled while waiting for the monitor
};

// Starts QEMU with its monitor on `endpoint` and waits until the monitor accepts while this
// QEMU runs (a connection to someone else's listener does not count). Throws when QEMU ends
// first (for TCP: usually a port clash).
QemuChild start_qemu_on(const tolva_qemu::cluster_state::ControlEndpoint& endpoint, const QemuOptions& options);
inline QemuChild start_qemu_on(const tolva_qemu::cluster_state::ControlEndpoint& endpoint,
                               const std::vector<std::string>& extra) {
  return start_qemu_on(endpoint, QemuOptions{.extra = extra});
}

QemuChild start_qemu_unix(const std::string& socket_path, const QemuOptions& options);
inline QemuChild start_qemu_unix(const std::string& socket_path, const std::vector<std::string>& extra = {}) {
  return start_qemu_unix(socket_path, QemuOptions{.extra = extra});
}

// A free port is found by binding port 0 and closing it again; another process may take it in
// between, so a QEMU that cannot bind is retried on a fresh port.
QemuChild start_qemu_tcp(const QemuOptions& options);
inline QemuChild start_qemu_tcp(const std::vector<std::string>& extra = {}) {
  return start_qemu_tcp(QemuOptions{.extra = extra});
}

}  // namespace tolva_test
