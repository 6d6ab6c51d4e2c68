// Telling a successor from the retired instance: the takeover rule on every kind of look, the
// look itself against a real lock held by another process (and one kept by the retired
// instance's own processes), and the check of one step against real processes started before and
// after the moment the owner was seen dead.

#include "tolva_qemu/host_runtime/succession.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "tolva_qemu/helpers/boot_time.h"

namespace {

namespace hr = tolva_qemu::host_runtime;
using Lock = hr::RuntimeLook::Lock;
using Record = hr::RuntimeLook::Record;
using tolva_test::LockHoldingOwner;
using tolva_test::RuntimeDir;
using tolva_test::SleepingChild;

TEST(TakenOver, OnlyTheRetiredNonceUnderAFreeLockIsStillTheRetiredInstances) {
  struct Case {
    Lock lock;
    Record record;
    bool taken_over;
  };
  const Case cases[] = {
      {Lock::Free, Record::Retired, false},  {Lock::Held, Record::Retired, true},
      {Lock::Unknown, Record::Retired, true}, {Lock::Free, Record::Another, true},
      {Lock::Held, Record::Another, true},   {Lock::Free, Record::Absent, true},
      {Lock::Held, Record::Absent, true},    {Lock::Free, Record::Unknown, true},
      {Lock::HeldByItsOwn, Record::Retired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lock " << static_cast<int>(c.lock) << ", record " << static_cast<int>(c.record));
    EXPECT_EQ(hr::taken_over({c.lock, c.record}), c.taken_over);
  }
}

TEST(LookAtRuntime, SeesTheLockAndTheRecordAsTheyAre) {
  RuntimeDir dir;
  auto look = [&] { return hr::look_at_runtime(dir.runtime, "old"); };
  auto expect = [&](Lock lock, Record record) {
    const hr::RuntimeLook got = look();
    EXPECT_EQ(got.lock, lock);
    EXPECT_EQ(got.record, record);
  };
  // No lock file (nobody can hold it) and no record; the look creates neither.
  expect(Lock::Free, Record::Absent);
  EXPECT_FALSE(dir.exists(dir.lock()));
  tolva_test::RecordSpec spec;
  spec.nonce = "old";
  dir.publish(spec);
  expect(Lock::Free, Record::Retired);
  {
    LockHoldingOwner successor(dir.lock());
    expect(Lock::Held, Record::Retired);
    spec.nonce = "new";
    dir.publish(spec);
    expect(Lock::Held, Record::Another);
  }
  expect(Lock::Free, Record::Another);
  EXPECT_FALSE(tolva_test::lock_is_held(dir.lock())) << "the look left the lock taken";
  tolva_test::write_text(dir.json(), "{\"version\": 1,");
  expect(Lock::Free, Record::Unknown);
}

// The owner forked its helpers without closing the lock's descriptor: they hold the lock after
// the owner died, until the retirement ends them. While the record is the retired instance's and
// vouches for every holder, that is no successor; a holder it does not vouch for may be one.
TEST(LookAtRuntime, ALockKeptOnlyByTheRetiredInstancesOwnProcessesIsNoSuccessor) {
  RuntimeDir dir;
  tolva_test::KeptLock kept(dir.lock(), 2, false);
  tolva_test::RecordSpec spec = tolva_test::dead_owner();
  spec.nonce = "old";
  spec.children = {kept.keeper(0), kept.keeper(1)};
  dir.publish(spec);
  hr::RuntimeLook look = hr::look_at_runtime(dir.runtime, "old");
  EXPECT_EQ(look.lock, Lock::HeldByItsOwn);
  EXPECT_EQ(look.record, Record::Retired);
  EXPECT_FALSE(hr::taken_over(look));

  spec.children = {kept.keeper(0)};
  dir.publish(spec);
  look = hr::look_at_runtime(dir.runtime, "old");
  EXPECT_EQ(look.lock, Lock::Held);
  EXPECT_TRUE(hr::taken_over(look));
  for (auto& keeper : kept.keepers) EXPECT_FALSE(keeper.poll()) << "the look ended a holder";
}

class SuccessorCheckTest : public ::testing::Test {
 protected:
  SuccessorCheckTest() {
    tolva_test::RecordSpec spec;
    spec.nonce = "new";
    dir.publish(spec);
  }
  // The moment of death: a tick after the one `before` started in, and a tick before the one
  // of a process started next (a start in the tick of the death proves nothing either way).
  void die_between() {
    const auto started = tolva_qemu::helpers::read_process(before.pid(), {});
    ASSERT_TRUE(started);
    const uint64_t ticks = next_tick_after(started->start_ticks);
    retired = hr::RetiredInstance{dir.runtime, "old", ticks};
    next_tick_after(ticks);
  }
  static uint64_t next_tick_after(uint64_t tick) {
    for (;;) {
      const auto now = tolva_qemu::helpers::ticks_since_boot();
      if (!now) throw std::runtime_error("no boot clock");
      if (*now > tick) return *now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  tolva_qemu::helpers::ProcessHandle handle(const SleepingChild& child) {
    auto h = tolva_qemu::helpers::ProcessHandle::open(child.pid());
    if (!h) throw std::runtime_error("no handle on a child");
    return *h;
  }

  RuntimeDir dir;
  SleepingChild before;
  std::optional<hr::RetiredInstance> retired;
};

TEST_F(SuccessorCheckTest, AProcessStartedAfterTheDeathIsLeftAloneOnceTheRuntimeIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(die_between());
  SleepingChild after;
  tolva_test::LogCapture capture;
  hr::SuccessorCheck check(retired, "test step");
  EXPECT_FALSE(check.leaves_alone(handle(before), "Qemu"));
  EXPECT_FALSE(check.saw_takeover()) << "no look is needed for a process older than the death";
  EXPECT_TRUE(check.leaves_alone(handle(after), "Qemu"));
  EXPECT_TRUE(check.saw_takeover());
  EXPECT_TRUE(check.leaves_alone(handle(after), "Qemu"));
  int left = 0;
  for (const auto& e : capture.events()) {
    const std::string left_alone = "Left Qemu " + std::to_string(after.pid()) + " to the instance that took over";
    if (!e.field("message")->starts_with(left_alone)) continue;
    ++left;
    EXPECT_EQ(*e.field("pid"), std::to_string(after.pid()));
    EXPECT_EQ(*e.field("kind"), "Qemu");
    EXPECT_EQ(*e.field("step"), "test step");
  }
  EXPECT_EQ(left, 1) << "one event per process left alone";
}

TEST_F(SuccessorCheckTest, NothingIsLeftAloneWhileTheRuntimeIsStillTheRetiredInstances) {
  tolva_test::RecordSpec spec;
  spec.nonce = "old";
  dir.publish(spec);
  ASSERT_NO_FATAL_FAILURE(die_between());
  SleepingChild after;
  hr::SuccessorCheck check(retired, "test step");
  EXPECT_FALSE(check.leaves_alone(handle(after), "Qemu"));
  // A takeover later in a lasting step is seen after renew().
  spec.nonce = "new";
  dir.publish(spec);
  EXPECT_FALSE(check.leaves_alone(handle(after), "Qemu")) << "looked once per step";
  check.renew();
  EXPECT_TRUE(check.leaves_alone(handle(after), "Qemu"));
  // Without a retired instance nothing is told apart.
  hr::SuccessorCheck blind(std::nullopt, "test step");
  EXPECT_FALSE(blind.leaves_alone(handle(after), "Qemu"));
}

}  // namespace
