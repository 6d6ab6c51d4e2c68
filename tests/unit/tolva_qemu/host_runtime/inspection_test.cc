#include "tolva_qemu/host_runtime/inspection.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_qemu::host_runtime {
namespace {

using namespace std::chrono_literals;
using tolva_test::dead_owner;
using tolva_test::KeptLock;
using tolva_test::LockHoldingOwner;
using tolva_test::RecordSpec;
using tolva_test::RuntimeDir;
using tolva_test::SleepingChild;
using tolva_test::Child;

constexpr auto kDeadline = std::chrono::seconds(2);
constexpr const char* kNotPublished = "host runtime lock is owned but its current owner status is not published";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// ---------------------------------------------------------------------------------------------
// Nobody holds the lock (or there is no lock file): the record alone decides.

enum class Lock { Absent, Free };
enum class Record { None, DeadOwner, LiveOwner, DeadOwnerLiveChild, DeadOwnerReusedChildPid };
enum class Answer { NoRuntime, InUse, Stale };

struct FreeLockCase {
  const char* name;
  Lock lock;
  Record record;
  Answer answer;
};
void PrintTo(const FreeLockCase& c, std::ostream* os) { *os << c.name; }

class InspectWithoutOwner : public testing::TestWithParam<FreeLockCase> {};

TEST_P(InspectWithoutOwner, AnswersFromTheRecordAndLeavesTheLockFree) {
  const auto& c = GetParam();
  RuntimeDir d;
  if (c.lock == Lock::Free) tolva_test::write_text(d.lock(), "");

  SleepingChild live;
  RecordSpec spec = dead_owner();
  switch (c.record) {
    case Record::None: break;
    case Record::DeadOwner: d.publish(spec); break;
    case Record::LiveOwner:
      spec.pid = live.pid();
      spec.start_time = live.start_time;
      spec.executable = tolva_test::canonical("/usr/bin/sleep");
      d.publish(spec);
      break;
    case Record::DeadOwnerLiveChild:
      spec.children = {{live.pid(), live.start_time}};
      d.publish(spec);
      break;
    case Record::DeadOwnerReusedChildPid:
      spec.children = {{live.pid(), live.start_time + 1}};
      d.publish(spec);
      break;
  }

  auto got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  switch (c.answer) {
    case Answer::NoRuntime: EXPECT_TRUE(std::holds_alternative<NoRuntime>(*got)); break;
    case Answer::InUse:
      ASSERT_TRUE(std::holds_alternative<InUse>(*got));
      // Without an owned lock the owner is not confirmed on its own: the loop checks it.
      EXPECT_FALSE(std::get<InUse>(*got).owner_confirmed);
      break;
    case Answer::Stale: EXPECT_TRUE(std::holds_alternative<Stale>(*got)); break;
  }
  if (c.answer != Answer::NoRuntime) {
    ASSERT_NE(inspected_record(*got), nullptr);
    EXPECT_EQ(inspected_record(*got)->pid, spec.pid);
  }
  // The inspection neither creates the lock file nor keeps the lock.
  EXPECT_EQ(d.exists(d.lock()), c.lock == Lock::Free);
  EXPECT_FALSE(tolva_test::lock_is_held(d.lock()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectWithoutOwner,
    testing::Values(FreeLockCase{"NoLockNoRecord", Lock::Absent, Record::None, Answer::NoRuntime},
                    FreeLockCase{"NoLockLiveOwner", Lock::Absent, Record::LiveOwner, Answer::InUse},
                    FreeLockCase{"NoLockDeadOwner", Lock::Absent, Record::DeadOwner, Answer::Stale},
                    FreeLockCase{"FreeLockNoRecord", Lock::Free, Record::None, Answer::NoRuntime},
                    FreeLockCase{"FreeLockDeadOwner", Lock::Free, Record::DeadOwner, Answer::Stale},
                    FreeLockCase{"FreeLockDeadOwnerLiveChild", Lock::Free, Record::DeadOwnerLiveChild, Answer::InUse},
                    FreeLockCase{"FreeLockChildPidReused", Lock::Free, Record::DeadOwnerReusedChildPid,
                                 Answer::Stale}),
    [](const testing::TestParamInfo<FreeLockCase>& info) { return std::string(info.param.name); });

TEST(InspectHostRuntime, MissingDirectoryIsNoRuntimeAndNothingIsCreated) {
  tolva_test::TempDir temp;
  HostRuntime runtime{temp.file("absent")};
  auto got = inspect_host_runtime(runtime, kDeadline);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<NoRuntime>(*got));
  EXPECT_FALSE(std::filesystem::exists(runtime.runtime_dir));
}

TEST(InspectHostRuntime, UnreadableRecordWithoutLockIsReturned) {
  RuntimeDir d;
  tolva_test::write_text(d.json(), "{\"version\": 1,");
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
}

// A record or lock that someone else could have written is refused, never retried, with one line
// naming the file, its owner and its mode; a link in a file's place is refused and not followed
// (nothing is made where a link to nothing points).
TEST(InspectHostRuntime, FilesAnotherUserCouldHaveWrittenAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const RuntimeDir&)> make;
    std::function<std::string(const RuntimeDir&)> expected;
  };
  const std::vector<Case> cases = {
      {"a record of another user", [](const RuntimeDir& d) { ASSERT_EQ(::chown(d.json().c_str(), 1000, 1000), 0); },
       [](const RuntimeDir& d) { return "runtime record " + d.json() + " is owned by uid 1000 (mode 0644): not trusted"; }},
      {"a record open to all", [](const RuntimeDir& d) { ASSERT_EQ(::chmod(d.json().c_str(), 0666), 0); },
       [](const RuntimeDir& d) {
         return "runtime record " + d.json() + " is owned by uid 0 and writable by others (mode 0666): not trusted";
       }},
      {"a record that is a link",
       [](const RuntimeDir& d) {
         std::filesystem::rename(d.json(), d.temp.file("record.json"));
         std::filesystem::create_symlink(d.temp.file("record.json"), d.json());
       },
       [](const RuntimeDir& d) { return "runtime record " + d.json() + " is a symbolic link (owned by uid 0): not trusted"; }},
      {"a lock of another user",
       [](const RuntimeDir& d) {
         tolva_test::write_text(d.lock(), "", 0644);
         ASSERT_EQ(::chown(d.lock().c_str(), 1000, 1000), 0);
       },
       [](const RuntimeDir& d) { return "runtime lock " + d.lock() + " is owned by uid 1000 (mode 0644): not trusted"; }},
      {"a lock that is a link to nothing",
       [](const RuntimeDir& d) { std::filesystem::create_symlink(d.temp.file("nologin"), d.lock()); },
       [](const RuntimeDir& d) { return "runtime lock " + d.lock() + " is a symbolic link (owned by uid 0): not trusted"; }},
      {"a runtime directory open to all",
       [](const RuntimeDir& d) { ASSERT_EQ(::chmod(d.runtime.runtime_dir.c_str(), 0777), 0); },
       [](const RuntimeDir& d) {
         return "runtime directory " + d.runtime.runtime_dir +
                " is owned by uid 0 and writable by others (mode 0777): not trusted";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeDir d;
    d.publish(dead_owner());
    c.make(d);
    const auto start = std::chrono::steady_clock::now();
    auto got = inspect_host_runtime(d.runtime, kDeadline);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::PermissionDenied);
    EXPECT_EQ(got.error().chain(), c.expected(d));
    EXPECT_LT(seconds_since(start), 1.0) << "not retried";
    EXPECT_FALSE(std::filesystem::exists(d.temp.file("nologin")));
  }
}

// The runtime held since start is inspected only while its path leads to it. Moved away, there
// is no runtime at the path; replaced by another directory, the attempt fails with an error the
// loop retries (it passes when the directory comes back), whatever the new one holds.
TEST(InspectHostRuntime, AHeldRuntimeIsInspectedOnlyWhileThePathLeadsToIt) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  d.publish(owner.record());
  auto held = hold_host_runtime(d.runtime.runtime_dir);
  ASSERT_TRUE(held) << held.error().chain();
  auto got = inspect_host_runtime(*held, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_TRUE(std::holds_alternative<InUse>(*got));

  const std::string aside = d.temp.file("aside");
  std::filesystem::rename(d.runtime.runtime_dir, aside);
  std::filesystem::create_directory(d.runtime.runtime_dir);
  RecordSpec foreign = dead_owner();
  foreign.nonce = "another-instance";
  d.publish(foreign);
  got = inspect_host_runtime(*held, kDeadline);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoKind::NotFound);
  EXPECT_EQ(got.error().chain(), "runtime directory " + d.runtime.runtime_dir +
                                     " no longer leads to the directory watched since start (moved, replaced or "
                                     "mounted over)");

  std::filesystem::remove_all(d.runtime.runtime_dir);
  got = inspect_host_runtime(*held, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_TRUE(std::holds_alternative<NoRuntime>(*got));

  std::filesystem::rename(aside, d.runtime.runtime_dir);
  got = inspect_host_runtime(*held, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  ASSERT_TRUE(std::holds_alternative<InUse>(*got));
  EXPECT_EQ(std::get<InUse>(*got).record.pid, owner.pid());
}

// A held runtime keeps its lock file's descriptor from one inspection to the next, and every
// inspection answers as a fresh opening would: a lock file replaced or removed meanwhile is not
// the kept one (the new file's lock, free, is taken; without a file the record alone answers),
// and one whose mode or owner changed, or a link put in its place, is refused as at an opening.
TEST(InspectHostRuntime, AKeptLockDescriptorAnswersAsAFreshOpening) {
  struct Case {
    const char* what;
    std::function<void(const RuntimeDir&)> change;
    bool confirmed_by_the_owned_lock;  // for an answer: the owner's lock still refused ours
    std::function<std::string(const RuntimeDir&)> refusal;  // empty: an answer, InUse
  };
  const auto none = [](const RuntimeDir&) { return std::string(); };
  const std::vector<Case> cases = {
      {"left as it is", [](const RuntimeDir&) {}, true, none},
      {"replaced by another file",
       [](const RuntimeDir& d) {
         tolva_test::write_text(d.temp.file("new.lock"), "", 0644);
         std::filesystem::rename(d.temp.file("new.lock"), d.lock());
       },
       false, none},
      {"removed", [](const RuntimeDir& d) { std::filesystem::remove(d.lock()); }, false, none},
      {"made writable by others", [](const RuntimeDir& d) { ASSERT_EQ(::chmod(d.lock().c_str(), 0666), 0); }, false,
       [](const RuntimeDir& d) {
         return "runtime lock " + d.lock() + " is owned by uid 0 and writable by others (mode 0666): not trusted";
       }},
      {"given to another user", [](const RuntimeDir& d) { ASSERT_EQ(::chown(d.lock().c_str(), 1000, 1000), 0); },
       false,
       [](const RuntimeDir& d) { return "runtime lock " + d.lock() + " is owned by uid 1000 (mode 0644): not trusted"; }},
      {"replaced by a link to it",
       [](const RuntimeDir& d) {
         std::filesystem::rename(d.lock(), d.temp.file("aside.lock"));
         std::filesystem::create_symlink(d.temp.file("aside.lock"), d.lock());
       },
       false,
       [](const RuntimeDir& d) {
         return "runtime lock " + d.lock() + " is a symbolic link (owned by uid 0): not trusted";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeDir d;
    tolva_test::write_text(d.lock(), "", 0644);
    LockHoldingOwner owner(d.lock());
    d.publish(owner.record());
    auto held = hold_host_runtime(d.runtime.runtime_dir);
    ASSERT_TRUE(held) << held.error().chain();
    auto got = inspect_host_runtime(*held, kDeadline);
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<InUse>(*got));
    ASSERT_TRUE(std::get<InUse>(*got).owner_confirmed);

    c.change(d);
    got = inspect_host_runtime(*held, kDeadline);
    const std::string refusal = c.refusal(d);
    if (!refusal.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), IoKind::PermissionDenied);
      EXPECT_EQ(got.error().chain(), refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<InUse>(*got));
    EXPECT_EQ(std::get<InUse>(*got).record.pid, owner.pid());
    EXPECT_EQ(std::get<InUse>(*got).owner_confirmed, c.confirmed_by_the_owned_lock);
    // Whatever lock it took, it gave back.
    if (std::filesystem::exists(d.lock())) {
      EXPECT_EQ(tolva_test::lock_is_held(d.lock()), c.confirmed_by_the_owned_lock);
    }
  }
}

// A file system remounted read-only under a live owner: runtime.lock cannot be opened for writing
// any more, and the inspection takes the lock through a read-only descriptor, confirming the
// owner as before.
TEST(InspectHostRuntime, ARuntimeRemountedReadOnlyIsStillInspected) {
  if (!tolva_test::in_private_mount_namespace()) return;
  RuntimeDir d;
  ASSERT_EQ(::mount("tolva-rt", d.runtime.runtime_dir.c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0)
      << std::strerror(errno);
  LockHoldingOwner owner(d.lock());
  d.publish(owner.record());
  ASSERT_EQ(::mount(nullptr, d.runtime.runtime_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  ASSERT_TRUE(std::holds_alternative<InUse>(*got));
  EXPECT_TRUE(std::get<InUse>(*got).owner_confirmed);

  owner.child.kill_and_reap();
  got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_TRUE(std::holds_alternative<Stale>(*got)) << "the lock was taken, read-only";
}

// ---------------------------------------------------------------------------------------------
// Another process owns the lock.

TEST(InspectOwnedLock, PublishedLiveOwnerIsInUseAtOnce) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  d.publish(owner.record());
  const auto start = std::chrono::steady_clock::now();
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  ASSERT_TRUE(std::holds_alternative<InUse>(*got));
  EXPECT_EQ(std::get<InUse>(*got).record.pid, owner.pid());
  EXPECT_TRUE(std::get<InUse>(*got).owner_confirmed);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(tolva_test::lock_is_held(d.lock()));
}

// The wall clock stepped after the guardian started (its boot time moved with it): the owner's
// start time computed now differs from the recorded one, and the boot time of the guardian's
// start still confirms it. Owned or free, the lock of a live owner means the instance is in use.
TEST(InspectOwnedLock, LiveOwnerIsStillConfirmedAfterAWallClockStep) {
  ASSERT_TRUE(helpers::capture_start_boot_time());
  for (int64_t step : {3, -2}) {
    SCOPED_TRACE(step);
    RuntimeDir d;
    LockHoldingOwner owner(d.lock());
    d.publish(owner.record());
    tolva_test::SteppedWallClock stepped(step);
    const auto start = std::chrono::steady_clock::now();
    auto got = inspect_host_runtime(d.runtime, kDeadline);
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<InUse>(*got));
    EXPECT_LT(seconds_since(start), 1.0);

    // The same owner after it let go of the lock: still in use, not a stale instance to retire.
    SleepingChild live;
    RecordSpec spec = owner.record();
    spec.pid = live.pid();
    spec.start_time = live.start_time - static_cast<uint64_t>(step);  // as recorded before the step
    RuntimeDir free_lock;
    tolva_test::write_text(free_lock.lock(), "");
    free_lock.publish(spec);
    auto unlocked = inspect_host_runtime(free_lock.runtime, kDeadline);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().chain();
    EXPECT_TRUE(std::holds_alternative<InUse>(*unlocked));
  }
}

TEST(InspectOwnedLock, WaitsForAnOwnerThatPublishesLate) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  std::thread publisher([&] {
    std::this_thread::sleep_for(400ms);
    d.publish(owner.record());
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  const double elapsed = seconds_since(start);
  publisher.join();
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_TRUE(std::holds_alternative<InUse>(*got));
  EXPECT_GE(elapsed, 0.4);
  EXPECT_LT(elapsed, 1.5);
}

TEST(InspectOwnedLock, OwnerThatNeverPublishesFailsAtTheDeadline) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  // A record naming someone else as owner does not confirm the lock holder either.
  d.publish(dead_owner());
  for (auto deadline : {std::chrono::nanoseconds(kDeadline), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(deadline.count());
    const auto start = std::chrono::steady_clock::now();
    auto got = inspect_host_runtime(d.runtime, deadline);
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(got.error().chain(), kNotPublished);
    if (deadline > 0ns) {
      EXPECT_GE(elapsed, 2.0);
      EXPECT_LT(elapsed, 3.0);
    } else {
      EXPECT_LT(elapsed, 0.5);  // the one attempt, no pause
    }
  }
  EXPECT_TRUE(tolva_test::lock_is_held(d.lock()));
}

TEST(InspectOwnedLock, InvalidRecordFailsAtOnceWithTheDecoderError) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  tolva_test::write_text(d.json(), "{\"version\": 1} trailing");
  const auto start = std::chrono::steady_clock::now();
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
  EXPECT_NE(got.error().chain().find(" at line 1 column "), std::string::npos) << got.error().chain();
  EXPECT_TRUE(got.error().is_undecodable()) << "a record that does not decode says so";
  EXPECT_LT(seconds_since(start), 1.0);
}

// The lock's owner runs from an install directory that was swapped after its first
// confirmation (renamed, a new copy put in its place). Told what its supervision knows of the
// owner, the inspection confirms it at the first attempt by its noted file; without, the owner
// cannot be confirmed and the inspection waits out its deadline, as for one that never publishes.
TEST(InspectOwnedLock, AnOwnerWhoseInstallMovedIsConfirmedByItsNotedFile) {
  RuntimeDir d;
  const std::string app = tolva_test::canonical(d.temp.path()) + "/app";
  tolva_test::copy_program("/usr/bin/sleep", app + "/sleep");
  LockHoldingOwner owner(d.lock(), app + "/sleep");
  d.publish(owner.record());
  auto record = read_runtime_record(d.json());
  ASSERT_TRUE(record && *record);
  const std::optional<KnownOwner> known = confirm_owner(**record);
  ASSERT_TRUE(known && known->executable_file);

  std::filesystem::rename(app, app + ".old");
  tolva_test::copy_program("/usr/bin/sleep", app + "/sleep");
  const auto start = std::chrono::steady_clock::now();
  auto got = inspect_host_runtime(d.runtime, kDeadline, &*known);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  ASSERT_TRUE(std::holds_alternative<InUse>(*got));
  EXPECT_TRUE(std::get<InUse>(*got).owner_confirmed);
  EXPECT_LT(seconds_since(start), 0.5) << "no pause";

  auto unknown = inspect_host_runtime(d.runtime, 300ms);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().chain(), kNotPublished);
  EXPECT_FALSE(unknown.error().is_undecodable());
  EXPECT_TRUE(tolva_test::lock_is_held(d.lock()));
}

TEST(InspectOwnedLock, OwnerDyingDuringTheWaitLeavesAStaleRecord) {
  RuntimeDir d;
  LockHoldingOwner owner(d.lock());
  RecordSpec published = owner.record();
  published.start_time += 1;  // names a process that is not the holder
  d.publish(published);
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    owner.child.kill_and_reap();
  });
  auto got = inspect_host_runtime(d.runtime, kDeadline);
  killer.join();
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_TRUE(std::holds_alternative<Stale>(*got));
  EXPECT_FALSE(tolva_test::lock_is_held(d.lock()));
}

// ---------------------------------------------------------------------------------------------
// The lock outlives its owner: processes that share the owner's descriptor hold it still.

enum class Listed { Exactly, WithAnotherStartTime, No };

struct KeptLockCase {
  const char* name;
  std::vector<Listed> keepers;  // how the record lists each keeper
  bool inspector_keeps_it;      // this process (the guardian, to the inspection) keeps it too,
                                // and the record lists it
  bool retired;                 // answered as a free lock, at once; else the deadline's error
};
void PrintTo(const KeptLockCase& c, std::ostream* os) { *os << c.name; }

class InspectKeptLock : public testing::TestWithParam<KeptLockCase> {};

TEST_P(InspectKeptLock, IsADeadInstanceOnlyWhenTheRecordVouchesForEveryHolder) {
  const auto& c = GetParam();
  RuntimeDir d;
  KeptLock kept(d.lock(), c.keepers.size(), c.inspector_keeps_it);
  RecordSpec spec = dead_owner();
  std::string holders;
  for (size_t i = 0; i < c.keepers.size(); ++i) {
    auto [pid, start] = kept.keeper(i);
    if (c.keepers[i] == Listed::No) continue;
    spec.children.emplace_back(pid, c.keepers[i] == Listed::Exactly ? start : start + 1);
    holders += (holders.empty() ? "QEMU:" : ", QEMU:") + std::to_string(pid);
  }
  if (c.inspector_keeps_it) {
    spec.children.emplace_back(static_cast<uint32_t>(::getpid()), tolva_test::process_start_time(::getpid()));
  }
  d.publish(spec);
  ASSERT_TRUE(tolva_test::lock_is_held(d.lock()));

  tolva_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto got = inspect_host_runtime(d.runtime, 300ms);
  const double elapsed = seconds_since(start);
  const auto lines = log.lines(log::kTargetHostRuntime);

  if (c.retired) {
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<InUse>(*got));
    EXPECT_FALSE(std::get<InUse>(*got).owner_confirmed);
    EXPECT_EQ(std::get<InUse>(*got).record.pid, spec.pid);
    EXPECT_LT(elapsed, 0.3);
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                         "INFO Runtime lock {0} held only by dead owner {1}'s recorded processes ({2}): the instance "
                         "is dead, as with a free lock. path={0} owner_pid={1} holders={2} cluster=test-cluster",
                         d.lock(), spec.pid, holders)});
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(got.error().chain(), kNotPublished);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  // The inspection only looks: the holders still run and still hold the lock.
  for (auto& keeper : kept.keepers) EXPECT_FALSE(keeper.poll());
  EXPECT_TRUE(tolva_test::lock_is_held(d.lock()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectKeptLock,
    testing::Values(KeptLockCase{"OneRecordedKeeper", {Listed::Exactly}, false, true},
                    KeptLockCase{"TwoRecordedKeepers", {Listed::Exactly, Listed::Exactly}, false, true},
                    // Someone the record does not vouch for may be a successor about to publish.
                    KeptLockCase{"AKeeperTheRecordDoesNotList", {Listed::Exactly, Listed::No}, false, false},
                    KeptLockCase{"AKeeperRecordedWithAnotherStartTime", {Listed::WithAnotherStartTime}, false, false},
                    // A retirement leaves the guardian running, so the lock it keeps would stay.
                    KeptLockCase{"TheInspectorKeepsItToo", {Listed::Exactly}, true, false}),
    [](const testing::TestParamInfo<KeptLockCase>& info) { return std::string(info.param.name); });

// Without a record nothing names the instance's processes, whoever holds the lock.
TEST(InspectKeptLock, NoRecordWaitsForTheOwnerToPublish) {
  RuntimeDir d;
  KeptLock kept(d.lock(), 1, false);
  auto got = inspect_host_runtime(d.runtime, 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), kNotPublished);
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
