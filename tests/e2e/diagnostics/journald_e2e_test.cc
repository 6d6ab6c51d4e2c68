// The guardian's journal records as the real systemd-journald takes them and journalctl shows
// them: every record names its vault, the key events have their fixed ids, an OS error its
// ERRNO; a record far larger than a datagram arrives whole (sealed memory file); a stopped
// journald costs a burst one patience. Runs in a private pid and mount namespace, where the test
// runs a journald of its own (tests/support/real_journald.h).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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


// The operator's account of two retirements of a real vault of two real QEMU nodes (one with a
// Unix monitor, one with a TCP monitor), read back from journald by MESSAGE alone: which vault,
// the owner's death and when, each node's quit outcome, each kill with pid and node, the warning
// for a QEMU that had to be killed, the duration and what is left. In the first the QEMUs quit
// when asked; in the second they are stopped (SIGSTOP), so each quit attempt times out and each
// QEMU is killed. TOLVA_JOURNAL_NOTES, when set, names a file that receives what
// `journalctl -t tolva-vault-guardian` shows of each.
struct Account {
  const char* what;
  bool stopped_qemus;
};

class OperatorsAccount : public RealJournal, public ::testing::WithParamInterface<Account> {};

std::vector<std::string> messages_of(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(value_of(e, "MESSAGE"));
  return messages;
}

bool has(const std::vector<std::string>& messages, const std::string& text) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

TEST_P(OperatorsAccount, TheMessagesAloneTellTheRetirement) {
  tolva_test::VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  for (auto& node : options.nodes) node.stop_qemu = GetParam().stopped_qemus;
  tolva_test::VaultFixture vault(options);

  auto result = retire(vault, with_setting("info"));
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;

  const auto entries = journald_->records({"-t", kIdentifier});
  const std::vector<std::string> messages = messages_of(entries);
  const std::string all = [&] {
    std::string text;
    for (const auto& m : messages) text += m + "\n";
    return text;
  }();
  const std::string cluster = vault.record().cluster_name;
  const std::string owner = std::to_string(vault.owner_pid());
  // Which vault, and the owner's death (the journal's timestamp says when; the line says after
  // how long a watch).
  EXPECT_TRUE(has(messages, " started for runtime directory " + vault.runtime_dir() + ".")) << all;
  EXPECT_TRUE(has(messages, cluster + ": Owner " + owner + " of runtime directory " + vault.runtime_dir() +
                                " is gone, seen after "))
      << all;
  for (const auto& node : vault.nodes()) {
    SCOPED_TRACE(node.name);
    ASSERT_TRUE(node.qemu_pid && node.swtpm_pid && node.vmnet_helper_pid);
    const std::string qemu = "QEMU " + std::to_string(*node.qemu_pid) + " of node " + node.name;
    const std::string monitor = node.monitor == tolva_test::MonitorKind::Unix
                                    ? std::string(node.monitor_socket)
                                    : "127.0.0.1:" + std::to_string(node.monitor_port);
    const std::string asked = cluster + ": Asked " + qemu + " to quit through its monitor " + monitor + ": ";
    const std::string killed = cluster + ": Sent signal SIGKILL to " + qemu + ".";
    const std::string forced = cluster + ": " + qemu + " did not quit on its own: it is killed with SIGKILL.";
    if (GetParam().stopped_qemus) {
      EXPECT_TRUE(has(messages, asked + "timed out after ")) << all;
      EXPECT_TRUE(has(messages, forced)) << all;
      EXPECT_TRUE(has(messages, killed)) << all;
    } else {
      EXPECT_TRUE(has(messages, asked + "it answered in ")) << all;
      EXPECT_FALSE(has(messages, forced)) << all;
      EXPECT_FALSE(has(messages, killed)) << all;
    }
    EXPECT_TRUE(has(messages, cluster + ": Sent signal SIGKILL to swtpm " + std::to_string(*node.swtpm_pid) +
                                  " of node " + node.name + "."))
        << all;
    EXPECT_TRUE(has(messages, cluster + ": Sent signal SIGKILL to vmnet-helper " +
                                  std::to_string(*node.vmnet_helper_pid) + " of node " + node.name + "."))
        << all;
  }
  // The quit reports come in node order.
  const auto quit_of = [&](const std::string& node) {
    const std::string text = " of node " + node + " to quit";
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  const auto first = quit_of("node-0");
  const auto second = quit_of("node-1");
  EXPECT_LT(first, second) << all;
  ASSERT_TRUE(vault.core_pid());
  EXPECT_TRUE(has(messages, cluster + ": Sent signal SIGTERM to core " + std::to_string(*vault.core_pid()) + "."))
      << all;
  EXPECT_TRUE(has(messages, cluster + ": Retirement finished in ")) << all;
  EXPECT_TRUE(has(messages, " ms: nothing of the vault runs any more.")) << all;
  EXPECT_EQ(messages.back(), cluster + ": Guardian exiting with status 0.");

  // The warnings are exactly the graceful way failing: the timed-out quits and the forced kills.
  const auto warnings = messages_of(journald_->records({"-t", kIdentifier, "-p", "warning"}));
  EXPECT_EQ(warnings.size(), GetParam().stopped_qemus ? 2 * vault.nodes().size() : 0u) << all;
  for (const auto& w : warnings) {
    const bool graceful_failed = w.find("timed out after") != std::string::npos ||
                                 w.find("did not quit on its own") != std::string::npos;
    EXPECT_TRUE(graceful_failed) << w;
  }

  // The README's query for one node's QEMU: its quit and, when it had to be, its kill.
  const auto node_qemu = messages_of(journald_->records({"-t", kIdentifier, "TOLVA_KIND=QEMU", "TOLVA_NODE=node-0"}));
  EXPECT_EQ(node_qemu.size(), GetParam().stopped_qemus ? 3u : 1u) << all;
  for (const auto& m : node_qemu) EXPECT_NE(m.find(" of node node-0"), std::string::npos) << m;

  const std::string shown = journald_->journalctl({"-t", kIdentifier});
  std::cout << shown;
  if (const char* notes = std::getenv("TOLVA_JOURNAL_NOTES")) {
    std::ofstream out(notes, std::ios::app);
    out << "== " << GetParam().what << ": journalctl -t " << kIdentifier << "\n" << shown << "\n";
    out << "== " << GetParam().what << ": journalctl -t " << kIdentifier << " -p warning\n"
        << journald_->journalctl({"-t", kIdentifier, "-p", "warning"}) << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Retirements, OperatorsAccount,
                         ::testing::Values(Account{"QEMUs that quit when asked", false},
                                           Account{"stopped QEMUs", true}),
                         [](const auto& info) { return info.param.stopped_qemus ? "StoppedQemus" : "Cooperative"; });

}  // namespace
