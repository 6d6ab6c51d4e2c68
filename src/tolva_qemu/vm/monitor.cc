#include "tolva_qemu/vm/monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/vm/monitor_peer.h"

// Runs on a detached thread of its own (the cluster cleanup gives up waiting for it after 2 s
// and may even end the process while it is still busy), so everything here works on its own
// locals: no statics, no logging, nothing that process exit could tear down underneath it.

namespace tolva_qemu::vm {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kIoLimit{5};
constexpr std::string_view kPrompt = "(qemu) ";
constexpr std::string_view kQuitCommand = "quit\n";
constexpr size_t kReadChunk = 1024;
// sun_path holds 108 bytes; one is kept for the terminating NUL so that the kernel never reads
// a name that is not terminated.
constexpr size_t kUnixPathMax = sizeof(sockaddr_un{}.sun_path) - 1;

// Time left until the deadline, rounded up to whole milliseconds (poll's unit); zero once past.
int millis_left(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
  return left <= 0ms ? 0 : static_cast<int>(left.count());
}

// Waits until the socket is ready for `events` or the deadline passes, which is the error
// `timeout_errno`.
Status wait_ready(int fd, short events, Deadline deadline, int timeout_errno) {
  for (;;) {
    int ms = millis_left(deadline);
    if (ms == 0) return fail(errno_error(timeout_errno));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(last_os_error());
  }
}

// A TCP connect that gives up at the deadline: non-blocking connect, poll for writability, read
// the outcome from SO_ERROR, then back to blocking for the exchange itself.
Status connect_tcp_within(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_os_error());
  if (::connect(fd, addr, len) < 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
    if (auto ready = wait_ready(fd, POLLOUT, deadline, ETIMEDOUT); !ready) return ready;
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) return fail(last_os_error());
    if (so_error != 0) return fail(errno_error(so_error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(last_os_error());
  return {};
}

Status set_send_limit(int fd, std::chrono::microseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  // A zero time value means "no limit" to the kernel; the smallest real limit stands in for it.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) return fail(last_os_error());
  return {};
}

// A Unix connect that gives up at the deadline. A non-blocking connect cannot wait here: against
// a listener whose backlog is full it answers EAGAIN at once, and poll on the unconnected socket
// reports nothing useful. A blocking connect waits for room in the backlog, and the kernel bounds
// that wait by the socket's send time limit, which is set to the time left. Running out of time
// gives EAGAIN.
Status connect_unix_within(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - MonotonicClock::now());
    if (left <= 0us) return fail(errno_error(EAGAIN));
    if (auto s = set_send_limit(fd, left); !s) return s;
    if (::connect(fd, addr, len) == 0) return {};
    // Interrupted: the attempt left nothing behind (or, at worst, completed: EISCONN next time).
    if (errno == EINTR) continue;
    if (errno == EISCONN) return {};
    return fail(last_os_error());
  }
}

// Linux connects 0.0.0.0 and :: to the loopback address of their family; saying so here keeps
// what is reached plain to see.
TcpAddress reached(const TcpAddress& address) {
  TcpAddress to = address;
  if (!to.is_v6 && to.v4.sin_addr.s_addr == htonl(INADDR_ANY)) to.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (to.is_v6 && IN6_IS_ADDR_UNSPECIFIED(&to.v6.sin6_addr)) to.v6.sin6_addr = in6addr_loopback;
  return to;
}

Result<UniqueFd> connect_tcp(const TcpAddress& address, Deadline deadline) {
  const TcpAddress to = reached(address);
  int family = to.is_v6 ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  Status connected =
      to.is_v6 ? connect_tcp_within(fd.get(), reinterpret_cast<const sockaddr*>(&to.v6), sizeof to.v6, deadline)
               : connect_tcp_within(fd.get(), reinterpret_cast<const sockaddr*>(&to.v4), sizeof to.v4, deadline);
  if (!connected) return fail(std::move(connected.error()));
  return fd;
}

Result<UniqueFd> connect_unix(const Path& path, Deadline deadline) {
  // A NUL would cut the name short (or, leading, name an abstract socket); a longer name does
  // not fit. Both are refused before any socket exists, with the error the kernel would give.
  if (!os_path_ok(path)) return fail(errno_error(EINVAL));
  if (path.size() > kUnixPathMax) return fail(errno_error(ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (auto s = connect_unix_within(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len, deadline); !s) {
    return fail(std::move(s.error()));
  }
  return fd;
}

Result<UniqueFd> connect_endpoint(const ControlEndpoint& endpoint, Deadline deadline) {
  if (endpoint.is_path()) {
    auto fd = connect_unix(endpoint.path(), deadline);
    if (!fd) return fail(fd.error().context(fmt::format("Failed to connect to {}", endpoint_text(endpoint))));
    return fd;
  }
  auto fd = connect_tcp(endpoint.tcp(), deadline);
  if (!fd) {
    return fail(fd.error().context(fmt::format("Failed to connect to QEMU monitor at {}", endpoint_text(endpoint))));
  }
  return fd;
}

// Is this connection served by one of the processes the caller would stop anyway? The socket
// that accepted it must be held by one of them; who listens does not count.
Status check_peer(int fd, const ControlEndpoint& endpoint, const QuitPeers& peers, Deadline deadline,
                  QuitNotes& notes) {
  auto side = find_server_side(fd, deadline);
  if (!side) return fail(std::move(side.error()));
  if (side->sock_diag_refused) notes.sock_diag_refused = std::move(side->sock_diag_refused);
  if (auto served = served_by(side->inodes, peers)) {
    notes.served_by = std::move(*served);
    return {};
  }
  notes.not_the_vaults = true;
  return fail(Error::plain(
      fmt::format("QEMU monitor at {} is not served by a process of this vault", endpoint_text(endpoint))));
}

Status set_io_limits(int fd) {
  timeval limit{};
  limit.tv_sec = kIoLimit.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return fail(last_os_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0) return fail(last_os_error());
  return {};
}

// Running out of time while sending or receiving is EAGAIN, the error a socket time limit gives,
// so a caller cannot tell (and need not care) which of the two limits ended the wait.
constexpr int kExchangeTimeout = EAGAIN;

// MSG_NOSIGNAL: a monitor that has already gone must give EPIPE here, not a SIGPIPE that would
// end the guardian. Each piece waits for room only until the deadline.
Status send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline, kExchangeTimeout); !ready) return ready;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The reply loop. With a deadline every read first waits (at most until then) for data, so a
// peer that drips one byte at a time is cut off as surely as a silent one; without, each read
// blocks as long as the socket's receive time limit lets it.
Result<std::string> read_reply(int fd, std::optional<Deadline> deadline) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    if (deadline) {
      if (auto ready = wait_ready(fd, POLLIN, *deadline, kExchangeTimeout); !ready) {
        return fail(std::move(ready.error()));
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, deadline ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || (deadline && errno == EAGAIN)) continue;
      // The receive time limit running out arrives here as EAGAIN.
      return fail(last_os_error());
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // The size check comes first: an oversized reply is refused even if it ends in a prompt.
    if (buffer.size() > kMonitorReplyLimit) {
      return fail(Error::plain(fmt::format("QEMU monitor reply exceeded {} bytes", kMonitorReplyLimit)));
    }
    // The whole buffer is searched, so a prompt split across two reads is still found.
    if (buffer.find(kPrompt) != std::string::npos) break;
  }
  return lossy_utf8(buffer);
}

}  // namespace

std::string endpoint_text(const ControlEndpoint& endpoint) {
  return endpoint.is_path() ? display_path(endpoint.path()) : endpoint.tcp().to_string();
}

Result<std::string> read_monitor_reply(int fd) { return read_reply(fd, std::nullopt); }

Status monitor_quit(const ControlEndpoint& endpoint, const QuitPeers& peers, QuitNotes* notes,
                    const std::function<void(const QuitNotes&)>& served) {
  QuitNotes own;
  QuitNotes& learnt = notes ? *notes : own;
  const Deadline deadline = MonotonicClock::now() + kIoLimit;
  auto fd = connect_endpoint(endpoint, deadline);
  if (!fd) return fail(std::move(fd.error()));
  if (auto s = set_io_limits(fd->get()); !s) return s;
  // The greeting comes from whoever accepted the connection: only from then on does the socket
  // at the other end belong to a process. Reading it tells the peer nothing.
  if (auto greeting = read_reply(fd->get(), deadline); !greeting) return fail(std::move(greeting.error()));
  // Not a byte is written before the peer is known to be one we may stop.
  if (auto s = check_peer(fd->get(), endpoint, peers, deadline, learnt); !s) return s;
  if (served) served(learnt);
  if (auto s = send_all(fd->get(), kQuitCommand, deadline); !s) return s;
  // QEMU normally closes the connection as it quits, so this read ends at end of stream.
  if (auto answer = read_reply(fd->get(), deadline); !answer) return fail(std::move(answer.error()));
  return {};
}

Status monitor_quit(const ControlEndpoint& endpoint, std::span<const uint32_t> allowed_pids, QuitNotes* notes) {
  return monitor_quit(endpoint, QuitPeers{.vouched = {allowed_pids.begin(), allowed_pids.end()}}, notes);
}

}  // namespace tolva_qemu::vm
