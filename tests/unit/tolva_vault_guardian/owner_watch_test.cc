// The loop's pause against real processes: a pidfd of the confirmed owner ends it when the owner
// exits, and nothing else does.

#include "owner_watch.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"

namespace tolva_vault_guardian {
namespace {

using namespace std::chrono_literals;
namespace hr = tolva_qemu::host_runtime;
using Clock = std::chrono::steady_clock;

hr::RuntimeRecord owner_record(const tolva_test::SleepingChild& owner) {
  hr::RuntimeRecord r;
  r.version = 1;
  r.pid = owner.pid();
  r.process_start_time = owner.start_time;
  r.executable = tolva_test::canonical("/usr/bin/sleep");
  r.nonce = "nonce-1";
  return r;
}

// How long one pause lasted.
Clock::duration timed_wait(OwnerWatch& watch, std::chrono::nanoseconds duration, const hr::RuntimeRecord* owner,
                           const hr::KnownOwner* known = nullptr) {
  const auto start = Clock::now();
  watch.wait(duration, owner, known);
  return Clock::now() - start;
}

// An owner that is only a zombie is gone too: its pidfd fires at the exit, before anyone reaps it.
TEST(OwnerWatch, ThePauseEndsWhenTheOwnerExitsAndAFiredPidfdIsDropped) {
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "zombie");
    tolva_test::SleepingChild owner;
    const hr::RuntimeRecord record = owner_record(owner);
    OwnerWatch watch;
    watch.wait(1ms, &record);
    ASSERT_TRUE(watch.pinned());

    std::thread killer([&] {
      std::this_thread::sleep_for(100ms);
      if (reaped) {
        owner.child.kill_and_reap();
      } else {
        ::kill(owner.child.pid(), SIGKILL);  // our own child, left unreaped
      }
    });
    const auto lasted = timed_wait(watch, 60s, &record);
    killer.join();
    EXPECT_LT(lasted, 30s);
    EXPECT_FALSE(watch.pinned());
    EXPECT_EQ(owner.child.reaped(), reaped);

    // The owner is gone: later pauses for it last their whole time instead of returning at once.
    EXPECT_GE(timed_wait(watch, 200ms, &record), 200ms);
    EXPECT_GE(timed_wait(watch, 200ms, &record), 200ms);
  }
}

// A record that does not name the live process by all of pid, start time and executable never
// gets the process's pidfd: the pause is a plain sleep, and that process's exit does not end it.
TEST(OwnerWatch, OnlyTheRecordedOwnerIsPinned) {
  struct Case {
    const char* name;
    void (*change)(hr::RuntimeRecord&);
  };
  const std::vector<Case> cases = {
      {"PidReusedByAProcessStartedLater", [](hr::RuntimeRecord& r) { r.process_start_time -= 1; }},
      {"OtherExecutable", [](hr::RuntimeRecord& r) { r.executable = "/usr/bin/tolva"; }},
      {"OtherVersion", [](hr::RuntimeRecord& r) { r.version = 2; }},
      {"PidZero", [](hr::RuntimeRecord& r) { r.pid = 0; }},
      {"PidBeyondTheOsRange", [](hr::RuntimeRecord& r) { r.pid += 2147483648u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolva_test::SleepingChild process;
    hr::RuntimeRecord record = owner_record(process);
    c.change(record);
    OwnerWatch watch;
    EXPECT_GE(timed_wait(watch, 20ms, &record), 20ms);
    EXPECT_FALSE(watch.pinned());
    std::thread killer([&] {
      std::this_thread::sleep_for(50ms);
      process.child.kill_and_reap();
    });
    EXPECT_GE(timed_wait(watch, 300ms, &record), 300ms);
    killer.join();
  }
}

TEST(OwnerWatch, FollowsTheOwnerItIsHandedAndIgnoresThePreviousOne) {
  tolva_test::SleepingChild first;
  tolva_test::SleepingChild second;
  const hr::RuntimeRecord first_record = owner_record(first);
  const hr::RuntimeRecord second_record = owner_record(second);
  OwnerWatch watch;
  watch.wait(1ms, &first_record);
  ASSERT_TRUE(watch.pinned());
  watch.wait(1ms, &second_record);
  ASSERT_TRUE(watch.pinned());
  first.child.kill_and_reap();
  EXPECT_GE(timed_wait(watch, 200ms, &second_record), 200ms);
  EXPECT_TRUE(watch.pinned());
}

// An owner whose install directory was swapped after its first confirmation (renamed, a new
// copy put in its place) no longer matches by its path: the watch pins it by the file noted at
// that confirmation, and its exit ends the pause as ever.
TEST(OwnerWatch, AnOwnerWhoseInstallMovedIsPinnedByItsNotedFile) {
  tolva_test::TempDir dir;
  const std::string app = tolva_test::canonical(dir.path()) + "/app";
  tolva_test::copy_program("/usr/bin/sleep", app + "/sleep");
  tolva_test::Child process = tolva_test::Child::start({.argv = {app + "/sleep", "600"}, .wait_until_shown = true});
  hr::RuntimeRecord record;
  record.version = 1;
  record.pid = static_cast<uint32_t>(process.pid());
  record.process_start_time = tolva_test::process_start_time(process.pid());
  record.executable = app + "/sleep";
  const std::optional<hr::KnownOwner> known = hr::confirm_owner(record);
  ASSERT_TRUE(known && known->executable_file);

  std::filesystem::rename(app, app + ".old");
  tolva_test::copy_program("/usr/bin/sleep", app + "/sleep");
  OwnerWatch by_path;
  by_path.wait(1ms, &record);
  EXPECT_FALSE(by_path.pinned());
  OwnerWatch watch;
  watch.wait(1ms, &record, &*known);
  ASSERT_TRUE(watch.pinned());

  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    process.kill_and_reap();
  });
  const auto lasted = timed_wait(watch, 60s, &record, &*known);
  killer.join();
  EXPECT_LT(lasted, 30s);
  EXPECT_FALSE(watch.pinned());
}

// A signal that interrupts the pause does not shorten it, with a pinned owner or without one.
TEST(OwnerWatch, ASignalDoesNotShortenThePause) {
  tolva_test::SleepingChild owner;
  const hr::RuntimeRecord record = owner_record(owner);
  for (const hr::RuntimeRecord* watched : {&record, static_cast<const hr::RuntimeRecord*>(nullptr)}) {
    SCOPED_TRACE(watched ? "pinned owner" : "no owner");
    OwnerWatch watch;
    watch.wait(1ms, watched);
    EXPECT_EQ(watch.pinned(), watched != nullptr);
    {
      tolva_test::Interruptions interruptions(4, 50ms);
      EXPECT_GE(timed_wait(watch, 400ms, watched), 400ms);
    }
    EXPECT_EQ(watch.pinned(), watched != nullptr);
  }
}

}  // namespace
}  // namespace tolva_vault_guardian
