#include "tolva_qemu/helpers/qemu_discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "support/proc_test_util.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/host_runtime/record_liveness.h"

namespace tolva_qemu::helpers {
namespace {

using host_runtime::RuntimeRecord;
using host_runtime::runtime_processes_alive;
using proc_test::upid;
using tolva_test::Child;
using tolva_test::LogCapture;
using tolva_test::TempDir;

bool has(const std::vector<uint32_t>& pids, uint32_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

// The searches as a retirement makes them, where the table can be read.
std::vector<uint32_t> search(std::string_view scope) {
  auto found = find_cluster_qemu_pids_scoped(qemu_scope(scope));
  EXPECT_TRUE(found) << found.error().chain();
  return found.value_or(std::vector<uint32_t>{});
}

std::vector<ProcessHandle> search_handles(std::string_view scope) {
  auto found = find_cluster_qemu_processes_scoped(qemu_scope(scope));
  EXPECT_TRUE(found) << found.error().chain();
  return found ? std::move(*found) : std::vector<ProcessHandle>{};
}

TEST(ScopeOccurs, OnlyAsAWholePath) {
  struct Case {
    std::string_view command_line;
    std::string_view scope;
    bool occurs;
  };
  const Case cases[] = {
      {"qemu -drive file=/s/clusters/a/disk.qcow2,if=virtio", "/s/clusters/a", true},
      {"qemu -name /s/clusters/a", "/s/clusters/a", true},              // end of text
      {"qemu -chardev socket,path=/s/clusters/a,server=on", "/s/clusters/a", true},
      {"qemu /s/clusters/a -nographic", "/s/clusters/a", true},
      {"qemu -drive file=/s/clusters/ab/disk.qcow2", "/s/clusters/a", false},  // sibling cluster
      {"qemu -name /s/clusters/a-old", "/s/clusters/a", false},
      {"qemu -name /s/clusters/a.bak", "/s/clusters/a", false},
      // A sibling first does not hide the cluster's own occurrence later on.
      {"qemu /s/clusters/ab /s/clusters/a-old /s/clusters/a/disk", "/s/clusters/a", true},
      {"qemu /s/clusters/aa", "/s/clusters/a", false},  // overlapping occurrences, none ends a path
      {"qemu /s/clusters/ab", "/s/clusters/", true},     // a scope ending in '/' is delimited already
      {"qemu /s/clusters/", "/s/clusters/", true},
      {"qemu /s/cluster", "/s/clusters/", false},
      {"anything", "", true},
      {"", "", true},
      {"", "/s", false},
      {"qemu /S/clusters/a", "/s/clusters/a", false},  // case matters
      // The occurrence must also begin where a path begins.
      {"/s/clusters/a/disk.qcow2", "/s/clusters/a", true},  // start of text
      {"qemu -monitor unix:/s/clusters/a/mon.sock,server=on", "/s/clusters/a", true},
      {"qemu -drive if=virtio,file=/s/clusters/a", "/s/clusters/a", true},
      {"qemu -drive file=/mnt/copy/s/clusters/a/disk.qcow2", "/s/clusters/a", false},  // another vault's copy
      {"qemu /mnt/copy/s/clusters/a", "/s/clusters/a", false},
      {"qemu x/s/clusters/a", "/s/clusters/a", false},
      {"qemu -name vault/s/clusters/", "/s/clusters/", false},  // also for a scope ending in '/'
      // Quotes are boundaries, as in QEMU's JSON syntax for -blockdev and -object.
      {"qemu \"/s/clusters/a\"", "/s/clusters/a", true},
      {"qemu -blockdev {\"driver\":\"file\",\"filename\":\"/s/clusters/a/disk.img\"}", "/s/clusters/a", true},
      {"qemu -blockdev {\"filename\":\"/s/clusters/a\"}", "/s/clusters/a", true},
      {"qemu -name '/s/clusters/a'", "/s/clusters/a", true},
      {"qemu -append 'root=/s/clusters/a/x'", "/s/clusters/a", true},
      {"qemu -blockdev {\"filename\":\"/s/clusters/ab/disk.img\"}", "/s/clusters/a", false},
      {"qemu -blockdev {\"filename\":\"/mnt/s/clusters/a/disk.img\"}", "/s/clusters/a", false},
      {"qemu -name \"/s/clusters/a-old\"", "/s/clusters/a", false},
      {"qemu -name \"x/s/clusters/a\"", "/s/clusters/a", false},
      {"qemu -name /s/clusters/a\\\"", "/s/clusters/a", false},  // a backslash is no boundary
      // A tail first does not hide a whole occurrence later on.
      {"qemu /mnt/s/clusters/a,file=/s/clusters/a/d", "/s/clusters/a", true},
      {"qemu /mnt/s/clusters/a /s/clusters/ab", "/s/clusters/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command_line) + " | " + std::string(c.scope));
    EXPECT_EQ(scope_occurs(c.command_line, c.scope), c.occurs);
  }
}

// Every spelling of one place counts: the scope as written and its canonical form, so a QEMU
// started with the resolved path is the scope's when the record names a link, and one given
// "//", "/./" or a trailing '/' is the plain path's. What cannot be resolved counts as written,
// and the canonical form widens nothing that a boundary keeps apart.
TEST(ScopeOccurs, InEverySpellingOfTheSamePath) {
  proc_test::CanonicalDir dir;
  const std::string real = dir.file("real");
  std::filesystem::create_directories(real + "/clusters/a");
  std::filesystem::create_directory_symlink(real, dir.file("link"));
  std::filesystem::create_directory_symlink("/", dir.file("to-root"));
  const std::string cluster = real + "/clusters/a";
  const std::string linked = dir.file("link") + "/clusters/a";
  struct Case {
    std::string written;
    std::vector<std::string> spellings;
    std::string command_line;
    bool occurs;
  };
  const Case cases[] = {
      {linked, {linked, cluster}, "qemu -drive file=" + cluster + "/disk.qcow2", true},
      {linked, {linked, cluster}, "qemu -drive file=" + linked + "/disk.qcow2", true},
      {linked, {linked, cluster}, "qemu -drive file=" + cluster + "b/disk.qcow2", false},
      {linked, {linked, cluster}, "qemu -drive file=/mnt" + cluster + "/disk.qcow2", false},
      {linked, {linked, cluster}, "qemu -blockdev {\"filename\":\"" + cluster + "/d.img\"}", true},
      // The other way round no spelling of the scope reaches: the command line's link is not
      // resolved.
      {cluster, {cluster}, "qemu -drive file=" + linked + "/disk.qcow2", false},
      {real + "//clusters/a", {real + "//clusters/a", cluster}, "qemu -name " + cluster, true},
      {real + "/./clusters/a", {real + "/./clusters/a", cluster}, "qemu -name " + cluster + "/n0", true},
      {real + "/clusters/./a/", {real + "/clusters/./a/", cluster}, "qemu -drive file=" + cluster + ",if=virtio", true},
      {cluster + "/", {cluster + "/", cluster}, "qemu -name " + cluster, true},
      {cluster + "/", {cluster + "/", cluster}, "qemu -name " + cluster + "-old", false},
      {cluster, {cluster}, "qemu -name " + cluster, true},
      // Nothing to resolve: as written only.
      {real + "//missing/a", {real + "//missing/a"}, "qemu -name " + real + "/missing/a", false},
      {real + "//missing/a", {real + "//missing/a"}, "qemu -name " + real + "//missing/a", true},
      {"clusters/a", {"clusters/a"}, "qemu -name clusters/a", true},
      {"", {""}, "qemu", true},
      // A link to the root would claim every path: as written only.
      {dir.file("to-root"), {dir.file("to-root")}, "qemu -drive file=/var/disk.qcow2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written + " | " + c.command_line);
    const QemuScope scope = qemu_scope(c.written);
    EXPECT_EQ(scope.spellings, c.spellings);
    EXPECT_EQ(scope.written(), c.written);
    EXPECT_EQ(scope_occurs(c.command_line, scope), c.occurs);
  }
}

ProcessEntry entry(uint32_t pid, std::string name, std::vector<std::string> args) {
  ProcessEntry e;
  e.pid = pid;
  e.name = std::move(name);
  e.args = std::move(args);
  return e;
}

TEST(QemuDiscovery, MatchesOnTheCommandLineAndReportsOnTheName) {
  const std::vector<ProcessEntry> table = {
      entry(10, "qemu-system-x86", {"/usr/bin/qemu-system-x86_64", "-name", "/s/clusters/a/node-0"}),
      entry(11, "sh", {"sh", "-c", "qemu-system-aarch64 -drive file=/s/clusters/a/d.img"}),  // not QEMU, still matches
      entry(12, "qemu-system-x86", {"/usr/bin/qemu-system-x86_64", "-name", "/s/clusters/ab/node-0"}),
      entry(13, "qemu-system-x86", {}),  // arguments unreadable
      entry(14, "qemu-system-x86", {"qemu-system-x86_64", "/s/clusters/a"}),  // ourselves
      entry(15, "less", {"less", "/s/clusters/a/log"}),  // scope but no marker
      entry(16, "qemu-system-x86", {"qemu-system-x86_64", "\xff", "/s/clusters/z"}),
  };
  LogCapture capture(log::Level::Debug);

  EXPECT_EQ(find_cluster_qemu_pids_in(table, qemu_scope("/s/clusters/a"), 14), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(find_cluster_qemu_pids_in(table, qemu_scope(""), 14), (std::vector<uint32_t>{10, 11, 12, 16}));
  EXPECT_EQ(find_cluster_qemu_pids_in(table, qemu_scope(""), 99), (std::vector<uint32_t>{10, 11, 12, 14, 16}));
  EXPECT_TRUE(find_cluster_qemu_pids_in(table, qemu_scope("/s/clusters/none"), 14).empty());
  // The scope is matched against the text form, where bytes that are not UTF-8 became U+FFFD.
  EXPECT_EQ(find_cluster_qemu_pids_in(table, qemu_scope("\xEF\xBF\xBD /s/clusters/z"), 14), (std::vector<uint32_t>{16}));

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, log::kTargetHelpers);
  }
  EXPECT_EQ(*events[0].field("message"), "find_cluster_qemu_pids_scoped matched");
  EXPECT_EQ(*events[0].field("pids"), "[10, 11]");
  EXPECT_EQ(*events[0].field("scope"), "/s/clusters/a");
  EXPECT_EQ(*events[1].field("scope"), "");
  const auto& none = events[3];
  EXPECT_EQ(*none.field("message"), "find_cluster_qemu_pids_scoped: saw qemu-system but scope did not match");
  // Lengths are of the text form: "qemu-system-x86_64 \uFFFD /s/clusters/z" is 18 + 1 + 3 + 1 + 13 bytes.
  EXPECT_EQ(*none.field("seen"),
            "[(10, \"qemu-system-x86\", 54), (12, \"qemu-system-x86\", 55), (13, \"qemu-system-x86\", 0), "
            "(16, \"qemu-system-x86\", 36)]");
  EXPECT_EQ(*none.field("scope"), "/s/clusters/none");
  EXPECT_EQ(none.field("pids"), nullptr);
}

TEST(QemuDiscovery, NoEventWithoutQemuNamedProcesses) {
  const std::vector<ProcessEntry> table = {
      entry(10, "sh", {"sh", "-c", "qemu-system-x86_64 /s/b"}),
      entry(11, "sleep", {"sleep", "1"}),
  };
  LogCapture capture(log::Level::Debug);
  EXPECT_TRUE(find_cluster_qemu_pids_in(table, qemu_scope("/s/a"), 1).empty());
  EXPECT_TRUE(capture.events().empty());
}

// A QEMU whose first thread has ended while others run on (the first of its threads that a
// SIGKILL takes down, say) shows its command line only through the others: it is found, with or
// without a listener for the no-match event, and counts for its runtime, until its last thread
// has ended.
TEST(QemuDiscovery, FindsAQemuWhoseFirstThreadEndedUntilItsLastHasEnded) {
  TempDir dir;
  const std::string scope = dir.file("clusters/a");
  Child qemu = proc_test::spawn_first_thread_ended({"qemu-system-x86_64", "-drive", "file=" + scope + "/disk.qcow2"});
  RuntimeRecord record;
  record.version = 1;
  record.process_scope = scope;

  const auto found = [&] {
    std::vector<uint32_t> pids = search(scope);
    {
      LogCapture listener(log::Level::Debug);
      EXPECT_EQ(search(scope), pids) << "the same with a listener";
    }
    const auto handles = search_handles(scope);
    EXPECT_EQ(pids_of(handles), pids) << "a handle on every one found";
    EXPECT_EQ(runtime_processes_alive(record), !pids.empty());
    return pids;
  };
  EXPECT_EQ(found(), std::vector<uint32_t>{upid(qemu)});

  qemu.kill();
  proc_test::wait_exited_unreaped(qemu);
  EXPECT_TRUE(found().empty()) << "a zombie is gone";
}

// A QEMU is known by what it runs as much as by its command line: one whose argv[0] says
// "tolva-node-0" runs qemu-system-x86_64 all the same (also once that file was replaced, as the
// kernel's " (deleted)" shows). A searcher that may not read another user's executable link goes
// by the name the kernel gives the process. What runs something else is no QEMU, whatever it
// names; and a process whose command line does not name the scope costs no look at what it runs.
TEST(QemuDiscovery, AQemuIsKnownByItsExecutableWhateverItsArgv0) {
  proc_test::CanonicalDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string scope = dir.file("clusters/a");
  std::filesystem::create_directories(scope);
  std::filesystem::create_directories(dir.file("bin"));
  const std::string qemu = dir.file("bin/qemu-system-x86_64"), replaced = dir.file("bin/qemu-system-aarch64"),
                    swtpm = dir.file("bin/swtpm");
  for (const auto& program : {qemu, replaced, swtpm}) proc_test::copy_program(proc_test::kProbe, program);
  const auto start = [&](const std::string& program, const std::string& argv0, std::vector<std::string> args) {
    args.insert(args.begin(), {program, "pause"});
    return Child::start({.argv = args, .exec_name = argv0, .wait_until_shown = true});
  };
  Child renamed = start(qemu, "tolva-node-0", {"-drive", "file=" + scope + "/disk.qcow2,if=virtio"});
  Child deleted = start(replaced, "tolva-node-1", {"-name", scope + "/node-1"});
  std::filesystem::remove(replaced);
  Child helper = start(swtpm, "swtpm", {"socket", "--tpmstate", "dir=" + scope + "/node-0.tpm"});
  Child elsewhere = start(qemu, "tolva-node-2", {"-name", dir.file("clusters/b") + "/node-2"});

  const auto found_by_root = find_cluster_qemu_pids_scoped(qemu_scope(scope));
  ASSERT_TRUE(found_by_root) << found_by_root.error().chain();
  const auto handles = find_cluster_qemu_processes_scoped(qemu_scope(scope));
  ASSERT_TRUE(handles) << handles.error().chain();
  const auto by_nobody = proc_test::run_as_nobody({proc_test::kProbe, "scoped", scope});
  ASSERT_EQ(by_nobody.exit_code(), 0) << by_nobody.err;
  std::vector<uint32_t> found_by_nobody;
  for (std::istringstream lines(by_nobody.out); lines;) {
    uint32_t pid = 0;
    if (lines >> pid) found_by_nobody.push_back(pid);
  }

  struct Case {
    const char* what;
    const Child* process;
    bool found;
  };
  const Case cases[] = {
      {"argv[0] rewritten", &renamed, true},
      {"argv[0] rewritten, executable replaced since", &deleted, true},
      {"not a QEMU, naming the scope", &helper, false},
      {"argv[0] rewritten, another cluster", &elsewhere, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(has(*found_by_root, upid(*c.process)), c.found);
    EXPECT_EQ(has(pids_of(*handles), upid(*c.process)), c.found) << "pinned by a handle";
    EXPECT_EQ(has(found_by_nobody, upid(*c.process)), c.found) << "by its name, for another user";
  }
}

// One reading of the table serves a retirement's searches for every kind in every scope: each
// answers, with handles on the same processes, as a search of its own would, and a kind whose
// command line lacks its marker is told by what it runs in every search that needs it (here the
// QEMU, whose argv[0] names no QEMU, in the swtpm and vmnet-helper searches as well).
TEST(QemuDiscovery, OneReadingAnswersEverySearchAsItsOwnScanWould) {
  proc_test::CanonicalDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string a = dir.file("clusters/a"), b = dir.file("clusters/b");
  std::filesystem::create_directories(dir.file("bin"));
  const std::string qemu = dir.file("bin/qemu-system-x86_64"), swtpm = dir.file("bin/swtpm"),
                    vmnet = dir.file("bin/vmnet-helper");
  for (const auto& program : {qemu, swtpm, vmnet}) proc_test::copy_program(proc_test::kProbe, program);
  const auto start = [&](const std::string& program, const std::string& argv0, const std::string& place) {
    return Child::start({.argv = {program, "pause", "--dir", place + "/node-0"}, .exec_name = argv0,
                         .wait_until_shown = true});
  };
  std::vector<Child> running;
  for (const auto& place : {a, b}) {
    running.push_back(start(qemu, "tolva-node-0", place));
    running.push_back(start(swtpm, "swtpm", place));
    running.push_back(start(vmnet, "vmnet-helper", place));
  }
  const QemuScope scopes[] = {qemu_scope(a), qemu_scope(b)};
  const ScopedKind* const kinds[] = {&kScopedQemu, &kScopedSwtpm, &kScopedVmnetHelper};
  std::vector<KindInScope> searches;
  for (const auto& scope : scopes) {
    for (const auto* kind : kinds) searches.push_back({kind, &scope});
  }
  const auto reading = ScopedReading::read(searches);
  ASSERT_TRUE(reading) << reading.error().chain();
  for (size_t i = 0; i < searches.size(); ++i) {
    const auto& [kind, scope] = searches[i];
    SCOPED_TRACE(fmt::format("{} in {}", kind->name, scope->written()));
    const auto own = find_cluster_pids_scoped(*kind, *scope);
    ASSERT_TRUE(own) << own.error().chain();
    EXPECT_EQ(*own, std::vector<uint32_t>{upid(running[i])});
    const auto shared = reading->pids(*kind, *scope);
    ASSERT_TRUE(shared) << shared.error().chain();
    EXPECT_EQ(*shared, *own);
    const auto handles = reading->processes(*kind, *scope);
    ASSERT_TRUE(handles) << handles.error().chain();
    EXPECT_EQ(pids_of(*handles), *own) << "pinned by a handle";
  }
}

// A listing or read of /proc that fails for another reason than the process being gone (here:
// no descriptor to spare) is no answer: the search fails instead of finding nothing, and the
// runtime counts as alive.
TEST(QemuDiscovery, ASearchThatCannotReadFailsInsteadOfFindingNothing) {
  if (proc_test::kStarvationBreaksSanitizers) GTEST_SKIP() << "starves the process of descriptors";
  TempDir dir;
  const std::string scope = dir.file("clusters/a");
  Child qemu = proc_test::spawn({proc_test::kProbe, "pause", "qemu-system-x86_64", "-name", scope});
  RuntimeRecord record;
  record.version = 1;
  record.process_scope = scope;
  const QemuScope spelled = qemu_scope(scope);
  ASSERT_TRUE(find_cluster_qemu_pids_scoped(spelled));
  EXPECT_EQ(*find_cluster_qemu_pids_scoped(spelled), std::vector<uint32_t>{upid(qemu)});

  proc_test::NoDescriptorsLeft exhausted;
  for (bool listener : {false, true}) {
    SCOPED_TRACE(listener ? "with a listener" : "without");
    std::optional<LogCapture> capture;
    if (listener) capture.emplace(log::Level::Debug);
    const auto found = find_cluster_qemu_pids_scoped(spelled);
    ASSERT_FALSE(found) << "found " << found->size();
    EXPECT_EQ(found.error().os_code(), EMFILE) << found.error().chain();
    const auto handles = find_cluster_qemu_processes_scoped(spelled);
    ASSERT_FALSE(handles);
    EXPECT_EQ(handles.error().os_code(), EMFILE);
    EXPECT_TRUE(runtime_processes_alive(record));
  }
}

// Real processes named and called like a vault's QEMU nodes, in clusters side by side.
class RealQemuLookalikes : public ::testing::Test {
 protected:
  void SetUp() override {
    qemu_ = dir_.file("bin/qemu-system-x86_64");
    proc_test::copy_program(proc_test::kProbe, qemu_);
    clusters_ = dir_.path() + "/clusters";
    a_ = spawn_qemu({"-drive", "file=" + clusters_ + "/a/disk.qcow2,if=virtio", "-nographic"});
    ab_ = spawn_qemu({"-drive", "file=" + clusters_ + "/ab/disk.qcow2,if=virtio"});
    a_old_ = spawn_qemu({"-name", clusters_ + "/a-old"});
    // Another vault's copy of the whole tree: cluster a's directory is only the tail of its paths.
    copy_ = spawn_qemu({"-drive", "file=" + dir_.path() + "/mirror" + clusters_ + "/a/disk.qcow2,if=virtio"});
    // Not QEMU: a program whose arguments hold a QEMU command line for cluster c.
    shell_ = proc_test::spawn({proc_test::kProbe, "pause", "sh", "-c",
                           "qemu-system-x86_64 -monitor unix:" + clusters_ + "/c/mon.sock,server=on"});
  }

  Child spawn_qemu(std::vector<std::string> args) {
    args.insert(args.begin(), {qemu_, "pause"});
    return proc_test::spawn(args);
  }

  TempDir dir_;
  std::string qemu_, clusters_;
  Child a_, ab_, a_old_, shell_, copy_;
};

TEST_F(RealQemuLookalikes, ScopeTiesProcessesToOneCluster) {
  struct Case {
    std::string scope;
    std::vector<const Child*> in, out;
  };
  const Case cases[] = {
      {clusters_ + "/a", {&a_}, {&ab_, &a_old_, &shell_, &copy_}},
      {clusters_ + "/ab", {&ab_}, {&a_, &a_old_, &shell_, &copy_}},
      {clusters_ + "/a-old", {&a_old_}, {&a_, &ab_, &shell_, &copy_}},
      {clusters_ + "/c", {&shell_}, {&a_, &ab_, &a_old_, &copy_}},
      {clusters_ + "/", {&a_, &ab_, &a_old_, &shell_}, {&copy_}},
      {"", {&a_, &ab_, &a_old_, &shell_, &copy_}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    const auto pids = search(c.scope);
    for (const Child* in : c.in) EXPECT_TRUE(has(pids, upid(*in))) << in->pid();
    for (const Child* out : c.out) EXPECT_FALSE(has(pids, upid(*out))) << out->pid();
    EXPECT_FALSE(has(pids, static_cast<uint32_t>(::getpid())));
  }
  // Whatever our own command line holds, we are never our own target.
  const auto table = read_all_processes();
  EXPECT_FALSE(has(find_cluster_qemu_pids_in(table, qemu_scope(""), upid(a_)), upid(a_)));
}

TEST_F(RealQemuLookalikes, NoMatchListsTheQemuProcessesSeen) {
  LogCapture capture(log::Level::Debug);
  EXPECT_TRUE(search(clusters_ + "/zzz").empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("message"), "find_cluster_qemu_pids_scoped: saw qemu-system but scope did not match");
  EXPECT_EQ(*events[0].field("scope"), clusters_ + "/zzz");
  const std::string& seen = *events[0].field("seen");
  const std::string a_line = qemu_ + " pause -drive file=" + clusters_ + "/a/disk.qcow2,if=virtio -nographic";
  EXPECT_NE(seen.find(fmt::format("({}, \"qemu-system-x86\", {})", a_.pid(), a_line.size())), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(fmt::format("({}, \"qemu-system-x86\", ", ab_.pid())), std::string::npos) << seen;
  EXPECT_EQ(seen.find(fmt::format("({}, ", shell_.pid())), std::string::npos) << "named proc_probe: " << seen;
}

TEST_F(RealQemuLookalikes, RuntimeAliveThroughOwnerChildrenOrScope) {
  Child owner = proc_test::spawn({"/bin/sleep", "30"});
  Child child = proc_test::spawn({"/bin/sleep", "30"});
  RuntimeRecord live;
  live.version = 1;
  live.pid = upid(owner);
  live.process_start_time = tolva_test::process_start_time(owner.pid());
  live.executable = std::filesystem::canonical("/bin/sleep").string();
  const host_runtime::RuntimeChildProcess recorded{upid(child), tolva_test::process_start_time(child.pid()),
                                                   host_runtime::RuntimeChildKind::Swtpm};
  RuntimeRecord gone = live;
  gone.process_start_time += 1;  // the owner as recorded is not this process

  struct Case {
    const char* what;
    RuntimeRecord record;
    bool alive;
  };
  std::vector<Case> cases = {
      {"owner alive", live, true},
      {"owner gone, no children, no scope, QEMU still running", gone, false},
  };
  RuntimeRecord with_child = gone;
  with_child.child_processes = {recorded};
  cases.push_back({"a recorded child alive", with_child, true});
  RuntimeRecord scoped = gone;
  scoped.process_scope = clusters_ + "/a";
  cases.push_back({"scoped QEMU alive", scoped, true});
  scoped.process_scope = clusters_ + "/none";
  cases.push_back({"scope without QEMU", scoped, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtime_processes_alive(c.record), c.alive);
  }
}

}  // namespace
}  // namespace tolva_qemu::helpers
