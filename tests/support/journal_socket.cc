#include "support/journal_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    data.remove_prefix(8);
    if (data.size() < size + 1 || data[size] != '\n') return std::nullopt;
    record.fields.emplace_back(std::move(name), std::string(data.substr(0, size)));
    data.remove_prefix(size + 1);
  }
  return record;
}

JournalSocket::JournalSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.data(), path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(err));
  }
}

JournalSocket::~JournalSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> JournalSocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  std::string buffer(1 << 20, '\0');
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::vector<std::string> JournalSocket::receive_all(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto datagram = receive(quiet)) out.push_back(std::move(*datagram));
  return out;
}

}  // namespace tolva_test
