#pragma once
// The one error value of the library: a chain of messages, outermost first, plus the I/O kind
// and operating-system error code of the failure at its root, and whether that failure was
// content that does not decode. Callers decide by kind, code and that mark, never by matching
// message text.

#include <expected>
#include <string>
#include <vector>

namespace tolva_qemu {

enum class IoKind {
  None,  // not an I/O error (a plain message)
  NotFound,
  PermissionDenied,
  WouldBlock,
  InvalidData,
  BrokenPipe,
  Other,
};

class Error {
 public:
  // A plain error with one message and no I/O kind.
  static Error plain(std::string message);
  // An I/O error of the given kind; os_code is the errno when the OS gave one, else 0.
  static Error io(IoKind kind, std::string message, int os_code = 0);
  // An invalid-data error for bytes that were read whole but do not decode as what they must
  // hold: not UTF-8, or text that is not the expected JSON document. is_undecodable() tells it
  // from the other invalid-data errors (a file that is no regular file or too large to read, a
  // deadline), whose content was never there to be decoded.
  static Error undecodable(std::string message);

  // Wraps this error in an outer context message; kind and code stay those of the root.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::vector<std::string>& messages() const { return messages_; }
  const std::string& message() const { return messages_.front(); }
  // Every message, outermost first, joined by ": ".
  std::string chain() const;

  IoKind kind() const { return kind_; }
  bool is_io() const { return kind_ != IoKind::None; }
  int os_code() const { return os_code_; }
  // The failure at the root is content that does not decode (see undecodable()); context
  // added above it keeps the mark.
  bool is_undecodable() const { return undecodable_; }

 private:
  std::vector<std::string> messages_;
  IoKind kind_ = IoKind::None;
  int os_code_ = 0;
  bool undecodable_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The kind an errno value belongs to.
IoKind io_kind_for_errno(int errnum);
// The one errno -> Error helper: message is the OS's text for the code.
Error errno_error(int errnum);
// errno_error(errno), read at the call.
Error last_os_error();

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tolva_qemu
