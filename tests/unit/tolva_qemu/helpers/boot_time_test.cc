// The boot time from the clocks against the kernel's own btime, and the identity checks across a
// step of the wall clock. The real clock is never stepped: the process table is shown a stepped
// one through its boot-time seam.

#include "tolva_qemu/helpers/boot_time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/proc_test_util.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_qemu::helpers {
namespace {

using host_runtime::RuntimeChildKind;
using host_runtime::RuntimeChildProcess;
using host_runtime::RuntimeRecord;
using host_runtime::any_child_alive;
using host_runtime::is_owner_alive;
using host_runtime::pin_recorded_process;
using proc_test::upid;
using tolva_test::Child;

// The moment taken now is on the clock of start ticks: a process started after it starts in that
// tick or a later one, and the clock read after its start is past its start tick.
TEST(TicksSinceBoot, OrdersWithTheStartTicksOfProcesses) {
  for (int i = 0; i < 20; ++i) {
    const auto before = ticks_since_boot();
    ASSERT_TRUE(before);
    Child child = Child::spawn({"/bin/sleep", "5"});
    const auto entry = read_process(upid(child), {});
    const auto after = ticks_since_boot();
    ASSERT_TRUE(entry && after);
    EXPECT_LE(*before, entry->start_ticks);
    EXPECT_LE(entry->start_ticks, *after);
  }
}

TEST(BootTime, TheClocksGiveTheKernelsBtime) {
  // The same kernel value read two ways; many readings, since one that straddles a second of the
  // offset is the case the reading has to survive.
  for (int i = 0; i < 1000; ++i) {
    auto clocks = clock_boot_time();
    auto stat = proc_stat_boot_time();
    ASSERT_TRUE(clocks && stat);
    ASSERT_EQ(*clocks, *stat) << "reading " << i;
  }
  EXPECT_EQ(system_boot_time(), proc_stat_boot_time());
  EXPECT_EQ(current_boot_time(), proc_stat_boot_time());
}

// In a time namespace whose boot clock runs a day ahead, the kernel moves btime back by a day;
// the clocks seen from inside tell the same.
TEST(BootTime, TheClocksFollowATimeNamespacesBootClockAsBtimeDoes) {
  proc_test::Finished f =
      proc_test::run({"unshare", "--time", "--fork", "--boottime", "86400", proc_test::kProbe, "boot-times"}, -1,
                     {"PATH=/usr/bin:/bin"});
  if (f.exit_code() != 0) GTEST_SKIP() << "no time namespace here: " << f.err;
  uint64_t clocks = 0, stat = 0;
  std::istringstream(f.out) >> clocks >> stat;
  EXPECT_EQ(clocks, stat) << f.out;
  EXPECT_EQ(clocks + 86400, *proc_stat_boot_time()) << f.out;
}

// A live owner and a live child, recorded before the wall clock is stepped, are still the same
// processes after it: a start time matches with the boot time of the guardian's start or of now.
class ClockStep : public testing::Test {
 protected:
  ClockStep() {
    auto captured = capture_start_boot_time();
    if (!captured) throw std::runtime_error("no boot time");
    real_boot_ = *captured;
  }

  Child owner_ = proc_test::spawn({"/bin/sleep", "300"});
  uint64_t real_boot_ = 0;
};

TEST_F(ClockStep, OwnerAndChildChecksStillConfirmTheRecordedProcesses) {
  RuntimeRecord record;
  record.version = 1;
  record.pid = upid(owner_);
  record.process_start_time = tolva_test::process_start_time(owner_.pid());
  record.executable = std::filesystem::canonical("/bin/sleep").string();
  const RuntimeChildProcess child{record.pid, record.process_start_time, RuntimeChildKind::Qemu};
  ASSERT_TRUE(is_owner_alive(record));

  for (int64_t step : {3, -2}) {
    SCOPED_TRACE(step);
    tolva_test::SteppedWallClock stepped(step);
    const uint64_t start_now = record.process_start_time + static_cast<uint64_t>(step);
    auto entry = read_process(record.pid, {});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->start_time, start_now);
    EXPECT_EQ(entry->start_time_by_start_boot, record.process_start_time);

    EXPECT_TRUE(is_owner_alive(record));
    EXPECT_TRUE(any_child_alive(std::span(&child, 1)));
    EXPECT_TRUE(pin_recorded_process(child));
    EXPECT_TRUE(is_process_alive(record.pid));

    // Recorded after the step: the boot time of now matches.
    RuntimeRecord after = record;
    after.process_start_time = start_now;
    EXPECT_TRUE(is_owner_alive(after));
    // Neither reading: another process.
    for (uint64_t other : {record.process_start_time - 1, start_now + 1}) {
      RuntimeRecord wrong = record;
      wrong.process_start_time = other;
      const RuntimeChildProcess wrong_child{record.pid, other, RuntimeChildKind::Qemu};
      EXPECT_FALSE(is_owner_alive(wrong)) << other;
      EXPECT_FALSE(any_child_alive(std::span(&wrong_child, 1))) << other;
      EXPECT_FALSE(pin_recorded_process(wrong_child)) << other;
    }
  }
  auto unstepped = read_process(record.pid, {});
  ASSERT_TRUE(unstepped);
  EXPECT_EQ(unstepped->start_time, record.process_start_time);
  EXPECT_FALSE(unstepped->start_time_by_start_boot) << "nothing differs without a step";
}

}  // namespace
}  // namespace tolva_qemu::helpers
