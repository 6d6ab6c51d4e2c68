#include "tolva_qemu/helpers/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/proc_test_util.h"

namespace tolva_qemu::helpers {
namespace {

namespace fs = std::filesystem;
using proc_test::CanonicalDir;
using proc_test::upid;
using proc_test::wait_exited_unreaped;
using tolva_test::Child;


TEST(ProcessAlive, OwnChildrenAndUnaddressablePids) {
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  EXPECT_TRUE(is_process_alive(upid(live)));
  EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(2147483648u));
  EXPECT_FALSE(is_process_alive(4294967295u));
  EXPECT_FALSE(is_process_alive(2147483647u)) << "beyond any pid_max";
  live.kill_and_reap();
}

// The first thread's Z says nothing while another thread runs on: the process is alive and its
// own, by start time and by executable, and is pinned like any other. Once its last thread has
// ended it is gone, still unreaped.
TEST(ProcessAlive, AProcessWhoseFirstThreadEndedIsAliveUntilItsLastHasEnded) {
  Child child = proc_test::spawn_first_thread_ended();
  const uint64_t start = tolva_test::process_start_time(child.pid());
  const Path executable = fs::canonical(tolva_test::threads_program()).string();
  const auto owner = [&] {
    auto entry = read_process(upid(child), {.details = true, .arguments_only_without_executable = true});
    return entry && owner_entry_matches(*entry, start, executable);
  };
  const auto named = [&] {
    auto entry = read_process(upid(child), {});
    return entry && entry_names_process(*entry, upid(child), start);
  };
  EXPECT_TRUE(is_process_alive(upid(child)));
  EXPECT_TRUE(owner());
  EXPECT_TRUE(named());
  auto pinned = pin_process(upid(child), start);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->pinned());
  EXPECT_TRUE(pinned->alive());

  child.kill();
  wait_exited_unreaped(child);
  EXPECT_FALSE(is_process_alive(upid(child)));
  EXPECT_FALSE(owner());
  EXPECT_FALSE(named());
  EXPECT_FALSE(pin_process(upid(child), start));
  EXPECT_FALSE(pinned->alive());
}

// Another user's probe gets EPERM from the signal-0 probe: the process exists, and that is the
// answer even for a zombie, whose state it cannot look at first.
TEST(ProcessAlive, AnotherUsersProcessIsAliveThroughEperm) {
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  Child zombie = Child::spawn({"/bin/sh", "-c", "exit 0"});
  wait_exited_unreaped(zombie);
  EXPECT_EQ(proc_test::run_as_nobody({proc_test::kProbe, "alive", std::to_string(live.pid())}).exit_code(), 0);
  EXPECT_EQ(proc_test::run_as_nobody({proc_test::kProbe, "alive", std::to_string(zombie.pid())}).exit_code(), 0);
  EXPECT_EQ(proc_test::run_as_nobody({proc_test::kProbe, "alive", "0"}).exit_code(), 1);
}

// What a check of one recorded process can tell: it runs, it is gone, or a process has its pid
// that /proc does not let us read, which may well be the one recorded and is never called gone.
// With no descriptor to spare no entry can be read; the kernel, asked by pid, still tells a
// process that is there (or an unreaped zombie: nothing tells us which) from one that is not.
TEST(ProcessPresence, RunningGoneOrUnverifiedNeverGoneByAFailedRead) {
  if (proc_test::kStarvationBreaksSanitizers) GTEST_SKIP() << "starves the process of descriptors";
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  const uint64_t start = tolva_test::process_start_time(live.pid());
  Child zombie = proc_test::spawn({"/bin/sleep", "30"});
  const uint64_t zombie_start = tolva_test::process_start_time(zombie.pid());
  zombie.kill();
  wait_exited_unreaped(zombie);
  Child reaped = proc_test::spawn({"/bin/sleep", "30"});
  const uint64_t reaped_start = tolva_test::process_start_time(reaped.pid());
  reaped.kill_and_reap();

  struct Case {
    const char* what;
    uint32_t pid;
    uint64_t start_time;
    Presence readable, unreadable;  // with descriptors to spare, and with none
  };
  const Case cases[] = {
      {"the recorded process", upid(live), start, Presence::Running, Presence::Unverified},
      {"another process on the pid", upid(live), start + 1, Presence::Gone, Presence::Unverified},
      // Without a pidfd only the existence probe asks the kernel, and it answers for a zombie too.
      {"a zombie", upid(zombie), zombie_start, Presence::Gone, Presence::Unverified},
      {"a pid nobody has", upid(reaped), reaped_start, Presence::Gone, Presence::Gone},
      {"pid 0", 0, start, Presence::Gone, Presence::Gone},
      {"a pid beyond pid_t", 4294967295u, start, Presence::Gone, Presence::Gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process_presence(c.pid, c.start_time), c.readable);
    bool alive = false;
    Presence presence;
    {
      proc_test::NoDescriptorsLeft exhausted;
      presence = process_presence(c.pid, c.start_time);
      alive = is_process_alive(c.pid);
    }
    EXPECT_EQ(presence, c.unreadable);
    EXPECT_EQ(alive, c.unreadable != Presence::Gone) << "is_process_alive without descriptors";
  }
}

// /proc mounted with hidepid=invisible shows another user nothing of our processes; the kernel,
// asked by pid, still knows them. Runs in a pid and mount namespace of its own (CTest), where
// /proc is this test's own to remount.
TEST(ProcessPresence, AProcessThatProcHidesIsUnverified) {
  ASSERT_EQ(::getpid(), 1) << "run through CTest, in a pid namespace of its own";
  Child live = proc_test::spawn({"/bin/sleep", "30"});
  const uint64_t start = tolva_test::process_start_time(live.pid());
  Child reaped = proc_test::spawn({"/bin/sleep", "30"});
  const std::string reaped_pid = std::to_string(reaped.pid());
  reaped.kill_and_reap();
  ASSERT_EQ(proc_test::run({"mount", "-o", "remount,hidepid=invisible", "/proc"}).exit_code(), 0);
  struct Restore {
    ~Restore() { proc_test::run({"mount", "-o", "remount,hidepid=0", "/proc"}); }
  } restore;

  const auto as_nobody = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), proc_test::kProbe);
    return proc_test::run_as_nobody(argv).out;
  };
  EXPECT_EQ(as_nobody({"presence", std::to_string(live.pid()), std::to_string(start)}), "Unverified\n");
  EXPECT_EQ(as_nobody({"presence", std::to_string(live.pid()), std::to_string(start + 1)}), "Unverified\n");
  EXPECT_EQ(as_nobody({"presence", reaped_pid, "0"}), "Gone\n");
  // We still see it whole.
  EXPECT_EQ(process_presence(upid(live), start), Presence::Running);
}

TEST(Canonicalize, BestEffort) {
  CanonicalDir dir;
  fs::create_directory(dir.file("real"));
  tolva_test::write_text(dir.file("real/file"), "x");
  fs::create_directory_symlink(dir.file("real"), dir.file("via"));
  fs::create_symlink(dir.file("real/file"), dir.file("file-link"));

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {dir.file("via/file"), dir.file("real/file")},
      {dir.file("file-link"), dir.file("real/file")},
      {dir.file("via/../real/./file"), dir.file("real/file")},
      {dir.file("via/missing"), dir.file("real/missing")},   // missing file: resolved directory + name
      {dir.file("no-dir/missing"), dir.file("no-dir/missing")},  // missing directory: unchanged
      {dir.file("real/file/below"), dir.file("real/file/below")},  // ENOTDIR: unchanged
      {dir.file("via/..") + "/missing-dir/..", dir.file("via/..") + "/missing-dir/.."},  // no file name
      {"bare-missing-name", "bare-missing-name"},  // the empty parent never resolves
      {std::string(dir.file("real/file")) + std::string("\0x", 2), std::string(dir.file("real/file")) + std::string("\0x", 2)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonicalize_best_effort(c.path), c.expected);
  }
}

// The owner check on entries as the table gives them, with and without a file noted at the
// owner's first confirmation. The recorded path names nothing on this host, so only the rule
// decides.
TEST(OwnerEntry, ANotedFileStillNamesTheOwnerWhosePathHasChanged) {
  const Path recorded = "/nonexistent-install/app/tolva";
  const FileIdentity noted{.device = 8, .inode = 100};
  struct Case {
    const char* what;
    std::optional<Path> link;
    std::optional<FileIdentity> file;  // of the entry
    std::optional<FileIdentity> noted;
    bool owner;
  };
  const Case cases[] = {
      {"the recorded path, nothing noted", recorded, noted, std::nullopt, true},
      {"the recorded path, another file noted", recorded, FileIdentity{8, 200}, noted, true},
      {"moved, nothing noted", "/nonexistent-install/app.old/tolva", noted, std::nullopt, false},
      {"moved, the noted file", "/nonexistent-install/app.old/tolva", noted, noted, true},
      {"moved and removed, the noted file", "/nonexistent-install/app.old/tolva (deleted)", noted, noted, true},
      {"another program, another file", "/usr/bin/sleep", FileIdentity{8, 200}, noted, false},
      {"same inode on another device", "/usr/bin/sleep", FileIdentity{9, 100}, noted, false},
      {"moved, the entry's file not read", "/nonexistent-install/app.old/tolva", std::nullopt, noted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEntry e;
    e.pid = 42;
    e.start_time = 1000;
    e.name = "tolva";
    e.executable = c.link;
    e.executable_file = c.file;
    EXPECT_EQ(owner_entry_matches(e, 1000, recorded, c.noted), c.owner);
    EXPECT_FALSE(owner_entry_matches(e, 1001, recorded, c.noted)) << "other start time";
    e.zombie = true;
    EXPECT_FALSE(owner_entry_matches(e, 1000, recorded, c.noted)) << "zombie";
  }
}

TEST(PathsMatch, ResolvedCandidateOrSameFileName) {
  CanonicalDir dir;
  tolva_test::write_text(dir.file("tolva"), "x");
  fs::create_symlink(dir.file("tolva"), dir.file("alias"));
  proc_test::WorkingDir cwd(dir.path);
  struct Case {
    Path expected;
    Path candidate;
    bool match;
  };
  const Case cases[] = {
      {dir.file("tolva"), dir.file("alias"), true},
      {dir.file("tolva"), "alias", true},  // relative: from our working directory
      {dir.file("tolva"), "tolva", true},
      {dir.file("tolva"), "/elsewhere/tolva", true},  // same file name
      {dir.file("tolva"), "/elsewhere/Tolva", false},
      {dir.file("tolva"), "/elsewhere/..", false},
      {"/", "/", true},
      {"/", "/x/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(paths_match(c.expected, c.candidate), c.match);
  }
}

// The executable link is compared as the kernel gives it (less a " (deleted)" marker): the
// kernel's path is canonical already, so nothing on the way is looked up again. An entry whose
// link named a path through a symbolic link (which the kernel never shows) would match only that
// path as it stands, not where the link leads; and a removed file's path is not looked up at
// all, wherever its directory has gone since.
TEST(OwnerEntry, TheExecutableLinkIsTakenAsItIs) {
  CanonicalDir dir;
  fs::create_directory(dir.file("real"));
  fs::create_directory_symlink(dir.file("real"), dir.file("via-link"));
  tolva_test::write_text(dir.file("real/tolva"), "x");
  fs::create_directory(dir.file("moved"));
  fs::create_directory_symlink(dir.file("moved"), dir.file("gone"));
  struct Case {
    const char* what;
    std::string link;
    std::string recorded;
    bool owner;
  };
  const Case cases[] = {
      {"the same path", dir.file("real/tolva"), dir.file("real/tolva"), true},
      {"the same path, spelled with extra separators", dir.file("real//tolva"), dir.file("real/./tolva/"), true},
      {"a path through a link, recorded so", dir.file("via-link/tolva"), dir.file("via-link/tolva"), true},
      {"a path through a link, recorded resolved", dir.file("via-link/tolva"), dir.file("real/tolva"), false},
      {"removed, its directory now a link elsewhere", dir.file("gone/tolva (deleted)"), dir.file("gone/tolva"), true},
      {"removed, recorded where that link leads", dir.file("gone/tolva (deleted)"), dir.file("moved/tolva"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEntry e;
    e.pid = 42;
    e.start_time = 1000;
    e.name = "tolva";
    e.executable = c.link;
    EXPECT_EQ(owner_entry_matches(e, 1000, c.recorded), c.owner);
  }
}

}  // namespace
}  // namespace tolva_qemu::helpers
