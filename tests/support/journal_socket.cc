/*
 * Receives log records on a Unix datagram socket and splits their bytes into named fields. A
 * receive waits for one datagram, takes any descriptor that came with it, and reads the record
 * from that file when the datagram itself was empty. The parser works on the resulting bytes
 * alone, so it needs no socket. Setup errors are thrown, while a timeout gives an empty result.
 */
#include "support/journal_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tolva_qemu/base/fd.h"

namespace tolva_test {

const std::string* JournalRecord::get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<JournalRecord> parse_journal_record(std::string_view data) {
  JournalRecord record;
  while (!data.empty()) {
    // Whichever comes first picks the form: '=' starts a value that runs to the newline, and a
    // newline starts a counted value, which may hold newlines itself. An empty name or neither
    // mark makes the whole record malformed.
    const size_t end = data.find_first_of("=\n");
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    std::string name(data.substr(0, end));
    if (data[end] == '=') {
      const size_t line_end = data.find('\n', end);
      if (line_end == std::string_view::npos) return std::nullopt;
      record.fields.emplace_back(std::move(name), std::string(data.substr(end + 1, line_end - end - 1)));
      data.remove_prefix(line_end + 1);
      continue;
    }
    data.remove_prefix(end + 1);
    if (data.size() < 8) return std::nullopt;
    uint64_t size = 0;
    // The lowest byte comes first, so the loop goes from the last to the first: 05 01 and six
    // zeros give 0x0105 = 261.
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    data.remove_prefix(8);
    if (data.size() < size + 1 || data[size] != '\n') return std::nullopt;
    record.fields.emplace_back(std::move(name), std::string(data.substr(0, size)));
    data.remove_prefix(size + 1);
  }
  return record;
}

namespace {

// A datagram socket bound at `path`, replacing whatever file was there.
int bound_datagram_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal size is refused too, which leaves room for the zero byte that ends the path.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("bind " + path + ": " + std::strerror(err));
  }
  return fd;
}

// The whole content of a passed file, read from its start.
std::string file_content(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // A passed descriptor shares its offset with the sender's, which may stand at the end after
    // writing; pread with its own position ignores it.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("pread of a passed file: " + std::string(std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

void leave_dead_socket(const std::string& path) { ::close(bound_datagram_socket(path)); }

// path_ is declared before fd_, so it already holds the path when the socket is bound.
JournalSocket::JournalSocket(std::string path) : path_(std::move(path)), fd_(bound_datagram_socket(path_)) {}

JournalSocket::~JournalSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<NativeDatagram> JournalSocket::receive_native(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  std::string buffer(1 << 20, '\0');
  iovec payload{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Descriptors arrive with close-on-exec set, so programs a test starts do not inherit them.
  const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  NativeDatagram datagram{std::move(buffer)};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int number;
    std::memcpy(&number, CMSG_DATA(c), sizeof number);
    const tolva_qemu::UniqueFd passed(number);
    // Must be decided before the file's content goes into record, which would no longer be empty.
    // A descriptor beside a non-empty datagram leaves the record as it came.
    datagram.passed_as_file = datagram.record.empty();
    datagram.seals = ::fcntl(passed.get(), F_GET_SEALS);
    if (datagram.passed_as_file) datagram.record = file_content(passed.get());
  }
  return datagram;
}

std::optional<std::string> JournalSocket::receive(std::chrono::milliseconds timeout) {
  auto datagram = receive_native(timeout);
  if (!datagram) return std::nullopt;
  return std::move(datagram->record);
}

// The wait starts anew after each datagram, so the call lasts as long as they keep coming within
// `quiet`.
std::vector<std::string> JournalSocket::receive_all(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto datagram = receive(quiet)) out.push_back(std::move(*datagram));
  return out;
}

}  // namespace tolva_test
