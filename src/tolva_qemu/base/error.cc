/*
 * Builds error values and turns errno codes into them. Each factory starts the list with one root
 * message, context() puts outer ones in front, and kind, code and the undecodable mark are carried
 * along unchanged.
 */
#include "tolva_qemu/base/error.h"

#include <cerrno>
#include <cstring>

namespace tolva_qemu {

Error Error::plain(std::string message) {
  Error e;
  e.messages_.push_back(std::move(message));
  return e;
}

Error Error::io(IoKind kind, std::string message, int os_code) {
  Error e;
  e.messages_.push_back(std::move(message));
  // None would make is_io() false for an error built as I/O, so it becomes Other.
  e.kind_ = kind == IoKind::None ? IoKind::Other : kind;
  e.os_code_ = os_code;
  return e;
}

Error Error::undecodable(std::string message) {
  Error e = io(IoKind::InvalidData, std::move(message));
  e.undecodable_ = true;
  return e;
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // The cast picks the rvalue overload; without it this overload would call itself forever.
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  messages_.insert(messages_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    // Tests the text so far, so a leading empty message adds no separator.
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

IoKind io_kind_for_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EWOULDBLOCK:
      return IoKind::WouldBlock;
    case EPIPE:
      return IoKind::BrokenPipe;
    default:
      return IoKind::Other;
  }
}

Error errno_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into the message before buf goes out of scope.
  return Error::io(io_kind_for_errno(errnum), text, errnum);
}

Error last_os_error() { return errno_error(errno); }

}  // namespace tolva_qemu
