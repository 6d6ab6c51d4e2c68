#include "tolva_qemu/base/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::log {
namespace {

using namespace std::chrono_literals;

// How long a delivery may hold up the program when its reader is slow or stuck: after that the
// event is dropped. Diagnostics must never delay a retirement by more than a blink.
constexpr auto kDeliveryPatience = 100ms;
constexpr size_t kJournalNameLimit = 64;

// Whether deliveries may still wait. A reader that let one delivery wait its whole patience in
// vain is taken to be stuck (journald stopped, a pipe nobody reads): waiting for it again would
// cost every later event the same, so from then on a delivery is only tried at once, and an
// event that cannot go at once is dropped. The reader counts as back when a delivery goes
// through at once while nothing delivered before was left unread. That it goes through is not
// enough: a short line fits the room a long one did not find, and a small datagram the room a
// large one did not, and were that taken as the reader's return, every long event after it
// would wait the whole patience again. That nothing of ours is queued is not enough either:
// a stopped journald's queue also fills with other programs' records.
class Patience {
 public:
  bool stuck() const { return stuck_.load(std::memory_order_relaxed); }
  void ran_out() { stuck_.store(true, std::memory_order_relaxed); }
  // A delivery went through at once; `unread_before` is what was still queued for the reader
  // when it was tried.
  void went_through(size_t unread_before) {
    if (unread_before == 0) stuck_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> stuck_{false};
};

// Bytes written to `fd` that its reader has not taken yet: a pipe's content (FIONREAD), or what
// waits in a socket's or a terminal's output queue (SIOCOUTQ, the same request as TIOCOUTQ; for
// a datagram socket, the sent datagrams not yet received). 0 for a descriptor without a queue.
size_t unread_bytes(int fd, bool pipe) {
  int n = 0;
  if (::ioctl(fd, pipe ? FIONREAD : TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control characters escaped as debug_quoted does, everything else as it is.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!is_control(c)) {
      out += static_cast<char>(c);
      continue;
    }
    const std::string quoted = debug_quoted(std::string_view(reinterpret_cast<const char*>(&c), 1));
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

void append_le64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void append_journal_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    append_le64(out, value.size());
    out += value;
  }
  out += '\n';
}

// Sends `record` as one datagram; 0 or the errno of the refusal.
int send_datagram(int socket, const sockaddr_un& address, std::string_view record, int flags) {
  while (::sendto(socket, record.data(), record.size(), flags, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Sends `record` the way the journal takes one too large for a datagram: written to a memory
// file that is then sealed against any change, and the file's descriptor passed as the only
// content of an empty datagram. 0 or the errno of what failed.
int send_sealed_memfd(int socket, const sockaddr_un& address, std::string_view record, int flags) {
  UniqueFd memfd(::memfd_create("tolva-journal-record", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return errno;
  if (!write_all(memfd.get(), record)) return EIO;
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) return errno;

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address);
  message.msg_namelen = sizeof address;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = memfd.get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  while (::sendmsg(socket, &message, flags) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

class JournalSubscriber final : public Subscriber {
 public:
  JournalSubscriber(Level min_level, std::string identifier, UniqueFd socket, sockaddr_un address,
                    std::shared_ptr<Subscriber> fallback)
      : min_level_(min_level),
        identifier_(std::move(identifier)),
        socket_(std::move(socket)),
        address_(address),
        fallback_(std::move(fallback)) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void on_event(const Event& event) override {
    if (!gone_.load(std::memory_order_relaxed)) {
      try {
        const int refused = deliver(journal_record(event, identifier_));
        // Nobody serves the socket: journald is gone for good, at least for this run.
        if (refused != ECONNREFUSED && refused != ENOENT) return;
        gone_.store(true, std::memory_order_relaxed);
      } catch (...) {
        // Out of memory for one record: the event is lost, nothing else.
        return;
      }
    }
    if (fallback_) fallback_->on_event(event);
  }

 private:
  // One record to the journal: 0, or the errno of the refusal. A journal whose queue stays
  // full past the patience (the socket's send timeout) loses the record.
  int deliver(const std::string& record) {
    const bool stuck = patience_.stuck();
    const size_t unread_before = stuck ? unread_bytes(socket_.get(), false) : 0;
    const int flags = MSG_NOSIGNAL | (stuck ? MSG_DONTWAIT : 0);
    int refused = send_datagram(socket_.get(), address_, record, flags);
    if (refused == EMSGSIZE || refused == ENOBUFS) refused = send_sealed_memfd(socket_.get(), address_, record, flags);
    if (refused == 0 && stuck) patience_.went_through(unread_before);
    if ((refused == EAGAIN || refused == EWOULDBLOCK) && !stuck) patience_.ran_out();
    return refused;
  }

  Level min_level_;
  std::string identifier_;
  UniqueFd socket_;
  sockaddr_un address_;
  std::shared_ptr<Subscriber> fallback_;
  std::atomic<bool> gone_{false};
  Patience patience_;
};

// The tail put on a line cut to fit one write into a pipe.
std::string cut_marker(size_t cut) { return fmt::format(" [cut {} bytes]\n", cut); }

// A line made to fit one atomic write into a pipe: cut, at a character boundary, to PIPE_BUF
// bytes with the marker saying how much is missing.
std::string fit_for_pipe(std::string line) {
  if (line.size() <= PIPE_BUF) return line;
  // The marker's own length depends on the number it shows; the largest number it can show is
  // the line's whole size.
  size_t keep = PIPE_BUF - cut_marker(line.size()).size();
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  const size_t cut = line.size() - keep;
  line.resize(keep);
  line += cut_marker(cut);
  return line;
}

class StreamSubscriber final : public Subscriber {
 public:
  StreamSubscriber(Level min_level, UniqueFd fd, bool pipe) : min_level_(min_level), fd_(std::move(fd)), pipe_(pipe) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void on_event(const Event& event) override {
    try {
      std::string line = stream_line(event, std::chrono::system_clock::now());
      if (pipe_) line = fit_for_pipe(std::move(line));
      std::lock_guard lock(mutex_);
      write_within_patience(line);
    } catch (...) {
      // As for the journal: a lost line, never a failure.
    }
  }

 private:
  // The descriptor is shared with whoever gave us the stream, so it cannot be made
  // non-blocking; each write is made only when it cannot block, and the wait for room is a
  // poll bounded by the patience. A reader that hung up gives EPIPE (SIGPIPE is ignored by the
  // program), a closed stream EBADF: the line is lost.
  void write_within_patience(std::string_view bytes) {
    const bool stuck = patience_.stuck();
    const size_t unread_before = stuck ? unread_bytes(fd_.get(), pipe_) : 0;
    const auto give_up_at = MonotonicClock::now() + (stuck ? 0ms : kDeliveryPatience);
    while (!bytes.empty()) {
      const ssize_t n = write_now(bytes);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - MonotonicClock::now());
      if (left <= 0ms) {
        if (!stuck) patience_.ran_out();
        return;
      }
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return;
      }
    }
    if (stuck) patience_.went_through(unread_before);
  }

  // One write that does not block: a part of `bytes`, or -1 with EAGAIN when there is no room
  // now. A pipe takes a write of up to PIPE_BUF bytes whole or not at all, and RWF_NOWAIT makes
  // "not at all" an answer instead of a wait (even if another writer of the pipe took the room
  // that poll saw). Where the kernel has no RWF_NOWAIT, and for other streams, poll tells whether
  // there is room; one page is what it promises, so no write is larger.
  ssize_t write_now(std::string_view bytes) {
    const size_t size = std::min<size_t>(bytes.size(), PIPE_BUF);
    if (pipe_ && nowait_) {
      iovec part{const_cast<char*>(bytes.data()), size};
      const ssize_t n = ::pwritev2(fd_.get(), &part, 1, -1, RWF_NOWAIT);
      if (n >= 0 || errno != EOPNOTSUPP) return n;
      nowait_ = false;
    }
    pollfd p{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      errno = EPIPE;
      return -1;
    }
    return ::write(fd_.get(), bytes.data(), size);
  }

  Level min_level_;
  UniqueFd fd_;
  bool pipe_;
  bool nowait_ = true;  // guarded by the mutex, like every write
  std::mutex mutex_;
  Patience patience_;
};

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"warning", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (const auto& [name, level] : kNames) {
    if (std::equal(text.begin(), text.end(), name.begin(), name.end(),
                   [&](char a, char b) { return lower(static_cast<unsigned char>(a)) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

int journal_priority(Level level) {
  switch (level) {
    case Level::Error: return 3;
    case Level::Warn: return 4;
    case Level::Info: return 6;
    case Level::Debug:
    case Level::Trace: return 7;
  }
  return 6;
}

std::string journal_field_name(std::string_view field) {
  if (field == "message") return "MESSAGE";
  std::string name = "TOLVA_";
  for (unsigned char c : field) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '_';
    }
  }
  if (name.size() > kJournalNameLimit) name.resize(kJournalNameLimit);
  return name;
}

std::string journal_record(const Event& event, std::string_view identifier) {
  std::string out;
  const std::string* message = event.field("message");
  std::string line = message ? *message : std::string();
  if (!event.subject.empty()) line = fmt::format("{}: {}", event.subject, line);
  append_journal_field(out, "MESSAGE", line);
  if (!event.message_id.empty()) append_journal_field(out, "MESSAGE_ID", event.message_id);
  append_journal_field(out, "PRIORITY", std::to_string(journal_priority(event.level)));
  if (event.os_error != 0) append_journal_field(out, "ERRNO", std::to_string(event.os_error));
  append_journal_field(out, "SYSLOG_IDENTIFIER", identifier);
  append_journal_field(out, "TOLVA_TARGET", event.target);
  for (const auto& [name, value] : event.context) append_journal_field(out, journal_field_name(name), value);
  for (const auto& [name, value] : event.fields) {
    if (name == "message") continue;
    append_journal_field(out, journal_field_name(name), value);
  }
  return out;
}

std::string stream_value(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || is_control(c)) bare = false;
  }
  return bare ? std::string(value) : debug_quoted(value);
}

std::string stream_line(const Event& event, std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);

  const std::string* message = event.field("message");
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                                 level_name(event.level), event.target,
                                 escape_controls(message ? *message : std::string()));
  for (const auto& [name, value] : event.fields) {
    if (name == "message") continue;
    line += ' ';
    line += name;
    line += '=';
    line += stream_value(value);
  }
  line += '\n';
  return line;
}

std::shared_ptr<Subscriber> journal_subscriber(Level min_level, std::string identifier, Path socket_path,
                                               std::shared_ptr<Subscriber> fallback) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path ||
      !os_path_ok(socket_path)) {
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return nullptr;
  // A journal whose queue is full holds a send up; past the patience the event is dropped. A
  // send that may not wait at all says so itself (MSG_DONTWAIT).
  const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(kDeliveryPatience);
  timeval limit{0, static_cast<suseconds_t>(patience.count())};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return std::make_shared<JournalSubscriber>(min_level, std::move(identifier), std::move(socket), address,
                                             std::move(fallback));
}

std::shared_ptr<Subscriber> stream_subscriber(Level min_level, int fd) {
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return nullptr;
  struct stat st{};
  const bool pipe = ::fstat(own.get(), &st) == 0 && S_ISFIFO(st.st_mode);
  return std::make_shared<StreamSubscriber>(min_level, std::move(own), pipe);
}

}  // namespace tolva_qemu::log
