/*
 * Checks how a RuntimeRecord is compared with live processes: whether its owner runs, whether its
 * listed children run, whether its scope claims a process, and which found processes its child
 * list accounts for. A pid counts only together with a start time, and an owner also has to match
 * by executable, so a reused pid or an exec into another program is told apart. Tests on real
 * processes spawn a Child, take its pid and start time while it is still unreaped, then alter the
 * record, the file or the process and ask again. Situations that are hard to produce for real use
 * ProcessEntry values filled in by hand.
 */
#include "tolva_qemu/host_runtime/record_liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/proc_test_util.h"
#include "tolva_qemu/helpers/process_identity.h"

namespace tolva_qemu::host_runtime {
namespace {

namespace fs = std::filesystem;
using helpers::is_process_alive;
using helpers::ProcessEntry;
using helpers::read_process;
using proc_test::CanonicalDir;
using proc_test::upid;
using proc_test::wait_exited_unreaped;
using tolva_test::Child;

// Builds a record that fits the given child. Pid and start time come from the process itself, so
// the child must not have been reaped yet; a zombie still has both. The executable is stored as
// passed, so callers hand in a canonical path when they want a match.
RuntimeRecord owner_record(const Child& owner, const Path& executable) {
  RuntimeRecord r;
  r.version = 1;
  r.pid = upid(owner);
  r.process_start_time = tolva_test::process_start_time(owner.pid());
  r.executable = executable;
  return r;
}

TEST(OwnerCheck, RecordFieldsMustAllMatch) {
  CanonicalDir dir;
  const std::string exe = dir.file("owner");
  // A private copy gives the process an executable path inside the test directory, so the
  // spellings and the symlink in the cases below can all refer to it.
  proc_test::copy_program("/bin/sleep", exe);
  fs::create_symlink(exe, dir.file("link-to-owner"));
  Child owner = proc_test::spawn({exe, "30"});
  const RuntimeRecord base = owner_record(owner, exe);

  struct Case {
    const char* what;
    // The lambdas capture nothing so that they convert to plain function pointers; the directory
    // therefore arrives as an argument.
    void (*change)(RuntimeRecord&, const std::string& dir);
    bool alive;
  };
  const Case cases[] = {
      {"as recorded", [](RuntimeRecord&, const std::string&) {}, true},
      {"same path spelled with extra separators",
       [](RuntimeRecord& r, const std::string& d) { r.executable = d + "//./owner/"; }, true},
      {"version 2", [](RuntimeRecord& r, const std::string&) { r.version = 2; }, false},
      {"pid 0", [](RuntimeRecord& r, const std::string&) { r.pid = 0; }, false},
      {"start time one second later", [](RuntimeRecord& r, const std::string&) { ++r.process_start_time; }, false},
      {"start time one second earlier", [](RuntimeRecord& r, const std::string&) { --r.process_start_time; }, false},
      // Only the process's side is resolved; the record must hold the canonical path.
      {"executable recorded through a symlink",
       [](RuntimeRecord& r, const std::string& d) { r.executable = d + "/link-to-owner"; }, false},
      {"another executable", [](RuntimeRecord& r, const std::string&) { r.executable = "/usr/bin/sleep"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so one change never carries over into the next and a refusal has
    // a single cause.
    RuntimeRecord r = base;
    c.change(r, dir.path);
    EXPECT_EQ(is_owner_alive(r), c.alive);
  }
}

TEST(OwnerCheck, ZombieOwnerIsGone) {
  Child owner = Child::spawn({"/bin/sh", "-c", "exit 0"});
  const RuntimeRecord r = owner_record(owner, fs::canonical("/bin/sh").string());
  // The child has to stay unreaped: its pid and start time are then still in the process table,
  // and the refusal comes from its state rather than from a missing entry.
  wait_exited_unreaped(owner);
  EXPECT_FALSE(is_owner_alive(r));
  EXPECT_FALSE(is_process_alive(upid(owner)));
}

TEST(OwnerCheck, DeletedOrReplacedExecutableStillNamesTheOwner) {
  CanonicalDir dir;
  const std::string exe = dir.file("owner");
  proc_test::copy_program("/bin/sleep", exe);
  Child owner = proc_test::spawn({exe, "30"});
  const RuntimeRecord r = owner_record(owner, exe);
  // Establishes that the record matches before the file is touched, so the later answers depend on
  // the removal alone.
  ASSERT_TRUE(is_owner_alive(r));

  fs::remove(exe);
  // Linux appends this marker to the executable link once the file is unlinked. Pinning the exact
  // text proves that the next check has to see past the marker.
  ASSERT_EQ(*read_process(upid(owner), {.details = true})->executable, exe + " (deleted)");
  EXPECT_TRUE(is_owner_alive(r)) << "file removed";

  // The process keeps running the unlinked file, so its link still carries the marker although the
  // path exists again.
  proc_test::copy_program("/bin/sleep", exe);  // an update put a new file in its place
  EXPECT_TRUE(is_owner_alive(r)) << "file replaced";
}

// Without root's rights the executable link of another user's process cannot be read, and the
// check falls back to the first argument and the name. Root reads every link, so the fallback
// is tried on entries as the table would give them.
TEST(OwnerCheck, FallbacksWhenTheExecutableLinkIsUnreadable) {
  CanonicalDir dir;
  const std::string exe = dir.file("tolva");
  // This file is never run. It only has to exist so that a path or link to it can be resolved.
  tolva_test::write_text(exe, "x");
  fs::create_symlink(exe, dir.file("link"));
  // Makes the test directory the working directory, which is what lets the relative argument
  // ./link lead to the recorded file.
  proc_test::WorkingDir cwd(dir.path);

  struct Case {
    const char* what;
    Path executable;
    std::vector<std::string> args;
    std::string name;
    bool alive;
  };
  // The name is consulted only when the first argument does not settle the matter, as in the
  // tolva-desktop case. The kernel keeps 15 characters of a process name, so tolva-desktop-w is
  // compared with the whole longer file name and fails. For / and /opt/.. the name equals the last
  // path component, empty or .., and is still refused.
  const Case cases[] = {
      {"first argument is the recorded path", exe, {exe, "--serve"}, "other", true},
      {"first argument resolves from the working directory", exe, {"./link"}, "other", true},
      {"first argument a bare name equal to the file name", exe, {"tolva", "x"}, "other", true},
      {"first argument another name, process name equal", exe, {"tolva-desktop"}, "tolva", true},
      {"no arguments, process name equal to the file name", exe, {}, "tolva", true},
      {"no arguments, name cut short by the kernel", "/opt/app/tolva-desktop-with-a-long-name", {},
       "tolva-desktop-w", false},
      {"no arguments, executable without a file name", "/", {}, "", false},
      {"no arguments, executable ending in ..", "/opt/..", {}, "..", false},
      {"first argument and name both differ", exe, {"/usr/bin/other"}, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeRecord r;
    r.version = 1;
    r.pid = 42;
    r.process_start_time = 1000;
    r.executable = c.executable;
    // The entry's executable is left unset, which stands for a link that could not be read and
    // sends the check to its fallbacks.
    ProcessEntry e;
    e.pid = 42;
    e.start_time = 1000;
    e.name = c.name;
    e.args = c.args;
    EXPECT_EQ(owner_entry_matches(r, e), c.alive);
    // State and start time outrank the fallbacks, so even the cases that matched a moment ago must
    // now fail.
    e.zombie = true;
    EXPECT_FALSE(owner_entry_matches(r, e)) << "zombie";
    // Back to a running process, so that 1001 against the recorded 1000 is the only difference.
    e.zombie = false;
    e.start_time = 1001;
    EXPECT_FALSE(owner_entry_matches(r, e)) << "other start time";
  }
}

TEST(OwnerCheck, DeletedMarkerOnlyOnValidUtf8) {
  // The record's pid is never set here while the entry has 42, and the match is still expected:
  // owner_entry_matches does not compare pids, so its caller has to fetch the entry by the
  // recorded pid.
  RuntimeRecord r;
  r.version = 1;
  r.process_start_time = 7;
  r.executable = "/nonexistent-dir/tolva";
  ProcessEntry e;
  e.pid = 42;
  e.start_time = 7;
  e.name = "tolva";
  e.executable = "/nonexistent-dir/tolva (deleted)";
  EXPECT_TRUE(owner_entry_matches(r, e));
  // The byte 0xff cannot occur in valid UTF-8, so the marker stays part of the path and the two
  // strings differ by it.
  r.executable = "/nonexistent-dir/\xff";
  e.executable = "/nonexistent-dir/\xff (deleted)";
  EXPECT_FALSE(owner_entry_matches(r, e)) << "bytes that are not UTF-8 are compared as they are";
  // With the marker stored in the record as well, both sides are byte for byte the same and match.
  r.executable = *e.executable;
  EXPECT_TRUE(owner_entry_matches(r, e));
}

// An owner whose first thread has ended while another runs on is still the owner: its executable
// shows through the thread that runs on.
TEST(OwnerCheck, OwnerWhoseFirstThreadEndedIsAlive) {
  // Linux reports a process whose first thread has exited as a zombie even while other threads
  // run, so that state alone must not be read as the owner being gone.
  Child owner = proc_test::spawn_first_thread_ended();
  RuntimeRecord r = owner_record(owner, fs::canonical(tolva_test::threads_program()).string());
  EXPECT_TRUE(is_owner_alive(r));
  r.executable = fs::canonical("/bin/sleep").string();
  EXPECT_FALSE(is_owner_alive(r)) << "and it is still compared";
}

// An owner confirmed once, then its install directory swapped by an updater (renamed, and a new
// copy put in its place): by its path it is no longer the owner, by the file noted at its first
// confirmation it still is. Exec'ing into another program ends it all the same.
TEST(OwnerCheck, AKnownOwnerIsRecognisedByItsNotedFileAfterItsInstallMoved) {
  CanonicalDir dir;
  const std::string app = dir.file("app");
  proc_test::copy_program("/bin/sh", app + "/sh");
  const std::string go = dir.file("exec-now");
  // The shell loops until the exec-now file appears, then execs sleep. Exec keeps pid and start
  // time and replaces the program, and the file lets the test choose the moment.
  Child owner = proc_test::spawn(
      {app + "/sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.01; done; exec /bin/sleep 30"});
  const RuntimeRecord r = owner_record(owner, app + "/sh");

  // With no earlier note the owner is matched by its path, and the identity of its executable file
  // is noted in the result.
  const std::optional<KnownOwner> known = confirm_owner(r);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->pid, r.pid);
  EXPECT_EQ(known->process_start_time, r.process_start_time);
  ASSERT_TRUE(known->executable_file);
  EXPECT_EQ(confirm_owner(r, &*known), known) << "carried on, not noted anew";

  // The executable link follows the rename and now reads app.old/sh, without a deleted marker, so
  // it can't be brought back to the recorded app/sh. This is what differs from a file replaced in
  // place.
  fs::rename(app, app + ".old");
  proc_test::copy_program("/bin/sh", app + "/sh");
  EXPECT_FALSE(is_owner_alive(r)) << "by its path alone";
  EXPECT_FALSE(confirm_owner(r)) << "nor can it be noted now";
  EXPECT_TRUE(is_owner_alive(r, &*known));
  EXPECT_EQ(confirm_owner(r, &*known), known);
  // The file identity has to be requested along with the details, since the noted file is compared
  // with it.
  auto entry = read_process(r.pid, {.details = true, .executable_file = true});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(owner_entry_matches(r, *entry, &*known));
  EXPECT_FALSE(owner_entry_matches(r, *entry));

  // What was noted of another process, or another file, is no help.
  KnownOwner of_another = *known;
  // A note is tied to the start time it was taken with, so it can't vouch for a later process
  // under the same pid.
  ++of_another.process_start_time;
  EXPECT_FALSE(is_owner_alive(r, &of_another));
  KnownOwner other_file = *known;
  // One inode off makes it a different file, and the path can't rescue the match because the
  // install has moved.
  ++other_file.executable_file->inode;
  EXPECT_FALSE(is_owner_alive(r, &other_file));
  EXPECT_FALSE(confirm_owner(r, &other_file));

  tolva_test::write_text(go, "");
  const std::string sleep_exe = fs::canonical("/bin/sleep").string();
  // The shell notices the file only on its next round, so the exec is awaited by polling: at most
  // 1000 rounds of 2 ms, about two seconds. The assertion after the loop tells success from
  // running out of rounds.
  for (int i = 0; i < 1000 && read_process(r.pid, {.details = true})->executable != sleep_exe; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(read_process(r.pid, {.details = true})->executable, sleep_exe);
  EXPECT_FALSE(is_owner_alive(r, &*known)) << "same pid and start time, another program";
  EXPECT_FALSE(confirm_owner(r, &*known));
}

TEST(ChildCheck, OneReadingOfTheListedChildren) {
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  Child zombie = Child::spawn({"/bin/sh", "-c", "exit 0"});
  Child first_thread_ended = proc_test::spawn_first_thread_ended();
  const uint64_t live_start = tolva_test::process_start_time(live.pid());
  const uint64_t zombie_start = tolva_test::process_start_time(zombie.pid());
  wait_exited_unreaped(zombie);
  const RuntimeChildProcess live_child{upid(live), live_start, host_runtime::RuntimeChildKind::Qemu};
  // The live pid with a start time one higher looks like a record left over from an earlier
  // process whose pid was given out again.
  const RuntimeChildProcess reused{upid(live), live_start + 1, host_runtime::RuntimeChildKind::Qemu};
  const RuntimeChildProcess dead{upid(zombie), zombie_start, host_runtime::RuntimeChildKind::Swtpm};
  const RuntimeChildProcess running_on{upid(first_thread_ended), tolva_test::process_start_time(first_thread_ended.pid()),
                                      host_runtime::RuntimeChildKind::Qemu};
  const RuntimeChildProcess nothing{0, 0, host_runtime::RuntimeChildKind::Unknown};
  // This is the largest 32-bit unsigned value and does not fit a signed pid, where it would turn
  // into -1. It carries a real start time, so only the pid can rule it out.
  const RuntimeChildProcess too_big{4294967295u, live_start, host_runtime::RuntimeChildKind::Unknown};

  struct Case {
    const char* what;
    std::vector<RuntimeChildProcess> children;
    bool alive;
  };
  // One live child is enough wherever it stands in the list; the entries before it that fail must
  // not end the search.
  const Case cases[] = {
      {"none", {}, false},
      {"live", {live_child}, true},
      {"pid reused (start time differs)", {reused}, false},
      {"only a zombie", {dead}, false},
      {"first thread ended, another still running", {running_on}, true},
      {"first thread ended after a zombie", {dead, running_on}, true},
      {"unaddressable pids", {nothing, too_big}, false},
      {"live after others", {nothing, dead, reused, live_child}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(any_child_alive(c.children), c.alive);
  }
  // Such a child is pinned like any other.
  auto pinned = pin_recorded_process(running_on);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->alive());
  EXPECT_FALSE(pin_recorded_process(dead));
}

// A child whose entry cannot be read (no descriptor to spare) is not gone while the kernel knows
// its pid: the child check answers Unverified, which counts as alive, and so does the runtime.
TEST(ChildCheck, AChildThatCannotBeReadIsNotGone) {
  if (proc_test::kStarvationBreaksSanitizers) GTEST_SKIP() << "starves the process of descriptors";
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  // The start time is read while this child still runs. Once it is killed and reaped, the record
  // names a pid the kernel no longer knows, which is Gone even when nothing can be opened.
  Child reaped = proc_test::spawn({"/bin/sleep", "30"});
  const RuntimeChildProcess live_child{upid(live), tolva_test::process_start_time(live.pid()), RuntimeChildKind::Qemu};
  const RuntimeChildProcess gone_child{upid(reaped), tolva_test::process_start_time(reaped.pid()),
                                       RuntimeChildKind::Swtpm};
  reaped.kill_and_reap();
  // The record has neither an owner nor a process scope, so the runtime's answer rests on the
  // children alone.
  RuntimeRecord record;
  record.version = 1;
  record.child_processes = {gone_child, live_child};

  struct Case {
    const char* what;
    std::vector<RuntimeChildProcess> children;
    helpers::Presence readable, unreadable;
  };
  const Case cases[] = {
      {"live", {live_child}, helpers::Presence::Running, helpers::Presence::Unverified},
      {"gone", {gone_child}, helpers::Presence::Gone, helpers::Presence::Gone},
      {"gone, then live", {gone_child, live_child}, helpers::Presence::Running, helpers::Presence::Unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(any_child_presence(c.children), c.readable);
    // Results are kept in variables and checked after the inner block, because reporting a failure
    // may itself need a descriptor.
    helpers::Presence presence;
    bool alive = false;
    {
      proc_test::NoDescriptorsLeft exhausted;
      presence = any_child_presence(c.children);
      alive = any_child_alive(c.children);
    }
    EXPECT_EQ(presence, c.unreadable);
    // Unverified has to count as alive: treating an unreadable child as gone would let a running
    // process be taken for a finished one.
    EXPECT_EQ(alive, c.unreadable != helpers::Presence::Gone);
  }
  bool runtime_alive = false;
  {
    proc_test::NoDescriptorsLeft exhausted;
    runtime_alive = runtime_processes_alive(record);
  }
  EXPECT_TRUE(runtime_alive);
}

// Only an absolute process scope names a place. An empty one would claim every QEMU of the host,
// a relative one means nothing where the guardian runs: both count as absent.
TEST(ProcessScope, OnlyAnAbsolutePathIsAScope) {
  tolva_test::TempDir dir;
  // The child carries the absolute path of clusters/a as its -name argument, which ties it to the
  // first absolute scope below and not to clusters/b.
  Child qemu = proc_test::spawn({proc_test::kProbe, "pause", "qemu-system-x86_64", "-name", dir.file("clusters/a")});
  struct Case {
    std::optional<std::string> scope;
    std::optional<std::string> usable;
    bool alive;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"clusters/a", std::nullopt, false},
      {"./clusters/a", std::nullopt, false},
      {dir.file("clusters/a"), dir.file("clusters/a"), true},
      {dir.file("clusters/b"), dir.file("clusters/b"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.value_or("(none)"));
    // Neither a pid nor children are set, so only the scope can make this runtime count as alive.
    RuntimeRecord record;
    record.version = 1;
    record.process_scope = c.scope;
    const auto usable = usable_process_scope(record);
    EXPECT_EQ(usable ? std::optional<std::string>(*usable) : std::nullopt, c.usable);
    EXPECT_EQ(runtime_processes_alive(record), c.alive);
  }
}

// Processes as the lock-holder search reports them, against what the record lists.
TEST(VouchedChildren, EveryProcessMustBeARecordedChildAndNoneTheGuardian) {
  using K = RuntimeChildKind;
  auto entry = [](uint32_t pid, uint64_t start, bool zombie = false) {
    ProcessEntry e;
    e.pid = pid;
    e.start_time = start;
    e.zombie = zombie;
    return e;
  };
  // The plain start time of 5000 differs from the recorded 1000, but the one reckoned by the start
  // boot equals it, and that is enough for a match.
  ProcessEntry stepped = entry(21, 5000);
  stepped.start_time_by_start_boot = 1000;  // recorded before a step of the wall clock
  RuntimeRecord record;
  record.pid = 20;
  // Pid 40 is listed with the start time its entry will have, so its refusal can only come from
  // being the guardian itself. The owner's pid 20 is not among the children and gets no credit for
  // being the owner. Pid 21 shows that an Unknown kind is accepted.
  record.child_processes = {{30, 1000, K::Qemu}, {21, 1000, K::Unknown}, {40, 1001, K::Guardian}};
  constexpr uint32_t kSelf = 40;

  struct Case {
    const char* what;
    std::vector<ProcessEntry> processes;
    std::optional<std::vector<uint32_t>> vouched;  // the children's pids, in the processes' order
  };
  // The answer is all or nothing: 30 is recorded, but together with the unrecorded 31 there is no
  // result at all. An empty list of processes also yields no result instead of an empty list of
  // children.
  const Case cases[] = {
      {"one recorded child", {entry(30, 1000)}, std::vector<uint32_t>{30}},
      {"two, in the processes' order", {entry(21, 1000), entry(30, 1000)}, std::vector<uint32_t>{21, 30}},
      {"start time of the guardian's start boot", {stepped}, std::vector<uint32_t>{21}},
      {"none at all", {}, std::nullopt},
      {"one not recorded", {entry(30, 1000), entry(31, 1000)}, std::nullopt},
      {"recorded pid, another start time", {entry(30, 1001)}, std::nullopt},
      {"the recorded owner's pid", {entry(20, 1000)}, std::nullopt},
      {"a zombie", {entry(30, 1000, true)}, std::nullopt},
      {"the guardian, recorded as it is", {entry(30, 1000), entry(kSelf, 1001)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = vouched_children(record, c.processes, kSelf);
    // Compared first, and fatally, so that both optionals are known to hold a value when their
    // contents are read below.
    ASSERT_EQ(got.has_value(), c.vouched.has_value());
    if (!got) continue;
    std::vector<uint32_t> pids;
    for (const auto& child : *got) pids.push_back(child.pid);
    EXPECT_EQ(pids, *c.vouched);
  }
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
