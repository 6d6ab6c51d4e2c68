// The vault's standalone core supervises its nodes: a real core stand-in (tolva_test_core) starts
// a node's process again, with the same command line, the moment it ends. The built guardian
// retires such a vault after its owner is killed: it holds the core still (stopped) while the
// cluster is retired, so that nothing is started again behind the cleanup, and lets it go on to
// its SIGTERM afterwards. Runs inside a private pid and mount namespace: every signal the guardian
// sends stays among this test's processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/helpers/process_table.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianRun;
using tolva_test::NodeProcess;
using tolva_test::SteadyTime;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

SteadyTime now() { return std::chrono::steady_clock::now(); }

// The processes whose command line names `text` (the cluster directory: every node process of
// the vault names it, and so does whatever the core starts again in a node's place).
std::vector<pid_t> naming(const std::string& text) {
  std::vector<pid_t> pids;
  auto table = tolva_qemu::helpers::read_all_command_lines({});
  if (!table) {
    ADD_FAILURE() << "cannot read the process table: " << table.error().chain();
    return pids;
  }
  for (const auto& entry : *table) {
    for (const auto& arg : entry.args) {
      if (arg.find(text) == std::string::npos) continue;
      pids.push_back(static_cast<pid_t>(entry.pid));
      break;
    }
  }
  return pids;
}

// Nothing of the vault runs: none of its processes, nothing the core started again, and no
// process that names the cluster directory (killed ones are given a moment to go).
void expect_nothing_of_the_vault_runs(VaultFixture& vault) {
  tolva_test::expect_vault_processes_gone(vault);
  for (pid_t pid : vault.restarted_by_core()) {
    EXPECT_TRUE(tolva_test::wait_until_gone(pid, 2000)) << "process " << pid << ", started again by the core, runs";
  }
  const auto deadline = now() + 2s;
  while (!naming(vault.cluster_dir()).empty() && now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(naming(vault.cluster_dir()), std::vector<pid_t>{}) << "processes of the cluster directory still run";
}

// A core that starts again whichever of its node's processes ends: the cleanup kills the swtpm
// (or the QEMU quits when asked, or is killed), and nothing takes its place.
TEST(HeldCoreE2e, ACoreThatStartsAKilledNodeProcessAgainLeavesNothingOfTheVaultRunning) {
  struct Case {
    const char* what;
    NodeProcess process;
  };
  const Case cases[] = {{"the swtpm", NodeProcess::Swtpm}, {"the QEMU", NodeProcess::Qemu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultOptions options;
    options.nodes = tolva_test::nodes_of(1, 1);
    options.core.supervises = {{.node = 0, .process = c.process}};
    VaultFixture vault(options);
    ASSERT_TRUE(vault.core_pid());

    auto result = tolva_test::retire(vault);

    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    expect_nothing_of_the_vault_runs(vault);
    EXPECT_EQ(vault.restarted_by_core(), std::vector<pid_t>{}) << "the core started a node process again";
    const std::optional<int> core_status = vault.wait_status(*vault.core_pid());
    ASSERT_TRUE(core_status);
    EXPECT_TRUE(WIFEXITED(*core_status) && WEXITSTATUS(*core_status) == 0) << "the core did not end on its SIGTERM";
  }
}

// What the test saw of the core while the guardian retired the vault: when it was first seen
// stopped, first seen running again after that, and gone.
struct CoreSeen {
  std::optional<SteadyTime> stopped, resumed, gone;
};

CoreSeen watch_core(VaultFixture& vault, GuardianRun& guardian, pid_t core) {
  CoreSeen seen;
  const auto deadline = now() + 60s;
  while (now() < deadline) {
    if (vault.gone(core)) {
      seen.gone = now();
      break;
    }
    const bool stopped = tolva_test::process_state(core) == 'T';
    if (stopped && !seen.stopped) seen.stopped = now();
    if (!stopped && seen.stopped && !seen.resumed) seen.resumed = now();
    if (!guardian.alive()) break;
    std::this_thread::sleep_for(1ms);
  }
  return seen;
}

// A vault whose QEMUs are stopped, so that each "quit" waits its 2 s out and the cleanup lasts.
VaultOptions wedged() {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  for (auto& node : options.nodes) node.stop_qemu = true;
  return options;
}

// A core that ignores SIGTERM is held still through the cleanup like any other, goes on after its
// SIGTERM, and is killed once the graceful wait (20 pauses of 100 ms) has passed, as before.
TEST(HeldCoreE2e, ACoreThatIgnoresSigtermIsHeldThenKilledAfterTheGracefulWait) {
  VaultOptions options = wedged();
  options.core.ignores_sigterm = true;
  VaultFixture vault(options);
  ASSERT_TRUE(vault.core_pid());
  const pid_t core = *vault.core_pid();
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(guardian->alive());
  vault.kill_owner();

  const CoreSeen seen = watch_core(vault, *guardian, core);
  const auto result = tolva_test::finish(*guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  ASSERT_TRUE(seen.stopped) << "the core was never held still";
  ASSERT_TRUE(seen.resumed) << "the core was killed while it was held";
  ASSERT_TRUE(vault.wait_gone(core, 2s));
  const std::optional<int> status = vault.wait_status(core);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  ASSERT_TRUE(seen.gone);
  EXPECT_GE(*seen.gone - *seen.resumed, 1s) << "killed before the graceful wait had passed";
  expect_nothing_of_the_vault_runs(vault);
}

// SIGTERM still ends the guardian at once, while the core is held: the core goes on first, and
// the vault is left as it was then (the record stays).
TEST(HeldCoreE2e, ASigtermThatEndsTheGuardianWhileTheCoreIsHeldLetsTheCoreGoOn) {
  VaultFixture vault(wedged());
  ASSERT_TRUE(vault.core_pid());
  const pid_t core = *vault.core_pid();
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(guardian->alive());
  vault.kill_owner();
  ASSERT_TRUE(tolva_test::wait_until_stopped(core, true, 5s)) << "the core was never held still";

  ASSERT_EQ(::kill(guardian->pid(), SIGTERM), 0);
  const auto result = tolva_test::finish(*guardian, 10s);

  EXPECT_EQ(result.signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_TRUE(tolva_test::wait_until_stopped(core, false, 2s)) << "the core was left stopped";
  EXPECT_FALSE(vault.gone(core));
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
}

}  // namespace
