// The signals a terminal and the people at it send, against the built guardian on a real vault
// (QEMU nodes, swtpm, helper and core stand-ins). The application starts the guardian in its own
// process group on its terminal, so what the terminal sends to end the application reaches the
// guardian too: it must outlive its owner and retire the vault. SIGTERM still ends it. Runs as
// pid 1 of a private pid namespace: every signal stays among the processes of this test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/cluster_state/document.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianResult;
using tolva_test::GuardianRun;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

// Fields 3 onwards of /proc/PID/stat (state, ppid, pgrp, session, tty_nr, tpgid, ...): the ones
// after the command name, which may hold anything.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = tolva_test::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(text.substr(text.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The value of one "Name:\tvalue" line of /proc/PID/status; empty when there is none.
std::string status_line(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
  }
  return {};
}

uint64_t signal_bits(std::initializer_list<int> signals) {
  uint64_t bits = 0;
  for (int s : signals) bits |= uint64_t{1} << (s - 1);
  return bits;
}

// The guardian has confirmed the live owner (its first pass is long done) and still runs.
void let_it_watch(GuardianRun& guardian) {
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(guardian.alive()) << "the guardian stood down while the owner lived";
}

// The guardian ended with status 0, silent, and nothing of the vault is left: no process, the
// node process fields cleared from the document, no record.
// A guardian that a signal ended has no status to compare: that ends the check at once.
void expect_retired(VaultFixture& vault, const GuardianResult& result) {
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << "ended by signal " << result.signal.value_or(0);
  tolva_test::expect_vault_retired(vault, result);
  EXPECT_FALSE(exists(vault.core_pid_file()));
}

// The owner on a real pty, the leader of its session and of the terminal's foreground process
// group, and the guardian it started in that group. Ctrl-C and Ctrl-\ reach the group through
// the line discipline; closing the master side hangs the terminal up, which ends the owner (the
// controlling process) with SIGHUP, and the kernel then sends SIGHUP to the group. The owner's
// end is each time also the session leader's, so the group gets SIGHUP after every one of them.
TEST(TerminalSignalsE2e, WhatEndsTheOwnerOnItsTerminalLeavesTheGuardianToRetireTheVault) {
  struct Case {
    const char* what;
    std::function<void(VaultFixture&)> act;
    int owner_signal;
  };
  auto type = [](const char* keys) {
    return [keys](VaultFixture& vault) {
      ASSERT_EQ(::write(vault.terminal_master(), keys, 1), 1) << std::strerror(errno);
    };
  };
  const Case cases[] = {
      {"Ctrl-C", type("\x03"), SIGINT},
      {"Ctrl-\\", type("\x1c"), SIGQUIT},
      {"closing the terminal", [](VaultFixture& vault) { vault.close_terminal(); }, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultOptions options;
    options.owner_on_terminal = true;
    VaultFixture vault(options);
    auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
    let_it_watch(*guardian);
    // The layout of an application run from a terminal: one session and one process group, the
    // terminal's foreground group, both led by the owner.
    const std::vector<std::string> owner = stat_fields(vault.owner_pid());
    const std::vector<std::string> watching = stat_fields(guardian->pid());
    ASSERT_GE(owner.size(), 6u);
    ASSERT_GE(watching.size(), 6u);
    const std::string leader = std::to_string(vault.owner_pid());
    EXPECT_EQ(owner[2], leader) << "pgrp";
    EXPECT_EQ(owner[3], leader) << "session";
    EXPECT_EQ(owner[5], leader) << "the terminal's foreground group";
    EXPECT_EQ(watching[2], leader) << "the guardian's pgrp";
    EXPECT_EQ(watching[3], leader) << "the guardian's session";
    EXPECT_EQ(watching[4], owner[4]) << "the guardian's terminal";
    EXPECT_NE(owner[4], "0");

    c.act(vault);

    ASSERT_TRUE(vault.wait_gone(vault.owner_pid(), 5s)) << "the owner outlived " << c.what;
    const int owner_status = vault.wait_status(vault.owner_pid()).value_or(0);
    EXPECT_TRUE(WIFSIGNALED(owner_status) && WTERMSIG(owner_status) == c.owner_signal) << owner_status;
    expect_retired(vault, tolva_test::finish(*guardian));
  }
}

// The other signals of a terminal and of job control, sent to the guardian itself while it
// watches and again while it retires (a stopped QEMU keeps the retirement going for its quit
// limit): none ends it or stops it. It ignores exactly the terminal's signals, so SIGTERM, and
// SIGWINCH and SIGCONT with their harmless defaults, keep their default dispositions.
TEST(SignalsE2e, TerminalAndJobControlSignalsNeitherEndNorStopTheGuardian) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 1);
  options.nodes[0].stop_qemu = true;
  VaultFixture vault(options);
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  let_it_watch(*guardian);
  const pid_t pid = guardian->pid();
  EXPECT_EQ(std::stoull(status_line(pid, "SigIgn"), nullptr, 16),
            signal_bits({SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}))
      << status_line(pid, "SigIgn");
  EXPECT_EQ(status_line(pid, "SigBlk"), "0000000000000000");

  const int signals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGCONT};
  auto send_all = [&](const char* phase) {
    for (int signo : signals) {
      ASSERT_EQ(::kill(pid, signo), 0);
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(guardian->alive()) << strsignal(signo) << " ended it " << phase;
      const std::vector<std::string> fields = stat_fields(pid);
      ASSERT_FALSE(fields.empty());
      EXPECT_NE(fields[0], "T") << strsignal(signo) << " stopped it " << phase;
    }
  };
  send_all("while it watches");

  vault.kill_owner();
  // The retirement runs on threads of its own: while they exist, it is under way.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (status_line(pid, "Threads") == "1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(status_line(pid, "Threads"), "1") << "no retirement under way";
  send_all("while it retires");
  expect_retired(vault, tolva_test::finish(*guardian));
}

// SIGTERM is how a retirement stops another guardian of the vault, and how a person stops one on
// purpose: it still ends a guardian that watches, and the vault is left as it was.
TEST(SignalsE2e, SigtermStillEndsAWatchingGuardian) {
  VaultFixture vault;
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  let_it_watch(*guardian);

  ASSERT_EQ(::kill(guardian->pid(), SIGTERM), 0);

  const GuardianResult result = tolva_test::finish(*guardian, 10s);
  EXPECT_EQ(result.signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(result.stderr_text, "");
  for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " was signalled";
  EXPECT_EQ(tolva_test::read_text(vault.runtime_json()), vault.record_text());
  EXPECT_EQ(tolva_test::read_text(vault.cluster_state_path()), vault.document_text());
}

// SIGSTOP cannot be ignored. A guardian stopped while its owner dies guards nothing until
// SIGCONT; then it finds the owner gone and retires the vault as usual.
TEST(SignalsE2e, AGuardianStoppedWhileItsOwnerDiesRetiresOnceContinued) {
  VaultFixture vault;
  auto guardian = vault.start_guardian(TOLVA_GUARDIAN_BINARY);
  let_it_watch(*guardian);

  ASSERT_EQ(::kill(guardian->pid(), SIGSTOP), 0);
  vault.kill_owner();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(guardian->alive());
  for (pid_t pid : vault.vault_pids()) EXPECT_FALSE(vault.gone(pid)) << "vault process " << pid << " ended";
  ASSERT_EQ(::kill(guardian->pid(), SIGCONT), 0);

  expect_retired(vault, tolva_test::finish(*guardian));
}

}  // namespace
