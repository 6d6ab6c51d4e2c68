#pragma once
// The receiving end of the journal's native protocol, for tests: a datagram socket bound at a
// path, and a parser that turns one datagram back into its fields.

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

// A datagram socket bound at `path` (an existing file there is replaced); unlinked and closed
// on destruction.
class JournalSocket {
 public:
  explicit JournalSocket(std::string path);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, if one arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Every datagram until none arrives for `quiet`.
  std::vector<std::string> receive_all(std::chrono::milliseconds quiet);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tolva_test
