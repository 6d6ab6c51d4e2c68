// The built guardian, as root, on a real vault whose files another user could have written, or
// whose files lead elsewhere: a second user (uid 1000) played by processes of that uid and by
// files given to it, a daemon and files of root's that no retirement may touch, links, a thread
// id in a record, a stale pid file, a directory mounted over the runtime directory, a runtime
// directory remounted read-only. Runs inside a private pid and mount namespace: every signal the
// guardian sends and every mount stays among this test's processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/guardian_retirement.h"
#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "testing/qemu.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace {

using namespace std::chrono_literals;
namespace cs = tolva_qemu::cluster_state;
namespace hr = tolva_qemu::host_runtime;
using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

constexpr uid_t kOtherUser = 1000;

using tolva_test::exists;

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_socket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What root has that no vault may touch: a directory only root may enter, holding a regular
// file and a socket, and a daemon (a sleep of root's started by the test, no process of any
// vault).
struct RootsOwn {
  tolva_test::TempDir dir{"tolva-roots"};
  std::string file = dir.file("precious");
  std::string socket = dir.file("daemon.sock");
  tolva_test::Child daemon = tolva_test::Child::spawn({"/bin/sleep", "infinity"});
  uint64_t daemon_start = tolva_test::process_start_time(daemon.pid());

  RootsOwn() {
    tolva_test::write_text(file, "root's own", 0600);
    (void)tolva_test::listen_unix(socket);
  }
  void expect_untouched() const {
    EXPECT_EQ(tolva_test::read_text(file), "root's own");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(is_socket(socket)) << "root's socket was deleted";
    EXPECT_EQ(mode_of(dir.path()), 0700u);
    EXPECT_FALSE(tolva_test::child_ended(daemon.pid())) << "root's daemon was killed";
  }
};

// Runs a shell script as another user (no supplementary groups), in a vault whose root that user
// may enter.
void as_user(uid_t uid, const std::string& script) {
  auto done = tolva_test::run({.argv = {"/bin/sh", "-c", script}, .uid = uid});
  EXPECT_EQ(done.exit_code(), 0) << script << ": " << done.err;
}

// A record taking the vault's runtime over for root's things: the guardian's own nonce (anyone
// reads it from the guardian's command line), an owner that is dead, root's daemon as a QEMU of
// the vault, root's file and socket as the endpoints.
std::string hostile_record(const VaultFixture& vault, const RootsOwn& root) {
  hr::RuntimeRecord record = vault.record();
  const auto [dead, start] = tolva_test::dead_process();
  record.pid = dead;
  record.process_start_time = start;
  record.child_processes.push_back(
      {static_cast<uint32_t>(root.daemon.pid()), root.daemon_start, hr::RuntimeChildKind::Qemu});
  record.control_endpoint = root.file;
  record.acknowledgement_endpoint = root.socket;
  return *hr::encode_runtime_record(record);
}

// The text in a place another user can read it from.
std::string readable_copy(const VaultFixture& vault, const std::string& name, const std::string& text) {
  const std::string path = vault.root() + "/" + name;
  tolva_test::write_text(path, text, 0644);
  return path;
}

// The guardian started on the vault, the owner killed once it watches, and `during` run 300 ms
// later, while the retirement still waits out the quit of its stopped QEMU.
GuardianResult retire_while(VaultFixture& vault, const std::function<void()>& during, GuardianOptions options = {}) {
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY, std::move(options));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(guardian->alive()) << "the guardian stood down while the owner lived";
  vault.kill_owner();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(guardian->alive()) << "the retirement ended early";
  during();
  return tolva_test::finish(*guardian);
}

// One node whose QEMU is stopped, so its quit waits 2 s out: the retirement lasts that long.
VaultOptions wedged() {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  options.nodes[0].stop_qemu = true;
  return options;
}

// ---------------------------------------------------------------------------------------------
// 1. A record another user can write.

// The runtime directory is the second user's: that user renames runtime.lock aside and writes a
// record naming root's daemon and files. The guardian, as root, obeys none of it: it ends at
// start with one line naming the directory, its owner and its mode, and nothing is touched.
TEST(TrustE2e, ARuntimeDirectoryOfAnotherUserIsRefusedAtStart) {
  RootsOwn root;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  options.owner_uid = kOtherUser;  // the tree is that user's
  VaultFixture vault(options);
  const std::string record = readable_copy(vault, "taken.json", hostile_record(vault, root));

  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(300ms);
  const std::string rt = vault.runtime_dir();
  as_user(kOtherUser, fmt::format("mv {0}/runtime.lock {0}/aside.lock && cp {1} {0}/new.json && mv {0}/new.json "
                                  "{0}/runtime.json",
                                  rt, record));
  const auto result = tolva_test::finish(*guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: runtime directory " + rt + " lies under " + vault.root() +
                                    ", which is owned by uid 1000 (mode 0755): not trusted\n");
  root.expect_untouched();
  EXPECT_FALSE(vault.gone(vault.owner_pid()));
  for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
}

// Only runtime.json is the second user's: rewritten in place, keeping the owner's fields, it
// names root's daemon among the children, so that the daemon would die with the application.
// The record is refused at the first look, before the owner's death can mean anything.
TEST(TrustE2e, ARecordAnotherUserCanWriteIsRefused) {
  RootsOwn root;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  ASSERT_EQ(::chmod(vault.root().c_str(), 0755), 0);
  ASSERT_EQ(::chown(vault.runtime_json().c_str(), kOtherUser, kOtherUser), 0);
  hr::RuntimeRecord rewritten = vault.record();
  rewritten.child_processes.push_back(
      {static_cast<uint32_t>(root.daemon.pid()), root.daemon_start, hr::RuntimeChildKind::Qemu});
  const std::string record = readable_copy(vault, "rewritten.json", *hr::encode_runtime_record(rewritten));

  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(300ms);
  as_user(kOtherUser, fmt::format("cat {} > {}", record, vault.runtime_json()));
  std::this_thread::sleep_for(700ms);
  vault.kill_owner();
  const auto result = tolva_test::finish(*guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: runtime record " + vault.runtime_json() +
                                    " is owned by uid 1000 (mode 0644): not trusted\n");
  root.expect_untouched();
}

// ---------------------------------------------------------------------------------------------
// 2. The guardian's own files are not followed through planted links.

// runtime.lock replaced by a link while the guardian watches: to a file that does not exist (a
// login-blocking file, say), to root's file, to a device node. The link is refused at the next
// look and nothing it names is made or changed.
TEST(TrustE2e, ALinkInPlaceOfTheLockIsNeverFollowed) {
  RootsOwn root;
  const std::string nologin = root.dir.file("nologin");
  const std::string device = root.dir.file("null");
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
  for (const std::string& target : {nologin, root.file, device}) {
    SCOPED_TRACE(target);
    VaultOptions options;
    options.nodes = tolva_test::nodes_of(1, 0);
    VaultFixture vault(options);
    auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(guardian->alive());
    const std::string aside = vault.runtime_dir() + "/aside.lock";
    std::filesystem::rename(vault.runtime_lock(), aside);
    std::filesystem::create_symlink(target, vault.runtime_lock());
    vault.kill_owner();
    const auto result = tolva_test::finish(*guardian);

    EXPECT_EQ(result.exit_code, std::optional<int>(1));
    EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: runtime lock " + vault.runtime_lock() +
                                      " is a symbolic link (owned by uid 0): not trusted\n");
    EXPECT_FALSE(exists(nologin)) << "made through the link";
    EXPECT_EQ(mode_of(device), 0666u);
    root.expect_untouched();
  }
}

// The runtime directory swapped for a link to root's directory while the vault is retired: the
// clearing works on the directory it watched, not on whatever the path leads to now.
TEST(TrustE2e, ARuntimeDirectorySwappedForALinkDuringTheRetirementChangesNothingOfRoots) {
  RootsOwn root;
  VaultFixture vault(wedged());
  const std::string moved = vault.root() + "/runtime.moved";
  const auto result = retire_while(vault, [&] {
    std::filesystem::rename(vault.runtime_dir(), moved);
    std::filesystem::create_directory_symlink(root.dir.path(), vault.runtime_dir());
  });

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  root.expect_untouched();
  EXPECT_FALSE(exists(root.dir.file("runtime.lock")));
  EXPECT_TRUE(exists(moved + "/runtime.json")) << "nothing is deleted where the path no longer leads";
}

// ---------------------------------------------------------------------------------------------
// 3. A state directory another user can write.

// The second user owns the state directory and leads the guardian on through a chain of
// documents: the one named after the cluster says slot b, b's says slot x, and clusters/x is a
// link to root's directory, whose socket b's document names. The guardian uses nothing of that
// state directory: root's socket stays, no document is written anywhere, and the vault is
// retired through its record alone.
TEST(TrustE2e, AStateDirectoryOfAnotherUserIsNotUsed) {
  RootsOwn root;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const std::string clusters = vault.state_dir() + "/clusters";
  ASSERT_EQ(::chmod(vault.root().c_str(), 0755), 0);
  ASSERT_EQ(tolva_test::run({"chown", "-R", "1000:1000", vault.state_dir()}).exit_code(), 0);

  cs::ClusterState lead = vault.expected_state();
  lead.slot = "b";
  lead.nodes.clear();
  cs::ClusterState chained = vault.expected_state();
  chained.name = "chained";  // so that the lead is the one document naming the cluster
  chained.slot = "x";
  for (auto& node : chained.nodes) {
    node.swtpm_socket = clusters + "/x/daemon.sock";
    node.monitor_endpoint = cs::ControlEndpoint{clusters + "/x/daemon.sock"};
  }
  const std::string lead_text = readable_copy(vault, "lead.json", *cs::encode_cluster_state_pretty(lead));
  const std::string chained_text = readable_copy(vault, "chained.json", *cs::encode_cluster_state_pretty(chained));
  as_user(kOtherUser, fmt::format("rm {1}/{2}/cluster-state.json && mkdir -p {1}/{3} {1}/b && cp {4} "
                                  "{1}/{3}/cluster-state.json && cp {5} {1}/b/cluster-state.json && ln -s {0} {1}/x",
                                  root.dir.path(), clusters, vault.options().slot, vault.options().cluster_name,
                                  lead_text, chained_text));

  GuardianOptions guardian;
  guardian.env.emplace_back("TOLVA_GUARDIAN_LOG", "warn");
  const auto result = tolva_test::retire(vault, guardian);
  EXPECT_EQ(result.exit_code, std::optional<int>(0));
  EXPECT_NE(result.stderr_text.find("Skipping the cluster state and the scoped QEMU search of cluster \"tolva-local\": "
                                    "state directory " + vault.state_dir() + " is owned by uid 1000 (mode 0755): not "
                                    "trusted"),
            std::string::npos)
      << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  root.expect_untouched();
  EXPECT_FALSE(exists(root.dir.file("cluster-state.json")));
  EXPECT_EQ(tolva_test::read_text(clusters + "/b/cluster-state.json"), tolva_test::read_text(chained_text));
}

// A racer of the second user swaps, again and again (RENAME_EXCHANGE), each of 200 directories
// holding a node's socket with a link to root's directory, whose socket has the same name. The
// document is root's and names those 200 sockets; none of root's may be deleted, whatever moment
// the cleanup looks at a directory: a socket goes only through a directory that is trusted with
// every directory above it, and these lie under the second user's.
TEST(TrustE2e, ARacerSwappingDirectoriesForLinksNeverLeadsADeletionIntoRootsDirectory) {
  constexpr int kNodes = 200;
  RootsOwn root;
  VaultOptions options;
  options.nodes = {};
  options.core.start = false;
  VaultFixture vault(options);
  ASSERT_EQ(::chmod(vault.root().c_str(), 0755), 0);
  const std::string racer = vault.cluster_dir() + "/racer";
  std::filesystem::create_directory(racer);
  cs::ClusterState state = vault.expected_state();
  for (int i = 0; i < kNodes; ++i) {
    const std::string pair = fmt::format("{}/n{}", racer, i);
    std::filesystem::create_directories(pair + "/d");
    (void)tolva_test::listen_unix(pair + "/d/daemon.sock");
    std::filesystem::create_directory_symlink(root.dir.path(), pair + "/l");
    cs::NodeState node;
    node.name = fmt::format("node-{}", i);
    node.mac = "52:54:00:12:34:56";
    node.monitor_endpoint = cs::ControlEndpoint{pair + "/absent.monitor"};
    node.swtpm_socket = pair + "/d/daemon.sock";
    state.nodes.push_back(node);
  }
  vault.write_state(state);
  ASSERT_EQ(tolva_test::run({"chown", "-R", "-h", "1000:1000", racer}).exit_code(), 0);

  // The racer: a child of this test that became the second user and swaps until it is killed.
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    for (;;) {
      for (int i = 0; i < kNodes; ++i) {
        char d[4096], l[4096];
        std::snprintf(d, sizeof d, "%s/n%d/d", racer.c_str(), i);
        std::snprintf(l, sizeof l, "%s/n%d/l", racer.c_str(), i);
        (void)::renameat2(AT_FDCWD, d, AT_FDCWD, l, RENAME_EXCHANGE);
      }
    }
  }
  ASSERT_GT(swapper, 0);
  // The racer is at work once a directory is seen swapped for its link.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::error_code ec;
  while (!std::filesystem::is_symlink(racer + "/n0/d", ec) && std::chrono::steady_clock::now() < give_up) {
  }
  ASSERT_TRUE(std::filesystem::is_symlink(racer + "/n0/d", ec)) << "the racer does not swap";
  const auto result = tolva_test::retire(vault);
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  root.expect_untouched();
}

// ---------------------------------------------------------------------------------------------
// 4. A document's slot does not lead into another cluster.

// The vault's document, in its own directory, says its slot is that of another cluster, which
// runs there (a real QEMU with its monitor socket and its document). Retiring the vault sends
// that QEMU no "quit", clears nothing of its document and deletes nothing of its sockets.
TEST(TrustE2e, ADocumentsSlotNeverLeadsIntoAnotherCluster) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const std::string other_dir = vault.state_dir() + "/clusters/other-slot";
  std::filesystem::create_directories(other_dir);
  auto other_qemu = tolva_test::start_qemu_unix(other_dir + "/node-0.monitor");
  cs::ClusterState other = vault.expected_state();
  other.name = "other-cluster";
  other.slot = "other-slot";
  other.nodes.resize(1);
  other.nodes[0].pid = static_cast<uint32_t>(other_qemu.child.pid());
  other.nodes[0].pid_start_time = tolva_test::process_start_time(other_qemu.child.pid());
  other.nodes[0].monitor_endpoint = other_qemu.endpoint;
  other.nodes[0].swtpm_pid.reset();
  other.nodes[0].swtpm_socket.reset();
  other.nodes[0].vmnet_helper_pid.reset();
  const std::string other_text = *cs::encode_cluster_state_pretty(other);
  tolva_test::write_text(other_dir + "/cluster-state.json", other_text);
  cs::ClusterState mine = vault.expected_state();
  mine.slot = "other-slot";
  vault.write_state(mine);

  const auto result = tolva_test::retire(vault);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_FALSE(tolva_test::child_ended(other_qemu.child.pid())) << "the other cluster's QEMU ended";
  EXPECT_TRUE(tolva_test::endpoint_accepts(other_qemu.endpoint));
  EXPECT_EQ(tolva_test::read_text(other_dir + "/cluster-state.json"), other_text);
  EXPECT_TRUE(is_socket(other_dir + "/node-0.monitor"));
}

// ---------------------------------------------------------------------------------------------
// 5. A recorded pid that names a thread.

// The record lists a thread of root's multi-threaded daemon (with the thread's own start time):
// a thread id names no process, and the daemon lives on.
TEST(TrustE2e, ARecordedThreadIdKillsNothing) {
  tolva_test::Child daemon = tolva_test::start_waiting_threads(3);
  const std::vector<pid_t> threads = tolva_test::other_thread_ids(daemon.pid());
  ASSERT_EQ(threads.size(), 3u);
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  hr::RuntimeRecord record = vault.record();
  for (pid_t tid : threads) {
    record.child_processes.push_back(
        {static_cast<uint32_t>(tid), tolva_test::thread_start_time(tid), hr::RuntimeChildKind::Qemu});
  }
  record.child_processes.push_back(
      {static_cast<uint32_t>(threads.front()), tolva_test::thread_start_time(threads.front()),
       hr::RuntimeChildKind::StandaloneCore});
  vault.publish_record(record);

  const auto result = tolva_test::retire(vault);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_FALSE(tolva_test::child_ended(daemon.pid())) << "the daemon was killed through its thread";
  EXPECT_EQ(tolva_test::other_thread_ids(daemon.pid()), threads);
}

// ---------------------------------------------------------------------------------------------
// 6. A stale core pid file.

// The vault's core pid file was written three days ago; its pid now belongs to another vault's
// core, which started long after the file was written. That core is not this vault's.
TEST(TrustE2e, AStalePidFileNamesNoCore) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  options.core.start = false;
  VaultFixture vault(options);
  tolva_test::Child other_core =
      tolva_test::Child::start({.argv = {"/bin/sleep", "infinity"}, .exec_name = "tolva-core-standin"});
  ASSERT_TRUE(tolva_test::wait_until_shown(other_core.pid(), "tolva-core-standin"));
  std::filesystem::create_directories(vault.state_dir() + "/tier0-vault");
  tolva_test::write_text(vault.core_pid_file(), fmt::format("{}\n", other_core.pid()), 0644);
  const auto three_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(72))
                                  .count();
  const timespec times[2] = {{three_days_ago, 0}, {three_days_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, vault.core_pid_file().c_str(), times, 0), 0);

  const auto result = tolva_test::retire(vault);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_FALSE(tolva_test::child_ended(other_core.pid())) << "another vault's core was stopped";
}

// ---------------------------------------------------------------------------------------------
// 7. The record's endpoint files.

// Endpoints are sockets: a record that names root's regular file as its control endpoint gets
// the socket of its other endpoint deleted, and root's file stays.
TEST(TrustE2e, OnlySocketsAreDeletedAsTheRecordsEndpoints) {
  RootsOwn root;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  hr::RuntimeRecord record = vault.record();
  record.control_endpoint = root.file;
  vault.publish_record(record);

  const auto result = tolva_test::retire(vault);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_FALSE(exists(vault.runtime_json()));
  EXPECT_FALSE(exists(vault.ack_endpoint())) << "the acknowledgement socket stays";
  root.expect_untouched();
}

// ---------------------------------------------------------------------------------------------
// A host's bad day: the runtime directory remounted read-only, mounted over, moved away.

// The runtime directory's file system remounted read-only while the owner lives: the guardian
// watches on (the lock is taken through a read-only descriptor), and when the owner dies it
// retires every process of the vault, then fails with the one line that says which write could
// not be made; the dead record stays where it is. (The state directory stays writable: the
// running QEMU and swtpm hold files there open for writing, and the kernel remounts no tmpfs
// read-only under them. A save that fails is the full-disk scenario's.)
TEST(TrustE2e, AReadOnlyRemountIsNotTheEndOfTheWatch) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  options.runtime_dir_on_tmpfs = true;
  VaultFixture vault(options);
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(700ms);
  vault.remount_runtime_dir_read_only();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(guardian->alive()) << "the guardian gave up on a read-only runtime directory";
  vault.kill_owner();
  const auto result = tolva_test::finish(*guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: runtime record " + vault.runtime_json() +
                                    " not deleted: Read-only file system\n");
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
  auto saved = cs::parse_cluster_state(tolva_test::read_text(vault.cluster_state_path()));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, vault.expected_retired_state());
}

// A directory mounted over the runtime directory while the vault is retired, or the runtime
// directory moved away: the clearing deletes nothing, makes nothing and changes no mode of what
// the path shows now, and the vault is retired all the same.
TEST(TrustE2e, TheClearingWorksOnTheDirectoryItWatched) {
  for (const bool mounted_over : {true, false}) {
    SCOPED_TRACE(mounted_over ? "a directory mounted over it" : "moved away");
    VaultFixture vault(wedged());
    const std::string foreign = vault.root() + "/foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    tolva_test::write_text(foreign + "/runtime.json", vault.record_text(), 0644);
    const std::string moved = vault.root() + "/runtime.moved";
    const auto result = retire_while(vault, [&] {
      if (mounted_over) {
        ASSERT_EQ(::mount(foreign.c_str(), vault.runtime_dir().c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
      } else {
        std::filesystem::rename(vault.runtime_dir(), moved);
      }
    });

    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
    for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
    EXPECT_EQ(mode_of(foreign), 0755u);
    EXPECT_EQ(tolva_test::read_text(foreign + "/runtime.json"), vault.record_text());
    EXPECT_FALSE(exists(foreign + "/runtime.lock"));
    if (mounted_over) {
      ASSERT_EQ(::umount(vault.runtime_dir().c_str()), 0);
    } else {
      EXPECT_FALSE(exists(vault.runtime_dir())) << "made again";
      EXPECT_TRUE(exists(moved + "/runtime.json"));
    }
  }
}

}  // namespace
