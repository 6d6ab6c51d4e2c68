// The built guardian on a real vault whose owner let its lock be inherited: the owner's open
// runtime.lock is shared with processes it started (a helper, a QEMU, the guardian itself), so
// they hold the lock on after the owner is SIGKILLed. Held only by the vault's own processes,
// the lock must not keep the dead vault from being retired; held by anyone else, the guardian
// must wait for a successor as before and touch nothing. Runs inside a private pid and mount
// namespace: every signal the guardian sends stays among the processes of this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/log_output.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::InheritedLockSpec;
using tolva_test::retire;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

using tolva_test::lock_is_free;

// The guardian's events go to standard error here, never to a journal: where the journal's
// directory exists, an empty tmpfs covers it in this mount namespace.
class NoJournal : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = std::filesystem::path(tolva_qemu::log::kJournalSocket).parent_path();
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      FAIL() << "cannot mount a tmpfs on " << dir << ": " << std::strerror(errno);
    }
  }
};
const auto* const kNoJournal = ::testing::AddGlobalTestEnvironment(new NoJournal);

struct HeldCase {
  const char* name;
  InheritedLockSpec holders;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldOnlyByTheVault : public testing::TestWithParam<HeldCase> {};

// The owner dies while the vault's own processes hold its lock: the vault is retired as with a
// free lock, the lock goes with the killed holders, and the record is cleared.
TEST_P(HeldOnlyByTheVault, RetiresTheVaultAndClearsTheRecord) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  options.inherited_lock = GetParam().holders;
  VaultFixture vault(options);

  GuardianOptions guardian;
  guardian.env = {{"TOLVA_GUARDIAN_LOG", "info"}};
  auto result = retire(vault, guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text.find("tolva-vault-guardian: "), std::string::npos) << result.stderr_text;
  tolva_test::expect_vault_processes_gone(vault);
  EXPECT_TRUE(lock_is_free(vault.runtime_lock()));
  EXPECT_FALSE(exists(vault.runtime_json()));
  EXPECT_FALSE(exists(vault.control_endpoint()));
  EXPECT_FALSE(exists(vault.ack_endpoint()));
  tolva_test::expect_retired_document(vault);

  // One line says who held the lock and why the vault was retired: only when someone but the
  // guardian held it past the owner.
  std::vector<std::string> holders;
  if (vault.lock_helper_pid()) holders.push_back("unknown:" + std::to_string(*vault.lock_helper_pid()));
  if (GetParam().holders.first_qemu) holders.push_back("QEMU:" + std::to_string(*vault.nodes()[0].qemu_pid));
  const std::string line = "tolva_qemu::host_runtime: Runtime lock " + vault.runtime_lock() +
                           " held only by dead owner " + std::to_string(vault.owner_pid()) + "'s recorded processes";
  const size_t at = result.stderr_text.find(line);
  if (holders.empty()) {
    EXPECT_EQ(at, std::string::npos) << result.stderr_text;
  } else {
    ASSERT_NE(at, std::string::npos) << result.stderr_text;
    const std::string event = result.stderr_text.substr(at, result.stderr_text.find('\n', at) - at);
    EXPECT_NE(event.find("owner_pid=" + std::to_string(vault.owner_pid())), std::string::npos) << event;
    for (const auto& h : holders) EXPECT_NE(event.find(h), std::string::npos) << event;
    EXPECT_NE(event.find("path=" + vault.runtime_lock()), std::string::npos) << event;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldOnlyByTheVault,
    testing::Values(HeldCase{"RecordedHelper", {.helper = true}},
                    HeldCase{"RecordedQemu", {.first_qemu = true}},
                    HeldCase{"HelperAndQemu", {.helper = true, .first_qemu = true}},
                    // The guardian lets go of what it inherited at start, so its own clearing
                    // can take the lock once the owner is gone.
                    HeldCase{"Guardian", {.guardian = true}},
                    HeldCase{"GuardianAndHelper", {.helper = true, .guardian = true}}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A holder the record does not vouch for may be a successor about to publish: the guardian
// waits for it until the deadline, then fails as before, and signals nothing.
TEST(HeldByAnotherProcess, FailsAfterTheDeadlineAndTouchesNothing) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  options.inherited_lock = {.helper = true, .first_qemu = true, .foreign = true};
  VaultFixture vault(options);

  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(guardian->alive());
  const auto killed_at = vault.kill_owner();
  auto result = tolva_test::finish(*guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "tolva-vault-guardian: host runtime lock is owned but its current owner status is not published\n");
  EXPECT_GE(std::chrono::duration<double>(result.exited_at - killed_at).count(), 2.0);
  for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
  for (pid_t pid : vault.foreign_pids()) EXPECT_FALSE(vault.gone(pid)) << "foreign process " << pid << " was signalled";
  EXPECT_FALSE(lock_is_free(vault.runtime_lock()));
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), vault.document_text());
}

}  // namespace
