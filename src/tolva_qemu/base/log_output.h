#pragma once
// Where the logging facade's events can be written for an operator: the system journal, in its
// native datagram protocol, or a text stream (standard error), one line per event. Both are
// subscribers of the facade; neither ever fails its caller.
//
// Neither may slow the program down by more than one patience (100 ms) for a reader that is
// stuck: a delivery that cannot be made within it is dropped, and from then on the subscriber
// does not wait at all (an event that cannot go at once is dropped) until a delivery goes
// through without waiting again.
//
// Journal records carry MESSAGE ("<subject>: <message>" once a subject is set, as systemd's unit
// messages begin with their unit), MESSAGE_ID (for events that have one), PRIORITY (syslog
// numbers: error 3, warn 4, info 6, debug and trace 7), ERRNO (for an event with an OS error),
// SYSLOG_IDENTIFIER, TOLVA_TARGET (the event's target), every other named field as TOLVA_<NAME>,
// upper-cased, so `journalctl TOLVA_PID=1234` finds the events naming pid 1234, and the
// context fields the same way (TOLVA_RUNTIME_DIR, TOLVA_CLUSTER).
//
// Stream lines read
//   2025-06-24T10:00:01.123456Z  INFO tolva_qemu::helpers: message key=value key="two words"
// with a UTC timestamp, the level padded to five columns, the target, the message (control
// characters escaped, so an event is always one line) and the fields, quoted where needed. The
// journal's own additions (message id, errno, context) are not shown: a stream is one run's.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu::log {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// "error", "warn" (or "warning"), "info", "debug" or "trace", in any mix of upper and lower
// case; nothing for any other text.
std::optional<Level> parse_level(std::string_view text);

// The syslog priority of a level.
int journal_priority(Level level);

// The journal's name for a field: "message" is MESSAGE; any other name becomes TOLVA_ followed
// by the name upper-cased, every byte outside A-Z, 0-9 and _ replaced by _, cut to the journal's
// 64 characters.
std::string journal_field_name(std::string_view field);

// One record in the journal's native protocol: "NAME=value\n" per field, or, for a value holding
// a line feed, "NAME\n", the value's length as 64-bit little-endian, the value and "\n". The
// fields go in this order: MESSAGE, MESSAGE_ID, PRIORITY, ERRNO, SYSLOG_IDENTIFIER, TOLVA_TARGET,
// the context, the event's own fields.
std::string journal_record(const Event& event, std::string_view identifier);

// One stream line, with its final line feed, stamped with `at`.
std::string stream_line(const Event& event, std::chrono::system_clock::time_point at);

// A value as a stream field shows it: bare when it is non-empty and has no space, quote,
// backslash, '=' or control character; otherwise double-quoted with escapes.
std::string stream_value(std::string_view value);

// Sends every event of `min_level` or more severe as one datagram to the journal socket at
// `socket_path`; a record too large for one datagram goes, as the journal's protocol provides,
// in a sealed memory file whose descriptor is the datagram's only content. A send refused
// because nobody serves the socket any more (ECONNREFUSED: the file is there but journald is
// gone; ENOENT: the file is gone too) hands that event and every later one to `fallback` for
// the rest of the run (when it is null they are dropped). Nothing when no datagram socket can
// be made.
std::shared_ptr<Subscriber> journal_subscriber(Level min_level, std::string identifier,
                                               Path socket_path = Path(kJournalSocket),
                                               std::shared_ptr<Subscriber> fallback = nullptr);

// Writes every event of `min_level` or more severe as one line to a private duplicate of `fd`
// (so that the descriptor number being reused later cannot redirect the lines into a file the
// program opened). Into a pipe a line is one write of at most PIPE_BUF bytes, which the kernel
// makes whole or not at all, so a reader never gets a torn line; a longer line is cut to that
// size and ends in " [cut N bytes]". Nothing when `fd` is not open.
std::shared_ptr<Subscriber> stream_subscriber(Level min_level, int fd);

}  // namespace tolva_qemu::log
