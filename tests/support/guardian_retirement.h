#pragma once
// For tests that run the built guardian (gtest, and TOLVA_GUARDIAN_BINARY naming the built
// guardian for retire()): waiting for a run with a time limit, and one retirement of a
// VaultFixture by the guardian.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/guardian.h"
#include "testing/vault_fixture.h"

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

}  // namespace tolva_test
