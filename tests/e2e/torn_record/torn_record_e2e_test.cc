// The built guardian on a real vault whose owner rewrites runtime.json in place (truncates it,
// then writes it anew) instead of replacing it by rename: for a moment the record is empty or
// half written and does not decode. A guardian that has confirmed the owner takes that for the
// moment it is: it waits for the whole record while the owner lives, and when the owner dies in
// the middle of a rewrite it retires the vault with the record it confirmed last. Runs inside a
// private pid namespace: every signal the guardian sends stays among the processes of this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

VaultOptions small_vault() {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  return options;
}

// runtime.json truncated in place and `prefix` written into it: what a reader finds while the
// owner rewrites its record, after the truncation and again after each write that is not the last.
void tear(const VaultFixture& vault, const std::string& prefix) {
  tolva_qemu::UniqueFd fd(::open(vault.runtime_json().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  ASSERT_TRUE(tolva_qemu::write_all(fd.get(), prefix).has_value());
}

// One rewrite in place, as an owner that updates its record without a rename makes it: the file
// is truncated and written in two halves, and stays empty, then half written, for `pause` each.
void rewrite_in_place(const VaultFixture& vault, std::chrono::milliseconds pause) {
  const std::string& text = vault.record_text();
  tolva_qemu::UniqueFd fd(::open(vault.runtime_json().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(tolva_qemu::write_all(fd.get(), std::string_view(text).substr(0, text.size() / 2)).has_value());
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(tolva_qemu::write_all(fd.get(), std::string_view(text).substr(text.size() / 2)).has_value());
}

// Every process of the vault is gone and its document says so; the guardian ended quietly.
// A torn record may stand where the whole one was: whether it goes is each case's to say.
void expect_retired(VaultFixture& vault, const tolva_test::GuardianResult& result) {
  tolva_test::expect_vault_retired(vault, result, {.record_removed = false});
}

// The owner dies in the middle of a rewrite: right after truncating its record, or after writing
// half of it. The record the guardian confirmed before is the one it retires.
TEST(TornRecordE2e, AnOwnerThatDiesMidRewriteIsRetiredWithTheRecordConfirmedBefore) {
  for (const bool half_written : {false, true}) {
    SCOPED_TRACE(half_written ? "half written" : "truncated");
    VaultFixture vault(small_vault());
    auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(guardian->alive()) << "the guardian ended while the owner lived";

    const std::string& text = vault.record_text();
    tear(vault, half_written ? text.substr(0, text.size() / 2) : std::string());
    vault.kill_owner();
    expect_retired(vault, tolva_test::finish(*guardian));
  }
}

// A live owner that keeps rewriting its record in place for 15 s: the guardian sees it torn
// again and again, and keeps watching. Once the owner dies, its vault is retired as ever.
TEST(TornRecordE2e, ALiveOwnerRewritingItsRecordInPlaceKeepsItWatching) {
  VaultFixture vault(small_vault());
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(guardian->alive()) << "the guardian ended while the owner lived";

  const auto until = std::chrono::steady_clock::now() + 15s;
  int rewrites = 0;
  while (std::chrono::steady_clock::now() < until) {
    rewrite_in_place(vault, 20ms);
    ++rewrites;
    std::this_thread::sleep_for(20ms);
    if (auto ended = guardian->wait(0ms)) {
      FAIL() << "the guardian ended after " << rewrites << " rewrites, status "
             << ended->exit_code.value_or(-1) << ": " << ended->stderr_text;
    }
  }
  EXPECT_GT(rewrites, 100);

  vault.kill_owner();
  expect_retired(vault, tolva_test::finish(*guardian));
  EXPECT_FALSE(exists(vault.runtime_json())) << "the last rewrite left a whole record, which is cleared";
}

}  // namespace
