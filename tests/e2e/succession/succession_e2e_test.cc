// The application started again while the old guardian is still retiring the crashed
// instance: the old vault's QEMUs are stopped (SIGSTOP), so every "quit" waits its 2 s out and
// the retirement takes seconds, and one second after the owner's death a successor takes the
// lock with a nonce of its own and starts its own processes and files in the old places. The old
// guardian must retire what was the old instance's and leave the successor's alone. Runs in a
// private pid and mount namespace: every signal stays among this test's processes, and the
// unmount of the last scenario is seen by this test and its guardian alone.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/qemu.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/log_output.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;
using tolva_test::SuccessorInfo;
using tolva_test::SuccessorSpec;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

// The guardian's events go to standard error, where the test reads them, unless a journal
// listens: in this namespace an empty tmpfs hides the journal's directory, if the host has one.
class NoJournal : public ::testing::Environment {
 public:
  void SetUp() override {
    struct stat st{};
    if (::stat("/run/systemd/journal", &st) == 0 &&
        ::mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "mode=0755") != 0) {
      FAIL() << "cannot hide the journal: " << std::strerror(errno);
    }
  }
};
const auto* const kNoJournal = ::testing::AddGlobalTestEnvironment(new NoJournal);

using tolva_test::exists;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A vault whose QEMU nodes (Unix monitors) are all stopped.
VaultOptions wedged(int nodes) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(nodes, 0);
  for (auto& node : options.nodes) node.stop_qemu = true;
  return options;
}

// The guardian with its events on standard error; the owner killed once it watches; `during`
// run one second later, while the quit phase still waits on the stopped QEMUs.
GuardianResult retire_with(VaultFixture& vault, const std::function<void()>& during) {
  GuardianOptions options;
  options.env.emplace_back("TOLVA_GUARDIAN_LOG", "info");
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY, options);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(guardian->alive()) << "the guardian stood down while the owner lived";
  vault.kill_owner();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(guardian->alive()) << "the retirement ended before the successor came";
  during();
  return tolva_test::finish(*guardian, 60s);
}

void expect_old_nodes_gone(VaultFixture& vault) {
  for (const auto& node : vault.nodes()) {
    for (const auto& pid : {node.qemu_pid, node.swtpm_pid, node.vmnet_helper_pid}) {
      if (!pid) continue;
      EXPECT_TRUE(vault.wait_gone(*pid, 2s)) << node.name << ": old process " << *pid << " survived";
    }
  }
}

// The successor's own QEMU, record and document: its QEMU runs in the old cluster directory and
// is found there by the old guardian's search, yet it is neither killed nor waited for; its
// record and its document stay exactly as it wrote them.
TEST(SuccessionE2e, ASuccessorsQemuRecordAndDocumentAreLeftAsItsOwn) {
  VaultFixture vault(wedged(3));
  SuccessorInfo successor;
  auto result = retire_with(vault, [&] { successor = vault.start_successor({.qemu = true, .document = true, .swtpm_at_node = {}, .core = false}); });

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  expect_old_nodes_gone(vault);
  ASSERT_TRUE(successor.qemu_pid);
  EXPECT_FALSE(vault.gone(*successor.qemu_pid)) << "the successor's QEMU was killed";
  EXPECT_FALSE(vault.gone(successor.owner_pid));
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), successor.record_text);
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), successor.document_text);
  EXPECT_TRUE(exists(successor.qemu_monitor));

  const std::string& log = result.stderr_text;
  EXPECT_TRUE(contains(log, "Runtime directory " + vault.runtime_dir() + " taken over by another instance")) << log;
  EXPECT_TRUE(contains(log, "Left QEMU " + std::to_string(*successor.qemu_pid) +
                                " to the instance that took over the runtime"))
      << log;
  EXPECT_TRUE(contains(log, " pid=" + std::to_string(*successor.qemu_pid) + " kind=QEMU")) << log;
  EXPECT_TRUE(contains(log, " left as found: it changed since it was loaded")) << log;
  EXPECT_FALSE(contains(log, " saved, the nodes' processes cleared")) << log;
  EXPECT_FALSE(contains(log, "pid=" + std::to_string(*successor.qemu_pid) + " kind=QEMU signal=")) << log;
}

// A successor that has not written a document yet: the old guardian's document, the one it
// loaded, is still saved as always (the old nodes' process fields cleared), and the successor's
// QEMU is still left alone.
TEST(SuccessionE2e, AnUnchangedDocumentIsStillSaved) {
  VaultFixture vault(wedged(2));
  SuccessorInfo successor;
  auto result = retire_with(vault, [&] { successor = vault.start_successor({.qemu = true, .document = false, .swtpm_at_node = {}, .core = false}); });

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  expect_old_nodes_gone(vault);
  ASSERT_TRUE(successor.qemu_pid);
  EXPECT_FALSE(vault.gone(*successor.qemu_pid)) << "the successor's QEMU was killed";
  auto state = tolva_qemu::cluster_state::parse_cluster_state(tolva_test::read_text(vault.cluster_state_path()));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(*state, vault.expected_retired_state());
  EXPECT_TRUE(contains(result.stderr_text, " saved, the nodes' processes cleared")) << result.stderr_text;
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), successor.record_text);
}

// The successor's swtpm listens at the socket path of an old node, and its core has written its
// pid into the core pid file (in place). Both files stay; the other old node's sockets, and the
// first node's monitor socket, are still deleted as the old vault's.
TEST(SuccessionE2e, ASuccessorsFilesAtTheOldPathsStay) {
  VaultFixture vault(wedged(2));
  ASSERT_TRUE(vault.core_pid());
  SuccessorInfo successor;
  auto result = retire_with(vault, [&] {
    successor = vault.start_successor({.qemu = false, .document = false, .swtpm_at_node = 0, .core = true});
  });

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  expect_old_nodes_gone(vault);
  EXPECT_TRUE(vault.wait_gone(*vault.core_pid(), 2s)) << "the old core survived";
  ASSERT_TRUE(successor.swtpm_pid && successor.core_pid);
  EXPECT_FALSE(vault.gone(*successor.swtpm_pid));
  EXPECT_FALSE(vault.gone(*successor.core_pid));

  const auto& first = vault.nodes()[0];
  const auto& second = vault.nodes()[1];
  EXPECT_TRUE(exists(first.swtpm_socket)) << "the successor's swtpm socket was deleted";
  EXPECT_TRUE(tolva_test::endpoint_accepts(tolva_qemu::cluster_state::ControlEndpoint{first.swtpm_socket}));
  EXPECT_EQ(tolva_test::read_text(vault.core_pid_file()), std::to_string(*successor.core_pid) + "\n");
  EXPECT_FALSE(exists(first.monitor_socket));
  EXPECT_FALSE(exists(second.monitor_socket));
  EXPECT_FALSE(exists(second.swtpm_socket));
  auto state = tolva_qemu::cluster_state::parse_cluster_state(tolva_test::read_text(vault.cluster_state_path()));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(*state, vault.expected_retired_state());

  const std::string& log = result.stderr_text;
  EXPECT_TRUE(contains(log, "Node socket " + first.swtpm_socket +
                                " not deleted: it is no longer the one read at load. path=" + first.swtpm_socket))
      << log;
  EXPECT_TRUE(contains(log, "Standalone core pid file " + vault.core_pid_file() + " left in place")) << log;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The state directory is a tmpfs that goes away (lazily unmounted) while the retirement waits in
// its quit phase. The document is not written anywhere, least of all on the file system
// underneath, where the vault never lived; the guardian says so, claims no save, and the
// retirement fails with the record kept.
TEST(SuccessionE2e, AStateDirectoryUnmountedDuringTheRetirementGetsNoSave) {
  VaultOptions options = wedged(2);
  options.state_dir_on_tmpfs = true;
  VaultFixture vault(options);
  auto result = retire_with(vault, [&] { vault.unmount_state_dir_lazily(); });

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  expect_old_nodes_gone(vault);
  EXPECT_EQ(entries_of(vault.state_dir()), std::vector<std::string>{}) << "written underneath the state directory";
  const std::string& log = result.stderr_text;
  const std::string line = "tolva-vault-guardian: Failed to write cluster state: the directory " +
                           tolva_test::canonical(vault.state_dir()) + "/clusters/" + options.slot +
                           " it was loaded from is no longer at that path (unmounted, moved or replaced)\n";
  EXPECT_TRUE(contains(log, "\n" + line)) << log;
  EXPECT_TRUE(contains(log, "WARN tolva_qemu::helpers: Cluster state " + vault.cluster_state_path() + " not saved: "))
      << log;
  EXPECT_FALSE(contains(log, " saved, the nodes' processes cleared")) << log;
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
}

}  // namespace
