// The facade's additions for the journal: the context that names the vault on every event, the
// OS error number of an error field, and a fixed message id.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/log.h"

namespace {

namespace log = tolva_qemu::log;
using tolva_qemu::Error;

// Every test starts and ends without context: it is process-wide.
class LogContext : public ::testing::Test {
 protected:
  void SetUp() override { log::clear_context(); }
  void TearDown() override { log::clear_context(); }
};

TEST_F(LogContext, EveryEventCarriesTheContextSetBeforeItWasMade) {
  tolva_test::LogCapture capture;
  log::info(log::kTargetRoot, "before any context");
  log::set_context("runtime_dir", "/run/vault");
  log::info(log::kTargetRoot, "runtime dir known").with("pid", 7);
  log::set_context("cluster", "first");
  log::set_context("cluster", "tolva-local");  // replaces the value, keeps the place
  log::emit(log::Level::Warn, log::kTargetHelpers, "emitted", {{"slot", "a"}});
  // A field of the event's own wins: it is what the event says.
  log::info(log::kTargetRoot, "names its own cluster").with("cluster", "other");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  using Fields = log::Fields;
  EXPECT_EQ(events[0].context, Fields{});
  EXPECT_EQ(events[1].context, (Fields{{"runtime_dir", "/run/vault"}}));
  EXPECT_EQ(events[2].context, (Fields{{"runtime_dir", "/run/vault"}, {"cluster", "tolva-local"}}));
  EXPECT_EQ(events[3].context, (Fields{{"runtime_dir", "/run/vault"}}));
  // The fields themselves are as before.
  EXPECT_EQ(events[1].fields, (Fields{{"message", "runtime dir known"}, {"pid", "7"}}));
  EXPECT_EQ(events[3].fields, (Fields{{"message", "names its own cluster"}, {"cluster", "other"}}));
}

TEST_F(LogContext, AnErrorTheOsGaveSetsTheEventsErrnoAndAPlainOneDoesNot) {
  tolva_test::LogCapture capture;
  log::warn(log::kTargetRoot, "os error").with("error", tolva_qemu::errno_error(EACCES).context("open /x"));
  log::warn(log::kTargetRoot, "plain error").with("error", Error::plain("missing runtime nonce"));
  // The first error that has a number is the event's.
  log::warn(log::kTargetRoot, "two errors")
      .with("error", Error::plain("plain"))
      .with("cause", tolva_qemu::errno_error(ENOTDIR))
      .with("later", tolva_qemu::errno_error(EIO));
  log::warn(log::kTargetRoot, "text only").with("error", "Operation not permitted");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].os_error, EACCES);
  EXPECT_EQ(*events[0].field("error"), "open /x: Permission denied");
  EXPECT_EQ(events[1].os_error, 0);
  EXPECT_EQ(events[2].os_error, ENOTDIR);
  EXPECT_EQ(events[3].os_error, 0);
}

// The subject is taken like the context, when the event is made, and forgotten with it.
TEST_F(LogContext, EveryEventCarriesTheSubjectSetBeforeItWasMade) {
  tolva_test::LogCapture capture;
  log::info(log::kTargetRoot, "before");
  log::set_subject("tolva-local");
  log::info(log::kTargetRoot, "after").with("pid", 1);
  log::emit(log::Level::Warn, log::kTargetHelpers, "emitted");
  log::clear_context();
  log::info(log::kTargetRoot, "cleared");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].subject, "");
  EXPECT_EQ(events[1].subject, "tolva-local");
  EXPECT_EQ(events[2].subject, "tolva-local");
  EXPECT_EQ(events[3].subject, "");
}

TEST_F(LogContext, AnEventCanCarryAFixedMessageId) {
  static constexpr log::MessageId kId = "0123456789abcdef0123456789abcdef";
  tolva_test::LogCapture capture;
  log::info(log::kTargetRoot, "with id").id(kId).with("pid", 1);
  log::info(log::kTargetRoot, "without");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(events[1].message_id, "");
}

}  // namespace
