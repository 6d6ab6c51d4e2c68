#pragma once
// For tests that run the built guardian (gtest, and TOLVA_GUARDIAN_BINARY naming the built
// guardian for retire()): waiting for a run with a time limit, one retirement of a VaultFixture
// by the guardian, and the check that the vault was retired.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/guardian.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace tolva_test {

// Waits for the run to end: at most `timeout`, after which it is killed and the test fails.
inline GuardianResult finish(GuardianRun& guardian, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto result = guardian.wait(timeout);
  if (!result) {
    ADD_FAILURE() << "the guardian did not end within the time limit";
    return guardian.kill_and_wait();
  }
  return *result;
}

#ifdef TOLVA_GUARDIAN_BINARY
// Starts the guardian, lets it confirm the live owner once, kills the owner and waits for the
// guardian to end (see finish()).
inline GuardianResult retire(VaultFixture& vault, GuardianOptions options = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY, std::move(options));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(guardian->alive()) << "the guardian stood down while the owner lived";
  vault.kill_owner();
  return finish(*guardian, timeout);
}
#endif

// Every process of the vault gone, each given 2 s after the guardian ended.
inline void expect_vault_processes_gone(VaultFixture& vault) {
  for (pid_t pid : vault.vault_pids()) {
    EXPECT_TRUE(vault.wait_gone(pid, std::chrono::seconds(2))) << "vault process " << pid << " survived";
  }
}

// The cluster's document as a retirement leaves it.
inline void expect_retired_document(const VaultFixture& vault) {
  auto state = tolva_qemu::cluster_state::parse_cluster_state(read_text(vault.cluster_state_path()));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(*state, vault.expected_retired_state());
}

// What expect_vault_retired checks beyond the guardian's status 0, its empty standard error and the
// vault's processes gone.
struct RetiredChecks {
  bool stdout_empty = true;
  bool document = true;        // expect_retired_document
  bool record_removed = true;  // runtime.json is gone
};

// The vault was retired: the guardian ended with status 0 and printed nothing, and nothing of the
// vault runs; and, as `checks` asks, the document and the record are as a retirement leaves them.
inline void expect_vault_retired(VaultFixture& vault, const GuardianResult& result, RetiredChecks checks = {}) {
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  if (checks.stdout_empty) {
    EXPECT_EQ(result.stdout_text, "");
  }
  expect_vault_processes_gone(vault);
  if (checks.record_removed) {
    EXPECT_FALSE(exists(vault.runtime_json()));
  }
  if (checks.document) expect_retired_document(vault);
}

}  // namespace tolva_test
