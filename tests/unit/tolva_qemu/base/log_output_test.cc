// The operator's outputs of the logging facade: the journal's native records and the stream
// lines, the level setting, and subscribers that must never hold the program up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/journal_socket.h"
#include "support/test_support.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/log_output.h"

namespace {

namespace log = tolva_qemu::log;
using namespace std::chrono_literals;

log::Event event(log::Level level, std::string target, std::vector<std::pair<std::string, std::string>> fields) {
  return log::Event{level, std::move(target), std::move(fields)};
}

TEST(LogLevelSetting, OnlyTheFiveNamesInAnyCaseAndWarningSelectALevel) {
  EXPECT_EQ(log::parse_level("error"), log::Level::Error);
  EXPECT_EQ(log::parse_level("warn"), log::Level::Warn);
  EXPECT_EQ(log::parse_level("info"), log::Level::Info);
  EXPECT_EQ(log::parse_level("debug"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("trace"), log::Level::Trace);
  const std::vector<std::pair<std::string_view, log::Level>> spellings = {
      {"ERROR", log::Level::Error}, {"Warn", log::Level::Warn},   {"warning", log::Level::Warn},
      {"WARNING", log::Level::Warn}, {"wArNiNg", log::Level::Warn}, {"INFO", log::Level::Info},
      {"Info", log::Level::Info},   {"DeBuG", log::Level::Debug}, {"TRACE", log::Level::Trace},
  };
  for (const auto& [text, level] : spellings) EXPECT_EQ(log::parse_level(text), level) << text;
  for (std::string_view ignored : {"", " info", "info ", "warnings", "warn ing", "verbose", "off", "1",
                                   "info,debug", "tolva_qemu=debug", "err", "inf\xc3\xb6", "\xc4\xb0nfo"}) {
    EXPECT_EQ(log::parse_level(ignored), std::nullopt) << ignored;
  }
}

TEST(JournalRecord, FieldNamesAreValidJournalNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"message", "MESSAGE"},
      {"pid", "TOLVA_PID"},
      {"nonce_len", "TOLVA_NONCE_LEN"},
      {"a-b.c d", "TOLVA_A_B_C_D"},
      {"Mixed9", "TOLVA_MIXED9"},
      {"caf\xc3\xa9", "TOLVA_CAF__"},
      {std::string(80, 'x'), "TOLVA_" + std::string(58, 'X')},
  };
  for (const auto& [field, name] : cases) {
    EXPECT_EQ(log::journal_field_name(field), name) << field;
    EXPECT_LE(name.size(), 64u);
  }
}

TEST(JournalRecord, CarriesMessagePriorityIdentifierTargetAndEveryField) {
  const auto e = event(log::Level::Warn, "tolva_qemu::helpers",
                       {{"message", "two\nlines"}, {"pids", "[1, 2]"}, {"error", ""}, {"path", "/a=b"}});
  const std::string datagram = log::journal_record(e, "tolva-vault-guardian");
  // The multi-line value goes in the binary form: its name, a line feed, 8 length bytes.
  EXPECT_EQ(datagram.substr(0, 8), "MESSAGE\n");
  EXPECT_EQ(datagram.substr(8, 8), std::string("\x09\0\0\0\0\0\0\0", 8));

  auto record = tolva_test::parse_journal_record(datagram);
  ASSERT_TRUE(record);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MESSAGE", "two\nlines"},        {"PRIORITY", "4"},        {"SYSLOG_IDENTIFIER", "tolva-vault-guardian"},
      {"TOLVA_TARGET", "tolva_qemu::helpers"}, {"TOLVA_PIDS", "[1, 2]"}, {"TOLVA_ERROR", ""},
      {"TOLVA_PATH", "/a=b"},
  };
  EXPECT_EQ(record->fields, expected);
}

TEST(JournalRecord, CarriesTheMessageIdTheErrnoAndTheContext) {
  auto e = event(log::Level::Error, "tolva_vault_guardian", {{"message", "retirement failed"}, {"duration_ms", "12"}});
  e.message_id = "b0f115e81f4e4affb972ba4acdf2eb29";
  e.os_error = 13;
  e.context = {{"runtime_dir", "/run/user/1000/tolva"}, {"cluster", "tolva-local"}};

  auto record = tolva_test::parse_journal_record(log::journal_record(e, "tolva-vault-guardian"));
  ASSERT_TRUE(record);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MESSAGE", "retirement failed"},
      {"MESSAGE_ID", "b0f115e81f4e4affb972ba4acdf2eb29"},
      {"PRIORITY", "3"},
      {"ERRNO", "13"},
      {"SYSLOG_IDENTIFIER", "tolva-vault-guardian"},
      {"TOLVA_TARGET", "tolva_vault_guardian"},
      {"TOLVA_RUNTIME_DIR", "/run/user/1000/tolva"},
      {"TOLVA_CLUSTER", "tolva-local"},
      {"TOLVA_DURATION_MS", "12"},
  };
  EXPECT_EQ(record->fields, expected);
  // The stream line keeps its layout: none of the journal's additions shows there.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1750759201));
  EXPECT_EQ(log::stream_line(e, at),
            "2025-06-24T10:00:01.000000Z ERROR tolva_vault_guardian: retirement failed duration_ms=12\n");
}

// What an event is about leads its journal MESSAGE, as a unit leads a service manager's lines; the
// stream line, one run's, shows the message alone.
TEST(JournalRecord, TheSubjectLeadsTheMessage) {
  auto e = event(log::Level::Info, "tolva_qemu::helpers", {{"message", "Sent signal SIGKILL to QEMU 12."}});
  e.subject = "tolva-local";
  auto record = tolva_test::parse_journal_record(log::journal_record(e, "tolva-vault-guardian"));
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->fields.empty());
  EXPECT_EQ(record->fields.front(),
            (std::pair<std::string, std::string>{"MESSAGE", "tolva-local: Sent signal SIGKILL to QEMU 12."}));
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1750759201));
  EXPECT_EQ(log::stream_line(e, at),
            "2025-06-24T10:00:01.000000Z  INFO tolva_qemu::helpers: Sent signal SIGKILL to QEMU 12.\n");
}

TEST(JournalRecord, PrioritiesAreSyslogNumbers) {
  EXPECT_EQ(log::journal_priority(log::Level::Error), 3);
  EXPECT_EQ(log::journal_priority(log::Level::Warn), 4);
  EXPECT_EQ(log::journal_priority(log::Level::Info), 6);
  EXPECT_EQ(log::journal_priority(log::Level::Debug), 7);
  EXPECT_EQ(log::journal_priority(log::Level::Trace), 7);
}

TEST(StreamLine, ValuesAreQuotedWhereABareValueWouldBeAmbiguous) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"/tmp/x/runtime.json", "/tmp/x/runtime.json"},
      {"[1,2]", "[1,2]"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(log::stream_value(value), shown) << value;
}

TEST(StreamLine, OneLineWithUtcTimestampLevelTargetMessageAndFields) {
  // 2025-06-24T10:00:01.000042Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1750759201) + std::chrono::microseconds(42));
  struct Case {
    log::Event e;
    std::string line;
  };
  const std::vector<Case> cases = {
      {event(log::Level::Info, "tolva_vault_guardian", {{"message", "guardian started"}, {"nonce_len", "36"}}),
       "2025-06-24T10:00:01.000042Z  INFO tolva_vault_guardian: guardian started nonce_len=36\n"},
      {event(log::Level::Error, "tolva_qemu", {{"message", "broken"}, {"error", "a: b"}}),
       "2025-06-24T10:00:01.000042Z ERROR tolva_qemu: broken error=\"a: b\"\n"},
      {event(log::Level::Trace, "tolva_qemu::helpers", {{"message", "first\nsecond"}}),
       "2025-06-24T10:00:01.000042Z TRACE tolva_qemu::helpers: first\\nsecond\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::stream_line(c.e, at), c.line);
}

// A formattable value that counts how often it was formatted.
struct Costly {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  auto format(const Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace {

TEST(PendingEvent, FieldsAreFormattedOnlyForAListener) {
  int formatted = 0;
  log::info(log::kTargetRoot, "nobody listens").with("value", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  {
    tolva_test::LogCapture capture(log::Level::Info);
    log::debug(log::kTargetRoot, "below the level").with("value", Costly{&formatted});
    EXPECT_EQ(formatted, 0);
    log::warn(log::kTargetHelpers, "heard")
        .with("value", Costly{&formatted})
        .with("pid", 7u)
        .with("error", tolva_qemu::Error::plain("inner").context("outer"));
    EXPECT_EQ(formatted, 1);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, log::kTargetHelpers);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"message", "heard"}, {"value", "costly"}, {"pid", "7"}, {"error", "outer: inner"}};
    EXPECT_EQ(events[0].fields, fields);
  }
}

TEST(JournalSubscriber, SendsEachEnabledEventAsOneDatagram) {
  tolva_test::TempDir dir;
  tolva_test::JournalSocket journal(dir.file("socket"));
  auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-vault-guardian", journal.path());
  ASSERT_TRUE(subscriber);
  EXPECT_FALSE(subscriber->enabled(log::Level::Debug, log::kTargetRoot));
  EXPECT_TRUE(subscriber->enabled(log::Level::Info, log::kTargetRoot));
  EXPECT_TRUE(subscriber->enabled(log::Level::Error, log::kTargetRoot));

  subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "one"}, {"slot", "vault-7f3a"}}));
  subscriber->on_event(event(log::Level::Error, "tolva_qemu", {{"message", std::string(100000, 'x')}}));
  const auto datagrams = journal.receive_all(200ms);
  ASSERT_EQ(datagrams.size(), 2u);
  auto first = tolva_test::parse_journal_record(datagrams[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->get("MESSAGE"), "one");
  EXPECT_EQ(*first->get("TOLVA_SLOT"), "vault-7f3a");
  EXPECT_EQ(*first->get("PRIORITY"), "6");
  auto second = tolva_test::parse_journal_record(datagrams[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get("MESSAGE")->size(), 100000u);
}

TEST(JournalSubscriber, AJournalThatIsGoneLosesTheEventAndNothingElse) {
  tolva_test::TempDir dir;
  auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-vault-guardian", dir.file("no-socket"));
  ASSERT_TRUE(subscriber);
  const auto start = std::chrono::steady_clock::now();
  subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "lost"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Far larger than one datagram may be (the socket's send buffer, 208 KiB by default).
TEST(JournalSubscriber, ARecordTooLargeForADatagramGoesInASealedMemoryFile) {
  tolva_test::TempDir dir;
  tolva_test::JournalSocket journal(dir.file("socket"));
  auto subscriber = log::journal_subscriber(log::Level::Debug, "tolva-vault-guardian", journal.path());
  ASSERT_TRUE(subscriber);
  const std::string seen(3 << 20, '7');
  subscriber->on_event(event(log::Level::Debug, "tolva_qemu::helpers", {{"message", "no match"}, {"seen", seen}}));
  subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "small"}}));

  auto large = journal.receive_native(1s);
  ASSERT_TRUE(large) << "the large record never came";
  EXPECT_TRUE(large->passed_as_file);
  constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(large->seals & kAllSeals, kAllSeals);
  auto record = tolva_test::parse_journal_record(large->record);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->get("TOLVA_SEEN")) << "not the large record";
  EXPECT_EQ(*record->get("MESSAGE"), "no match");
  EXPECT_TRUE(*record->get("TOLVA_SEEN") == seen);
  // What fits in a datagram still goes as one.
  auto small = journal.receive_native(1s);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->passed_as_file);
  EXPECT_EQ(*tolva_test::parse_journal_record(small->record)->get("MESSAGE"), "small");
}

// Keeps the message of every event it is given.
class Recorder final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& e) override { messages.push_back(*e.field("message")); }
  std::vector<std::string> messages;
};

// A socket file that nobody serves any more (journald gone) and a socket file that is gone too:
// the event that found it so, and every later one, go to the fallback, even once a journal is
// back at that path.
TEST(JournalSubscriber, AJournalThatIsGoneHandsTheRestOfTheRunToTheFallback) {
  for (const bool file_left : {true, false}) {
    SCOPED_TRACE(file_left ? "socket file left, nobody behind it" : "no socket file");
    tolva_test::TempDir dir;
    if (file_left) tolva_test::leave_dead_socket(dir.file("socket"));
    auto fallback = std::make_shared<Recorder>();
    auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-vault-guardian", dir.file("socket"), fallback);
    ASSERT_TRUE(subscriber);

    subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "first"}}));
    tolva_test::JournalSocket journal(dir.file("socket"));
    subscriber->on_event(event(log::Level::Warn, "tolva_qemu", {{"message", "second"}}));

    EXPECT_EQ(fallback->messages, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(journal.receive_all(50ms).size(), 0u);
  }
}

// Sends small datagrams to `path` from a socket of its own, as other programs log, until the
// queue there takes no more.
void fill_queue_as_another_program(const std::string& path) {
  const tolva_qemu::UniqueFd other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::string record = "MESSAGE=another program\n";
  while (::sendto(other.get(), record.data(), record.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) >= 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
}

// A journal that is there but stopped (SIGSTOP): its queue fills, and only the first delivery
// that finds it full waits its patience. 140 events are a 64-node retirement's worth. The queue
// may be full of other programs' records from the start, with none of ours in it.
TEST(JournalSubscriber, AStoppedJournalHoldsABurstUpOnceAndIsWaitedForAgainWhenBack) {
  for (const bool others_first : {false, true}) {
    SCOPED_TRACE(others_first ? "queue full of other programs' records" : "queue empty at first");
    tolva_test::TempDir dir;
    tolva_test::JournalSocket journal(dir.file("socket"));
    if (others_first) fill_queue_as_another_program(journal.path());
    auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-vault-guardian", journal.path());
    ASSERT_TRUE(subscriber);
    // Mostly small events, and now and then one too large for the room a stopped journal's queue
    // has left: a small one still going in must not make the next large one wait again.
    const auto burst = [&](int count) {
      for (int i = 0; i < count; ++i) {
        const std::string pid = i % 4 == 3 ? std::string(60000, '1') : std::to_string(1000 + i);
        subscriber->on_event(event(log::Level::Info, "tolva_qemu::helpers",
                                   {{"message", "signal sent"}, {"pid", pid}, {"kind", "Qemu"}}));
      }
    };
    const auto start = std::chrono::steady_clock::now();
    burst(140);
    // Waiting its patience for each would take 13 s; once is 0.1 s. The bound catches the stall only.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const size_t queued = journal.receive_all(20ms).size();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 140u);

    // The journal reads again: the next event goes through without waiting, and from then on
    // every event is delivered.
    burst(3);
    EXPECT_EQ(journal.receive_all(50ms).size(), 3u);
  }
}

struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  std::string drain() {
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(StreamSubscriber, WritesOneLinePerEventToItsOwnCopyOfTheDescriptor) {
  PipeEnds pipe;
  auto subscriber = log::stream_subscriber(log::Level::Warn, pipe.write);
  ASSERT_TRUE(subscriber);
  // The number is given up and reused by a file the program opens: the lines must still go to
  // the stream they were meant for, never into that file.
  tolva_test::TempDir dir;
  const int number = pipe.write;
  ::close(pipe.write);
  pipe.write = -1;
  const int reused = ::open(dir.file("record").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(reused, number);

  subscriber->on_event(event(log::Level::Warn, "tolva_qemu", {{"message", "kept"}, {"path", "/x y"}}));
  ::close(reused);
  const std::string text = pipe.drain();
  EXPECT_TRUE(text.ends_with(" WARN tolva_qemu: kept path=\"/x y\"\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(tolva_test::read_text(dir.file("record")), "");
}

TEST(StreamSubscriber, AClosedDescriptorGetsNoSubscriber) {
  PipeEnds pipe;
  const int number = pipe.write;
  ::close(pipe.write);
  pipe.write = -1;
  EXPECT_EQ(log::stream_subscriber(log::Level::Info, number), nullptr);
}

TEST(StreamSubscriber, AReaderThatHungUpOrStoppedReadingNeverHoldsTheProgramUp) {
  ::signal(SIGPIPE, SIG_IGN);  // as the guardian does
  {
    PipeEnds pipe;
    auto subscriber = log::stream_subscriber(log::Level::Info, pipe.write);
    ::close(pipe.read);
    pipe.read = -1;
    subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "nobody reads"}}));
  }
  {
    // A reader that is there but never reads: the pipe fills, and each further event waits
    // only its short patience before it is dropped.
    PipeEnds pipe;
    ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
    auto subscriber = log::stream_subscriber(log::Level::Info, pipe.write);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", std::string(1000, 'x')}}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GT(pipe.drain().size(), 0u);
  }
}

// A pipe nobody reads: the whole burst costs one patience, and once the reader has taken what
// was there, lines are written (and waited for) again. Full from the start, or with room for some
// short lines but not the long ones between them: that a short line still fits shows nothing of
// a reader, and must not make the next long one wait again.
TEST(StreamSubscriber, AStuckPipeHoldsABurstUpOnceAndIsWrittenToAgainWhenRead) {
  for (const size_t filled : {size_t{4096}, size_t{100}}) {
    SCOPED_TRACE(filled == 4096 ? "full" : "room for short lines");
    PipeEnds pipe;
    ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
    const std::string filler(filled, 'x');
    ASSERT_EQ(::write(pipe.write, filler.data(), filler.size()), static_cast<ssize_t>(filled));
    auto subscriber = log::stream_subscriber(log::Level::Info, pipe.write);
    ASSERT_TRUE(subscriber);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 70; ++i) {
      // Nearly a page: never fits the room the 100 bytes leave; the short line after it does.
      subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", std::string(4000, 'l')}}));
      subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "short"}}));
    }
    // Waiting its patience for every long line would take 7 s; once is 0.1 s. The bound catches
    // a stall that comes back only.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(pipe.drain().starts_with(filler));

    subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "back"}}));
    subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "again"}}));
    const std::string text = pipe.drain();
    EXPECT_TRUE(text.ends_with(" INFO tolva_qemu: again\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

// Lines longer than a pipe takes in one write, to a reader that stops reading: what it finds
// later is whole lines only, each at most PIPE_BUF bytes, a long one cut with a note of how much.
TEST(StreamSubscriber, APipeGetsWholeLinesOnly) {
  PipeEnds pipe;
  auto subscriber = log::stream_subscriber(log::Level::Debug, pipe.write);
  ASSERT_TRUE(subscriber);
  const auto long_event =
      event(log::Level::Debug, "tolva_qemu::helpers", {{"message", "no match"}, {"seen", std::string(100000, '7')}});
  const size_t full_size = log::stream_line(long_event, std::chrono::system_clock::now()).size();
  for (int i = 0; i < 40; ++i) {
    subscriber->on_event(long_event);
    subscriber->on_event(event(log::Level::Info, "tolva_qemu", {{"message", "short"}}));
  }
  const std::string text = pipe.drain();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\n")) << "a torn last line";
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    EXPECT_LE(line.size(), static_cast<size_t>(PIPE_BUF));
    const bool cut = line.find(" DEBUG tolva_qemu::helpers: no match seen=777") == 27;
    const bool short_line = line.ends_with("  INFO tolva_qemu: short\n") && line.size() == 52;
    EXPECT_TRUE(cut || short_line) << line.substr(0, 80);
    if (cut) {
      // The note says how many bytes of the whole line are missing.
      const std::string note = line.substr(line.rfind(" [cut "));
      const size_t kept = line.size() - note.size();
      EXPECT_EQ(note, " [cut " + std::to_string(full_size - kept) + " bytes]\n");
    }
  }
  EXPECT_GT(lines, 2u);
}

}  // namespace
