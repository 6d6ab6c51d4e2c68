// The built guardian on a real vault whose owner runs from an install directory that an updater
// swaps while the owner lives: `app` renamed to `app.old` and a new copy put at `app`. The
// owner's executable link now reads …/app.old/…, while the record still names …/app/…; the
// file the owner runs is the same. The guardian noted that file when it first confirmed the
// owner, so it keeps supervising, and retires the vault once the owner dies or stops being the
// owner by exec'ing into another program. Runs inside a private pid namespace: every signal the
// guardian sends stays among the processes of this test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/helpers/process_table.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

std::optional<std::string> executable_of(pid_t pid) {
  auto entry = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {.details = true});
  if (!entry || !entry->executable) return std::nullopt;
  return *entry->executable;
}

// A vault whose owner runs from ROOT/app, watched by a guardian that has confirmed the owner;
// then the update: ROOT/app renamed to ROOT/app.old, a new copy of the program put at ROOT/app.
struct MovedInstall {
  VaultFixture vault;
  std::unique_ptr<tolva_test::GuardianRun> guardian;

  MovedInstall() : vault([] {
      VaultOptions options;
      options.nodes = tolva_test::nodes_of(1, 1);
      options.owner_installed = true;
      return options;
    }()) {
    guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(guardian->alive()) << "the guardian ended while the owner lived";

    const std::string app = vault.owner_install_dir();
    EXPECT_EQ(std::rename(app.c_str(), (app + ".old").c_str()), 0);
    tolva_test::copy_program(app + ".old/tolva_test_owner", app + "/tolva_test_owner");
    EXPECT_EQ(executable_of(vault.owner_pid()), app + ".old/tolva_test_owner");
    EXPECT_EQ(vault.record().executable, app + "/tolva_test_owner");
  }

  // The guardian is still supervising well past the 2 s an inspection waits for an owner it
  // cannot confirm.
  void expect_still_supervising() {
    auto early = guardian->wait(3500ms);
    EXPECT_FALSE(early.has_value()) << "ended with status " << early->exit_code.value_or(-1) << ": "
                                    << early->stderr_text;
  }

  void expect_retired(const tolva_test::GuardianResult& result) {
    tolva_test::expect_vault_retired(vault, result, {.stdout_empty = false});
  }
};

TEST(MovedInstallE2e, TheOwnerIsStillRecognisedAndItsDeathRetiresTheVault) {
  MovedInstall t;
  t.expect_still_supervising();
  t.vault.kill_owner();
  t.expect_retired(tolva_test::finish(*t.guardian));
}

// The same process running another program (same pid, same start time) is not the owner: its
// file is another one. The vault is retired, and that process, not the vault's, runs on.
TEST(MovedInstallE2e, AnOwnerThatExecsIntoAnotherProgramIsNoLongerTheOwner) {
  MovedInstall t;
  t.expect_still_supervising();
  const pid_t owner = t.vault.owner_pid();
  ASSERT_EQ(::kill(owner, SIGUSR1), 0);
  const std::string sleep_program = tolva_test::canonical(tolva_test::find_program("sleep"));
  for (int i = 0; i < 500 && executable_of(owner) != sleep_program; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(executable_of(owner), sleep_program);

  t.expect_retired(tolva_test::finish(*t.guardian));
  EXPECT_FALSE(t.vault.gone(owner)) << "the process the owner became is not the vault's";
}

}  // namespace
