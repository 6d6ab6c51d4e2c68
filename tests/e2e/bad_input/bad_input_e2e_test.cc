// The built guardian on a real vault where a FIFO or a link to /dev/zero stands in place of a
// file it reads: the record, this cluster's document, another slot's document, the core's pid
// file. It must neither hang nor grow: each run has a time limit and the guardian an
// address-space limit, so a fault fails the test instead of blocking it or exhausting the host.
// Runs inside a private pid namespace: every signal the guardian sends stays among the
// processes of this test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/bounded_child.h"
#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;
using tolva_test::HostileFile;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

constexpr auto kGuardianTimeout = 30s;

GuardianOptions bounded_guardian() {
  GuardianOptions options;
#ifndef __SANITIZE_ADDRESS__
  options.address_space_limit = uint64_t{1} << 30;
#endif
  return options;
}

VaultOptions small_vault() {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  return options;
}

using tolva_test::exists;

// Still what the test put there: a FIFO or a link.
bool still_hostile(HostileFile kind, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return kind == HostileFile::Fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode);
}

GuardianResult retire_bounded(VaultFixture& vault) {
  return tolva_test::retire(vault, bounded_guardian(), kGuardianTimeout);
}

// A retirement that went through: every vault process gone, the document saved with the nodes'
// processes cleared, the record deleted.
void expect_retired(VaultFixture& vault, const GuardianResult& result) {
  tolva_test::expect_vault_retired(vault, result, {.stdout_empty = false});
}

// A retirement that went through without a document: every vault process gone (QEMUs found by
// their cluster directory, the rest as recorded processes), the record deleted.
void expect_retired_without_document(VaultFixture& vault, const GuardianResult& result) {
  tolva_test::expect_vault_retired(vault, result, {.stdout_empty = false, .document = false});
}

TEST(BadInputE2e, RecordThatIsNoFileEndsTheGuardianWithOneLineWithinTheInspectionDeadline) {
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    VaultFixture vault(small_vault());
    auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY, bounded_guardian());
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(guardian->alive()) << "the guardian stood down while the owner lived";

    tolva_test::place_hostile_file(kind, vault.runtime_json());
    const auto replaced_at = std::chrono::steady_clock::now();
    vault.kill_owner();
    auto result = guardian->wait(kGuardianTimeout);
    if (!result) {
      ADD_FAILURE() << "the guardian did not end within the time limit";
      continue;  // the run is killed with the fixture
    }
    EXPECT_LT(result->exited_at - replaced_at, 2s);
    EXPECT_EQ(result->exit_code, std::optional<int>(1));
    // A link in the record's place is not followed to what it names: it is refused as a link.
    EXPECT_EQ(result->stderr_text,
              "tolva-vault-guardian: " +
                  (kind == tolva_test::HostileFile::DevZeroLink
                       ? "runtime record " + vault.runtime_json() + " is a symbolic link (owned by uid 0): not trusted\n"
                       : vault.runtime_json() + " is not a regular file\n"));
    EXPECT_EQ(result->stdout_text, "");
    // Without a record there is nothing it may retire.
    for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
    EXPECT_TRUE(still_hostile(kind, vault.runtime_json()));
  }
}

TEST(BadInputE2e, PidFileThatIsNoFileIsSkippedAndTheVaultStillRetired) {
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    VaultOptions options = small_vault();
    options.core.start = false;  // so the pid file is read: no core is listed
    VaultFixture vault(options);
    std::filesystem::create_directories(std::filesystem::path(vault.core_pid_file()).parent_path());
    tolva_test::place_hostile_file(kind, vault.core_pid_file());

    expect_retired(vault, retire_bounded(vault));
    // What stood in the pid file's place is removed with it, unless it is a link: a link is not
    // the pid file, and is neither used nor removed.
    EXPECT_EQ(exists(vault.core_pid_file()), kind == tolva_test::HostileFile::DevZeroLink);
  }
}

// A FIFO in the document's place is a document that cannot be loaded. A link there is no
// document of the cluster's (it is not obeyed, whatever it names): the retirement rests on the
// record alone and leaves the link as it is.
TEST(BadInputE2e, DocumentThatIsNoFileFailsTheRetirementBeforeAnySignal) {
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    VaultOptions options = small_vault();
    // The slot is the cluster's name, so it is found without reading any document.
    options.slot = options.cluster_name;
    VaultFixture vault(options);
    tolva_test::place_hostile_file(kind, vault.cluster_state_path());

    auto result = retire_bounded(vault);
    if (kind == tolva_test::HostileFile::DevZeroLink) {
      expect_retired_without_document(vault, result);
      EXPECT_TRUE(still_hostile(kind, vault.cluster_state_path()));
      continue;
    }

    EXPECT_EQ(result.exit_code, std::optional<int>(1));
    EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: Failed to read cluster state: " +
                                      vault.cluster_state_path() + " is not a regular file\n");
    EXPECT_EQ(result.stdout_text, "");
    for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
    EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
    EXPECT_TRUE(still_hostile(kind, vault.cluster_state_path()));
    EXPECT_TRUE(exists(vault.core_pid_file()));
  }
}

TEST(BadInputE2e, AnotherSlotsDocumentThatIsNoFileIsPassedOver) {
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    VaultFixture vault(small_vault());  // slot and name differ: the slot is found by scanning
    const std::string other = vault.state_dir() + "/clusters/other-slot/cluster-state.json";
    std::filesystem::create_directories(std::filesystem::path(other).parent_path());
    tolva_test::place_hostile_file(kind, other);

    expect_retired(vault, retire_bounded(vault));
    EXPECT_TRUE(still_hostile(kind, other));
  }
}


// An error the operating system gave names the file and the operation, for each way the
// application's user can get the guardian's runtime directory wrong: a file given for the
// directory, a record it may not read, a directory it may not enter. The guardian runs as that
// second user (uid 1000), on a tree it would trust.
TEST(BadInputE2e, AnErrorOfTheSystemNamesTheFileAndTheOperation) {
  constexpr uid_t kUser = 1000;
  tolva_test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // A copy that user can reach: the build tree may lie in a directory only root may enter.
  const std::string guardian = dir.file("bin/tolva_vault_guardian");
  tolva_test::copy_program(TOLVA_GUARDIAN_BINARY, guardian);
  const std::string rt = dir.file("rt");
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the runtime directory argument
    std::string line;                    // "{}" stands for the runtime directory
  };
  const Case cases[] = {
      {"a file for the directory",
       [&] {
         tolva_test::write_text(dir.file("file"), "");
         return dir.file("file");
       },
       "{}: open: Not a directory"},
      {"a record of root's it may not read",
       [&] {
         std::filesystem::create_directory(rt);
         tolva_test::write_text(rt + "/runtime.json", "{}", 0600);
         EXPECT_EQ(::chown(rt.c_str(), kUser, kUser), 0);
         return rt;
       },
       "{}/runtime.json: open: Permission denied"},
      {"a directory of root's it may not enter",
       [&] {
         EXPECT_EQ(::chown(rt.c_str(), 0, 0), 0);
         EXPECT_EQ(::chmod(rt.c_str(), 0700), 0);
         return rt;
       },
       "{}: open: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string arg = c.make();
    GuardianOptions options = bounded_guardian();
    options.uid = kUser;
    options.args = std::vector<std::string>{arg, "nonce"};
    const GuardianResult result =
        tolva_test::finish(*tolva_test::start_guardian(guardian, options), kGuardianTimeout);
    EXPECT_EQ(result.exit_code, std::optional<int>(1));
    EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: " + fmt::format(fmt::runtime(c.line), arg) + "\n");
  }
}

}  // namespace
