#pragma once
// The receiving end of the journal's native protocol, for tests: a datagram socket bound at a
// path, and a parser that turns one datagram back into its fields. A record sent as a memory
// file (an empty datagram carrying its descriptor) is read from that file, as journald reads it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_test {

// The fields of one native record, in the order sent.
struct JournalRecord {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of that name, or nullptr.
  const std::string* get(std::string_view name) const;
};

// Parses "NAME=value\n" and "NAME\n<le64 length><value>\n" fields; nothing for malformed input.
std::optional<JournalRecord> parse_journal_record(std::string_view datagram);

// One record as it arrived.
struct NativeDatagram {
  std::string record;             // the datagram's bytes, or the passed file's content
  bool passed_as_file = false;    // an empty datagram whose only content was a descriptor
  int seals = 0;                  // F_GET_SEALS of that file
};

// Leaves a socket file at `path` that nobody serves any more (bound, then closed), as a journald
// that is gone leaves /run/systemd/journal/socket: a datagram sent to it is refused with
// ECONNREFUSED.
void leave_dead_socket(const std::string& path);

// A datagram socket bound at `path` (an existing file there is replaced); unlinked and closed
// on destruction. Nothing is read until a receive is called: the kernel queues only a few
// datagrams, so one that is never read stands for a journald that is stopped.
class JournalSocket {
 public:
  explicit JournalSocket(std::string path);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, if one arrives within `timeout`.
  std::optional<NativeDatagram> receive_native(std::chrono::milliseconds timeout);
  // The next record's bytes, if one arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Every datagram until none arrives for `quiet`.
  std::vector<std::string> receive_all(std::chrono::milliseconds quiet);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tolva_test
