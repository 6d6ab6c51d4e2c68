#pragma once
// Where the logging facade's events can be written for an operator: the system journal, in its
// native datagram protocol, or a text stream (standard error), one line per event. Both are
// subscribers of the facade; neither ever fails its caller: an event that cannot be delivered
// within a short patience is dropped.
//
// Journal records carry MESSAGE, PRIORITY (syslog numbers: error 3, warn 4, info 6, debug and
// trace 7), SYSLOG_IDENTIFIER, TOLVA_TARGET (the event's target) and every other named field as
// TOLVA_<NAME>, upper-cased, so `journalctl TOLVA_PID=1234` finds the events naming pid 1234.
//
// Stream lines read
//   2025-06-24T10:00:01.123456Z  INFO tolva_qemu::helpers: message key=value key="two words"
// with a UTC timestamp, the level padded to five columns, the target, the message (control
// characters escaped, so an event is always one line) and the fields, quoted where needed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu::log {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// "error", "warn", "info", "debug" or "trace" (exactly); nothing for any other text.
std::optional<Level> parse_level(std::string_view text);

// The syslog priority of a level.
int journal_priority(Level level);

// The journal's name for a field: "message" is MESSAGE; any other name becomes TOLVA_ followed
// by the name upper-cased, every byte outside A-Z, 0-9 and _ replaced by _, cut to the journal's
// 64 characters.
std::string journal_field_name(std::string_view field);

// One record in the journal's native protocol: "NAME=value\n" per field, or, for a value holding
// a line feed, "NAME\n", the value's length as 64-bit little-endian, the value and "\n".
std::string journal_record(const Event& event, std::string_view identifier);

// One stream line, with its final line feed, stamped with `at`.
std::string stream_line(const Event& event, std::chrono::system_clock::time_point at);

// A value as a stream field shows it: bare when it is non-empty and has no space, quote,
// backslash, '=' or control character; otherwise double-quoted with escapes.
std::string stream_value(std::string_view value);

// Sends every event of `min_level` or more severe as one datagram to the journal socket at
// `socket_path`. Nothing when no datagram socket can be made.
std::shared_ptr<Subscriber> journal_subscriber(Level min_level, std::string identifier,
                                               Path socket_path = Path(kJournalSocket));

// Writes every event of `min_level` or more severe as one line to a private duplicate of `fd`
// (so that the descriptor number being reused later cannot redirect the lines into a file the
// program opened). Nothing when `fd` is not open.
std::shared_ptr<Subscriber> stream_subscriber(Level min_level, int fd);

}  // namespace tolva_qemu::log
