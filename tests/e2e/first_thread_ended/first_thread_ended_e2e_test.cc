// The built guardian retiring a real vault with a process of it whose first thread has ended
// (its main returned through pthread_exit) while another thread runs on: the process's state
// letter shows Z, yet it runs, and the retirement must end it and wait for it like any other.
// Runs inside a private pid namespace: every signal the guardian sends stays among the processes
// of this test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"

namespace {

using namespace std::chrono_literals;
using tolva_qemu::host_runtime::RuntimeChildKind;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

using tolva_test::exists;

// Starts tolva_test_threads first-thread-ends with `args` as a child of the fixture, and waits
// until its first thread has ended.
pid_t start_first_thread_ended(VaultFixture& vault, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{tolva_test::threads_program(), "first-thread-ends"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = vault.spawn(argv);
  EXPECT_TRUE(tolva_test::wait_until_first_thread_ended(pid)) << pid;
  return pid;
}

// The retirement succeeded, and only once `pid` was gone: the fixture reaps it at the first look
// after the guardian's end, without waiting for it.
void expect_retired_after(VaultFixture& vault, const tolva_test::GuardianResult& result, pid_t pid) {
  EXPECT_TRUE(vault.gone(pid)) << "the guardian reported success while " << pid << " still ran";
  tolva_test::expect_vault_retired(vault, result, {.stdout_empty = false, .document = false});
}

TEST(FirstThreadEndedE2e, ARecordedChildIsKilledAndWaitedFor) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const pid_t child = start_first_thread_ended(vault);
  auto record = vault.record();
  record.child_processes.push_back(
      {static_cast<uint32_t>(child), tolva_test::process_start_time(child), RuntimeChildKind::Unknown});
  vault.publish_record(record);

  expect_retired_after(vault, tolva_test::retire(vault), child);
}

// Not recorded anywhere: only its command line, shown by the thread that runs on, ties it to the
// cluster.
TEST(FirstThreadEndedE2e, AQemuFoundByTheClusterDirectoryIsKilledAndWaitedFor) {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  VaultFixture vault(options);
  const pid_t qemu = start_first_thread_ended(
      vault, {"qemu-system-x86_64", "-drive", "file=" + vault.cluster_dir() + "/extra-disk.qcow2,if=virtio"});

  expect_retired_after(vault, tolva_test::retire(vault), qemu);
}

}  // namespace
