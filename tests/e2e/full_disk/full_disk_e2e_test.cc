// A host's bad day: the file system of the state directory is full at the moment the owner dies
// (a tmpfs of its own, filled to the last page, in this test's private mount namespace). The
// cluster's processes are stopped before the document would be saved; the save cannot be made,
// and the retirement still stops the core and the other recorded processes and waits for them,
// then fails with the save's error, leaving the record (and the document) as they were. Runs
// inside a private pid and mount namespace: every signal stays among this test's processes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

// The QEMUs are stopped, so that they are killed rather than quit: a QEMU that quits removes its
// pid file from the cluster directory and with it frees the page that the document needs.
TEST(FullDiskE2e, AFullStateDirectoryStillStopsTheWholeVaultAndTheSavesErrorIsTheResult) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  for (auto& node : options.nodes) node.stop_qemu = true;
  options.other_guardian = true;
  options.state_dir_on_tmpfs = true;
  options.state_dir_tmpfs_size = "8m";
  VaultFixture vault(options);
  ASSERT_TRUE(vault.core_pid() && vault.other_guardian_pid());
  vault.fill_state_dir();

  auto result = tolva_test::retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: Failed to write cluster state: No space left on device\n");
  tolva_test::expect_vault_processes_gone(vault);
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), vault.document_text());
  EXPECT_TRUE(std::filesystem::exists(vault.core_pid_file())) << "a failed retirement leaves the pid file";
}

}  // namespace
