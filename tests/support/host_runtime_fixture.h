#pragma once
// A host runtime as the application leaves it on disk, for tests: runtime.json written the way
// an owner publishes it (whole, by rename), and an owner process that holds runtime.lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/host_runtime/inspection.h"
#include "tolva_qemu/host_runtime/runtime_record.h"
#include "testing/files.h"
#include <filesystem>

namespace tolva_test {

struct RecordSpec {
  uint8_t version = 1;
  uint32_t pid = 0;
  uint64_t start_time = 0;
  std::string executable = "/usr/bin/sleep";
  std::string nonce = "nonce-1";
  std::string state_dir = "/nonexistent/state";
  std::string control_endpoint;
  std::string acknowledgement_endpoint;
  std::vector<std::pair<uint32_t, uint64_t>> children;  // pid, start time
};

// The runtime.json `r` describes, in the owner's own form: a cli owner of "test-cluster" whose
// children are QEMUs.
inline std::string record_json(const RecordSpec& r) {
  namespace hr = tolva_qemu::host_runtime;
  hr::RuntimeRecord record;
  record.version = r.version;
  record.profile = hr::RuntimeProfile::Development;
  record.owner = hr::RuntimeOwner::Cli;
  record.pid = r.pid;
  record.process_start_time = r.start_time;
  record.executable = r.executable;
  record.cluster_name = "test-cluster";
  record.state_dir = r.state_dir;
  for (const auto& [pid, start] : r.children) {
    record.child_processes.push_back({pid, start, hr::RuntimeChildKind::Qemu});
  }
  record.nonce = r.nonce;
  record.control_endpoint = r.control_endpoint;
  record.acknowledgement_endpoint = r.acknowledgement_endpoint;
  record.acquired_at_unix_ms = 1700000000000;
  auto text = hr::encode_runtime_record(record);
  if (!text) throw std::runtime_error("cannot encode the runtime record: " + text.error().chain());
  return std::move(*text);
}

// A `sleep` process that holds runtime.lock itself (flock -F locks, then execs sleep in the
// same process), so one pid is both the lock holder and the recorded owner: killing it ends
// the owner and frees the lock together. `program` is the sleep it runs (a copy elsewhere, say).
struct LockHoldingOwner {
  Child child;
  uint64_t start_time = 0;
  std::string executable;  // canonical, as a record names it

  explicit LockHoldingOwner(const std::string& lock_path, const std::string& program = "/usr/bin/sleep")
      : executable(canonical(program)) {
    child = Child::spawn({"/usr/bin/flock", "-x", "-F", lock_path, program, "600"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto entry = tolva_qemu::helpers::read_process(static_cast<uint32_t>(child.pid()), {.details = true});
      if (entry && entry->executable == executable && lock_is_held(lock_path)) {
        start_time = entry->start_time;
        return;
      }
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("lock holder did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  uint32_t pid() const { return static_cast<uint32_t>(child.pid()); }

  // The record that names this process as the live owner.
  RecordSpec record(std::string nonce = "nonce-1") const {
    RecordSpec r;
    r.pid = pid();
    r.start_time = start_time;
    r.executable = executable;
    r.nonce = std::move(nonce);
    return r;
  }
};

// A plain `sleep` child with its real start time.
struct SleepingChild {
  Child child;
  uint64_t start_time = 0;
  SleepingChild() : child(Child::spawn({"/usr/bin/sleep", "600"})), start_time(process_start_time(child.pid())) {}
  uint32_t pid() const { return static_cast<uint32_t>(child.pid()); }
};

// The identity of a process that has ended and been reaped.
inline std::pair<uint32_t, uint64_t> dead_process() {
  SleepingChild c;
  c.child.kill_and_reap();
  return {c.pid(), c.start_time};
}

// A runtime directory of its own, removed afterwards.
struct RuntimeDir {
  tolva_test::TempDir temp;
  tolva_qemu::host_runtime::HostRuntime runtime{temp.file("rt")};
  RuntimeDir() { std::filesystem::create_directory(runtime.runtime_dir); }
  std::string lock() const { return runtime.lock_path(); }
  std::string json() const { return runtime.record_path(); }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  void publish(const RecordSpec& r) const { tolva_test::publish_text(json(), tolva_test::record_json(r)); }
};

// A record whose owner is a process that has already ended.
inline RecordSpec dead_owner() {
  auto [pid, start] = tolva_test::dead_process();
  RecordSpec r;
  r.pid = pid;
  r.start_time = start;
  return r;
}

// runtime.lock locked by a process that exits at once (an owner now gone) through a descriptor
// that `keepers` sleeps keep, as the children of an owner that forked them, or started them
// without close-on-exec, keep it. With `keep_own`, this process keeps the descriptor too.
struct KeptLock {
  std::vector<Child> keepers;
  std::vector<uint64_t> start_times;
  tolva_qemu::UniqueFd own;

  KeptLock(const std::string& lock_path, size_t count, bool keep_own) {
    tolva_qemu::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot open " + lock_path);
    auto owner = tolva_test::run({.argv = {"/usr/bin/flock", "-x", std::to_string(fd.get())},
                                  .inherited_fds = {fd.get()}});
    if (owner.exit_code() != 0) throw std::runtime_error("flock failed: " + owner.err);
    for (size_t i = 0; i < count; ++i) {
      keepers.push_back(Child::start({.argv = {"/usr/bin/sleep", "600"}, .inherited_fds = {fd.get()}}));
      start_times.push_back(tolva_test::process_start_time(keepers.back().pid()));
    }
    if (keep_own) own = std::move(fd);
  }
  std::pair<uint32_t, uint64_t> keeper(size_t i) const {
    return {static_cast<uint32_t>(keepers[i].pid()), start_times[i]};
  }
};

}  // namespace tolva_test
