// The loop's decisions, driven by scripted observations and a sleep that only records how long
// the loop asked to wait.

#include "supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/host_runtime_fixture.h"
#include "tolva_qemu/base/fs.h"

// GCC 12 warns about members left out of designated initializers; the scenarios rely on
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolva_vault_guardian {
namespace {

namespace hr = tolva_qemu::host_runtime;
using namespace std::chrono_literals;
using tolva_qemu::Error;
using tolva_qemu::IoKind;
using tolva_qemu::Path;
using tolva_qemu::Result;
using Ms = std::chrono::milliseconds;

constexpr size_t kForever = std::numeric_limits<size_t>::max();

hr::RuntimeRecord record(uint32_t pid, std::string nonce) {
  hr::RuntimeRecord r;
  r.version = 1;
  r.pid = pid;
  r.process_start_time = 1'700'000'000 + pid;
  r.executable = "/opt/tolva/bin/tolva";
  r.cluster_name = "vault";
  r.state_dir = "/var/lib/tolva";
  r.nonce = std::move(nonce);
  return r;
}

const hr::RuntimeRecord kOurs = record(4242, "nonce-1");
const hr::RuntimeRecord kTakenOver = record(4343, "nonce-2");

Result<hr::HostRuntimeInspection> in_use(const hr::RuntimeRecord& r) { return hr::HostRuntimeInspection{hr::InUse{r}}; }
// InUse as an inspection that found the lock owned answers it: its owner check passed.
Result<hr::HostRuntimeInspection> confirmed(const hr::RuntimeRecord& r) {
  return hr::HostRuntimeInspection{hr::InUse{.record = r, .owner_confirmed = true}};
}
Result<hr::HostRuntimeInspection> stale(const hr::RuntimeRecord& r) { return hr::HostRuntimeInspection{hr::Stale{r}}; }
Result<hr::HostRuntimeInspection> no_runtime() { return hr::HostRuntimeInspection{hr::NoRuntime{}}; }
Result<hr::HostRuntimeInspection> io_error(IoKind kind, int code, std::string message = "io failure") {
  return tolva_qemu::fail(Error::io(kind, std::move(message), code));
}
const Result<hr::HostRuntimeInspection> kVanished = io_error(IoKind::NotFound, ENOENT, "No such file or directory");
// runtime.json caught while its owner rewrites it in place: truncated, nothing written yet.
const Result<hr::HostRuntimeInspection> kTorn =
    tolva_qemu::fail(Error::undecodable("EOF while parsing a value at line 1 column 0"));

const hr::StorageRootStatus kUnchanged = hr::Unchanged{};
const hr::StorageRootStatus kUnavailable = hr::Unavailable{"runtime directory fell through to /"};
const hr::StorageRootStatus kRemounted = hr::Remounted{"remounted", {.dev_id = 1}, {.dev_id = 2}};

const hr::MountGeneration kGeneration{.dev_id = 1, .mount_point = "/", .mount_source = "/dev/sda1"};
const Path kRuntimeDir = "/run/user/1000/tolva";

// The waits of an unobservable runtime, from a failure count of 0 to the stand-down.
const std::vector<Ms> kElevenWaits = {500ms, 1s, 2s, 4s, 5s, 5s, 5s, 5s, 5s, 5s, 5s};

template <class... Parts>
std::vector<Ms> concat(const Parts&... parts) {
  std::vector<Ms> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// What the fake world answers: each list is consumed one answer per call and its last answer
// repeats; the owner lives until the loop has slept `owner_dies_after_sleeps` times.
struct World {
  bool with_generation = true;
  std::vector<hr::StorageRootStatus> roots = {kUnchanged};
  std::vector<Result<hr::HostRuntimeInspection>> inspections;
  size_t owner_dies_after_sleeps = kForever;
};

// The file the fake owner check notes for an owner at its first confirmation.
hr::KnownOwner noted(const hr::RuntimeRecord& r) {
  return {.pid = r.pid, .process_start_time = r.process_start_time, .executable_file = {{.device = 8, .inode = r.pid}}};
}

struct Observed {
  Result<SupervisionOutcome> outcome = StandDown{};
  std::vector<Ms> sleeps;
  std::vector<std::optional<uint32_t>> watched;  // per sleep: the pid of the owner handed to it
  // What each observation was handed as the known owner, in call order.
  std::vector<std::optional<hr::KnownOwner>> known_at_sleeps;
  std::vector<std::optional<hr::KnownOwner>> known_at_inspections;
  std::vector<std::optional<hr::KnownOwner>> known_at_checks;
  size_t owner_checks = 0;
  size_t root_checks = 0;
  size_t inspections = 0;
};

std::optional<hr::KnownOwner> as_optional(const hr::KnownOwner* known) {
  return known ? std::optional(*known) : std::nullopt;
}

template <class T>
const T& answer(const std::vector<T>& list, size_t call) {
  if (list.empty()) throw std::logic_error("scenario has no answer for this observation");
  return list[std::min(call, list.size() - 1)];
}

Observed supervise_in(const World& world) {
  Observed r;
  SupervisionObservations observe{
      .check_storage_root =
          [&](const hr::MountGeneration& expected, const Path& dir) {
            EXPECT_EQ(expected, kGeneration);
            EXPECT_EQ(dir, kRuntimeDir);
            return answer(world.roots, r.root_checks++);
          },
      .inspect_host_runtime =
          [&](const hr::HostRuntime& runtime, std::chrono::nanoseconds deadline, const hr::KnownOwner* known) {
            EXPECT_EQ(runtime.runtime_dir, kRuntimeDir);
            EXPECT_EQ(deadline, 2s);
            r.known_at_inspections.push_back(as_optional(known));
            return answer(world.inspections, r.inspections++);
          },
      // As the real check: the known owner carried on when it is this record's, else noted anew.
      .confirm_owner =
          [&](const hr::RuntimeRecord& record, const hr::KnownOwner* known) -> std::optional<hr::KnownOwner> {
            ++r.owner_checks;
            r.known_at_checks.push_back(as_optional(known));
            if (r.sleeps.size() >= world.owner_dies_after_sleeps) return std::nullopt;
            return known && known->names_owner_of(record) ? *known : noted(record);
          },
      .sleep =
          [&](std::chrono::nanoseconds d, const hr::RuntimeRecord* owner, const hr::KnownOwner* known) {
            // A loop that never ends is a failure, not a hung test.
            if (r.sleeps.size() > 200) throw std::runtime_error("the loop does not end");
            r.sleeps.push_back(std::chrono::duration_cast<Ms>(d));
            r.watched.push_back(owner ? std::optional(owner->pid) : std::nullopt);
            r.known_at_sleeps.push_back(as_optional(known));
          },
  };
  const std::optional<hr::MountGeneration> generation =
      world.with_generation ? std::optional(kGeneration) : std::nullopt;
  r.outcome = supervise(generation, hr::HostRuntime{kRuntimeDir}, "nonce-1", observe);
  return r;
}

struct Scenario {
  const char* name;
  World world;
  SupervisionOutcome expected;
  std::vector<Ms> sleeps;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SupervisionScenario : public testing::TestWithParam<Scenario> {};

TEST_P(SupervisionScenario, EndsAsExpectedAfterExactlyTheseSleeps) {
  const Scenario& s = GetParam();
  const Observed r = supervise_in(s.world);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().chain();
  EXPECT_EQ(*r.outcome, s.expected);
  EXPECT_EQ(r.sleeps, s.sleeps);
}

const Retire kRetireOurs{kOurs};

INSTANTIATE_TEST_SUITE_P(
    Loop, SupervisionScenario,
    testing::Values(
        Scenario{"OwnerGoneAtFirstInspectionInUse", {.inspections = {in_use(kOurs)}, .owner_dies_after_sleeps = 0},
                 kRetireOurs, {}},
        Scenario{"OwnerGoneAtFirstInspectionStale", {.inspections = {stale(kOurs)}, .owner_dies_after_sleeps = 0},
                 kRetireOurs, {}},
        Scenario{"OtherNonceAtFirstInspection", {.inspections = {in_use(kTakenOver)}}, StandDown{}, {}},
        Scenario{"NoRuntimeAtFirstPass", {.inspections = {no_runtime()}}, StandDown{}, {}},
        Scenario{"TakenOverAfterConfirmedOwner", {.inspections = {in_use(kOurs), in_use(kOurs), stale(kTakenOver)}},
                 StandDown{}, {500ms, 500ms}},
        Scenario{"OwnerDiesWhilePolled", {.inspections = {in_use(kOurs)}, .owner_dies_after_sleeps = 3},
                 kRetireOurs, {500ms, 500ms, 500ms}},
        Scenario{"RootUnavailableFromTheStart", {.roots = {kUnavailable}}, StandDown{}, kElevenWaits},
        // An owner confirmed before the root vanished is still watched, and its death retires
        // at once, without waiting for the root to come back.
        Scenario{"RootUnavailableThenConfirmedOwnerDies",
                 {.roots = {kUnchanged, kUnavailable}, .inspections = {in_use(kOurs)}, .owner_dies_after_sleeps = 3},
                 kRetireOurs, {500ms, 500ms, 1s}},
        Scenario{"RootFallsThroughWhileOwnerLives",
                 {.roots = {kUnchanged, kUnavailable}, .inspections = {in_use(kOurs)}}, StandDown{},
                 concat(std::vector{Ms(500ms)}, kElevenWaits)},
        Scenario{"RemountedWhileOwnerLives", {.roots = {kUnchanged, kRemounted}, .inspections = {in_use(kOurs)}},
                 StandDown{}, {500ms}},
        Scenario{"RemountedAfterConfirmedOwnerDied",
                 {.roots = {kUnchanged, kRemounted}, .inspections = {in_use(kOurs)}, .owner_dies_after_sleeps = 1},
                 kRetireOurs, {500ms}},
        Scenario{"RemountedBeforeAnyConfirmedOwner", {.roots = {kRemounted}, .owner_dies_after_sleeps = 0},
                 StandDown{}, {}},
        Scenario{"TwelveTransientErrorsWithoutRecord", {.inspections = {kVanished}}, StandDown{}, kElevenWaits},
        Scenario{"TwelveTransientErrorsWithLiveOwner", {.inspections = {in_use(kOurs), kVanished}}, StandDown{},
                 concat(std::vector{Ms(500ms)}, kElevenWaits)},
        Scenario{"TransientErrorThenConfirmedOwnerDies",
                 {.inspections = {in_use(kOurs), kVanished}, .owner_dies_after_sleeps = 2}, kRetireOurs,
                 {500ms, 500ms}},
        // Both kinds of failed observation share one count, in either order.
        Scenario{"RootFailuresThenTransientErrorsShareTheCount",
                 {.roots = {kUnavailable, kUnavailable, kUnavailable, kUnavailable, kUnavailable, kUnchanged},
                  .inspections = {kVanished}},
                 StandDown{}, kElevenWaits},
        Scenario{"TransientErrorsThenRootFailuresShareTheCount",
                 {.roots = {kUnchanged, kUnchanged, kUnchanged, kUnchanged, kUnchanged, kUnchanged, kUnavailable},
                  .inspections = {kVanished}},
                 StandDown{}, kElevenWaits},
        // A record that does not decode, while a confirmed owner may be rewriting it, is retried
        // like a transient error: with the same waits, the same limit, the same count.
        Scenario{"TornRecordsWhileTheConfirmedOwnerLives",
                 {.inspections = {in_use(kOurs), kTorn, kTorn, in_use(kOurs), no_runtime()}}, StandDown{},
                 {500ms, 500ms, 1s, 500ms}},
        Scenario{"TornRecordThenTheConfirmedOwnerDies",
                 {.inspections = {in_use(kOurs), kTorn}, .owner_dies_after_sleeps = 2}, kRetireOurs,
                 {500ms, 500ms}},
        Scenario{"TwelveTornRecordsWithLiveOwner", {.inspections = {in_use(kOurs), kTorn}}, StandDown{},
                 concat(std::vector{Ms(500ms)}, kElevenWaits)},
        Scenario{"TornRecordsAndTransientErrorsShareTheCount",
                 {.inspections = {in_use(kOurs), kTorn, kVanished, kTorn, kVanished, kTorn, kVanished}},
                 StandDown{}, concat(std::vector{Ms(500ms)}, kElevenWaits)},
        // A confirmed owner resets both the count and the delay.
        Scenario{"ConfirmedOwnerResetsCountAndDelay",
                 {.inspections = {kVanished, kVanished, kVanished, kVanished, kVanished, in_use(kOurs), kVanished}},
                 StandDown{}, concat(std::vector<Ms>{500ms, 1s, 2s, 4s, 5s}, std::vector{Ms(500ms)}, kElevenWaits)}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(Supervision, RetiresWithTheRecordJustReadNotTheLastConfirmedOne) {
  hr::RuntimeRecord updated = kOurs;
  updated.child_processes.push_back({.pid = 77, .process_start_time = 9, .kind = hr::RuntimeChildKind::Qemu});
  const Observed r = supervise_in({.inspections = {in_use(kOurs), stale(updated)}, .owner_dies_after_sleeps = 1});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, SupervisionOutcome(Retire{updated}));
}

// Only the first confirmation of an owner makes a check of the loop's own, to note the owner.
TEST(Supervision, AnOwnerTheInspectionConfirmedIsNotCheckedAgain) {
  const Observed r = supervise_in({.inspections = {confirmed(kOurs), confirmed(kOurs), no_runtime()}});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, SupervisionOutcome(StandDown{}));
  EXPECT_EQ(r.sleeps, (std::vector<Ms>{500ms, 500ms}));
  EXPECT_EQ(r.owner_checks, 1u);

  // InUse without the inspection's own confirmation (only a child lives) is checked as before.
  const Observed unconfirmed = supervise_in({.inspections = {in_use(kOurs), in_use(kOurs), no_runtime()}});
  EXPECT_EQ(unconfirmed.sleeps, (std::vector<Ms>{500ms, 500ms}));
  EXPECT_EQ(unconfirmed.owner_checks, 2u);
}

TEST(Supervision, TheOwnersDeathAfterItsConfirmationIsSeenAtTheNextPass) {
  const Observed r = supervise_in({.inspections = {confirmed(kOurs), stale(kOurs)}, .owner_dies_after_sleeps = 1});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, SupervisionOutcome(kRetireOurs));
  EXPECT_EQ(r.sleeps, std::vector<Ms>{500ms});
  EXPECT_EQ(r.owner_checks, 2u);  // the first confirmation's, which notes the owner, and the next pass's

  // Dead already when the first confirmation notes it: retired with that record at once.
  const Observed at_once = supervise_in({.inspections = {confirmed(kOurs)}, .owner_dies_after_sleeps = 0});
  ASSERT_TRUE(at_once.outcome.has_value());
  EXPECT_EQ(*at_once.outcome, SupervisionOutcome(kRetireOurs));
  EXPECT_EQ(at_once.sleeps, std::vector<Ms>{});
}

// Every pause is handed the owner whose exit may end it early: none before an owner was
// confirmed, then the confirmed one, through the back-off waits too.
TEST(Supervision, PausesWatchTheLastConfirmedOwner) {
  hr::RuntimeRecord successor = kOurs;
  successor.pid = 4343;
  const Observed r = supervise_in(
      {.inspections = {kVanished, kVanished, in_use(kOurs), kVanished, in_use(successor), no_runtime()}});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, SupervisionOutcome(StandDown{}));
  EXPECT_EQ(r.sleeps, (std::vector<Ms>{500ms, 1s, 500ms, 500ms, 500ms}));
  const std::optional<uint32_t> none;
  EXPECT_EQ(r.watched, (std::vector<std::optional<uint32_t>>{none, none, 4242u, 4242u, 4343u}));
}

TEST(Supervision, WithoutExpectedGenerationTheStorageRootIsNeverChecked) {
  const Observed r = supervise_in({.with_generation = false, .roots = {kRemounted}, .inspections = {in_use(kOurs), no_runtime()}});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, SupervisionOutcome(StandDown{}));
  EXPECT_EQ(r.root_checks, 0u);
  EXPECT_EQ(r.inspections, 2u);
}

TEST(Supervision, UnavailableRootIsNotInspected) {
  const Observed r = supervise_in({.roots = {kUnavailable}, .inspections = {in_use(kOurs)}});
  EXPECT_EQ(r.root_checks, 12u);
  EXPECT_EQ(r.inspections, 0u);
}

TEST(Supervision, NonTransientInspectionErrorsEndTheRunUnchanged) {
  const Error would_block = Error::io(IoKind::WouldBlock, "host runtime lock is owned but its current owner status is not published");
  const Error deadline = Error::io(IoKind::InvalidData, would_block.message());
  const std::vector<Error> cases = {
      Error::io(IoKind::PermissionDenied, "Permission denied", EACCES),
      deadline,
      Error::io(IoKind::InvalidData, "missing field `nonce` at line 1 column 2"),
      Error::io(IoKind::Other, "Is a directory", EISDIR).context("reading runtime.json"),
  };
  for (const Error& error : cases) {
    SCOPED_TRACE(error.chain());
    const Observed r = supervise_in({.inspections = {in_use(kOurs), tolva_qemu::fail(error)}});
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().messages(), error.messages());
    EXPECT_EQ(r.outcome.error().kind(), error.kind());
    EXPECT_EQ(r.outcome.error().os_code(), error.os_code());
    EXPECT_EQ(r.sleeps, std::vector<Ms>{500ms});
  }
}

// Without a confirmed record a record that does not decode has nothing to fall back on: the run
// ends with it, unchanged, as any other error.
TEST(Supervision, ATornRecordBeforeAnyConfirmationEndsTheRun) {
  const Observed r = supervise_in({.inspections = {kTorn}});
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().messages(), kTorn.error().messages());
  EXPECT_EQ(r.outcome.error().kind(), IoKind::InvalidData);
  EXPECT_TRUE(r.outcome.error().is_undecodable());
  EXPECT_EQ(r.sleeps, std::vector<Ms>{});
  EXPECT_EQ(r.owner_checks, 0u);
}

// The errors the real readers give for what can be found in the record's place, and what the
// loop makes of each while it holds a confirmed record: only a record that does not decode is
// torn (retried up to the stand-down); everything else of the same invalid-data kind (no
// regular file, too large, the inspection's deadline) ends the run at once.
TEST(Supervision, OnlyARecordThatDoesNotDecodeIsTorn) {
  tolva_test::RuntimeDir d;
  const std::string whole = tolva_test::record_json(tolva_test::dead_owner());
  auto read_with = [&](const std::function<void(const std::string& path)>& make) {
    std::filesystem::remove_all(d.json());
    make(d.json());
    auto got = hr::read_runtime_record(d.json());
    if (got) throw std::logic_error("the record was read");
    return got.error();
  };
  auto text = [](std::string content) {
    return [content](const std::string& path) { tolva_test::write_text(path, content); };
  };
  tolva_test::LockHoldingOwner holder(d.lock());
  std::filesystem::remove(d.json());
  auto deadline = hr::inspect_host_runtime(d.runtime, 0s);
  ASSERT_FALSE(deadline.has_value());

  struct Case {
    const char* what;
    Error error;
    bool torn;
  };
  const std::vector<Case> cases = {
      {"truncated", read_with(text("")), true},
      {"half written", read_with(text(whole.substr(0, whole.size() / 2))), true},
      {"not UTF-8", read_with(text("{\"version\": \"\xff\"}")), true},
      {"missing a field", read_with(text("{\"version\": 1}")), true},
      {"torn, with context", read_with(text("")).context("reading the runtime record"), true},
      {"a FIFO", read_with([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }), false},
      {"a directory", read_with([](const std::string& p) { std::filesystem::create_directory(p); }), false},
      {"larger than the read limit",
       read_with([](const std::string& p) {
         tolva_test::write_text(p, "");
         std::filesystem::resize_file(p, tolva_qemu::kFileReadLimit + 1);  // sparse: nothing written
       }),
       false},
      {"the inspection's deadline", deadline.error(), false},
      {"permission denied", tolva_qemu::errno_error(EACCES), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.error.chain());
    EXPECT_EQ(is_torn_record_error(c.error), c.torn);
    const Observed r = supervise_in({.inspections = {in_use(kOurs), tolva_qemu::fail(c.error)}});
    if (c.torn) {
      ASSERT_TRUE(r.outcome.has_value());
      EXPECT_EQ(*r.outcome, SupervisionOutcome(StandDown{}));
      EXPECT_EQ(r.sleeps, concat(std::vector{Ms(500ms)}, kElevenWaits));
    } else {
      ASSERT_FALSE(r.outcome.has_value());
      EXPECT_EQ(r.outcome.error().messages(), c.error.messages());
      EXPECT_EQ(r.sleeps, std::vector<Ms>{500ms});
    }
  }
}

// The owner is noted at its first confirmation, and what was noted goes to every later
// observation of it: the inspection, the loop's own check (on every path that makes one) and the
// pause. A record that names another owner is noted anew.
TEST(Supervision, TheOwnerNotedAtItsFirstConfirmationIsHandedToEveryLaterObservation) {
  const hr::RuntimeRecord successor = record(4343, "nonce-1");
  const Observed r = supervise_in(
      {.inspections = {in_use(kOurs), confirmed(kOurs), kVanished, kTorn, in_use(successor), no_runtime()}});
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().chain();
  EXPECT_EQ(*r.outcome, SupervisionOutcome(StandDown{}));
  const std::optional<hr::KnownOwner> none;
  const std::optional<hr::KnownOwner> ours = noted(kOurs);
  const std::optional<hr::KnownOwner> theirs = noted(successor);
  EXPECT_EQ(r.known_at_inspections, (std::vector{none, ours, ours, ours, ours, theirs}));
  // The first pass's check notes; the confirmed pass makes none; each failed observation asks
  // after the confirmed owner; the successor's record is checked with what was known before.
  EXPECT_EQ(r.known_at_checks, (std::vector{none, ours, ours, ours}));
  EXPECT_EQ(r.known_at_sleeps, (std::vector{ours, ours, ours, ours, theirs}));
  EXPECT_EQ(r.sleeps, (std::vector<Ms>{500ms, 500ms, 500ms, 1s, 500ms}));
}

TEST(Supervision, TransientErrorsAreKindsFirstThenOsCodes) {
  struct Case {
    Error error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {Error::io(IoKind::NotFound, "gone"), true},
      {Error::io(IoKind::BrokenPipe, "pipe"), true},
      {Error::io(IoKind::Other, "Input/output error", EIO), true},
      {Error::io(IoKind::Other, "No such device or address", ENXIO), true},
      {Error::io(IoKind::Other, "No such device", ENODEV), true},
      {Error::io(IoKind::Other, "Stale file handle", ESTALE), true},
      {Error::io(IoKind::InvalidData, "read failed", EIO), true},  // the code counts whatever the kind
      {Error::io(IoKind::PermissionDenied, "Permission denied", EACCES), false},
      {Error::io(IoKind::WouldBlock, "Resource temporarily unavailable", EWOULDBLOCK), false},
      {Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"), false},
      {Error::io(IoKind::Other, "something else"), false},
      {Error::plain("not an I/O error"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_inspection_error(c.error), c.transient) << c.error.chain();
  }
}

}  // namespace
}  // namespace tolva_vault_guardian
