#include "tolva_qemu/vm/monitor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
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

// Runs on a detached thread (the cluster cleanup gives up waiting for it after 2 s and may even
// end the process while it is still busy), so everything here works on its own locals: no
// statics, no logging, nothing that process exit could tear down underneath it.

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

// Linux connects 0.0.0.0 and :: to the loopback address of their family; saying so here keeps
// what is reached plain to see.
TcpAddress reached(const TcpAddress& address) {
  TcpAddress to = address;
  if (!to.is_v6 && to.v4.sin_addr.s_addr == htonl(INADDR_ANY)) to.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (to.is_v6 && IN6_IS_ADDR_UNSPECIFIED(&to.v6.sin6_addr)) to.v6.sin6_addr = in6addr_loopback;
  return to;
}

// Adds what a read brought to a reply: an error once the reply has outgrown the limit (checked
// first, so an oversized reply is refused even if it ends in a prompt), true once it holds the
// prompt (the whole reply is searched, so a prompt split across two reads is still found).
Result<bool> add_to_reply(std::string& reply, const char* chunk, ssize_t n) {
  reply.append(chunk, static_cast<size_t>(n));
  if (reply.size() > kMonitorReplyLimit) {
    return fail(Error::plain(fmt::format("QEMU monitor reply exceeded {} bytes", kMonitorReplyLimit)));
  }
  return reply.find(kPrompt) != std::string::npos;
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

// Running out of time while sending or receiving is EAGAIN, the error a socket time limit gives,
// so a caller cannot tell (and need not care) which of the two limits ended the wait.
constexpr int kExchangeTimeout = EAGAIN;
// A Unix connect cannot be waited for: against a listener whose backlog is full a non-blocking
// connect answers EAGAIN at once, and poll on the unconnected socket reports nothing useful. It
// is tried again this often until there is room or the deadline passes (EAGAIN then).
constexpr auto kUnixConnectRetry = 1ms;

// One quit exchange, step by step on a non-blocking socket, so that one thread can carry every
// node's at once: connect, read the greeting, check who serves the connection, send "quit", read
// the answer. Each step that has to wait says what for (pollable()) and until when (wake_at());
// the deadline bounds the exchange as a whole. Its end goes to the request's `ended`, once.
class Exchange {
 public:
  Exchange(QuitRequest& request, Deadline deadline) : request_(&request), deadline_(deadline) {}

  void start() {
    if (request_->endpoint.is_path()) {
      start_unix(request_->endpoint.path());
    } else {
      start_tcp(request_->endpoint.tcp());
    }
  }
  bool done() const { return stage_ == Stage::Done; }
  // The socket and what it waits for; none (-1) while a Unix connect waits to be tried again.
  pollfd pollable() const {
    switch (stage_) {
      case Stage::Connecting: return {unix_ ? -1 : fd_.get(), POLLOUT, 0};
      case Stage::Greeting:
      case Stage::Answering: return {fd_.get(), POLLIN, 0};
      case Stage::Sending: return {fd_.get(), POLLOUT, 0};
      case Stage::Done: break;
    }
    return {-1, 0, 0};
  }
  Deadline wake_at() const { return stage_ == Stage::Connecting && unix_ ? std::min(retry_at_, deadline_) : deadline_; }

  // Ends an exchange that cannot go on (the wait for its socket failed).
  void abandon(const Error& why) { finish(fail(Error(why))); }

  // Called when the socket is ready (`ready`) or the exchange's time has come.
  void step(bool ready) {
    if (MonotonicClock::now() >= deadline_) {
      const bool connecting = stage_ == Stage::Connecting;
      Error late = errno_error(connecting && !unix_ ? ETIMEDOUT : kExchangeTimeout);
      finish(fail(connecting ? connect_error(std::move(late)) : std::move(late)));
      return;
    }
    switch (stage_) {
      case Stage::Connecting:
        if (unix_) {
          try_unix_connect();
        } else if (ready) {
          tcp_connected();
        }
        break;
      case Stage::Greeting:
      case Stage::Answering:
        if (ready) read_some();
        break;
      case Stage::Sending:
        if (ready) send_some();
        break;
      case Stage::Done:
        break;
    }
  }

 private:
  enum class Stage { Connecting, Greeting, Sending, Answering, Done };

  Error connect_error(Error error) const {
    const ControlEndpoint& endpoint = request_->endpoint;
    return std::move(error).context(endpoint.is_path()
                                        ? fmt::format("Failed to connect to {}", endpoint_text(endpoint))
                                        : fmt::format("Failed to connect to QEMU monitor at {}", endpoint_text(endpoint)));
  }
  void connect_failed(Error error) { finish(fail(connect_error(std::move(error)))); }

  void start_unix(const Path& path) {
    unix_ = true;
    // A NUL would cut the name short (or, leading, name an abstract socket); a longer name does
    // not fit. Both are refused before any socket exists, with the error the kernel would give.
    if (!os_path_ok(path)) return connect_failed(errno_error(EINVAL));
    if (path.size() > kUnixPathMax) return connect_failed(errno_error(ENAMETOOLONG));
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return connect_failed(last_os_error());
    unix_addr_.sun_family = AF_UNIX;
    std::memcpy(unix_addr_.sun_path, path.data(), path.size());
    unix_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    try_unix_connect();
  }
  void try_unix_connect() {
    for (;;) {
      if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&unix_addr_), unix_len_) == 0) return begin_reply();
      // Interrupted: the attempt left nothing behind (or, at worst, completed: EISCONN next time).
      if (errno == EINTR) continue;
      if (errno == EISCONN) return begin_reply();
      if (errno == EAGAIN) {
        retry_at_ = MonotonicClock::now() + kUnixConnectRetry;
        return;
      }
      return connect_failed(last_os_error());
    }
  }

  void start_tcp(const TcpAddress& address) {
    const TcpAddress to = reached(address);
    fd_ = UniqueFd(::socket(to.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return connect_failed(last_os_error());
    const int connected = to.is_v6 ? ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to.v6), sizeof to.v6)
                                   : ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to.v4), sizeof to.v4);
    if (connected == 0) return begin_reply();
    if (errno != EINPROGRESS && errno != EINTR) return connect_failed(last_os_error());
  }
  // The socket became writable: the outcome of the connect is in SO_ERROR.
  void tcp_connected() {
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) return connect_failed(last_os_error());
    if (so_error != 0) return connect_failed(errno_error(so_error));
    begin_reply();
  }

  void begin_reply() {
    stage_ = stage_ == Stage::Connecting ? Stage::Greeting : Stage::Answering;
    reply_.clear();
  }
  // Reads what the socket has. A reply ends at the prompt or at end of stream (add_to_reply).
  void read_some() {
    char chunk[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        return finish(fail(last_os_error()));
      }
      if (n == 0) return reply_ended();
      auto complete = add_to_reply(reply_, chunk, n);
      if (!complete) return finish(fail(std::move(complete.error())));
      if (*complete) return reply_ended();
    }
  }
  void reply_ended() {
    // QEMU normally closes the connection as it quits, so the answer ends at end of stream.
    if (stage_ == Stage::Answering) return finish({});
    // The greeting comes from whoever accepted the connection: only from then on does the
    // socket at the other end belong to a process. Reading it told the peer nothing, and not a
    // byte is written before the peer is known to be one we may stop.
    if (auto s = check_peer(fd_.get(), request_->endpoint, request_->peers, deadline_, notes_); !s) {
      return finish(std::move(s));
    }
    if (request_->served) request_->served(notes_);
    stage_ = Stage::Sending;
    if (MonotonicClock::now() >= deadline_) return finish(fail(errno_error(kExchangeTimeout)));
    send_some();
  }
  // MSG_NOSIGNAL: a monitor that has already gone must give EPIPE here, not a SIGPIPE that
  // would end the guardian.
  void send_some() {
    while (sent_ < kQuitCommand.size()) {
      ssize_t n = ::send(fd_.get(), kQuitCommand.data() + sent_, kQuitCommand.size() - sent_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        return finish(fail(last_os_error()));
      }
      sent_ += static_cast<size_t>(n);
    }
    begin_reply();
  }

  void finish(Status result) {
    stage_ = Stage::Done;
    fd_.reset();
    if (request_->ended) request_->ended(std::move(notes_), std::move(result));
  }

  QuitRequest* request_;
  Deadline deadline_;
  Stage stage_ = Stage::Connecting;
  UniqueFd fd_;
  bool unix_ = false;
  sockaddr_un unix_addr_{};
  socklen_t unix_len_ = 0;
  Deadline retry_at_{};
  std::string reply_;
  size_t sent_ = 0;
  QuitNotes notes_;
};

// The reply loop of read_monitor_reply: each read blocks as long as the socket's receive time
// limit lets it.
Result<std::string> read_reply(int fd) {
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
    auto complete = add_to_reply(buffer, chunk, n);
    if (!complete) return fail(std::move(complete.error()));
    if (*complete) break;
  }
  return lossy_utf8(buffer);
}

}  // namespace

std::string endpoint_text(const ControlEndpoint& endpoint) {
  return endpoint.is_path() ? display_path(endpoint.path()) : endpoint.tcp().to_string();
}

Result<std::string> read_monitor_reply(int fd) { return read_reply(fd); }

void run_monitor_quits(std::span<QuitRequest> requests) {
  const Deadline deadline = MonotonicClock::now() + kIoLimit;
  std::vector<Exchange> exchanges;
  exchanges.reserve(requests.size());
  for (auto& request : requests) exchanges.emplace_back(request, deadline);
  for (auto& exchange : exchanges) exchange.start();
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    std::optional<Deadline> wake;
    for (const auto& exchange : exchanges) {
      fds.push_back(exchange.done() ? pollfd{-1, 0, 0} : exchange.pollable());
      if (!exchange.done()) wake = wake ? std::min(*wake, exchange.wake_at()) : exchange.wake_at();
    }
    if (!wake) return;
    if (::poll(fds.data(), fds.size(), millis_left(*wake)) < 0 && errno != EINTR) {
      // poll itself failing (no memory for its table) ends every exchange still running now,
      // as its deadline would later.
      const Error why = last_os_error();
      for (auto& exchange : exchanges) {
        if (!exchange.done()) exchange.abandon(why);
      }
      return;
    }
    const auto now = MonotonicClock::now();
    for (size_t i = 0; i < exchanges.size(); ++i) {
      auto& exchange = exchanges[i];
      if (exchange.done()) continue;
      const bool ready = fds[i].fd >= 0 && fds[i].revents != 0;
      if (ready || now >= exchange.wake_at()) exchange.step(ready);
    }
  }
}

Status monitor_quit(const ControlEndpoint& endpoint, const QuitPeers& peers, QuitNotes* notes,
                    const std::function<void(const QuitNotes&)>& served) {
  Status result;
  QuitRequest request{.endpoint = endpoint, .peers = peers, .served = served,
                      .ended = [&](QuitNotes learnt, Status status) {
                        if (notes) *notes = std::move(learnt);
                        result = std::move(status);
                      }};
  run_monitor_quits(std::span(&request, 1));
  return result;
}

Status monitor_quit(const ControlEndpoint& endpoint, std::span<const uint32_t> allowed_pids, QuitNotes* notes) {
  return monitor_quit(endpoint, QuitPeers{.vouched = {allowed_pids.begin(), allowed_pids.end()}}, notes);
}

}  // namespace tolva_qemu::vm
