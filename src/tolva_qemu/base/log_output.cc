#include "tolva_qemu/base/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// How long one event may hold up the program when its reader is slow or stuck: after that the
// event is dropped. Diagnostics must never delay a retirement by more than a blink.
constexpr auto kDeliveryPatience = 100ms;
constexpr size_t kJournalNameLimit = 64;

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

class JournalSubscriber final : public Subscriber {
 public:
  JournalSubscriber(Level min_level, std::string identifier, UniqueFd socket, sockaddr_un address)
      : min_level_(min_level), identifier_(std::move(identifier)), socket_(std::move(socket)), address_(address) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void on_event(const Event& event) override {
    try {
      const std::string record = journal_record(event, identifier_);
      // A journal that is gone, restarting or full loses the event; the program goes on.
      while (::sendto(socket_.get(), record.data(), record.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address_), sizeof address_) < 0 &&
             errno == EINTR) {
      }
    } catch (...) {
      // Out of memory for one record: the event is lost, nothing else.
    }
  }

 private:
  Level min_level_;
  std::string identifier_;
  UniqueFd socket_;
  sockaddr_un address_;
};

class StreamSubscriber final : public Subscriber {
 public:
  StreamSubscriber(Level min_level, UniqueFd fd) : min_level_(min_level), fd_(std::move(fd)) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void on_event(const Event& event) override {
    try {
      const std::string line = stream_line(event, std::chrono::system_clock::now());
      std::lock_guard lock(mutex_);
      write_within_patience(line);
    } catch (...) {
      // As for the journal: a lost line, never a failure.
    }
  }

 private:
  // The descriptor is shared with whoever gave us the stream, so it cannot be made
  // non-blocking; waiting for room with poll bounds the wait instead. A reader that hung up
  // gives EPIPE (SIGPIPE is ignored by the program), a closed stream EBADF: the line is lost.
  void write_within_patience(std::string_view bytes) {
    const auto give_up_at = MonotonicClock::now() + kDeliveryPatience;
    while (!bytes.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - MonotonicClock::now());
      if (left <= 0ms) return;
      pollfd p{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      // Room for one page is what POLLOUT promises on a pipe; a larger write could block.
      const ssize_t n = ::write(fd_.get(), bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  Level min_level_;
  UniqueFd fd_;
  std::mutex mutex_;
};

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  if (text == "trace") return Level::Trace;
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
  append_journal_field(out, "MESSAGE", message ? *message : std::string());
  append_journal_field(out, "PRIORITY", std::to_string(journal_priority(event.level)));
  append_journal_field(out, "SYSLOG_IDENTIFIER", identifier);
  append_journal_field(out, "TOLVA_TARGET", event.target);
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

std::shared_ptr<Subscriber> journal_subscriber(Level min_level, std::string identifier, Path socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path ||
      !os_path_ok(socket_path)) {
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return nullptr;
  // A journal whose queue is full holds a send up; past the patience the event is dropped.
  const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(kDeliveryPatience);
  timeval limit{0, static_cast<suseconds_t>(patience.count())};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return std::make_shared<JournalSubscriber>(min_level, std::move(identifier), std::move(socket), address);
}

std::shared_ptr<Subscriber> stream_subscriber(Level min_level, int fd) {
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return nullptr;
  return std::make_shared<StreamSubscriber>(min_level, std::move(own));
}

}  // namespace tolva_qemu::log
