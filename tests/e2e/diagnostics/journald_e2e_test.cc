// The guardian's journal records as the real systemd-journald takes them and journalctl shows
// them: every record names its vault, the key events have their fixed ids, an OS error its
// ERRNO; a record far larger than a datagram arrives whole (sealed memory file); a stopped
// journald costs a burst one patience. Runs in a private pid and mount namespace, where the test
// runs a journald of its own (tests/support/real_journald.h).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/real_journald.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/log_output.h"

namespace {

namespace log = tolva_qemu::log;
using namespace std::chrono_literals;
using tolva_test::JournalEntry;
using tolva_test::RealJournald;

constexpr const char* kIdentifier = "tolva-vault-guardian";

// The guardian's key events (a text their MESSAGE holds) and their ids, as the man page lists them.
const std::vector<std::pair<std::string, std::string>> kIds = {
    {" started for runtime directory ", "f2da02853f604052bedfdfd46f8a8314"},
    {" is gone, seen after ", "2c1852f7ffbc442a983347ccd10bc86a"},
    {"Retirement finished in ", "e6fb5e9b6ab946a38af68a34f7529945"},
    {"Guardian exiting with status ", "9ac52b7e87364857895eee6f571aba48"},
};

std::string value_of(const JournalEntry& e, std::string_view name) {
  const std::string* v = e.get(name);
  return v ? *v : "<absent " + std::string(name) + ">";
}

const JournalEntry* find_message(const std::vector<JournalEntry>& entries, std::string_view message) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return value_of(e, "MESSAGE").find(message) != std::string::npos; });
  return it == entries.end() ? nullptr : &*it;
}

tolva_test::GuardianOptions with_setting(const std::string& setting) {
  tolva_test::GuardianOptions options;
  options.env.emplace_back("TOLVA_GUARDIAN_LOG", setting);
  return options;
}

class RealJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealJournald::available()) GTEST_SKIP() << RealJournald::kBinary << " is not installed";
    journald_.emplace();
  }
  std::optional<RealJournald> journald_;
};

TEST_F(RealJournal, EveryRecordOfARetirementNamesItsVaultAndTheKeyEventsHaveTheirIds) {
  tolva_test::VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  tolva_test::VaultFixture vault(options);

  auto result = retire(vault, with_setting("info"));
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");

  const auto entries = journald_->records({"-t", kIdentifier});
  ASSERT_FALSE(entries.empty()) << journald_->own_log();
  const std::string cluster = vault.record().cluster_name;
  bool cluster_known = false;
  for (const auto& e : entries) {
    SCOPED_TRACE(value_of(e, "MESSAGE"));
    EXPECT_EQ(value_of(e, "TOLVA_RUNTIME_DIR"), vault.runtime_dir());
    EXPECT_EQ(value_of(e, "_TRANSPORT"), "journal");
    // The cluster is known from the first pass that confirmed the owner on; the start comes
    // before any record was read.
    const bool start = value_of(e, "MESSAGE").find(" started for runtime directory ") != std::string::npos;
    cluster_known = cluster_known || !start;
    if (cluster_known) {
      EXPECT_EQ(value_of(e, "TOLVA_CLUSTER"), cluster);
      // and the MESSAGE begins with it, as a unit's messages begin with the unit
      EXPECT_TRUE(value_of(e, "MESSAGE").starts_with(cluster + ": "));
    }
  }
  ASSERT_TRUE(find_message(entries, " started for runtime directory "));
  EXPECT_FALSE(find_message(entries, " started for runtime directory ")->get("TOLVA_CLUSTER"));

  for (const auto& [message, id] : kIds) {
    SCOPED_TRACE(message);
    const JournalEntry* e = find_message(entries, message);
    ASSERT_TRUE(e);
    EXPECT_EQ(value_of(*e, "MESSAGE_ID"), id);
    // The operator's query by id finds exactly that event of this run.
    const auto by_id = journald_->records({"MESSAGE_ID=" + id});
    ASSERT_EQ(by_id.size(), 1u);
    EXPECT_NE(value_of(by_id[0], "MESSAGE").find(message), std::string::npos);
  }
  EXPECT_EQ(journald_->records({"TOLVA_RUNTIME_DIR=" + vault.runtime_dir()}).size(), entries.size());
  std::cout << journald_->journalctl({"-t", kIdentifier, "-o", "short-precise"});
}

TEST_F(RealJournal, AnOsErrorCarriesItsErrno) {
  tolva_test::TempDir dir;
  tolva_test::write_text(dir.file("not-a-directory"), "");
  tolva_test::GuardianOptions options = with_setting("info");
  options.args = std::vector<std::string>{dir.file("not-a-directory"), "nonce"};
  const auto result = tolva_test::finish(*tolva_test::start_guardian(TOLVA_GUARDIAN_BINARY, options));
  ASSERT_EQ(result.exit_code, std::optional<int>(1));
  const std::string error = dir.file("not-a-directory") + ": open: Not a directory";
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: " + error + "\n");

  const auto entries = journald_->records({"-t", kIdentifier});
  const JournalEntry* exiting = find_message(entries, "Guardian exiting with status 1: " + error + ".");
  ASSERT_TRUE(exiting);
  EXPECT_EQ(value_of(*exiting, "PRIORITY"), "3");
  EXPECT_EQ(value_of(*exiting, "ERRNO"), std::to_string(ENOTDIR));
  EXPECT_EQ(value_of(*exiting, "TOLVA_ERROR"), error);
}

// Three 1 MiB events with a line feed in each (so the binary form of a field is used too): the
// journal's own socket buffer takes nothing that large as a datagram.
TEST_F(RealJournal, ARecordFarLargerThanADatagramArrivesWhole) {
  auto subscriber = log::journal_subscriber(log::Level::Debug, "tolva-memfd-test");
  ASSERT_TRUE(subscriber);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(std::string(1 << 20, static_cast<char>('a' + i)) + "\nend");
    subscriber->on_event(log::Event{log::Level::Debug, "tolva_qemu::helpers",
                                    {{"message", "no match " + std::to_string(i)}, {"seen", seen.back()}}});
  }
  const auto entries = journald_->records({"-t", "tolva-memfd-test"});
  ASSERT_EQ(entries.size(), 3u) << journald_->own_log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(value_of(entries[i], "MESSAGE"), "no match " + std::to_string(i));
    EXPECT_EQ(value_of(entries[i], "PRIORITY"), "7");
    EXPECT_TRUE(value_of(entries[i], "TOLVA_SEEN") == seen[i]) << "the large field is not whole";
  }
}

// journald stopped with SIGSTOP, as in the account of a 64-node retirement that took 13 s: a
// burst of that size costs one patience; once journald reads again, so does the sink.
TEST_F(RealJournal, AStoppedJournaldCostsABurstOnePatience) {
  auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-stall-test");
  ASSERT_TRUE(subscriber);
  const auto send = [&](const std::string& message) {
    subscriber->on_event(log::Event{log::Level::Info, "tolva_qemu::helpers", {{"message", message}, {"pid", "4100"}}});
  };
  journald_->pause();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 140; ++i) send("burst " + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - start;
  // A patience for each would be 13 s; the bound catches that only.
  EXPECT_LT(took, 3s);
  std::cout << "140 events against a stopped journald: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  journald_->resume();
  const size_t kept = journald_->records({"-t", "tolva-stall-test"}).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 140u);

  // journald has read everything queued: the next events are sent, and waited for, again.
  for (int i = 0; i < 20; ++i) send("after " + std::to_string(i));
  const auto entries = journald_->records({"-t", "tolva-stall-test"});
  ASSERT_EQ(entries.size(), kept + 20);
  EXPECT_EQ(value_of(entries.back(), "MESSAGE"), "after 19");
}

}  // namespace
