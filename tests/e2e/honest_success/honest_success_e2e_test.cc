// The built guardian retiring a real vault one of whose QEMUs is named only by its node in
// cluster-state.json (pid, start time, monitor) and not by the record's child processes: the case
// the scoped search exists for. Whatever spelling, quoting, argv[0], /proc view or descriptor
// limit it meets, the guardian either retires everything and says so (status 0), or fails
// honestly (status 1, the record kept); it never reports a retirement while that QEMU runs, and
// never erases the node of a QEMU that runs. Runs inside a private pid and mount namespace: every
// signal the guardian sends stays among the processes of this test, and /proc is the test's own
// to remount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::NodeSpec;
using tolva_test::Spelling;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

constexpr uid_t kUser = 4243;

using tolva_test::exists;

// /proc as another user sees it with hidepid=invisible: none of root's processes.
struct HiddenProc {
  HiddenProc() {
    if (::mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=invisible") != 0) {
      ADD_FAILURE() << "remount /proc with hidepid=invisible: " << std::strerror(errno);
    }
  }
  ~HiddenProc() { ::mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=0"); }
};

struct Case {
  const char* what;
  // The vault: a recorded node, and the node whose QEMU only the document names.
  std::function<void(VaultOptions&, NodeSpec& unrecorded)> vault;
  std::function<void(GuardianOptions&)> guardian;
  bool hidden_proc;
  int exit_code;
  // What the error line says besides the convergence message (none: an empty list and no cause).
  std::string_view says = {};
};

// The vault's processes as an ordinary user's (the guardian's), but for the unrecorded QEMU,
// which runs as root. The tree is that user's (the owner's uid gives it to them).
void as_user(VaultOptions& options, NodeSpec&) {
  options.owner_uid = kUser;
  options.core.start = false;
  NodeSpec& recorded = options.nodes.front();
  recorded.qemu_uid = recorded.swtpm_uid = recorded.vmnet_helper_uid = kUser;
}

// The same with the standalone core, a recorded child, running as root.
void as_user_with_a_root_core(VaultOptions& options, NodeSpec& unrecorded) {
  as_user(options, unrecorded);
  options.core.start = true;
}

void guardian_as_user(GuardianOptions& guardian) {
  guardian.uid = kUser;
  guardian.gid = kUser;
}

void plain_guardian(GuardianOptions&) {}

// Two recorded nodes and the core: seven recorded children. Their pins, with the standard
// streams, the runtime directory held since start and the two descriptors that hold the core's
// pid file, fill a limit of 14: while they are held, every /proc read of the retirement lacks a
// descriptor.
void children_filling_the_limit(VaultOptions& options, NodeSpec&) {
  options.nodes.insert(options.nodes.begin(), NodeSpec{});
}

const Case kCases[] = {
    {"1. the record names the state directory through a symlink, the QEMU the resolved path",
     [](VaultOptions& o, NodeSpec&) { o.record_state_dir = Spelling::ThroughLink; }, plain_guardian, false, 0},
    {"1. the other way round: the QEMU names it through the symlink, which nothing resolves",
     [](VaultOptions& o, NodeSpec&) { o.qemu_state_dir = Spelling::ThroughLink; }, plain_guardian, false, 1},
    {"2. the record names the state directory with a //",
     [](VaultOptions& o, NodeSpec&) { o.record_state_dir = Spelling::DoubleSlash; }, plain_guardian, false, 0},
    {"2. the record names the state directory with a /./",
     [](VaultOptions& o, NodeSpec&) { o.record_state_dir = Spelling::DotComponent; }, plain_guardian, false, 0},
    {"3. the cluster directory only inside a JSON -blockdev",
     [](VaultOptions&, NodeSpec& n) {
       n.monitor = tolva_test::MonitorKind::Tcp;
       n.qemu_args = std::vector<std::string>{
           "-blockdev", R"({"driver":"file","filename":"{dir}/node-1.qcow2","node-name":"disk0"})"};
     },
     plain_guardian, false, 0},
    {"4. argv[0] rewritten", [](VaultOptions&, NodeSpec& n) { n.qemu_argv0 = "tolva-node-1"; }, plain_guardian,
     false, 0},
    {"5. a root QEMU that /proc hides from the guardian's user", as_user, guardian_as_user, true, 1},
    {"5. the same root QEMU in plain view", as_user, guardian_as_user, false, 1},
    {"5. a recorded root process that /proc hides from the guardian's user", as_user_with_a_root_core,
     guardian_as_user, true, 1, "; remaining: StandaloneCore:"},
#ifndef __SANITIZE_ADDRESS__
    // (The sanitizers' check of a dynamic type goes through a pipe, which a guardian without a
    // descriptor to spare cannot make: their build reports a false error there.)
    {"6. a descriptor limit of 14, soft and hard, filled by the pins of the recorded children",
     children_filling_the_limit,
     [](GuardianOptions& g) { g.descriptor_limit = 14; }, false, 1, ": Too many open files\n"},
#endif
    {"6. a soft descriptor limit of 14, the hard one as it was", children_filling_the_limit,
     [](GuardianOptions& g) {
       g.descriptor_limit = 14;
       g.descriptor_limit_soft_only = true;
     },
     false, 0},
    {"7. an empty process scope, with another vault's QEMU running",
     [](VaultOptions& o, NodeSpec&) {
       o.process_scope = "";
       o.foreign.sibling_old_qemu = true;
     },
     plain_guardian, false, 0},
};

TEST(HonestSuccessE2e, ARetirementSucceedsOnlyWhenNothingOfTheVaultRuns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    VaultOptions options;
    NodeSpec unrecorded;
    unrecorded.start_swtpm = unrecorded.start_vmnet_helper = unrecorded.listed = false;
    options.nodes = {NodeSpec{}};
    c.vault(options, unrecorded);
    options.nodes.push_back(unrecorded);
    VaultFixture vault(options);
    const auto& node = vault.nodes().back();
    ASSERT_TRUE(node.qemu_pid);
    const pid_t qemu = *node.qemu_pid;
    GuardianOptions guardian;
    c.guardian(guardian);

    tolva_test::GuardianResult result;
    {
      std::optional<HiddenProc> hidden;
      if (c.hidden_proc) hidden.emplace();
      result = tolva_test::retire(vault, guardian);
    }

    EXPECT_EQ(result.exit_code, std::optional<int>(c.exit_code)) << result.stderr_text;
    const bool qemu_runs = !vault.gone(qemu);
    if (result.exit_code == std::optional<int>(0)) {
      EXPECT_EQ(result.stderr_text, "");
      EXPECT_FALSE(qemu_runs) << "the guardian reported a retirement while the QEMU " << qemu << " ran";
      for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
      EXPECT_FALSE(exists(vault.runtime_json()));
    } else {
      EXPECT_TRUE(result.stderr_text.starts_with(
          "tolva-vault-guardian: vault process cleanup did not converge; remaining: "))
          << result.stderr_text;
      if (c.says.empty()) {
        EXPECT_TRUE(result.stderr_text.ends_with("remaining: \n")) << result.stderr_text;
      } else {
        EXPECT_NE(result.stderr_text.find(c.says), std::string::npos) << result.stderr_text;
      }
      EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text()) << "the record is kept";
    }
    for (pid_t pid : vault.foreign_pids()) EXPECT_FALSE(vault.gone(pid)) << "foreign process " << pid << " was killed";

    // What still runs is never erased from the document: its node keeps its process fields and
    // its monitor socket. After a retirement no node names a process.
    auto saved = tolva_qemu::cluster_state::parse_cluster_state(tolva_test::read_text(vault.cluster_state_path()));
    ASSERT_TRUE(saved) << saved.error().chain();
    if (qemu_runs) {
      const auto& kept = saved->nodes.back();
      EXPECT_EQ(kept.pid, std::optional<uint32_t>(static_cast<uint32_t>(qemu)));
      EXPECT_EQ(kept.pid_start_time, std::optional<uint64_t>(node.qemu_start_time));
      if (!node.monitor_socket.empty()) {
        EXPECT_TRUE(exists(node.monitor_socket)) << node.monitor_socket;
      }
    }
    if (result.exit_code == std::optional<int>(0)) {
      EXPECT_EQ(*saved, vault.expected_retired_state());
    }
  }
}

}  // namespace
