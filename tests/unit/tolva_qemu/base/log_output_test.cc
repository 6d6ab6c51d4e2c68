// The operator's outputs of the logging facade: the journal's native records and the stream
// lines, the level setting, and subscribers that must never hold the program up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/journal_socket.h"
#include "support/test_support.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/log_output.h"

namespace {

namespace log = tolva_qemu::log;
using namespace std::chrono_literals;

log::Event event(log::Level level, std::string target, std::vector<std::pair<std::string, std::string>> fields) {
  return log::Event{level, std::move(target), std::move(fields)};
}

TEST(LogLevelSetting, OnlyTheFiveNamesSelectALevel) {
  EXPECT_EQ(log::parse_level("error"), log::Level::Error);
  EXPECT_EQ(log::parse_level("warn"), log::Level::Warn);
  EXPECT_EQ(log::parse_level("info"), log::Level::Info);
  EXPECT_EQ(log::parse_level("debug"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("trace"), log::Level::Trace);
  for (std::string_view ignored : {"", "INFO", "Info", " info", "info ", "warning", "verbose", "off", "1",
                                   "info,debug", "tolva_qemu=debug"}) {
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

}  // namespace
