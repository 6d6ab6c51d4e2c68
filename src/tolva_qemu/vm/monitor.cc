#include "tolva_qemu/vm/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/text.h"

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

// A connect that gives up after `limit`: non-blocking connect, poll for writability, read the
// outcome from SO_ERROR, then back to blocking for the exchange itself.
Status connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_os_error());
  if (::connect(fd, addr, len) < 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
    auto deadline = MonotonicClock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
      if (left <= 0ms) return fail(errno_error(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n == 0) return fail(errno_error(ETIMEDOUT));
      if (errno != EINTR) return fail(last_os_error());
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) return fail(last_os_error());
    if (so_error != 0) return fail(errno_error(so_error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(last_os_error());
  return {};
}

Result<UniqueFd> connect_tcp(const cluster_state::TcpAddress& address) {
  int family = address.is_v6 ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  Status connected =
      address.is_v6 ? connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address.v6),
                                     sizeof address.v6, kIoLimit)
                    : connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address.v4),
                                     sizeof address.v4, kIoLimit);
  if (!connected) return fail(std::move(connected.error()));
  return fd;
}

Result<UniqueFd> connect_unix(const Path& path) {
  // A NUL would cut the name short (or, leading, name an abstract socket); a longer name does
  // not fit. Both are refused before any socket exists, with the error the kernel would give.
  if (path.find('\0') != Path::npos) return fail(errno_error(EINVAL));
  if (path.size() > kUnixPathMax) return fail(errno_error(ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) return fail(last_os_error());
  return fd;
}

Result<UniqueFd> connect_endpoint(const cluster_state::ControlEndpoint& endpoint) {
  if (endpoint.is_path()) {
    auto fd = connect_unix(endpoint.path());
    if (!fd) return fail(fd.error().context(fmt::format("Failed to connect to {}", display_path(endpoint.path()))));
    return fd;
  }
  auto fd = connect_tcp(endpoint.tcp());
  if (!fd) {
    return fail(fd.error().context(
        fmt::format("Failed to connect to QEMU monitor at {}", endpoint.tcp().to_string())));
  }
  return fd;
}

Status set_io_limits(int fd) {
  timeval limit{};
  limit.tv_sec = kIoLimit.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return fail(last_os_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0) return fail(last_os_error());
  return {};
}

// MSG_NOSIGNAL: a monitor that has already gone must give EPIPE here, not a SIGPIPE that would
// end the guardian.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_monitor_reply(int fd) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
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

Status monitor_quit(const cluster_state::ControlEndpoint& endpoint) {
  auto fd = connect_endpoint(endpoint);
  if (!fd) return fail(std::move(fd.error()));
  if (auto s = set_io_limits(fd->get()); !s) return s;
  if (auto greeting = read_monitor_reply(fd->get()); !greeting) return fail(std::move(greeting.error()));
  if (auto s = send_all(fd->get(), kQuitCommand); !s) return s;
  // QEMU normally closes the connection as it quits, so this read ends at end of stream.
  if (auto answer = read_monitor_reply(fd->get()); !answer) return fail(std::move(answer.error()));
  return {};
}

}  // namespace tolva_qemu::vm
