// The real vault that the end-to-end scenarios and the demo stand on: what it publishes must be
// exactly what runs, and nothing it started may outlive it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/helpers/lock_holders.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace {

using namespace std::chrono_literals;
using tolva_qemu::UniqueFd;
using tolva_qemu::helpers::read_process;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;
namespace hr = tolva_qemu::host_runtime;
namespace cs = tolva_qemu::cluster_state;

using tolva_test::lock_is_free;

// True only when connect() succeeds, so a socket file with no listener behind it counts as false.
// A failed socket() also ends in false, because connect() then fails on the bad descriptor. The
// path has to fit in sun_path with its terminating zero, since snprintf cuts a longer one. The
// connection closes again on return.
bool unix_accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The default vault plus a second guardian and three foreign processes: one on a recycled pid and
// two QEMU siblings. The count of listed children and the sibling checks below depend on these
// four switches.
VaultOptions everything() {
  VaultOptions o;
  o.other_guardian = true;
  o.foreign.recycled_child = true;
  o.foreign.sibling_old_qemu = true;
  o.foreign.sibling_prefix_qemu = true;
  return o;
}

// Compares the fixture's own account with three outside views: the files it published as the
// library parses them, the process table, and the sockets on disk. The fixture must stay alive
// throughout, because every pid is looked up live.
TEST(VaultFixture, PublishesExactlyTheVaultThatRuns) {
  VaultFixture vault(everything());

  EXPECT_FALSE(lock_is_free(vault.runtime_lock())) << "the owner must hold runtime.lock";

  // The library reads back what the fixture wrote, field for field.
  auto record = hr::read_runtime_record(vault.runtime_json());
  ASSERT_TRUE(record.has_value()) << record.error().chain();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ(**record, vault.record());
  const hr::RuntimeRecord& r = vault.record();

  auto owner = read_process(r.pid, {.details = true});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->start_time, r.process_start_time);
  EXPECT_EQ(owner->executable, r.executable);
  EXPECT_EQ(r.process_scope, vault.cluster_dir());
  // Presence is all that is checked for these optional fields; their values are covered only by
  // the comparison with the record read back above.
  EXPECT_TRUE(r.bound_volume_uuid && r.state_dir_mount && r.executable_mount && r.executable_sha256);

  // Every listed child is the live process by pid and start time, except the recycled entry.
  ASSERT_TRUE(vault.recycled_pid());
  for (const auto& c : r.child_processes) {
    auto e = read_process(c.pid, {});
    ASSERT_TRUE(e.has_value()) << c.pid;
    if (static_cast<pid_t>(c.pid) == *vault.recycled_pid()) {
      // The pid is in use but its start time differs from the recorded one, which is why a child
      // has to be matched on both and not on the pid alone.
      EXPECT_NE(e->start_time, c.process_start_time);
    } else {
      EXPECT_EQ(e->start_time, c.process_start_time) << c.pid;
    }
  }
  // A QEMU, a swtpm and a vmnet-helper for each node. With two nodes the record must hold 2 * 3 +
  // 3 = 9 entries; the sibling QEMUs are not among them, so listing one by mistake breaks the
  // count.
  const size_t per_node = 3;
  EXPECT_EQ(r.child_processes.size(), vault.nodes().size() * per_node + 3);  // core, guardian, recycled

  // The raw text is kept beside the parsed state because the end of the test compares it byte for
  // byte.
  auto text = tolva_test::read_text(vault.cluster_state_path());
  auto state = cs::parse_cluster_state(text);
  ASSERT_TRUE(state.has_value()) << state.error().chain();
  EXPECT_EQ(*state, vault.expected_state());

  for (const auto& n : vault.nodes()) {
    ASSERT_TRUE(n.qemu_pid && n.swtpm_pid && n.vmnet_helper_pid) << n.name;
    // Only a node with a Unix monitor has a socket path to connect to. The swtpm socket below is
    // checked by file type alone, without connecting.
    if (n.monitor == tolva_test::MonitorKind::Unix) {
      EXPECT_TRUE(unix_accepts(n.monitor_socket)) << n.name;
    }
    struct stat st {};
    EXPECT_EQ(::stat(n.swtpm_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto helper = read_process(static_cast<uint32_t>(*n.vmnet_helper_pid), {.details = true});
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->name, "vmnet-helper");
  }
  ASSERT_TRUE(vault.core_pid());
  EXPECT_EQ(tolva_test::read_text(vault.core_pid_file()), std::to_string(*vault.core_pid()) + "\n");
  auto core = read_process(static_cast<uint32_t>(*vault.core_pid()), {.details = true});
  ASSERT_TRUE(core && !core->args.empty());
  EXPECT_EQ(core->args[0], "tolva-core-standin");

  // The siblings' command lines hold the cluster directory's text, but not as their directory.
  for (auto pid : {vault.sibling_old_qemu_pid(), vault.sibling_prefix_qemu_pid()}) {
    ASSERT_TRUE(pid);
    auto e = read_process(static_cast<uint32_t>(*pid), {.details = true});
    ASSERT_TRUE(e);
    std::string line;
    // The space after each argument keeps neighbours apart: without it, an argument ending in the
    // cluster directory followed by one starting with "/" would look like a path inside that
    // directory.
    for (const auto& a : e->args) line += a + " ";
    EXPECT_THAT(line, testing::HasSubstr(vault.cluster_dir()));
    // With a cluster directory of /a/vault, an argument such as /a/vault-old/disk contains the
    // text and passes both checks, while /a/vault/disk would fail this one. Matching by bare
    // substring would take a sibling for part of the vault.
    EXPECT_THAT(line, testing::Not(testing::HasSubstr(vault.cluster_dir() + "/")));
  }

  // A document of the current format is published as the library writes it, untouched by the
  // rewriting that makes the other variants.
  auto library_form = cs::encode_cluster_state_pretty(vault.expected_state());
  ASSERT_TRUE(library_form.has_value()) << library_form.error().chain();
  EXPECT_EQ(text, *library_form);
  EXPECT_EQ(text, vault.document_text());
}

// Each row builds its own small vault, looks for marker strings in the published text, then parses
// that text. Only the first node's QEMU is left switched on, as the document is what matters here.
TEST(VaultFixture, DocumentVariants) {
  struct Case {
    const char* what;
    // No value means the key is left out of the document entirely, which differs from writing a
    // zero.
    std::optional<uint32_t> format;
    bool legacy;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"no format key", std::nullopt, false, {"\"slot\""}, {"\"format\""}},
      {"newer format", 7, false, {"\"format\": 7"}, {}},
      {"legacy layout", 2, true, {"\"vault_device_id\": \"vault-7f3a\""}, {"\"slot\""}},
      {"legacy layout without format", std::nullopt, true, {"{\n  \"vault_device_id\": \"vault-7f3a\","},
       {"\"slot\"", "\"format\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultOptions o;
    o.nodes = tolva_test::nodes_of(1, 0);
    o.nodes[0].start_swtpm = false;
    o.nodes[0].start_vmnet_helper = false;
    o.core.start = false;
    o.document.format = c.format;
    o.document.legacy_layout = c.legacy;
    VaultFixture vault(o);
    const auto text = tolva_test::read_text(vault.cluster_state_path());
    for (const auto& s : c.present) EXPECT_THAT(text, testing::HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(text, testing::Not(testing::HasSubstr(s)));
    // A document without the key is expected to read as format 0, while a given number is kept, so
    // 7 stays 7 even though it is newer.
    EXPECT_EQ(vault.expected_state().format, c.format.value_or(0));
    // The rewritten text is still the document: it reads back as the state, or, in the legacy
    // layout, is refused for that layout alone.
    auto state = cs::parse_cluster_state(text);
    if (c.legacy) {
      ASSERT_FALSE(state.has_value());
      EXPECT_THAT(state.error().chain(), testing::StartsWith("this cluster state predates the vault_device_id"));
      EXPECT_THAT(state.error().chain(), testing::HasSubstr("Underlying error: missing field `slot` at line"));
    } else {
      ASSERT_TRUE(state.has_value()) << state.error().chain();
      EXPECT_EQ(*state, vault.expected_state());
    }
  }
}

// The pids and the root path are copied out inside the inner scope, since the checks run after the
// fixture's destructor. Stopped, SIGTERM-ignoring and differently owned processes are the ones a
// plain SIGTERM could fail to end.
TEST(VaultFixture, LeavesNothingBehindWhateverStateTheTestLeft) {
  std::vector<pid_t> pids;
  std::string root;
  {
    VaultOptions o = everything();
    o.nodes[0].stop_qemu = true;             // stopped processes still die
    o.core.ignores_sigterm = true;
    o.nodes[1].qemu_uid = 65534;             // so do other users' processes
    VaultFixture vault(o);
    root = vault.root();
    pids = vault.vault_pids();
    for (pid_t p : vault.foreign_pids()) pids.push_back(p);
    pids.push_back(vault.owner_pid());
    // A process started through spawn() is not part of the vault, but the fixture must end it as
    // well.
    pids.push_back(vault.spawn({"/bin/sleep", "infinity"}));
    auto e = read_process(static_cast<uint32_t>(*vault.nodes()[0].qemu_pid), {});
    ASSERT_TRUE(e);
    auto stat = tolva_test::read_text("/proc/" + std::to_string(*vault.nodes()[0].qemu_pid) + "/stat");
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, and T means
    // stopped. This proves the node really was stopped before the teardown was put to the test.
    EXPECT_THAT(stat, testing::HasSubstr(") T "));
  }
  for (pid_t p : pids) {
    // A zombie keeps its entry in the process table until it is reaped, so finding none shows that
    // the process was both ended and waited for.
    EXPECT_FALSE(read_process(static_cast<uint32_t>(p), {}).has_value()) << "pid " << p << " left (or unreaped)";
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

// The supervising core stand-in starts a node process that ends again at once, with the same
// command line, every time it ends; what it started goes with the fixture.
TEST(VaultFixture, ASupervisingCoreStartsEachEndedNodeProcessAgain) {
  std::vector<pid_t> started;
  {
    VaultOptions o;
    o.nodes = tolva_test::nodes_of(1, 0);
    o.core.supervises = {{.node = 0, .process = tolva_test::NodeProcess::Swtpm},
                         {.node = 0, .process = tolva_test::NodeProcess::Qemu}};
    VaultFixture vault(o);
    const auto& node = vault.nodes()[0];
    // Follows the swtpm currently running, so that the last kill hits the replacement and not the
    // pid that is already gone.
    pid_t swtpm = *node.swtpm_pid;
    for (const pid_t original : {*node.swtpm_pid, *node.qemu_pid}) {
      const auto before = read_process(static_cast<uint32_t>(original), {.details = true});
      ASSERT_TRUE(before);
      ASSERT_EQ(::kill(original, SIGKILL), 0);
      ASSERT_TRUE(vault.wait_gone(original, 5s));
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // started still holds the list from the previous round, so the wait is for one more entry:
      // the first round waits for 1, the second for 2. The deadline keeps a core that restarts
      // nothing from hanging the test.
      while (vault.restarted_by_core().size() <= started.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      started = vault.restarted_by_core();
      ASSERT_FALSE(started.empty());
      // A newly forked process shows its parent's command line until it calls exec, so the
      // arguments are compared only once the expected first one has appeared.
      EXPECT_TRUE(tolva_test::wait_until_shown(started.back(), before->args.front()));
      const auto after = read_process(static_cast<uint32_t>(started.back()), {.details = true});
      ASSERT_TRUE(after);
      EXPECT_EQ(after->args, before->args);
      if (original == *node.swtpm_pid) swtpm = started.back();
    }
    // And again, each time it ends.
    ASSERT_EQ(::kill(swtpm, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The list keeps pids that have ended since: one swtpm, one QEMU and now the second swtpm make
    // 3. Reaching that count shows that a replacement is supervised like the original.
    while (vault.restarted_by_core().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    started = vault.restarted_by_core();
    EXPECT_EQ(started.size(), 3u);
  }
  for (pid_t p : started) {
    EXPECT_TRUE(tolva_test::wait_until_gone(p, 2000)) << "pid " << p << ", started by the core, left";
  }
}

// A state directory on a tmpfs of a size, filled: no file there can take a byte more.
TEST(VaultFixture, FillsItsStateDirectory) {
  VaultOptions o;
  o.nodes = tolva_test::nodes_of(1, 0);
  o.state_dir_on_tmpfs = true;
  o.state_dir_tmpfs_size = "8m";
  VaultFixture vault(o);
  vault.fill_state_dir();
  // Creating the file must still succeed: on tmpfs an empty file needs an inode but no data page.
  // It is the one-byte write that needs a page and finds none left.
  UniqueFd fd(::open((vault.cluster_dir() + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// With no nodes and no core, and no inherited lock asked for, the owner is the only holder, so its
// death alone must release the lock. The pid is saved first because it is needed after the kill.
TEST(VaultFixture, KilledOwnerIsReapedAndFreesTheLock) {
  VaultOptions o;
  o.nodes = {};
  o.core.start = false;
  VaultFixture vault(o);
  const pid_t owner = vault.owner_pid();
  vault.kill_owner();
  EXPECT_TRUE(vault.gone(owner));
  EXPECT_FALSE(read_process(static_cast<uint32_t>(owner), {}).has_value());
  EXPECT_TRUE(lock_is_free(vault.runtime_lock()));
}

// The pids that hold a flock on the file, as the guardian finds them.
std::vector<uint32_t> lock_holders(const std::string& path) {
  struct stat st{};
  // A missing file yields an empty list, the same answer as a file nobody has locked. The lookup
  // itself goes by device and inode, not by path.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto holders = tolva_qemu::helpers::processes_holding_flock({st.st_dev, st.st_ino});
  EXPECT_TRUE(holders) << holders.error().chain();
  std::vector<uint32_t> pids;
  // A failed lookup has already been recorded as a test failure above; the helper then returns an
  // empty list instead of reading the missing value.
  if (holders) {
    for (const auto& h : *holders) pids.push_back(h.pid);
  }
  return pids;
}

uint32_t upid(pid_t pid) { return static_cast<uint32_t>(pid); }

// A flock belongs to the open file description, which inherited descriptors share. Each process
// that inherited it therefore counts as a holder, and the lock is released only when the last of
// those descriptors is closed.
TEST(VaultFixture, InheritedLockIsSharedByTheProcessesAskedAndOutlivesTheOwner) {
  VaultOptions o;
  o.nodes = tolva_test::nodes_of(1, 1);
  o.inherited_lock = {.helper = true, .first_qemu = true, .foreign = true};
  VaultFixture vault(o);
  ASSERT_TRUE(vault.lock_helper_pid() && vault.foreign_lock_holder_pid());
  const uint32_t helper = upid(*vault.lock_helper_pid()), foreign = upid(*vault.foreign_lock_holder_pid());
  const uint32_t qemu = upid(*vault.nodes()[0].qemu_pid);

  // Only the owner and the processes asked hold it: the other node, the core and the fixture
  // itself do not.
  EXPECT_THAT(lock_holders(vault.runtime_lock()),
              testing::UnorderedElementsAre(upid(vault.owner_pid()), helper, qemu, foreign));
  EXPECT_THAT(vault.vault_pids(), testing::Contains(*vault.lock_helper_pid()));
  EXPECT_THAT(vault.foreign_pids(), testing::Contains(*vault.foreign_lock_holder_pid()));
  std::vector<std::pair<uint32_t, hr::RuntimeChildKind>> listed;
  for (const auto& c : vault.record().child_processes) listed.emplace_back(c.pid, c.kind);
  // The lock helper is listed in the record with kind Unknown, whereas the foreign holder must not
  // be listed at all, although both hold the same lock.
  EXPECT_THAT(listed, testing::Contains(std::pair{helper, hr::RuntimeChildKind::Unknown}));
  EXPECT_THAT(listed, testing::Contains(std::pair{qemu, hr::RuntimeChildKind::Qemu}));
  // Matches on the pid alone, so the foreign holder is caught under whatever kind it might be
  // listed.
  EXPECT_THAT(listed, testing::Not(testing::Contains(testing::Field(&std::pair<uint32_t, hr::RuntimeChildKind>::first, foreign))));

  vault.kill_owner();
  EXPECT_FALSE(lock_is_free(vault.runtime_lock()));
  EXPECT_THAT(lock_holders(vault.runtime_lock()), testing::UnorderedElementsAre(helper, qemu, foreign));
}

// The first guardian started inherits the owner's open runtime.lock (here a sleep standing in
// for it), and from then on the fixture holds nothing of it.
TEST(VaultFixture, GuardianInheritsTheOwnersLockWhenAsked) {
  VaultOptions o;
  o.nodes = {};
  o.core.start = false;
  o.inherited_lock.guardian = true;
  VaultFixture vault(o);
  // Until then the fixture keeps the descriptor for it.
  EXPECT_THAT(lock_holders(vault.runtime_lock()), testing::UnorderedElementsAre(upid(vault.owner_pid()), upid(::getpid())));

  tolva_test::GuardianOptions opts;
  // Replaces the guardian's arguments, so the program started is "sleep 600", long enough to hold
  // the lock until it is killed below.
  opts.args = std::vector<std::string>{"600"};
  auto guardian = vault.start_guardian("/usr/bin/sleep", opts);
  // The test's own pid has dropped out of the holders: the fixture's copy of the descriptor is
  // closed by the time start_guardian returns. If it stayed open, the lock would outlast both the
  // owner and the guardian.
  EXPECT_THAT(lock_holders(vault.runtime_lock()),
              testing::UnorderedElementsAre(upid(vault.owner_pid()), upid(guardian->pid())));
  vault.kill_owner();
  EXPECT_THAT(lock_holders(vault.runtime_lock()), testing::ElementsAre(upid(guardian->pid())));
  guardian->kill_and_wait();
  EXPECT_TRUE(lock_is_free(vault.runtime_lock()));
}

// QEMU, swtpm and the owner are given uid 65534, and both the real and the effective uid must
// change. The vmnet-helper is given none and stays root, which shows that the setting applies per
// process.
TEST(VaultFixture, VaultProcessesRunUnderTheUidAsked) {
  VaultOptions o;
  o.nodes = tolva_test::nodes_of(1, 0);
  o.nodes[0].qemu_uid = 65534;
  o.nodes[0].swtpm_uid = 65534;
  o.owner_uid = 65534;
  VaultFixture vault(o);
  for (pid_t p : {*vault.nodes()[0].qemu_pid, *vault.nodes()[0].swtpm_pid, vault.owner_pid()}) {
    auto e = read_process(static_cast<uint32_t>(p), {.user_ids = true});
    ASSERT_TRUE(e && e->real_uid && e->effective_uid);
    EXPECT_EQ(*e->real_uid, 65534u);
    EXPECT_EQ(*e->effective_uid, 65534u);
  }
  auto helper = read_process(static_cast<uint32_t>(*vault.nodes()[0].vmnet_helper_pid), {.user_ids = true});
  ASSERT_TRUE(helper && helper->effective_uid);
  EXPECT_EQ(*helper->effective_uid, 0u);
  EXPECT_FALSE(lock_is_free(vault.runtime_lock()));
}

// The guardian's launch, with /bin/sh standing in for it.
TEST(VaultFixture, GuardianLaunchOptions) {
  VaultOptions o;
  o.nodes = {};
  o.core.start = false;
  VaultFixture vault(o);
  vault.write_script("osascript", "#!/bin/sh\necho \"stand-in $*\"\n");

  struct Case {
    const char* what;
    tolva_test::GuardianOptions opts;
    std::string script;
    std::string out;
    std::string err;
    int code;
  };
  tolva_test::GuardianOptions pty, nobody, path, plain;
  pty.stdin_mode = tolva_test::GuardianOptions::Stdin::Pty;
  nobody.uid = 65534;
  path.path_prefix = vault.bin_dir();
  path.env = {{"TOLVA_X", "y"}};
  // In the first row cat returns at once because /dev/null is at end of file; the terminal row
  // leaves it out, as it would wait for input. The uid row also expects "id -G" to print 65534
  // alone, so no group of root may remain.
  const Case cases[] = {
      {"stdin is /dev/null", plain, "[ -t 0 ] && echo tty || echo notty; cat", "notty\n", "", 0},
      {"stdin on a terminal", pty, "[ -t 0 ] && echo tty || echo notty", "tty\n", "", 0},
      {"another uid", nobody, "id -u; id -G", "65534\n65534\n", "", 0},
      {"path and env", path, "osascript -e quit; echo \"$TOLVA_X\"", "stand-in -e quit\ny\n", "", 0},
      {"stderr and status", plain, "echo oops >&2; exit 3", "", "oops\n", 3},
  };
  // Taken by value because the table is const and each case's options still need their script
  // filled in.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.opts.args = std::vector<std::string>{"-c", c.script};
    auto run = vault.start_guardian("/bin/sh", c.opts);
    auto result = run->wait(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, c.code);
    EXPECT_EQ(result->stdout_text, c.out);
    EXPECT_EQ(result->stderr_text, c.err);
    EXPECT_GE(result->exited_at, run->started_at());
  }

  // A guardian that never ends is killed by its run's destructor.
  pid_t pid;
  {
    tolva_test::GuardianOptions forever;
    // exec puts sleep in the shell's place under the same pid, so killing that pid leaves no
    // separate sleep behind.
    forever.args = std::vector<std::string>{"-c", "exec sleep infinity"};
    auto run = vault.start_guardian("/bin/sh", forever);
    pid = run->pid();
    // No value means the time ran out with the process still running, so it is the destructor at
    // the end of this scope that has to end it.
    EXPECT_FALSE(run->wait(50ms).has_value());
  }
  EXPECT_FALSE(read_process(static_cast<uint32_t>(pid), {}).has_value());
}

}  // namespace
