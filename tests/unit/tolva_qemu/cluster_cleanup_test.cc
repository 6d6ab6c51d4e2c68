// The cleanup kills QEMU processes it discovers by scope over the whole process table. Every
// test therefore works in its own temporary state directory (the scope can only match this
// test's children), and CTest runs this executable inside a private pid namespace.

#include "tolva_qemu/cluster_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "support/fake_os.h"
#include "support/forwarding_os.h"
#include "support/journal_socket.h"
#include "testing/qemu.h"
#include "testing/vault_fixture.h"
#include "support/test_support.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/cluster_state/store.h"
#include "tolva_qemu/helpers/process_identity.h"

namespace {

using namespace std::chrono_literals;
using tolva_qemu::Error;
using tolva_qemu::Path;
using tolva_qemu::ProgressEvent;
using tolva_qemu::ProgressLevel;
using tolva_qemu::Result;
using tolva_qemu::cluster_state::ClusterState;
using tolva_qemu::cluster_state::ControlEndpoint;
using tolva_qemu::cluster_state::NodeState;
using tolva_qemu::CleanupContext;
using tolva_qemu::helpers::KillOutcome;
using tolva_qemu::host_runtime::RuntimeChildKind;
using tolva_qemu::host_runtime::RuntimeChildProcess;
using tolva_test::Child;
using tolva_test::FakeOs;
using tolva_test::ForwardingOs;
using tolva_test::recycle;
using tolva_test::survives;
using tolva_test::TempDir;

namespace cs = tolva_qemu::cluster_state;
namespace helpers = tolva_qemu::helpers;
namespace log = tolva_qemu::log;

constexpr ProgressLevel Info = ProgressLevel::Info;
constexpr ProgressLevel Warn = ProgressLevel::Warn;

struct Report {
  ProgressLevel level;
  std::string text;
  bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << (r.level == Warn ? "WARN " : r.level == Info ? "INFO " : "ERROR ") << r.text;
}

class RecordingSink : public tolva_qemu::ProgressSink {
 public:
  void report(ProgressEvent event) override {
    auto& log = std::get<ProgressEvent::Log>(event.value);
    std::lock_guard lock(mu_);
    reports_.push_back({log.level, log.message});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
};

KillOutcome refused() { return {KillOutcome::PermissionDenied, EPERM}; }

uint32_t upid(const Child& c) { return static_cast<uint32_t>(c.pid()); }

Child start_sleep(const std::string& program = "/usr/bin/sleep") { return Child::spawn({program, "300"}); }

// A handle on a child of the test (taken as the cleanup takes them: once its identity is known).
helpers::ProcessHandle pin(const Child& c) {
  auto process = helpers::ProcessHandle::open(upid(c));
  if (!process) throw std::runtime_error("cannot take a handle on a child");
  return *process;
}

std::vector<helpers::ProcessHandle> pin_all(std::initializer_list<const Child*> children) {
  std::vector<helpers::ProcessHandle> out;
  for (const Child* c : children) out.push_back(pin(*c));
  return out;
}

// A handle whose process has ended and been reaped since it was taken.
helpers::ProcessHandle gone_process() {
  Child c = start_sleep();
  auto process = pin(c);
  c.kill_and_reap();
  return process;
}

RuntimeChildProcess target_of(const Child& c, RuntimeChildKind kind) {
  return {upid(c), tolva_test::process_start_time(c.pid()), kind};
}

bool died_of_sigkill(Child& c) {
  if (!tolva_test::wait_until_gone(c.pid(), 10000)) return false;
  int status = c.wait();
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

using tolva_test::exists;

// A socket file nobody listens on any more, as a QEMU or swtpm that was killed leaves behind.
void leave_socket_file(const std::string& path) {
  tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path);
  }
}

// Records the cleanup's waits (their limits, and how long each took); waits for real, as the OS
// does (ending once the processes waited for are gone), only where the test needs the time to
// pass. `during` runs in each wait.
struct Pauses {
  bool really = false;
  std::function<void(std::chrono::nanoseconds)> during;
  std::vector<std::chrono::nanoseconds> taken;
  std::vector<std::chrono::steady_clock::duration> lasted;
};

// The waits of an Os go to a Pauses; signals and escalations go on to the Os it wraps.
class RecordedWaits : public helpers::OsWrapper {
 public:
  RecordedWaits(helpers::OsPtr target, Pauses& pauses) : OsWrapper(std::move(target)), pauses_(pauses) {}
  void wait_for_exit(std::span<const helpers::ProcessHandle> processes, std::chrono::nanoseconds longest) override {
    record(longest, [&] { OsWrapper::wait_for_exit(processes, longest); });
  }
  void pause(std::chrono::nanoseconds longest) override {
    record(longest, [&] { OsWrapper::pause(longest); });
  }

 private:
  void record(std::chrono::nanoseconds longest, const std::function<void()>& really_wait) {
    const auto start = std::chrono::steady_clock::now();
    pauses_.taken.push_back(longest);
    if (pauses_.during) pauses_.during(longest);
    if (pauses_.really) really_wait();
    pauses_.lasted.push_back(std::chrono::steady_clock::now() - start);
  }

  Pauses& pauses_;
};

helpers::OsPtr with_pauses(helpers::OsPtr os, Pauses& pauses) {
  return std::make_shared<RecordedWaits>(std::move(os), pauses);
}

// The cleanup and its QEMU step as the retirement runs them: the cluster located first, with
// the same context. cleanup_as_it_comes gives a failed save in the outcome, where the cleanup
// hands it back; cleanup makes it the error, as the retirement ends in it.
tolva_qemu::Result<tolva_qemu::CleanupOutcome> cleanup_as_it_comes(const CleanupContext& context,
                                                                   const std::string& name,
                                                                   std::span<const RuntimeChildProcess> targets) {
  return cleanup_cluster_processes(context, locate_cluster(context, name), targets);
}
tolva_qemu::Result<tolva_qemu::CleanupOutcome> cleanup(const CleanupContext& context, const std::string& name,
                                                       std::span<const RuntimeChildProcess> targets) {
  auto result = cleanup_as_it_comes(context, name, targets);
  if (result && result->save_error) return tolva_qemu::fail(std::move(*result->save_error));
  return result;
}

// A context for the swtpm and vmnet-helper steps, which only report and signal.
CleanupContext reporting_to(const tolva_qemu::ProgressSinkPtr& sink, helpers::OsPtr os = helpers::real_os()) {
  CleanupContext context;
  context.sink = sink;
  context.os = std::move(os);
  return context;
}

void kill_qemu(const CleanupContext& context, const std::string& name,
               std::span<const helpers::ProcessHandle> recorded) {
  kill_cluster_qemu(context, locate_cluster(context, name), recorded);
}

// One cluster in a temporary state directory: slot and name differ, so the slot has to be
// found by the name inside the document.
struct Cluster {
  TempDir tmp;
  Path state_dir = tmp.path() + "/state";
  std::string name = "tolva-local";
  std::string slot = "vault-slot";
  Path dir = state_dir + "/clusters/" + slot;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeOs> fake = std::make_shared<FakeOs>();

  Cluster() { std::filesystem::create_directories(dir); }

  // The fake control unless `real_kills`; real waits.
  CleanupContext context(bool real_kills = false) const {
    CleanupContext c;
    c.base_dir = tmp.path() + "/unused";
    c.state_dir = state_dir;
    c.sink = sink;
    if (!real_kills) c.os = fake;
    return c;
  }
  // The same with its waits going to `pauses`.
  CleanupContext context(Pauses& pauses, bool real_kills = false) const {
    CleanupContext c = context(real_kills);
    c.os = with_pauses(c.os, pauses);
    return c;
  }

  NodeState node(const std::string& node_name, ControlEndpoint monitor) const {
    NodeState n;
    n.name = node_name;
    n.mac = "52:54:00:12:34:56";
    n.monitor_endpoint = std::move(monitor);
    n.disk_paths = {dir + "/" + node_name + ".qcow2"};
    n.log_file = dir + "/" + node_name + ".log";
    n.swtpm_state_dir = dir + "/" + node_name + "-tpm";
    return n;
  }

  ClusterState state(std::vector<NodeState> nodes) const {
    ClusterState s;
    s.format = 2;
    s.slot = slot;
    s.name = name;
    s.nodes = std::move(nodes);
    s.schematic_id = "376567988ad370138ad8b2698212367b8edcb69b5fd68c80be1f2ec7d603b4ba";
    s.talos_version = "v1.9.1";
    s.created_at = "2026-12-18T09:30:00Z";
    return s;
  }

  void write(const ClusterState& s) const {
    auto w = cs::write_cluster_state_file(state_dir, s);
    if (!w) throw std::runtime_error(w.error().chain());
  }

  ClusterState saved() const {
    auto loaded = cs::load_cluster_state_file(state_dir, slot);
    if (!loaded || !*loaded) throw std::runtime_error("no saved cluster state");
    return **loaded;
  }
};

ClusterState retired(ClusterState s) { return tolva_test::without_node_processes(std::move(s)); }

TEST(CleanupClusterProcesses, WithoutADocumentOnlyTheScopedKillRunsAndNothingIsWritten) {
  Cluster cluster;
  std::filesystem::remove_all(cluster.state_dir);
  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
  EXPECT_TRUE(cluster.fake->kills.empty());
  EXPECT_TRUE(pauses.taken.empty());
  EXPECT_FALSE(exists(cluster.state_dir));
}

TEST(CleanupClusterProcesses, WithoutADocumentAQemuUnderTheClusterDirectoryIsStillKilled) {
  Cluster cluster;
  std::filesystem::remove_all(cluster.state_dir);
  // Without a document the slot is the cluster's name.
  Path dir = cluster.state_dir + "/clusters/" + cluster.name;
  std::filesystem::create_directories(dir);
  auto stray = tolva_test::start_qemu_unix(dir + "/node-0.monitor");
  TempDir elsewhere;
  auto foreign = tolva_test::start_qemu_unix(elsewhere.file("node-0.monitor"));

  Pauses pauses;
  auto result = cleanup(cluster.context(pauses, true), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();
  std::string p = std::to_string(stray.child.pid());
  EXPECT_EQ(cluster.sink->reports(),
            (std::vector<Report>{{Info, "Killing 1 QEMU PID(s): " + p + " (recorded=[] inspected=[" + p + "])"},
                                 {Info, "QEMU processes killed (unprivileged)"}}));
  EXPECT_TRUE(died_of_sigkill(stray.child));
  EXPECT_FALSE(tolva_test::child_ended(foreign.child.pid()));
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_FALSE(exists(dir + "/cluster-state.json"));
}

// An swtpm and a vmnet-helper that name the cluster directory as a whole path are the cluster's
// whoever started them (the core that supervises the nodes, since anything was recorded): the
// cleanup kills them, with a document and without one, while the same programs under a sibling
// cluster's directory live on. A real swtpm stands for the one, a copy of sleep whose path is in
// the directory for the other.
TEST(CleanupClusterProcesses, SwtpmAndVmnetHelpersUnderTheClusterDirectoryAreKilledWhoeverStartedThem) {
  for (const bool with_document : {true, false}) {
    SCOPED_TRACE(with_document ? "with a document" : "without a document");
    Cluster cluster;
    // Without a document the slot is the cluster's name.
    const Path dir = with_document ? cluster.dir : cluster.state_dir + "/clusters/" + cluster.name;
    const Path sibling = dir + "-old";
    std::filesystem::create_directories(dir + "/node-0.tpm");
    std::filesystem::create_directories(sibling);
    if (with_document) cluster.write(cluster.state({}));
    Child swtpm = Child::spawn({"/usr/bin/swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir + "/node-0.tpm",
                                "--ctrl", "type=unixio,path=" + dir + "/node-0.swtpm.sock"});
    std::vector<Child> helpers;
    for (const Path& at : {dir, sibling}) {
      std::filesystem::copy_file("/usr/bin/sleep", at + "/vmnet-helper");
      helpers.push_back(start_sleep(at + "/vmnet-helper"));
      ASSERT_TRUE(tolva_test::wait_until_shown(helpers.back().pid(), at + "/vmnet-helper"));
    }
    std::filesystem::copy_file("/usr/bin/sleep", sibling + "/swtpm");
    Child foreign_swtpm = start_sleep(sibling + "/swtpm");
    ASSERT_TRUE(tolva_test::wait_until_shown(foreign_swtpm.pid(), sibling + "/swtpm"));
    ASSERT_TRUE(tolva_test::wait_until_shown(swtpm.pid(), "/usr/bin/swtpm"));

    Pauses pauses;
    auto result = cleanup(cluster.context(pauses, true), cluster.name, {});
    ASSERT_TRUE(result) << result.error().chain();

    EXPECT_TRUE(died_of_sigkill(swtpm));
    EXPECT_TRUE(died_of_sigkill(helpers[0]));
    EXPECT_TRUE(survives(helpers[1])) << "the sibling cluster's vmnet-helper was killed";
    EXPECT_TRUE(survives(foreign_swtpm)) << "the sibling cluster's swtpm was killed";
    const auto reports = cluster.sink->reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(std::vector(reports.end() - 2, reports.end()),
              (std::vector<Report>{{Info, fmt::format("Killed 1 swtpm PID(s): [{}]", upid(swtpm))},
                                   {Info, fmt::format("Killed 1 vmnet-helper PID(s): [{}]", upid(helpers[0]))}}));
  }
}

TEST(CleanupClusterProcesses, RealNodesQuitThroughTheirMonitorsBeforeAnythingIsKilled) {
  Cluster cluster;
  auto unix_qemu = tolva_test::start_qemu_unix(cluster.dir + "/node-0.monitor");
  auto tcp_qemu = tolva_test::start_qemu_tcp({"-pidfile", cluster.dir + "/node-1.pid"});
  NodeState n0 = cluster.node("node-0", unix_qemu.endpoint);
  n0.pid = upid(unix_qemu.child);
  n0.pid_start_time = tolva_test::process_start_time(unix_qemu.child.pid());
  NodeState n1 = cluster.node("node-1", tcp_qemu.endpoint);
  n1.pid = upid(tcp_qemu.child);
  ClusterState original = cluster.state({n0, n1});
  cluster.write(original);
  std::vector<RuntimeChildProcess> targets = {target_of(unix_qemu.child, RuntimeChildKind::Qemu),
                                              target_of(tcp_qemu.child, RuntimeChildKind::Qemu)};

  Pauses pauses;
  pauses.really = true;
  auto result = cleanup(cluster.context(pauses, true), cluster.name, targets);
  ASSERT_TRUE(result) << result.error().chain();

  for (auto* q : {&unix_qemu, &tcp_qemu}) EXPECT_TRUE(tolva_test::quits_by_itself(*q)) << q->child.pid();
  // Both were gone by the time the kill lists were drawn up, so neither is even recorded.
  EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
  // The quit settle only: nothing was signalled, so no QEMU settle.
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{750ms}));
  EXPECT_EQ(cluster.saved(), retired(original));
  EXPECT_FALSE(exists(cluster.dir + "/node-0.monitor"));
}

// The quit settle waits for the QEMUs that could be asked to quit, the QEMU settle for the QEMUs
// that were signalled, and each ends once they are gone. Cooperative QEMUs end it within
// milliseconds; a QEMU that does not go (here stopped, so its monitor never answers, as one still
// busy after "quit" would not exit) gets the whole 750 ms, then SIGKILL, and the QEMU settle ends
// with its death.
TEST(CleanupClusterProcesses, TheSettlesEndOnceTheirQemusAreGoneAndLastWhileOneStays) {
  for (const bool one_stopped : {false, true}) {
    SCOPED_TRACE(one_stopped ? "one QEMU stopped" : "every QEMU quits");
    Cluster cluster;
    auto quitting = tolva_test::start_qemu_unix(cluster.dir + "/node-0.monitor");
    auto other = tolva_test::start_qemu_tcp({"-pidfile", cluster.dir + "/node-1.pid"});
    if (one_stopped) {
      ASSERT_EQ(::kill(other.child.pid(), SIGSTOP), 0);
    }
    NodeState n0 = cluster.node("node-0", quitting.endpoint);
    n0.pid = upid(quitting.child);
    NodeState n1 = cluster.node("node-1", other.endpoint);
    n1.pid = upid(other.child);
    cluster.write(cluster.state({n0, n1}));
    const std::vector<RuntimeChildProcess> targets = {target_of(quitting.child, RuntimeChildKind::Qemu),
                                                      target_of(other.child, RuntimeChildKind::Qemu)};

    Pauses pauses;
    pauses.really = true;
    auto result = cleanup(cluster.context(pauses, true), cluster.name, targets);
    ASSERT_TRUE(result) << result.error().chain();

    EXPECT_TRUE(tolva_test::quits_by_itself(quitting));
    if (!one_stopped) {
      EXPECT_TRUE(tolva_test::quits_by_itself(other));
      EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{750ms}));
      ASSERT_EQ(pauses.lasted.size(), 1u);
      EXPECT_LT(pauses.lasted[0], 375ms) << "the quit settle outlasted the QEMUs it waited for";
      EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
    } else {
      EXPECT_TRUE(died_of_sigkill(other.child));
      EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{750ms, 1s}));
      ASSERT_EQ(pauses.lasted.size(), 2u);
      EXPECT_GE(pauses.lasted[0], 750ms) << "the quit settle ended while a QEMU still ran";
      EXPECT_LT(pauses.lasted[1], 500ms) << "the QEMU settle outlasted the killed QEMU";
      const std::string p = std::to_string(other.child.pid());
      EXPECT_EQ(cluster.sink->reports(),
                (std::vector<Report>{
                    {Info, "Killing 1 QEMU PID(s): " + p + " (recorded=[" + p + "] inspected=[" + p + "])"},
                    {Info, "QEMU processes killed (unprivileged)"}}));
    }
  }
}

// Node 0's processes are vouched for by the targets; node 1's are not (a QEMU pid whose start
// time differs, as after pid reuse; an swtpm with no target at all; a vmnet-helper with a wrong
// start time). Only node 0's are signalled, and the document comes out cleared either way.
TEST(CleanupClusterProcesses, SignalsOnlyWhatTheTargetsVouchForAndSavesTheClearedDocument) {
  struct Case {
    const char* what;
    std::function<KillOutcome(uint32_t)> outcome;
    Result<bool> privileged;
    // Given the qemu, swtpm and vmnet-helper pids of node 0.
    std::function<std::vector<Report>(uint32_t, uint32_t, uint32_t)> reports;
    size_t privileged_commands;
  };
  const Case cases[] = {
      {"kills accepted", [](uint32_t) { return KillOutcome{KillOutcome::Killed, 0}; }, true,
       [](uint32_t q, uint32_t s, uint32_t v) {
         return std::vector<Report>{
             {Info, fmt::format("Killing 1 QEMU PID(s): {} (recorded=[{}] inspected=[])", q, q)},
             {Info, "QEMU processes killed (unprivileged)"},
             {Info, fmt::format("Killed 1 swtpm PID(s): [{}]", s)},
             {Info, fmt::format("Killed 1 vmnet-helper PID(s): [{}]", v)}};
       },
       0},
      {"every kill refused, no way to escalate", [](uint32_t) { return refused(); },
       tolva_qemu::fail(Error::plain("Failed to run osascript: No such file or directory")),
       [](uint32_t q, uint32_t s, uint32_t) {
         return std::vector<Report>{
             {Info, fmt::format("Killing 1 QEMU PID(s): {} (recorded=[{}] inspected=[])", q, q)},
             {Warn, "Privileged kill failed: Failed to run osascript: No such file or directory"},
             {Warn, fmt::format("SIGKILL failed for swtpm PID {}: Operation not permitted", s)},
             {Warn, "Privileged kill for vmnet-helper failed: Failed to run osascript: No such file or directory"}};
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cluster cluster;
    cluster.fake->outcome = c.outcome;
    cluster.fake->privileged = c.privileged;
    Child qemu0 = start_sleep(), swtpm0 = start_sleep(), vmnet0 = start_sleep();
    Child qemu1 = start_sleep(), swtpm1 = start_sleep(), vmnet1 = start_sleep();

    // Node 0's monitor socket is already gone; node 1's is a leftover socket that refuses.
    NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.monitor"));
    n0.pid = upid(qemu0);
    n0.swtpm_pid = upid(swtpm0);
    n0.vmnet_helper_pid = upid(vmnet0);
    n0.swtpm_socket = cluster.dir + "/node-0.swtpm";
    NodeState n1 = cluster.node("node-1", tolva_test::unix_endpoint(cluster.dir + "/node-1.monitor"));
    n1.pid = upid(qemu1);
    n1.pid_start_time = 1;
    n1.swtpm_pid = upid(swtpm1);
    n1.vmnet_helper_pid = upid(vmnet1);
    n1.swtpm_socket = cluster.dir + "/node-1.swtpm";
    for (auto* f : {"node-1.monitor", "node-0.swtpm", "node-1.swtpm"}) leave_socket_file(cluster.dir + "/" + f);
    ClusterState original = cluster.state({n0, n1});
    cluster.write(original);

    auto reused = [](const Child& c) {
      auto t = target_of(c, RuntimeChildKind::Qemu);
      t.process_start_time -= 3600;
      return t;
    };
    std::vector<RuntimeChildProcess> targets = {
        target_of(qemu0, RuntimeChildKind::Qemu), target_of(swtpm0, RuntimeChildKind::Swtpm),
        target_of(vmnet0, RuntimeChildKind::VmnetHelper), reused(qemu1), reused(vmnet1)};

    Pauses pauses;
    auto result = cleanup(cluster.context(pauses), cluster.name, targets);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(cluster.fake->kills, (std::vector<uint32_t>{upid(qemu0), upid(swtpm0), upid(vmnet0)}));
    EXPECT_EQ(cluster.sink->reports(), c.reports(upid(qemu0), upid(swtpm0), upid(vmnet0)));
    EXPECT_EQ(cluster.fake->commands.size(), c.privileged_commands);
    EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{750ms, 1s}));
    EXPECT_EQ(cluster.saved(), retired(original));
    for (auto* f : {"node-1.monitor", "node-0.swtpm", "node-1.swtpm"}) {
      EXPECT_FALSE(exists(cluster.dir + "/" + f)) << f;
    }
  }
}

// What still runs is never erased. A node whose pid and start time name a process that outlived
// the kills (no target vouches for it, and its command line is no QEMU's of the cluster
// directory) keeps every process field and its socket files, says so, and is handed back for
// the retirement to wait for; it is not signalled. A node whose pid is gone, whose start time
// names another process, or that has no start time to check names nothing running, and is
// cleared as always.
TEST(CleanupClusterProcesses, ANodeWhoseQemuStillRunsKeepsItsFieldsAndSockets) {
  Cluster cluster;
  Child running = start_sleep(), reused = start_sleep(), unchecked = start_sleep(), gone = start_sleep();
  const uint64_t running_start = tolva_test::process_start_time(running.pid());
  const uint64_t gone_start = tolva_test::process_start_time(gone.pid());
  gone.kill_and_reap();
  std::vector<NodeState> nodes;
  for (const auto& [name, child, start] :
       {std::tuple{"node-0", &running, std::optional<uint64_t>(running_start)},
        std::tuple{"node-1", &reused, std::optional<uint64_t>(tolva_test::process_start_time(reused.pid()) - 3600)},
        std::tuple{"node-2", &unchecked, std::optional<uint64_t>()},
        std::tuple{"node-3", &gone, std::optional<uint64_t>(gone_start)}}) {
    NodeState n = cluster.node(name, tolva_test::unix_endpoint(cluster.dir + "/" + name + ".monitor"));
    n.pid = upid(*child);
    n.pid_start_time = start;
    n.swtpm_pid = upid(*child);
    n.vmnet_helper_pid = upid(*child);
    n.swtpm_socket = cluster.dir + "/" + name + ".swtpm";
    leave_socket_file(cluster.dir + "/" + name + ".monitor");
    leave_socket_file(*n.swtpm_socket);
    nodes.push_back(n);
  }
  ClusterState original = cluster.state(nodes);
  cluster.write(original);
  tolva_test::LogCapture capture(tolva_qemu::log::Level::Warn);

  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();

  EXPECT_EQ(result->running_nodes,
            (std::vector<RuntimeChildProcess>{{upid(running), running_start, RuntimeChildKind::Qemu}}));
  EXPECT_TRUE(cluster.fake->kills.empty());
  ClusterState expected = retired(original);
  expected.nodes[0] = original.nodes[0];
  EXPECT_EQ(cluster.saved(), expected);
  for (const std::string name : {"node-0.monitor", "node-0.swtpm"}) EXPECT_TRUE(exists(cluster.dir + "/" + name)) << name;
  for (const std::string name : {"node-1.monitor", "node-1.swtpm", "node-2.monitor", "node-3.swtpm"}) {
    EXPECT_FALSE(exists(cluster.dir + "/" + name)) << name;
  }
  const auto kept = capture.messages(std::string(tolva_qemu::log::kTargetHelpers));
  const auto is_kept = [](const std::string& m) {
    return m.ends_with(" is kept in the cluster state: it still runs.");
  };
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), is_kept), 1);
}

// Each kill step of the cleanup reaches the log through the process layer, its processes named
// by their kind: every signal, and each step's one privileged kill.
TEST(CleanupClusterProcesses, EveryKillAndPrivilegedStepIsAnEventWithTheProcessKind) {
  Cluster cluster;
  cluster.fake->outcome = [](uint32_t) { return refused(); };
  Child qemu = start_sleep(), swtpm = start_sleep(), vmnet = start_sleep();
  NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.monitor"));
  n0.pid = upid(qemu);
  n0.swtpm_pid = upid(swtpm);
  n0.vmnet_helper_pid = upid(vmnet);
  cluster.write(cluster.state({n0}));
  const std::vector<RuntimeChildProcess> targets = {target_of(qemu, RuntimeChildKind::Qemu),
                                                    target_of(swtpm, RuntimeChildKind::Swtpm),
                                                    target_of(vmnet, RuntimeChildKind::VmnetHelper)};
  tolva_test::LogCapture capture(tolva_qemu::log::Level::Info);
  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, targets);
  ASSERT_TRUE(result) << result.error().chain();

  const auto refusal = [](const Child& c, const char* kind) {
    return fmt::format("WARN Signal SIGKILL to {1} {0} of node node-0 refused: Operation not permitted; it needs "
                       "administrator rights. pid={0} kind={1} node=node-0 signal=SIGKILL outcome=PermissionDenied "
                       "error=Operation not permitted",
                       c.pid(), kind);
  };
  const auto escalation = [](const Child& c, const char* kind) {
    return fmt::format("WARN Escalated to a privileged kill of {1} {0} of node node-0 (\"kill -9 {0}\"): the command "
                       "ran. pids=[{0}] kind={1} command=kill -9 {0} outcome=RanOk",
                       c.pid(), kind);
  };
  const std::string monitor = cluster.dir + "/node-0.monitor";
  EXPECT_EQ(capture.lines(tolva_qemu::log::kTargetHelpers),
            (std::vector<std::string>{fmt::format("INFO Did not ask QEMU {0} of node node-0 to quit through its "
                                                  "monitor {1}: its socket file is gone. node=node-0 kind=QEMU "
                                                  "pid={0} endpoint={1} outcome=Skipped reason=its socket file is gone",
                                                  qemu.pid(), monitor),
                                      refusal(qemu, "QEMU"), escalation(qemu, "QEMU"), refusal(swtpm, "swtpm"),
                                      refusal(vmnet, "vmnet-helper"), escalation(vmnet, "vmnet-helper"),
                                      "INFO Cluster state " + cluster.dir +
                                          "/cluster-state.json saved, the nodes' processes cleared. path=" +
                                          cluster.dir + "/cluster-state.json"}));
}

// A real swtpm started with --terminate ends by itself some 10 ms after its QEMU is killed, and
// its pid is free long before the swtpm step. A process that takes that pid meanwhile is not the
// swtpm the record names and must survive.
TEST(CleanupClusterProcesses, AnSwtpmThatEndedWithItsQemuIsNotKilledOnItsRecycledPid) {
  Cluster cluster;
  const std::string tpm_dir = cluster.dir + "/node-0.tpm", tpm_socket = cluster.dir + "/node-0.swtpm.sock";
  const std::string monitor = cluster.dir + "/node-0.monitor";
  std::filesystem::create_directories(tpm_dir);
  Child swtpm = Child::spawn({"/usr/bin/swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + tpm_dir, "--ctrl",
                              "type=unixio,path=" + tpm_socket, "--terminate"});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!exists(tpm_socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists(tpm_socket)) << "swtpm never created its control socket";
  // The monitor is only there to tell when QEMU is up (it has then connected its TPM); the
  // document names another path, so the cleanup sends no quit and has to kill this QEMU.
  Child qemu = Child::spawn({tolva_test::kQemuBinary, "-M", "q35", "-S", "-nodefaults", "-display", "none",
                             "-monitor", "unix:" + monitor + ",server=on,wait=off", "-chardev",
                             "socket,id=chrtpm,path=" + tpm_socket, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                             "-device", "tpm-tis,tpmdev=tpm0"});
  ASSERT_TRUE(tolva_test::monitor_prompts(tolva_test::unix_endpoint(monitor), 20s)) << "QEMU never came up";

  NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.gone"));
  n0.pid = upid(qemu);
  n0.swtpm_pid = upid(swtpm);
  n0.swtpm_socket = tpm_socket;
  ClusterState original = cluster.state({n0});
  cluster.write(original);
  const std::vector<RuntimeChildProcess> targets = {target_of(qemu, RuntimeChildKind::Qemu),
                                                    target_of(swtpm, RuntimeChildKind::Swtpm)};

  std::optional<Child> newcomer;
  int swtpm_status = -1;
  Pauses pauses;
  pauses.during = [&](std::chrono::nanoseconds d) {
    if (d != 1s) return;
    // The QEMU settle: the swtpm ends by itself, and its pid goes to another process.
    EXPECT_TRUE(tolva_test::wait_until_gone(swtpm.pid(), 5000));
    swtpm_status = swtpm.wait();
    newcomer = tolva_test::spawn_on_pid(swtpm.pid(), {"/usr/bin/sleep", "300"});
  };
  auto result = cleanup(cluster.context(pauses, true), cluster.name, targets);
  ASSERT_TRUE(result) << result.error().chain();

  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(survives(*newcomer)) << "the process on the swtpm's old pid was killed";
  EXPECT_TRUE(WIFEXITED(swtpm_status)) << "the swtpm ended by itself, not by our signal: " << swtpm_status;
  const std::string q = std::to_string(qemu.pid());
  EXPECT_EQ(cluster.sink->reports(),
            (std::vector<Report>{
                {Info, "Killing 1 QEMU PID(s): " + q + " (recorded=[" + q + "] inspected=[" + q + "])"},
                {Info, "QEMU processes killed (unprivileged)"}}));
  EXPECT_TRUE(died_of_sigkill(qemu));
  EXPECT_EQ(cluster.saved(), retired(original));
}

// The handles the retirement took on the targets before anything was signalled serve the
// cleanup: a process such a handle holds is signalled through it while it runs, and once it has
// ended its target is gone, even when another process took its pid within the same second (and
// so shows the recorded start time).
TEST(CleanupClusterProcesses, TheCallersPinsOnTheTargetsStandForThem) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the pinned swtpm ended, its pid taken in the same second" : "the pinned swtpm runs");
    Cluster cluster;
    Child swtpm = Child::spawn({"/usr/bin/sleep", "300"});
    RuntimeChildProcess target = target_of(swtpm, RuntimeChildKind::Swtpm);
    auto pin = helpers::pin_process(target.pid, target.process_start_time);
    ASSERT_TRUE(pin);
    std::optional<Child> newcomer;
    // A new second may begin between the two starts: then the newcomer is told apart by its start
    // time anyway, and the case is tried again.
    for (int attempt = 0; ended && attempt < 5; ++attempt) {
      newcomer = recycle(swtpm);
      if (tolva_test::process_start_time(newcomer->pid()) == target.process_start_time) break;
      swtpm = std::move(*newcomer);
      newcomer.reset();
      target = target_of(swtpm, RuntimeChildKind::Swtpm);
      pin = helpers::pin_process(target.pid, target.process_start_time);
      ASSERT_TRUE(pin);
    }
    ASSERT_EQ(ended, newcomer.has_value()) << "no newcomer within its predecessor's second";

    NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.gone"));
    n0.swtpm_pid = target.pid;
    cluster.write(cluster.state({n0}));
    CleanupContext context = cluster.context();
    context.target_pins = {*pin};
    auto result = cleanup(context, cluster.name, std::vector{target});
    ASSERT_TRUE(result) << result.error().chain();

    if (ended) {
      EXPECT_TRUE(cluster.fake->kills.empty());
      EXPECT_TRUE(survives(*newcomer)) << "the process on the swtpm's old pid was signalled";
    } else {
      EXPECT_EQ(cluster.fake->kills, std::vector<uint32_t>{target.pid});
    }
  }
}

// The test is pid 1 of its namespace here, and a document and record that name pid 1 for every
// process of a node get no signal for it.
TEST(CleanupClusterProcesses, PidOneInTheDocumentIsNeverSignalled) {
  ASSERT_EQ(::getpid(), 1) << "run through CTest, in a pid namespace of its own";
  Cluster cluster;
  NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.monitor"));
  n0.pid = 1;
  n0.swtpm_pid = 1;
  n0.vmnet_helper_pid = 1;
  cluster.write(cluster.state({n0}));
  const uint64_t start = tolva_test::process_start_time(1);
  const std::vector<RuntimeChildProcess> targets = {{1, start, RuntimeChildKind::Qemu}};
  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, targets);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(cluster.fake->kills.empty());
  EXPECT_TRUE(cluster.fake->commands.empty());
  EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
}

TEST(CleanupClusterProcesses, AnEmptyDocumentStillSettlesAndIsSaved) {
  Cluster cluster;
  ClusterState original = cluster.state({});
  original.format = 0;
  cluster.write(original);
  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{750ms}));
  EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
  EXPECT_EQ(cluster.saved().nodes.size(), 0u);
}

TEST(CleanupClusterProcesses, LoadErrorTouchesNothingAndSaveErrorIsTheResult) {
  Child qemu = start_sleep();
  {
    SCOPED_TRACE("undecodable document");
    Cluster cluster;
    // Not decodable, so not found by name either: the slot is then the name itself.
    Path dir = cluster.state_dir + "/clusters/" + cluster.name;
    std::filesystem::create_directories(dir);
    tolva_test::write_text(dir + "/cluster-state.json", "{\"slot\": ");
    Pauses pauses;
    // The cleanup's own error: nothing has been signalled.
    auto result = cleanup_as_it_comes(cluster.context(pauses), cluster.name,
                                      std::vector{target_of(qemu, RuntimeChildKind::Qemu)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cluster state at " + dir + "/cluster-state.json");
    EXPECT_TRUE(cluster.fake->kills.empty());
    EXPECT_TRUE(cluster.sink->reports().empty());
    EXPECT_TRUE(pauses.taken.empty());
    EXPECT_EQ(tolva_test::read_text(dir + "/cluster-state.json"), "{\"slot\": ");
  }
  {
    SCOPED_TRACE("document of a newer format");
    Cluster cluster;
    NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(cluster.dir + "/node-0.monitor"));
    n0.pid = upid(qemu);
    cluster.write(cluster.state({n0}));
    Path file = cluster.dir + "/cluster-state.json";
    std::string text = tolva_test::read_text(file);
    text.replace(text.find("\"format\": 2"), 11, "\"format\": 3");
    tolva_test::write_text(file, text);
    Pauses pauses;
    auto result = cleanup_as_it_comes(cluster.context(pauses), cluster.name,
                                      std::vector{target_of(qemu, RuntimeChildKind::Qemu)});
    // The processes were handled before the save was refused: the refusal comes back in the
    // outcome, not as the cleanup's error.
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_TRUE(result->save_error);
    EXPECT_NE(result->save_error->chain().find("was written by a newer Tolva (cluster-state format 3)"),
              std::string::npos)
        << result->save_error->chain();
    EXPECT_EQ(cluster.fake->kills, (std::vector<uint32_t>{upid(qemu)}));
    EXPECT_EQ(tolva_test::read_text(file), text);
  }
}

// Monitors that accept (the kernel completes the connection) but never speak: four QEMUs of the
// vault, stopped with SIGSTOP. Each attempt would take 5 s on its own; the cleanup asks every
// node at once and gives each attempt 2 s, so the whole quit phase is one monitor wait, not one
// per node. (The kills only go to the fake.)
TEST(CleanupClusterProcesses, QuitAttemptsRunTogetherAndThePhaseIsOneMonitorWait) {
  Cluster cluster;
  std::vector<tolva_test::QemuChild> silent;
  std::vector<NodeState> nodes;
  std::vector<RuntimeChildProcess> targets;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(tolva_test::start_qemu_tcp());
    ASSERT_EQ(::kill(silent.back().child.pid(), SIGSTOP), 0);
    nodes.push_back(cluster.node("node-" + std::to_string(i), silent.back().endpoint));
    nodes.back().pid = upid(silent.back().child);
    targets.push_back(target_of(silent.back().child, RuntimeChildKind::Qemu));
  }
  cluster.write(cluster.state(nodes));
  Pauses pauses;
  tolva_test::LogCapture capture(tolva_qemu::log::Level::Warn);
  auto start = std::chrono::steady_clock::now();
  auto result = cleanup(cluster.context(pauses), cluster.name, targets);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_GE(elapsed, 1900ms) << "an attempt was given less than its 2 s";
  EXPECT_LT(elapsed, 4s) << "the attempts were waited for one after another";
  // Each node timed out, in node order, and each of its QEMUs is then a forced kill: warnings all.
  std::vector<std::string> said;
  for (const auto& e : capture.events()) {
    if (e.level != log::Level::Warn || !e.field("node")) continue;
    said.push_back(*e.field("node") + (e.field("outcome") ? " " + *e.field("outcome") : std::string(" forced")));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"node-0 TimedOut", "node-1 TimedOut", "node-2 TimedOut",
                                            "node-3 TimedOut", "node-0 forced", "node-1 forced", "node-2 forced",
                                            "node-3 forced"}));
}

// "quit" goes to the vault's own QEMUs only: one the targets vouch for (Unix monitor), one that
// only the cluster directory ties to the vault (TCP monitor, no target). Two unrelated QEMUs
// listen where the document says other nodes' monitors are (a reused port; a socket in another
// tree): they are neither targets nor in scope, so they get no "quit" and nothing else either.
TEST(CleanupClusterProcesses, QuitGoesOnlyToQemusTheCleanupWouldStopAnyway) {
  Cluster cluster;
  TempDir elsewhere;
  auto vouched = tolva_test::start_qemu_unix(cluster.dir + "/node-0.monitor");
  auto scoped = tolva_test::start_qemu_tcp({"-pidfile", cluster.dir + "/node-1.pid"});
  auto port_taker = tolva_test::start_qemu_tcp();
  auto path_taker = tolva_test::start_qemu_unix(elsewhere.file("node-3.monitor"));

  NodeState n0 = cluster.node("node-0", vouched.endpoint);
  n0.pid = upid(vouched.child);
  NodeState n1 = cluster.node("node-1", scoped.endpoint);
  n1.pid = upid(scoped.child);  // no target vouches for it: only its command line ties it here
  NodeState n2 = cluster.node("node-2", port_taker.endpoint);
  NodeState n3 = cluster.node("node-3", path_taker.endpoint);
  // And a socket file nobody listens on any more: its monitor refuses the connection.
  tolva_test::leave_dead_socket(cluster.dir + "/node-4.monitor");
  NodeState n4 = cluster.node("node-4", tolva_test::unix_endpoint(cluster.dir + "/node-4.monitor"));
  ClusterState original = cluster.state({n0, n1, n2, n3, n4});
  cluster.write(original);
  std::vector<RuntimeChildProcess> targets = {target_of(vouched.child, RuntimeChildKind::Qemu)};

  // The settle really waits: a QEMU that got "quit" is given its time to end, as in a real
  // retirement, rather than being found still ending by the kill step.
  Pauses pauses;
  pauses.really = true;
  tolva_test::LogCapture capture(tolva_qemu::log::Level::Info);
  auto result = cleanup(cluster.context(pauses, true), cluster.name, targets);
  ASSERT_TRUE(result) << result.error().chain();

  // One report per node, in node order, saying how its quit came out: at warn where the graceful
  // way failed (a monitor of another process's, a monitor that refused).
  std::vector<std::string> quits;
  for (const auto& e : capture.events()) {
    if (!e.field("outcome") || !e.field("endpoint")) continue;
    quits.push_back(*e.field("node") + " " + *e.field("outcome") + " " + std::string(log::level_name(e.level)));
  }
  EXPECT_EQ(quits, (std::vector<std::string>{"node-0 Answered INFO", "node-1 Answered INFO", "node-2 Skipped WARN",
                                             "node-3 Skipped WARN", "node-4 Refused WARN"}));

  for (auto* q : {&vouched, &scoped}) EXPECT_TRUE(tolva_test::quits_by_itself(*q)) << q->child.pid();
  // A QEMU that got "quit" ends within milliseconds; these are given half a second.
  for (auto* q : {&port_taker, &path_taker}) {
    EXPECT_FALSE(tolva_test::wait_until_gone(q->child.pid(), 500)) << "an unrelated QEMU ended";
  }
  EXPECT_TRUE(tolva_test::endpoint_accepts(port_taker.endpoint));
  EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
  EXPECT_EQ(cluster.saved(), retired(original));
  // The unrelated QEMU's socket lies outside the vault but is named by the document; it is a
  // socket, so it goes (the QEMU keeps listening on its open descriptor).
  EXPECT_FALSE(exists(elsewhere.file("node-3.monitor")));
}

// A corrupt document could name a disk image as a socket: only sockets are deleted.
TEST(CleanupClusterProcesses, OnlySocketFilesAreDeleted) {
  Cluster cluster;
  const std::string disk = cluster.dir + "/node-0.qcow2";
  const std::string log = cluster.dir + "/node-0.log";
  const std::string sock = cluster.dir + "/node-1.swtpm";
  const std::string monitor = cluster.dir + "/node-1.monitor";
  const std::string link = cluster.dir + "/node-2.swtpm";
  tolva_test::write_text(disk, "QFI\xfb disk image");
  tolva_test::write_text(log, "boot log");
  leave_socket_file(sock);
  leave_socket_file(monitor);
  std::filesystem::create_directories(cluster.dir + "/node-2.tpm");
  leave_socket_file(cluster.dir + "/node-2.tpm/real.sock");
  std::filesystem::create_symlink(cluster.dir + "/node-2.tpm/real.sock", link);

  NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(log));
  n0.swtpm_socket = disk;
  NodeState n1 = cluster.node("node-1", tolva_test::unix_endpoint(monitor));
  n1.swtpm_socket = sock;
  NodeState n2 = cluster.node("node-2", tolva_test::tcp_endpoint(9));
  n2.swtpm_socket = link;
  ClusterState original = cluster.state({n0, n1, n2});
  cluster.write(original);

  Pauses pauses;
  auto result = cleanup(cluster.context(pauses), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(tolva_test::read_text(disk), "QFI\xfb disk image");
  EXPECT_EQ(tolva_test::read_text(log), "boot log");
  EXPECT_TRUE(exists(link)) << "a link is not a socket, whatever it points to";
  EXPECT_TRUE(exists(cluster.dir + "/node-2.tpm/real.sock"));
  EXPECT_FALSE(exists(sock));
  EXPECT_FALSE(exists(monitor));
  EXPECT_EQ(cluster.saved(), retired(original));
}

// What another instance put in the cleanup's places while it ran (here: during its first
// wait) is the other's: a socket at an old node's path and a document written over the loaded
// one stay as they are, and the cleanup still succeeds. The sockets that were left as read are
// deleted as always.
TEST(CleanupClusterProcesses, FilesReplacedDuringTheCleanupAreLeftAsTheirNewOwnerMadeThem) {
  Cluster cluster;
  const std::string taken = cluster.dir + "/node-0.swtpm";
  const std::string monitor = cluster.dir + "/node-0.monitor";
  const std::string left = cluster.dir + "/node-1.swtpm";
  for (const auto& sock : {taken, monitor, left}) leave_socket_file(sock);
  NodeState n0 = cluster.node("node-0", tolva_test::unix_endpoint(monitor));
  n0.swtpm_socket = taken;
  NodeState n1 = cluster.node("node-1", tolva_test::tcp_endpoint(9));
  n1.swtpm_socket = left;
  cluster.write(cluster.state({n0, n1}));
  ClusterState theirs = cluster.state({cluster.node("successor-0", tolva_test::tcp_endpoint(9))});
  const std::string document = cluster.dir + "/cluster-state.json";

  struct stat replaced{};
  Pauses pauses;
  pauses.during = [&](std::chrono::nanoseconds) {
    if (replaced.st_ino != 0) return;
    std::filesystem::remove(taken);
    leave_socket_file(taken);
    ASSERT_EQ(::lstat(taken.c_str(), &replaced), 0);
    cluster.write(theirs);
  };
  tolva_test::LogCapture capture;
  auto result = cleanup(cluster.context(pauses), cluster.name, {});
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_NE(replaced.st_ino, 0u) << "the cleanup made no wait";

  struct stat now{};
  ASSERT_EQ(::lstat(taken.c_str(), &now), 0) << "the new socket was deleted";
  EXPECT_EQ(now.st_ino, replaced.st_ino);
  EXPECT_FALSE(exists(monitor));
  EXPECT_FALSE(exists(left));
  EXPECT_EQ(cluster.saved(), theirs);
  EXPECT_EQ(tolva_test::read_text(document), *cs::encode_cluster_state_pretty(theirs));
  const auto lines = capture.lines(tolva_qemu::log::kTargetHelpers);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO Node socket " + taken + " not deleted: it is no longer the one read at load. path=" +
                          taken),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN Cluster state " + document + " left as found: it changed since it was loaded (another "
                      "instance wrote it). path=" + document),
            lines.end());
}

// A cluster name, or a slot found by the name, that is not one directory name would widen the
// scope to the clusters directory, to "/" or elsewhere, and reach documents outside the
// cluster's directory. The cleanup warns and touches nothing: a QEMU of a sibling cluster (under
// the clusters directory, hence also under "/") is not signalled, no document is loaded or saved.
TEST(CleanupClusterProcesses, ANameOrSlotThatIsNotOneDirectoryNameSearchesLoadsAndSavesNothing) {
  struct Case {
    const char* what;
    std::string name;                  // the record's cluster name; "{sibling}" for the sibling's directory
    std::optional<std::string> slot;   // a document carrying the name, with this slot
  };
  const Case cases[] = {
      {"empty name", "", std::nullopt},
      {"root as name", "/", std::nullopt},
      {"absolute name", "{sibling}", std::nullopt},
      {"parent as name", "..", std::nullopt},
      {"dot as name", ".", std::nullopt},
      {"name with a separator", "sibling/..", std::nullopt},
      {"document with an empty slot", "tolva-local", ""},
      {"document with root as slot", "tolva-local", "/"},
      {"document with a parent slot", "tolva-local", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cluster cluster;
    const Path clusters = cluster.state_dir + "/clusters";
    const Path sibling = clusters + "/sibling";
    std::filesystem::create_directories(sibling);
    auto sibling_qemu = tolva_test::start_qemu_unix(sibling + "/node-0.monitor");
    const std::string name = c.name == "{sibling}" ? sibling : c.name;

    // Documents where such a slot would reach (the clusters directory itself, the state
    // directory above it), each naming a live process with a target that vouches for it.
    Child victim = start_sleep();
    std::vector<RuntimeChildProcess> targets = {target_of(victim, RuntimeChildKind::Qemu)};
    ClusterState decoy = cluster.state({cluster.node("node-0", tolva_test::tcp_endpoint(9))});
    decoy.nodes[0].pid = upid(victim);
    decoy.name = name;
    std::vector<std::pair<std::string, std::string>> documents;
    for (const Path& at : {clusters + "/cluster-state.json", cluster.state_dir + "/cluster-state.json"}) {
      documents.emplace_back(at, *cs::encode_cluster_state_pretty(decoy));
    }
    if (c.slot) {
      ClusterState pointer = cluster.state({});
      pointer.name = name;
      pointer.slot = *c.slot;
      documents.emplace_back(cluster.dir + "/cluster-state.json", *cs::encode_cluster_state_pretty(pointer));
    }
    for (const auto& [at, text] : documents) tolva_test::write_text(at, text);

    Pauses pauses;
    tolva_test::LogCapture log(tolva_qemu::log::Level::Warn);
    auto result = cleanup(cluster.context(pauses), name, targets);
    ASSERT_TRUE(result) << result.error().chain();
    if (c.slot) {
      // A document whose slot is not the directory it was read from is not this cluster's: its
      // slot is not followed, and the cluster's name is its slot (a directory nobody made).
      EXPECT_EQ(cluster.sink->reports(), (std::vector<Report>{{Info, "No QEMU processes found to kill"}}));
      const auto messages = log.messages(std::string(tolva_qemu::log::kTargetHelpers));
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], testing::StartsWith("Cluster state " + cluster.dir + "/cluster-state.json not used: "));
    } else {
      EXPECT_EQ(cluster.sink->reports(),
                (std::vector<Report>{
                    {Warn, fmt::format("Skipping the cluster state and the scoped QEMU search of cluster {}: cluster "
                                       "slot {} is not a single directory name",
                                       tolva_qemu::debug_quoted(name), tolva_qemu::debug_quoted(name))}}));
    }
    EXPECT_TRUE(cluster.fake->kills.empty());
    EXPECT_TRUE(cluster.fake->commands.empty());
    EXPECT_TRUE(pauses.taken.empty());
    for (const auto& [at, text] : documents) EXPECT_EQ(tolva_test::read_text(at), text) << at;
    EXPECT_FALSE(exists("/cluster-state.json"));
    EXPECT_FALSE(tolva_test::child_ended(sibling_qemu.child.pid()));
    EXPECT_FALSE(tolva_test::child_ended(victim.pid()));
  }
}

// The cluster's files are obeyed only when nobody but root or the guardian's user could have
// written them: a document, a cluster directory, clusters/ or a state directory of another user
// (or open to all) names nothing the cleanup acts on. The document here names a process the
// targets vouch for and a socket: neither is touched, nothing is saved, and one warning says why.
TEST(CleanupClusterProcesses, FilesAnotherUserCouldHaveWrittenAreNotObeyed) {
  struct Case {
    const char* what;
    std::function<void(const Cluster&)> make;
    std::vector<Report> reports;  // given the cluster
  };
  const auto document = [](const Cluster& c) { return c.dir + "/cluster-state.json"; };
  const Case cases[] = {
      {"a document of another user", [&](const Cluster& c) { ASSERT_EQ(::chown(document(c).c_str(), 1000, 1000), 0); },
       {{Info, "No QEMU processes found to kill"}}},
      {"a document open to all", [&](const Cluster& c) { ASSERT_EQ(::chmod(document(c).c_str(), 0666), 0); },
       {{Info, "No QEMU processes found to kill"}}},
      {"a document that is a link", [&](const Cluster& c) {
         std::filesystem::rename(document(c), c.tmp.file("elsewhere.json"));
         std::filesystem::create_symlink(c.tmp.file("elsewhere.json"), document(c));
       },
       {{Info, "No QEMU processes found to kill"}}},
      {"a cluster directory of another user", [&](const Cluster& c) { ASSERT_EQ(::chown(c.dir.c_str(), 1000, 1000), 0); },
       {{Info, "No QEMU processes found to kill"}}},
      {"clusters/ open to all",
       [&](const Cluster& c) { ASSERT_EQ(::chmod((c.state_dir + "/clusters").c_str(), 0777), 0); },
       {}},
      {"a state directory of another user", [&](const Cluster& c) { ASSERT_EQ(::chown(c.state_dir.c_str(), 1000, 1000), 0); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cluster cluster;
    Child victim = start_sleep();
    const std::string sock = cluster.dir + "/node-0.swtpm";
    leave_socket_file(sock);
    NodeState n0 = cluster.node("node-0", tolva_test::tcp_endpoint(9));
    n0.pid = upid(victim);
    n0.swtpm_socket = sock;
    cluster.write(cluster.state({n0}));
    const std::string text = tolva_test::read_text(document(cluster));
    c.make(cluster);

    Pauses pauses;
    tolva_test::LogCapture log(tolva_qemu::log::Level::Warn);
    auto result = cleanup(cluster.context(pauses), cluster.name, std::vector{target_of(victim, RuntimeChildKind::Qemu)});
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(cluster.fake->kills.empty());
    EXPECT_TRUE(exists(sock));
    EXPECT_EQ(tolva_test::read_text(document(cluster)), text);
    const auto reports = cluster.sink->reports();
    if (c.reports.empty()) {
      // The way to the cluster's files is not trusted: no search by its directory either.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].level, Warn);
      EXPECT_THAT(reports[0].text, testing::StartsWith("Skipping the cluster state and the scoped QEMU search of "
                                                       "cluster \"tolva-local\": "));
      EXPECT_THAT(reports[0].text, testing::EndsWith(": not trusted"));
      EXPECT_TRUE(log.events().empty());
    } else {
      EXPECT_EQ(reports, c.reports);
      const auto messages = log.messages(std::string(tolva_qemu::log::kTargetHelpers));
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], testing::StartsWith("Cluster state " + cluster.dir + "/cluster-state.json not used: "));
    }
    EXPECT_FALSE(tolva_test::child_ended(victim.pid()));
  }
}

// A document is the cluster's own only when it names the cluster and the directory it was read
// from as its slot: one in clusters/a that says slot b is not followed into b (another cluster's
// directory), and the directory of the cluster's name is not its own when its document says it
// is another cluster's.
TEST(LocateCluster, OnlyTheClustersOwnDocumentNamesItsSlot) {
  Cluster cluster;
  ClusterState mine = cluster.state({});
  mine.slot = "b";
  const Path clusters = cluster.state_dir + "/clusters";
  std::filesystem::create_directories(clusters + "/a");
  tolva_test::write_text(clusters + "/a/cluster-state.json", *cs::encode_cluster_state_pretty(mine));
  ClusterState theirs = cluster.state({});
  theirs.name = "other";
  theirs.slot = "b";
  cluster.write(theirs);

  tolva_test::LogCapture log(tolva_qemu::log::Level::Warn);
  auto located = locate_cluster(cluster.context(), cluster.name);
  EXPECT_EQ(located.slot, cluster.name);
  EXPECT_EQ(located.scope.value().written(), clusters + "/" + cluster.name);
  EXPECT_FALSE(located.dir);
  EXPECT_EQ(log.lines(tolva_qemu::log::kTargetHelpers),
            std::vector<std::string>{"WARN Cluster state " + clusters + "/a/cluster-state.json not used: " + clusters +
                                     "/a/cluster-state.json names slot \"b\", not the directory \"a\" it was read "
                                     "from: not this cluster's. path=" + clusters +
                                     "/a/cluster-state.json error=" + clusters +
                                     "/a/cluster-state.json names slot \"b\", not the directory \"a\" it was read "
                                     "from: not this cluster's"});

  // Its own document: the slot, and the directory held.
  mine.slot = "a";
  tolva_test::write_text(clusters + "/a/cluster-state.json", *cs::encode_cluster_state_pretty(mine));
  located = locate_cluster(cluster.context(), cluster.name);
  EXPECT_EQ(located.slot, "a");
  ASSERT_TRUE(located.dir);
  EXPECT_EQ(located.dir->shown, clusters + "/a");

  // The directory of its name, holding another cluster's document.
  std::filesystem::remove(clusters + "/a/cluster-state.json");
  std::filesystem::create_directories(clusters + "/" + cluster.name);
  theirs.slot = cluster.name;
  tolva_test::write_text(clusters + "/" + cluster.name + "/cluster-state.json", *cs::encode_cluster_state_pretty(theirs));
  located = locate_cluster(cluster.context(), cluster.name);
  ASSERT_FALSE(located.scope);
  EXPECT_EQ(located.scope.error().chain(),
            "the cluster directory " + clusters + "/" + cluster.name + " is not this cluster's: " + clusters + "/" +
                cluster.name + "/cluster-state.json names cluster \"other\", not \"tolva-local\": not this cluster's");
  EXPECT_FALSE(located.dir);
}

// A node's socket is deleted only through a directory that is trusted with every directory above
// it: under a directory another user may write, a link or a rename there could lead the deletion
// anywhere, so such a socket stays.
TEST(CleanupClusterProcesses, NodeSocketsUnderADirectoryAnotherUserMayWriteStay) {
  Cluster cluster;
  const std::string open_dir = cluster.dir + "/shared";
  std::filesystem::create_directories(open_dir + "/tpm");
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string below = open_dir + "/tpm/node-0.swtpm", mine = cluster.dir + "/node-1.swtpm";
  leave_socket_file(below);
  leave_socket_file(mine);
  NodeState n0 = cluster.node("node-0", tolva_test::tcp_endpoint(9));
  n0.swtpm_socket = below;
  NodeState n1 = cluster.node("node-1", tolva_test::tcp_endpoint(9));
  n1.swtpm_socket = mine;
  ClusterState original = cluster.state({n0, n1});
  cluster.write(original);

  Pauses pauses;
  tolva_test::LogCapture log(tolva_qemu::log::Level::Warn);
  ASSERT_TRUE(cleanup(cluster.context(pauses), cluster.name, {}));
  EXPECT_TRUE(exists(below));
  EXPECT_FALSE(exists(mine));
  EXPECT_EQ(cluster.saved(), retired(original));
  EXPECT_EQ(log.lines(tolva_qemu::log::kTargetHelpers),
            std::vector<std::string>{"WARN Node sockets in " + open_dir + "/tpm not deleted: node socket directory " +
                                     open_dir + "/tpm lies under " + open_dir +
                                     ", which is owned by uid 0 and writable by others (mode 0777): not trusted. "
                                     "path=" + open_dir + "/tpm error=node socket directory " + open_dir +
                                     "/tpm lies under " +
                                     open_dir + ", which is owned by uid 0 and writable by others (mode 0777): not "
                                     "trusted"});
}

TEST(KillClusterQemu, WithoutADirectoryOfItsOwnOnlyTheRecordedPidsAreKilled) {
  Cluster cluster;
  const Path sibling = cluster.state_dir + "/clusters/sibling";
  std::filesystem::create_directories(sibling);
  auto sibling_qemu = tolva_test::start_qemu_unix(sibling + "/node-0.monitor");
  Child recorded = start_sleep();
  Pauses pauses;
  kill_qemu(cluster.context(pauses), "", std::vector{pin(recorded)});
  EXPECT_EQ(cluster.fake->kills, (std::vector<uint32_t>{upid(recorded)}));
  const std::string p = std::to_string(recorded.pid());
  EXPECT_EQ(cluster.sink->reports(),
            (std::vector<Report>{
                {Warn, "Skipping the cluster state and the scoped QEMU search of cluster \"\": cluster slot \"\" is "
                       "not a single directory name"},
                {Info, "Killing 1 QEMU PID(s): " + p + " (recorded=[" + p + "] inspected=[])"},
                {Info, "QEMU processes killed (unprivileged)"}}));
}

TEST(LocateCluster, TheClusterDirectoryOrNone) {
  Cluster cluster;
  // Found by the name inside the document: the slot's directory.
  cluster.write(cluster.state({}));
  const auto found = locate_cluster(cluster.context(), cluster.name);
  EXPECT_EQ(found.slot, cluster.slot);
  EXPECT_EQ(found.scope.value().written(), cluster.dir);
  // No document with that name: the name is the slot.
  const auto other = locate_cluster(cluster.context(), "other");
  EXPECT_EQ(other.slot, "other");
  EXPECT_EQ(other.scope.value().written(), cluster.state_dir + "/clusters/other");
  for (const std::string name : {"", "/", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    auto scope = locate_cluster(cluster.context(), name).scope;
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().message(),
              "cluster slot " + tolva_qemu::debug_quoted(name) + " is not a single directory name");
  }
}

TEST(KillClusterQemu, FirstRefusalStopsTheLoopAndOnePrivilegedKillNamesWhatItLeft) {
  struct Case {
    const char* what;
    size_t refuse_at;  // index in ascending order; npos for none
    KillOutcome::Kind other;
    Result<bool> privileged;
    size_t kills;
    std::optional<Report> last;
  };
  const Case cases[] = {
      {"second refused, escalation succeeds", 1, KillOutcome::Killed, true, 2,
       Report{Info, "QEMU processes killed (privileged)"}},
      {"second refused, escalation exits non-zero", 1, KillOutcome::Killed, false, 2,
       Report{Warn, "Kill returned non-zero (processes may already be dead)"}},
      {"first refused, escalation cannot run", 0, KillOutcome::Killed,
       tolva_qemu::fail(Error::plain("Failed to run sudo: Permission denied")), 1,
       Report{Warn, "Privileged kill failed: Failed to run sudo: Permission denied"}},
      {"failures do not stop the loop", std::string::npos, KillOutcome::Failed, true, 3,
       Report{Info, "QEMU processes killed (unprivileged)"}},
  };
  Child a = start_sleep(), b = start_sleep(), c = start_sleep();
  std::vector<helpers::ProcessHandle> handles = pin_all({&a, &b, &c});
  std::sort(handles.begin(), handles.end(), [](const auto& x, const auto& y) { return x.pid() < y.pid(); });
  std::vector<uint32_t> sorted = helpers::pids_of(handles);
  // Out of order, with a process that is gone: the kill list is the alive ones, ascending.
  std::vector<helpers::ProcessHandle> recorded = {handles[2], gone_process(), handles[0], handles[1]};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Cluster cluster;
    cluster.fake->outcome = [&](uint32_t pid) {
      if (k.refuse_at != std::string::npos && pid == sorted[k.refuse_at]) return refused();
      return KillOutcome{k.other, k.other == KillOutcome::Failed ? ESRCH : 0};
    };
    cluster.fake->privileged = k.privileged;
    Pauses pauses;
    kill_qemu(cluster.context(pauses), cluster.name, recorded);
    EXPECT_EQ(cluster.fake->kills, std::vector<uint32_t>(sorted.begin(), sorted.begin() + k.kills));
    // The refused pid and those not tried after it; never one that was signalled already.
    std::vector<std::string> expected_commands;
    if (k.refuse_at != std::string::npos) {
      expected_commands.push_back(
          "kill -9 " + tolva_qemu::pids_joined(std::span(sorted).subspan(k.refuse_at)));
    }
    EXPECT_EQ(cluster.fake->commands, expected_commands);
    EXPECT_EQ(cluster.sink->reports(),
              (std::vector<Report>{{Info, fmt::format("Killing 3 QEMU PID(s): {} {} {} (recorded={} inspected=[])",
                                                      sorted[0], sorted[1], sorted[2],
                                                      tolva_qemu::pid_list(helpers::pids_of(recorded)))},
                                   *k.last}));
    EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{1s}));
  }
}

TEST(KillClusterQemu, RecordedPidsAlreadyGoneAreReportedWithoutTheSettlePause) {
  Cluster cluster;
  std::vector<helpers::ProcessHandle> recorded = {gone_process(), gone_process()};
  auto start = std::chrono::steady_clock::now();
  kill_qemu(cluster.context(), cluster.name, recorded);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cluster.sink->reports(),
            (std::vector<Report>{{Info, "Recorded PIDs " + tolva_qemu::pid_list(helpers::pids_of(recorded)) +
                                            " already exited — nothing to kill"}}));
  EXPECT_TRUE(cluster.fake->kills.empty());
  EXPECT_LT(elapsed, 500ms);
}

TEST(KillSwtpmProcesses, KillsARealSwtpmAndSkipsPidsThatAreGone) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("tpm"));
  std::string ctrl = dir.file("swtpm.ctrl");
  Child swtpm = Child::spawn({"/usr/bin/swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir.file("tpm"),
                              "--ctrl", "type=unixio,path=" + ctrl});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!exists(ctrl) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists(ctrl)) << "swtpm never created its control socket";

  auto sink = std::make_shared<RecordingSink>();
  kill_swtpm_processes(reporting_to(sink), std::vector{gone_process(), pin(swtpm)});
  EXPECT_TRUE(died_of_sigkill(swtpm));
  EXPECT_EQ(sink->reports(), (std::vector<Report>{{Info, fmt::format("Killed 1 swtpm PID(s): [{}]", upid(swtpm))}}));
}

TEST(KillVmnetHelpers, KillsHelpersOrReportsThemGone) {
  TempDir dir;
  std::string helper = dir.file("vmnet-helper");
  std::filesystem::copy_file("/usr/bin/sleep", helper);
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  Child h1 = start_sleep(helper), h2 = start_sleep(helper);

  auto sink = std::make_shared<RecordingSink>();
  const auto helpers_pinned = pin_all({&h2, &h1});
  kill_vmnet_helpers(reporting_to(sink), helpers_pinned);
  EXPECT_TRUE(died_of_sigkill(h1));
  EXPECT_TRUE(died_of_sigkill(h2));
  EXPECT_EQ(sink->reports(),
            (std::vector<Report>{{Info, fmt::format("Killed 2 vmnet-helper PID(s): [{}, {}]", upid(h2), upid(h1))}}));

  auto later = std::make_shared<RecordingSink>();
  kill_vmnet_helpers(reporting_to(later), helpers_pinned);
  EXPECT_EQ(later->reports(),
            (std::vector<Report>{{Info, fmt::format("vmnet-helper PIDs [{}, {}] already exited — nothing to kill",
                                                    upid(h2), upid(h1))}}));
}

TEST(KillVmnetHelpers, ARefusalEscalatesTheAliveListInTheOrderGiven) {
  struct Case {
    Result<bool> privileged;
    Report last;
  };
  const Case cases[] = {
      {true, {Info, "Killed 2 vmnet-helper PID(s) (privileged): [{}, {}]"}},
      {false, {Warn, "vmnet-helper privileged kill returned non-zero (processes may already be dead)"}},
  };
  Child a = start_sleep(), b = start_sleep();
  uint32_t hi = std::max(upid(a), upid(b)), lo = std::min(upid(a), upid(b));
  const Child& high = upid(a) == hi ? a : b;
  const Child& low = upid(a) == hi ? b : a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last.text);
    auto sink = std::make_shared<RecordingSink>();
    auto fake = std::make_shared<FakeOs>();
    fake->outcome = [](uint32_t) { return refused(); };
    fake->privileged = c.privileged;
    kill_vmnet_helpers(reporting_to(sink, fake), std::vector{pin(high), gone_process(), pin(low)});
    EXPECT_EQ(fake->kills, (std::vector<uint32_t>{hi}));
    EXPECT_EQ(fake->commands, (std::vector<std::string>{fmt::format("kill -9 {} {}", hi, lo)}));
    EXPECT_EQ(sink->reports(),
              (std::vector<Report>{{c.last.level, fmt::format(fmt::runtime(c.last.text), hi, lo)}}));
  }
}

// A recorded QEMU and a QEMU found by its scope are each held from the moment their identity was
// confirmed. When one of them ends while an earlier one is signalled and its pid goes to another
// process, that process gets no signal.
TEST(KillClusterQemu, APidRecycledBetweenItsCheckAndItsSignalIsNotSignalled) {
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "found by scope" : "recorded");
    Cluster cluster;
    cluster.write(cluster.state({}));
    const std::string qemu_exe = cluster.dir + "/qemu-system-x86_64";
    std::filesystem::copy_file("/usr/bin/sleep", qemu_exe, std::filesystem::copy_options::overwrite_existing);
    const std::string program = scoped ? qemu_exe : "/usr/bin/sleep";
    Child first = start_sleep(program), second = start_sleep(program);  // ascending pids
    // Their exec is through, so a scan sees their command lines.
    ASSERT_TRUE(tolva_test::wait_until_shown(first.pid(), program));
    ASSERT_TRUE(tolva_test::wait_until_shown(second.pid(), program));
    std::vector<helpers::ProcessHandle> recorded;
    if (!scoped) recorded = pin_all({&first, &second});

    auto control = std::make_shared<ForwardingOs>();
    std::optional<Child> newcomer;
    control->after_signal = [&](uint32_t pid, int) {
      if (pid == upid(first)) newcomer = recycle(second);
    };
    Pauses pauses;
    CleanupContext context = cluster.context();
    context.os = with_pauses(control, pauses);
    const uint32_t f = upid(first), s = upid(second);
    kill_qemu(context, cluster.name, recorded);

    EXPECT_EQ(control->signalled_pids(), (std::vector<uint32_t>{f, s}));
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(survives(*newcomer)) << "the process on the recycled pid was killed";
    EXPECT_TRUE(died_of_sigkill(first));
    const std::string list = fmt::format("[{}, {}]", f, s);
    EXPECT_EQ(cluster.sink->reports(),
              (std::vector<Report>{{Info, fmt::format("Killing 2 QEMU PID(s): {} {} (recorded={} inspected={})", f, s,
                                                      scoped ? "[]" : list, scoped ? list : "[]")},
                                   {Info, "QEMU processes killed (unprivileged)"}}));
  }
}

// One privileged "kill -9" follows a refusal. It names the refused process and those not tried
// after it, and only while they still run: never one already signalled, whose pid may have been
// taken by another process during the administrator step (a password prompt takes its time), and
// not a refused one that ended before the command was built.
struct Escalation {
  const char* what;
  // Kills the three processes (ascending pids) through the control; the reports of the step.
  std::function<void(Cluster&, std::span<const helpers::ProcessHandle>, const helpers::OsPtr&)> run;
  std::function<Report(uint32_t, uint32_t, uint32_t)> privileged_report;
  std::function<Report(uint32_t)> nothing_left_report;
};

std::vector<Escalation> escalations() {
  return {
      {"QEMU",
       [](Cluster& cluster, std::span<const helpers::ProcessHandle> processes, const helpers::OsPtr& os) {
         Pauses skipped;
         CleanupContext context = cluster.context();
         context.os = with_pauses(os, skipped);
         kill_qemu(context, cluster.name, processes);
       },
       [](uint32_t, uint32_t, uint32_t) { return Report{Info, "QEMU processes killed (privileged)"}; },
       [](uint32_t b) {
         return Report{Info, fmt::format("QEMU PID(s) [{}] left for the privileged kill already exited — nothing to "
                                         "escalate", b)};
       }},
      {"vmnet-helper",
       [](Cluster& cluster, std::span<const helpers::ProcessHandle> processes, const helpers::OsPtr& os) {
         CleanupContext context = cluster.context();
         context.os = os;
         kill_vmnet_helpers(context, processes);
       },
       [](uint32_t a, uint32_t b, uint32_t c) {
         return Report{Info, fmt::format("Killed 3 vmnet-helper PID(s) (privileged): [{}, {}, {}]", a, b, c)};
       },
       [](uint32_t b) {
         return Report{Info, fmt::format("vmnet-helper PID(s) [{}] left for the privileged kill already exited — "
                                         "nothing to escalate", b)};
       }},
  };
}

TEST(PrivilegedKill, APidKilledBeforeTheRefusalAndReusedDuringThePromptIsNotNamed) {
  for (const auto& e : escalations()) {
    SCOPED_TRACE(e.what);
    Cluster cluster;
    cluster.write(cluster.state({}));
    Child a = start_sleep(), b = start_sleep(), c = start_sleep();
    auto control = std::make_shared<ForwardingOs>();
    control->refuse = {upid(b)};
    std::optional<Child> newcomer;
    control->privileged = [&](const std::string& command) -> Result<bool> {
      // While the prompt waits, the process killed before the refusal is reaped and its pid
      // taken by another; then the command runs, as root would run it.
      EXPECT_TRUE(tolva_test::wait_until_gone(a.pid(), 5000));
      a.wait();
      newcomer = tolva_test::spawn_on_pid(a.pid(), {"/usr/bin/sleep", "300"});
      std::this_thread::sleep_for(200ms);
      return tolva_test::run_as_root(command);
    };
    e.run(cluster, pin_all({&a, &b, &c}), control);

    EXPECT_EQ(control->signalled_pids(), (std::vector<uint32_t>{upid(a), upid(b)}));
    EXPECT_EQ(control->commands, (std::vector<std::string>{fmt::format("kill -9 {} {}", upid(b), upid(c))}));
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(survives(*newcomer)) << "the privileged kill reached the process on the reused pid";
    EXPECT_TRUE(died_of_sigkill(b));
    EXPECT_TRUE(died_of_sigkill(c));
    EXPECT_EQ(cluster.sink->reports().back(), e.privileged_report(upid(a), upid(b), upid(c)));
  }
}

TEST(PrivilegedKill, NothingIsEscalatedWhenTheRefusedProcessEndedBeforeTheCommand) {
  for (const auto& e : escalations()) {
    SCOPED_TRACE(e.what);
    Cluster cluster;
    cluster.write(cluster.state({}));
    Child a = start_sleep(), b = start_sleep();
    auto control = std::make_shared<ForwardingOs>();
    control->refuse = {upid(b)};
    std::optional<Child> newcomer;
    control->after_signal = [&](uint32_t pid, int) {
      if (pid == upid(b)) newcomer = recycle(b);
    };
    e.run(cluster, pin_all({&a, &b}), control);

    EXPECT_TRUE(control->commands.empty()) << control->commands.front();
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(survives(*newcomer));
    EXPECT_TRUE(died_of_sigkill(a));
    EXPECT_EQ(cluster.sink->reports().back(), e.nothing_left_report(upid(b)));
  }
}

// Where the kernel refuses socket diagnostics the quit attempts look their peers up in /proc/net
// and still reach the vault's QEMUs. The attempts' own threads report nothing; the cleanup says
// so, once for all its nodes, at debug level.
TEST(CleanupClusterProcesses, RefusedSocketDiagnosticsAreSaidOnceAtDebugLevel) {
  Cluster cluster;
  auto unix_qemu = tolva_test::start_qemu_unix(cluster.dir + "/node-0.monitor");
  auto tcp_qemu = tolva_test::start_qemu_tcp({"-pidfile", cluster.dir + "/node-1.pid"});
  NodeState n0 = cluster.node("node-0", unix_qemu.endpoint);
  n0.pid = upid(unix_qemu.child);
  NodeState n1 = cluster.node("node-1", tcp_qemu.endpoint);
  n1.pid = upid(tcp_qemu.child);
  cluster.write(cluster.state({n0, n1}));
  const std::vector<RuntimeChildProcess> targets = {target_of(unix_qemu.child, RuntimeChildKind::Qemu),
                                                    target_of(tcp_qemu.child, RuntimeChildKind::Qemu)};
  tolva_test::LogCapture capture(tolva_qemu::log::Level::Debug);
  Pauses pauses;
  pauses.really = true;
  auto result = tolva_test::without_sock_diag(EPROTONOSUPPORT, [&] {
    return cleanup(cluster.context(pauses, true), cluster.name, targets);
  });
  ASSERT_TRUE(result) << result.error().chain();

  for (auto* q : {&unix_qemu, &tcp_qemu}) EXPECT_TRUE(tolva_test::quits_by_itself(*q)) << q->child.pid();
  std::vector<std::string> said;
  for (const auto& line : capture.lines(tolva_qemu::log::kTargetHelpers)) {
    if (line.find("Socket diagnostics") != std::string::npos) said.push_back(line);
  }
  EXPECT_EQ(said, (std::vector<std::string>{
                      "DEBUG Socket diagnostics refused: the QEMU monitor peers of " + cluster.dir +
                      " were looked up in /proc/net. scope=" + cluster.dir + " error=" +
                      std::strerror(EPROTONOSUPPORT)}));
}

}  // namespace
