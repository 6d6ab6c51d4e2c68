/*
 * Checks how progress events become log output: first the text and level worked out for an event,
 * then the sink that sends both to the log. The sink tests report through a LogProgressSink and
 * read back what a LogCapture received. The capture has to exist before report() runs, because an
 * event sent while nothing subscribes is lost.
 */
#include "tolva_qemu/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tolva_qemu {
namespace {

using Bootstrap = ProgressEvent::Bootstrap;

TEST(ProgressMessage, FormatsEveryCaseAtItsLevel) {
  struct Case {
    ProgressEvent event;
    std::string message;
    log::Level level;
  };
  // Message text is taken literally, so the braces in "plain {} text" come out unchanged. For
  // Bootstrap, the detail shows only beside a node: with no node, "attempt 3" is dropped. An empty
  // string still counts as present, so two of them give "joining", two spaces and "()".
  const std::vector<Case> cases = {
      {{ProgressEvent::Step{"boot", "starting node 1"}}, "[boot] starting node 1", log::Level::Info},
      {{ProgressEvent::StepCompleted{"boot"}}, "[boot] completed", log::Level::Info},
      {ProgressEvent::log(ProgressLevel::Info, "plain {} text"), "plain {} text", log::Level::Info},
      {ProgressEvent::log(ProgressLevel::Warn, "careful"), "careful", log::Level::Warn},
      {ProgressEvent::log(ProgressLevel::Error, "broken"), "broken", log::Level::Error},
      {{ProgressEvent::ClusterStatus{"running"}}, "Cluster state: running", log::Level::Info},
      {{ProgressEvent::WorkerIp{"10.0.0.7"}}, "Worker IP: 10.0.0.7", log::Level::Info},
      {{Bootstrap{"joining", "node-2", "attempt 3"}}, "[bootstrap] joining node-2 (attempt 3)", log::Level::Info},
      {{Bootstrap{"joining", "node-2", std::nullopt}}, "[bootstrap] joining node-2", log::Level::Info},
      {{Bootstrap{"joining", std::nullopt, "attempt 3"}}, "[bootstrap] joining", log::Level::Info},
      {{Bootstrap{"joining", std::nullopt, std::nullopt}}, "[bootstrap] joining", log::Level::Info},
      {{Bootstrap{"joining", "", ""}}, "[bootstrap] joining  ()", log::Level::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_message(c.event), c.message);
    EXPECT_EQ(progress_log_level(c.event), c.level) << c.message;
  }
}

TEST(LogProgressSink, EmitsOneEventUnderTheLibraryTargetAtTheEventsLevel) {
  tolva_test::LogCapture capture;
  LogProgressSink sink;
  sink.report(ProgressEvent::log(ProgressLevel::Warn, "monitor did not answer"));
  sink.report(ProgressEvent{ProgressEvent::StepCompleted{"cleanup"}});

  const auto events = capture.events();
  // Stops the test here on a wrong count, since the lines below index into events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "tolva_qemu");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "message");
  EXPECT_EQ(events[0].fields[0].second, "monitor did not answer");
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(*events[1].field("message"), "[cleanup] completed");
}

TEST(LogProgressSink, WithoutSubscriberEventsGoNowhereAndAreNotKept) {
  LogProgressSink sink;
  // The test means something only if no subscriber is active at this point, even for errors.
  ASSERT_FALSE(log::enabled(log::Level::Error, log::kTargetRoot));
  sink.report(ProgressEvent::log(ProgressLevel::Error, "before anyone listened"));

  tolva_test::LogCapture capture;
  sink.report(ProgressEvent::log(ProgressLevel::Info, "after"));
  // A sink that held events back for a later subscriber would show "before anyone listened" here
  // as well.
  EXPECT_EQ(capture.messages("tolva_qemu"), std::vector<std::string>{"after"});
}

TEST(LogProgressSink, LevelsBelowTheSubscribersThresholdAreDropped) {
  tolva_test::LogCapture capture(log::Level::Warn);
  LogProgressSink sink;
  // A WorkerIp event is logged at Info, below the capture's Warn threshold.
  sink.report(ProgressEvent{ProgressEvent::WorkerIp{"10.0.0.7"}});
  sink.report(ProgressEvent::log(ProgressLevel::Error, "kept"));
  EXPECT_EQ(capture.messages("tolva_qemu"), std::vector<std::string>{"kept"});
}

TEST(LogProgressSink, SharedSinkReportsFromManyThreads) {
  tolva_test::LogCapture capture;
  const ProgressSinkPtr sink = std::make_shared<LogProgressSink>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink] {
      for (int i = 0; i < 50; ++i) sink->report(ProgressEvent::log(ProgressLevel::Info, "tick"));
    });
  }
  // Joining first ensures that all 4 x 50 = 200 reports are finished before the events are
  // counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.events().size(), 200u);
}

}  // namespace
}  // namespace tolva_qemu
