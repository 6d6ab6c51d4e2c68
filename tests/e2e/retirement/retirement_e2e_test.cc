// The built guardian retiring a real vault (QEMU nodes, swtpm, helper and core stand-ins) after
// its owner is killed. Runs inside a private pid namespace: every signal the guardian sends
// stays among the processes of this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/qemu.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;
using tolva_test::retire;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

TEST(RetirementE2e, RetiresEveryVaultProcessAndClearsTheRuntime) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(2, 1);
  options.other_guardian = true;
  options.foreign.sibling_old_qemu = true;
  options.foreign.sibling_prefix_qemu = true;
  options.foreign.recycled_child = true;
  VaultFixture vault(options);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(0));
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(result.stdout_text, "");
  tolva_test::expect_vault_processes_gone(vault);
  for (pid_t pid : vault.foreign_pids()) EXPECT_FALSE(vault.gone(pid)) << "foreign process " << pid << " was killed";

  const std::string document = tolva_test::read_text(vault.cluster_state_path());
  auto state = tolva_qemu::cluster_state::parse_cluster_state(document);
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(*state, vault.expected_retired_state());
  EXPECT_EQ(state->format, 2u);

  for (const auto& node : vault.nodes()) {
    if (!node.monitor_socket.empty()) {
      EXPECT_FALSE(exists(node.monitor_socket)) << node.name;
    }
    if (!node.swtpm_socket.empty()) {
      EXPECT_FALSE(exists(node.swtpm_socket)) << node.name;
    }
  }
  EXPECT_FALSE(exists(vault.core_pid_file()));
  EXPECT_FALSE(exists(vault.runtime_json()));
  EXPECT_FALSE(exists(vault.control_endpoint()));
  EXPECT_FALSE(exists(vault.ack_endpoint()));
  EXPECT_TRUE(exists(vault.runtime_lock()));
}

TEST(RetirementE2e, QemuWithoutMonitorSocketIsKilled) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const auto& node = vault.nodes().front();
  ASSERT_TRUE(node.qemu_pid);
  std::filesystem::remove(node.monitor_socket);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(0));
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_TRUE(vault.wait_gone(*node.qemu_pid, 2s));
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << pid;
  EXPECT_FALSE(exists(vault.runtime_json()));
}

TEST(RetirementE2e, DocumentOfANewerFormatIsRefusedAndLeftAsItWas) {
  VaultOptions options;
  options.document.format = 3;
  VaultFixture vault(options);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_TRUE(result.stderr_text.starts_with("tolva-vault-guardian: ")) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find(" was written by a newer Tolva (cluster-state format 3); this build writes "
                                    "format 2 and will not overwrite it. Use the newer build.\n"),
            std::string::npos)
      << result.stderr_text;
  EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), vault.document_text());
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
  EXPECT_TRUE(exists(vault.core_pid_file()));
}

TEST(RetirementE2e, DocumentOfTheOldLayoutStopsTheRetirementBeforeAnySignal) {
  VaultOptions options;
  options.document.legacy_layout = true;
  options.document.format.reset();
  options.slot = options.cluster_name;
  VaultFixture vault(options);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_TRUE(result.stderr_text.starts_with("tolva-vault-guardian: ")) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("this cluster state predates the vault_device_id"), std::string::npos)
      << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), vault.document_text());
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
}

// A record's cluster name, or the slot its document gives, that is not one directory name: the
// cleanup searches and saves nothing through it, the recorded processes are still retired, and
// the QEMUs of the sibling cluster directories (under the clusters directory, and so under "/")
// live on.
TEST(RetirementE2e, ANameOrSlotThatIsNotOneDirectoryNameWidensNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> cluster_name;  // the record's, when it differs from the document's
    std::optional<std::string> slot;          // the document's, when it differs from its directory
  };
  const Case cases[] = {
      {"empty cluster name", "", std::nullopt},
      {"root as cluster name", "/", std::nullopt},
      {"empty slot in the document", std::nullopt, ""},
      {"root as slot in the document", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultOptions options;
    options.nodes = tolva_test::nodes_of(1, 1);
    options.foreign.sibling_old_qemu = true;
    options.foreign.sibling_prefix_qemu = true;
    VaultFixture vault(options);
    if (c.cluster_name) {
      auto record = vault.record();
      record.cluster_name = *c.cluster_name;
      vault.publish_record(record);
    }
    if (c.slot) {
      auto state = vault.expected_state();
      state.slot = *c.slot;
      vault.write_state(state);
    }
    const std::string document = vault.document_text();

    auto result = retire(vault);

    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
    for (pid_t pid : vault.foreign_pids()) EXPECT_FALSE(vault.gone(pid)) << "foreign process " << pid << " was killed";
    EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), document);
    EXPECT_FALSE(exists(vault.state_dir() + "/clusters/cluster-state.json"));
    EXPECT_FALSE(exists(vault.runtime_json()));
  }
}

// The document names two more nodes without pids whose monitors now belong to unrelated QEMUs (a
// reused TCP port, a socket under another tree). They are neither targets nor in the cluster's
// scope: they get no "quit" and no signal, while the vault is retired as usual.
TEST(RetirementE2e, UnrelatedQemusOnRecordedMonitorEndpointsAreLeftAlone) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  VaultFixture vault(options);
  tolva_test::TempDir elsewhere;
  auto port_taker = tolva_test::start_qemu_tcp();
  auto path_taker = tolva_test::start_qemu_unix(elsewhere.file("node-3.monitor"));
  auto state = vault.expected_state();
  for (const auto* taker : {&port_taker, &path_taker}) {
    auto node = state.nodes.front();
    node.name = taker == &port_taker ? "node-2" : "node-3";
    node.pid.reset();
    node.pid_start_time.reset();
    node.swtpm_pid.reset();
    node.swtpm_socket.reset();
    node.vmnet_helper_pid.reset();
    node.monitor_endpoint = taker->endpoint;
    state.nodes.push_back(node);
  }
  vault.write_state(state);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_FALSE(tolva_test::wait_until_gone(port_taker.child.pid(), 500)) << "the QEMU on the reused port ended";
  EXPECT_FALSE(tolva_test::child_ended(path_taker.child.pid())) << "the QEMU under another tree ended";
  EXPECT_TRUE(tolva_test::endpoint_accepts(port_taker.endpoint));
}

// A corrupt document names the node's disk image and its log as its sockets: they are not
// sockets, so they stay, and the node's process fields are cleared all the same.
TEST(RetirementE2e, OnlySocketFilesNamedByTheDocumentAreDeleted) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const auto& node = vault.nodes().front();
  tolva_test::write_text(node.disk, "QFI disk image");
  tolva_test::write_text(node.log_file, "boot log");
  auto state = vault.expected_state();
  auto& first = state.nodes.front();
  first.swtpm_socket = node.disk;
  first.monitor_endpoint = tolva_qemu::cluster_state::ControlEndpoint{node.log_file};
  vault.write_state(state);

  auto result = retire(vault);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << "vault process " << pid;
  EXPECT_EQ(tolva_test::read_text(node.disk), "QFI disk image");
  EXPECT_EQ(tolva_test::read_text(node.log_file), "boot log");
  auto saved = tolva_qemu::cluster_state::parse_cluster_state(tolva_test::read_text(vault.cluster_state_path()));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, vault.expected_retired_state());
}

// A QEMU that only the cluster directory ties to the vault (the record lists none of its
// node's processes and publishes no process_scope) runs as root; the guardian runs as an
// ordinary user without a terminal and without osascript, so its SIGKILL is refused and the
// escalation cannot run. The guardian must not report a retirement while that QEMU runs.
TEST(RetirementE2e, AVaultQemuThatSurvivesIsAFailureAndTheRecordStays) {
  constexpr uid_t kUser = 4242;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  options.nodes[0].listed = false;
  options.core.start = false;
  options.owner_uid = kUser;
  options.publish_process_scope = false;
  VaultFixture vault(options);
  const auto& node = vault.nodes().front();
  ASSERT_TRUE(node.qemu_pid);
  GuardianOptions guardian;
  guardian.uid = kUser;
  guardian.gid = kUser;
  guardian.stdin_mode = GuardianOptions::Stdin::DevNull;

  auto result = retire(vault, guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  EXPECT_EQ(result.stderr_text, "tolva-vault-guardian: vault process cleanup did not converge; remaining: \n");
  EXPECT_FALSE(vault.gone(*node.qemu_pid));
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
}

// Stands in for the administrator dialog: the guardian's `osascript` hands the script to this
// broker, which runs in the (root) test process, unwraps the shell command from the AppleScript
// and runs it with `sh -c`, answering its exit status.
class PrivilegeBroker {
 public:
  explicit PrivilegeBroker(const std::string& dir) : request_(dir + "/privileged-request"), reply_(dir + "/privileged-reply") {
    ::signal(SIGPIPE, SIG_IGN);  // a stand-in that died before reading must not end the test
    for (const auto& fifo : {request_, reply_}) {
      if (::mkfifo(fifo.c_str(), 0666) != 0 || ::chmod(fifo.c_str(), 0666) != 0) throw std::runtime_error("mkfifo");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~PrivilegeBroker() {
    stopping_ = true;
    // Wake the broker wherever it blocks: waiting for a request, or for a reader of its reply.
    for (int i = 0; i < 500 && !done_; ++i) {
      int fd = ::open(request_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      fd = ::open(reply_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(10ms);
      if (fd >= 0) ::close(fd);
    }
    thread_.join();
  }

  // The shell script of the stand-in `osascript`.
  std::string stand_in() const {
    return "#!/bin/sh\n"
           "[ \"$#\" -eq 2 ] && [ \"$1\" = -e ] || exit 64\n"
           "printf '%s' \"$2\" > '" + request_ + "' || exit 65\n"
           "read -r status < '" + reply_ + "' || exit 66\n"
           "exit \"$status\"\n";
  }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  static std::string unwrap(const std::string& script) {
    const std::string head = "do shell script \"";
    const std::string tail = "\" with administrator privileges with prompt \"Tolva needs administrator access.\"";
    if (!script.starts_with(head) || !script.ends_with(tail)) return {};
    std::string inner = script.substr(head.size(), script.size() - head.size() - tail.size());
    std::string command;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      command += inner[i];
    }
    return command;
  }

  static int run_shell(const std::string& command) {
    const int code = tolva_test::run({"/bin/sh", "-c", command}).exit_code();
    return code < 0 ? 128 : code;
  }

  void serve() {
    while (!stopping_) {
      int fd = ::open(request_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      std::string script;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) script.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (stopping_) break;
      if (script.empty()) continue;
      const std::string command = unwrap(script);
      {
        std::lock_guard lock(mu_);
        commands_.push_back(command.empty() ? "unrecognised script: " + script : command);
      }
      const int status = command.empty() ? 1 : run_shell(command);
      int out = ::open(reply_.c_str(), O_WRONLY | O_CLOEXEC);
      if (out < 0) break;
      const std::string answer = std::to_string(status) + "\n";
      [[maybe_unused]] auto written = ::write(out, answer.data(), answer.size());
      ::close(out);
    }
    done_ = true;
  }

  std::string request_;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

TEST(RetirementE2e, RefusedKillIsRepeatedWithAdministratorRights) {
  // The guardian and the vault run as an ordinary user, except the standalone core, which runs
  // as root: its SIGTERM and SIGKILL are refused, and only the privileged stop can end it.
  constexpr uid_t kUser = 4242;
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  for (auto& node : options.nodes) node.qemu_uid = node.swtpm_uid = node.vmnet_helper_uid = kUser;
  options.owner_uid = kUser;
  VaultFixture vault(options);
  ASSERT_TRUE(vault.core_pid());
  const pid_t core = *vault.core_pid();

  PrivilegeBroker broker(vault.root());
  vault.write_script("osascript", broker.stand_in());
  GuardianOptions guardian;
  guardian.uid = kUser;
  guardian.gid = kUser;
  guardian.stdin_mode = GuardianOptions::Stdin::DevNull;
  guardian.path_prefix = vault.bin_dir();

  auto result = retire(vault, guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_TRUE(vault.wait_gone(core, 2s)) << "the root-owned core survived";
  for (pid_t pid : vault.vault_pids()) EXPECT_TRUE(vault.wait_gone(pid, 2s)) << pid;
  EXPECT_EQ(broker.commands(), std::vector<std::string>{"kill -9 " + std::to_string(core)});
}

}  // namespace
