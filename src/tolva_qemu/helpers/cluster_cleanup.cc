#include "tolva_qemu/helpers/cluster_cleanup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/kill_escalation.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/vm/monitor.h"

namespace tolva_qemu::helpers {
namespace {

using namespace std::chrono_literals;
using cluster_state::ClusterState;
using cluster_state::ControlEndpoint;
using host_runtime::RuntimeChildProcess;

constexpr auto kMonitorWait = 2s;
constexpr auto kQuitSettle = 750ms;
constexpr auto kQemuSettle = 1s;

void say(const ProgressSinkPtr& sink, ProgressLevel level, std::string text) {
  if (sink) sink->report(ProgressEvent::log(level, std::move(text)));
}

ProcessControlPtr control_or_system(const ProcessControlPtr& control) {
  return control ? control : system_process_control();
}

void monotonic_pause(std::chrono::nanoseconds d) { sleep_for(d); }

bool something_at(const Path& path) {
  struct stat st;
  return os_path_ok(path) && ::stat(path.c_str(), &st) == 0;
}

// The document names these files, and a corrupt document could name a disk image or anything
// else: only a socket (not followed through a link) is ever deleted.
void remove_socket_quietly(const Path& path) {
  struct stat st;
  if (os_path_ok(path) && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

// Where the cluster lives: the slot its document names (else its name) and the directory that
// slot gives, as text, or the reason it gives none.
struct ClusterPlace {
  std::string slot;
  Result<std::string> scope;
};

ClusterPlace locate_cluster(const CleanupContext& context, const std::string& cluster_name) {
  const Path& state_dir = context.effective_state_dir();
  std::string slot =
      cluster_state::find_cluster_slot(context.config_store, state_dir, cluster_name).value_or(cluster_name);
  auto dir = cluster_state::cluster_slot_dir(state_dir, slot);
  if (!dir) return {std::move(slot), fail(std::move(dir.error()))};
  return {std::move(slot), lossy_utf8(*dir)};
}

void report_no_directory(const ProgressSinkPtr& sink, const std::string& cluster_name, const Error& why) {
  say(sink, ProgressLevel::Warn,
      fmt::format("Skipping the cluster state and the scoped QEMU search of cluster {}: {}", debug_quoted(cluster_name),
                  why.message()));
}

// One quit attempt, bounded by kMonitorWait. The attempt runs on a detached thread that owns
// copies of the endpoint and of the pids that may serve it, and the sending end of the channel;
// the shared state of promise and future is reference-counted, so a result that arrives after
// we stopped waiting lands in a state only the thread still holds. The thread touches nothing
// else of ours.
void quit_node(const ControlEndpoint& endpoint, const std::vector<uint32_t>& peers) {
  std::promise<Status> sender;
  std::future<Status> receiver = sender.get_future();
  std::thread attempt([endpoint_copy = endpoint, peers_copy = peers, done = std::move(sender)]() mutable {
    done.set_value(vm::monitor_quit(endpoint_copy, peers_copy));
  });
  auto deadline = MonotonicClock::now() + kMonitorWait;
  attempt.detach();
  // The outcome does not matter: whatever still runs afterwards is killed.
  receiver.wait_until(deadline);
}

// A handle on the node's process, when a target with that pid exists and the process is still
// the one it names. Taken now, while the QEMUs still run: an swtpm started with --terminate ends
// on its own soon after its QEMU is killed, and its pid is free for anyone long before the swtpm
// step comes; only the handle still tells that process from a newcomer then.
void collect(std::vector<ProcessHandle>& list, const std::optional<uint32_t>& pid,
             std::span<const RuntimeChildProcess> targets) {
  if (!pid) return;
  auto target = std::find_if(targets.begin(), targets.end(),
                             [&](const RuntimeChildProcess& t) { return t.pid == *pid; });
  if (target == targets.end()) return;
  if (auto process = pin_recorded_process(*target)) list.push_back(std::move(*process));
}

// The cleanup's kills: the first refusal leaves that process and those not tried after it to one
// privileged kill (one prompt for the user); a failure that administrator rights would not cure
// lets the others go on. Every process of the lists still ran when the list was drawn up, and
// each is signalled through its handle, which answers AlreadyGone for one that ended since.
constexpr KillRules kCleanupKillRules{.stop_at_first_refusal = true, .stop_at_failure = false, .skip_ended = false};

// Where the document of a slot lives, as the events show it; a slot that names no directory is
// shown as it stands.
std::string document_display(const Path& state_dir, const std::string& slot) {
  auto path = cluster_state::cluster_state_path(state_dir, slot);
  return path ? display_path(*path) : lossy_utf8(slot);
}

void note_saved(const Path& state_dir, const std::string& slot, const Status& saved) {
  if (!log::enabled(saved ? log::Level::Info : log::Level::Warn, log::kTargetHelpers)) return;
  if (saved) {
    log::info(log::kTargetHelpers, "cluster state saved").with("path", document_display(state_dir, slot));
  } else {
    log::warn(log::kTargetHelpers, "cluster state not saved")
        .with("path", document_display(state_dir, slot))
        .with("error", saved.error());
  }
}

void clear_node_processes(ClusterState& state) {
  for (auto& node : state.nodes) {
    node.pid.reset();
    node.pid_start_time.reset();
    node.swtpm_pid.reset();
    node.vmnet_helper_pid.reset();
    if (node.monitor_endpoint.is_path()) remove_socket_quietly(node.monitor_endpoint.path());
    if (node.swtpm_socket) remove_socket_quietly(*node.swtpm_socket);
  }
}

}  // namespace

Status cleanup_cluster_processes(const CleanupContext& context, const std::string& cluster_name,
                                 std::span<const RuntimeChildProcess> targets) {
  return cleanup_cluster_processes(context, cluster_name, targets, monotonic_pause);
}

Status cleanup_cluster_processes(const CleanupContext& context, const std::string& cluster_name,
                                 std::span<const RuntimeChildProcess> targets, const PauseFn& pause) {
  const Path& state_dir = context.effective_state_dir();
  // A slot that is no directory name would widen every path and scope built from it (to the
  // clusters directory, "/", or elsewhere): nothing is searched, loaded or saved through it.
  ClusterPlace place = locate_cluster(context, cluster_name);
  if (!place.scope) {
    report_no_directory(context.sink, cluster_name, place.scope.error());
    return {};
  }
  auto loaded = cluster_state::load_cluster_state(context.config_store, state_dir, place.slot);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) {
    log::info(log::kTargetHelpers, "no cluster state to clear")
        .with("path", document_display(state_dir, place.slot));
    // Without a document only the cluster directory can name the cluster's QEMU processes.
    kill_cluster_qemu(context, cluster_name, {}, pause);
    return {};
  }
  ClusterState state = std::move(**loaded);

  // "quit" only to processes this cleanup would kill anyway: the node QEMUs the targets vouch
  // for and the QEMUs under the cluster's directory. An endpoint that another process took over
  // (a reused port, a socket path in a copied tree) gets no word; the kill steps handle
  // whatever of the vault still runs.
  std::vector<uint32_t> quit_peers = find_cluster_qemu_pids_scoped(*place.scope);
  {
    std::vector<ProcessHandle> vouched;
    for (const auto& node : state.nodes) collect(vouched, node.pid, targets);
    for (uint32_t pid : pids_of(vouched)) quit_peers.push_back(pid);
  }

  // Strictly one node after another, so that at most one attempt is waited for at a time. A
  // socket file that is gone means that QEMU is gone (or never listened): nothing to ask.
  for (const auto& node : state.nodes) {
    if (quit_peers.empty()) break;
    if (node.monitor_endpoint.is_path() && !something_at(node.monitor_endpoint.path())) continue;
    quit_node(node.monitor_endpoint, quit_peers);
  }
  pause(kQuitSettle);

  // The targets are the only source of start times: a pid from the document is signalled only
  // when the record names a process with that pid and it is still that process.
  std::vector<ProcessHandle> qemu, swtpm, vmnet;
  for (const auto& node : state.nodes) {
    collect(qemu, node.pid, targets);
    collect(swtpm, node.swtpm_pid, targets);
    collect(vmnet, node.vmnet_helper_pid, targets);
  }

  kill_cluster_qemu(context, cluster_name, qemu, pause);
  kill_swtpm_processes(context.sink, swtpm, context.control);
  if (!vmnet.empty()) kill_vmnet_helpers(context.sink, vmnet, context.control);

  // Whatever the kills achieved, the document must stop naming these processes and sockets.
  clear_node_processes(state);
  Status saved = cluster_state::save_cluster_state(context.config_store, state_dir, state);
  note_saved(state_dir, state.slot, saved);
  return saved;
}

Result<std::string> cluster_process_scope(const CleanupContext& context, const std::string& cluster_name) {
  return locate_cluster(context, cluster_name).scope;
}

void kill_cluster_qemu(const CleanupContext& context, const std::string& cluster_name,
                       std::span<const ProcessHandle> recorded) {
  kill_cluster_qemu(context, cluster_name, recorded, monotonic_pause);
}

void kill_cluster_qemu(const CleanupContext& context, const std::string& cluster_name,
                       std::span<const ProcessHandle> recorded, const PauseFn& pause) {
  auto scope = cluster_process_scope(context, cluster_name);
  std::vector<ProcessHandle> inspected;
  if (scope) {
    inspected = find_cluster_qemu_processes_scoped(*scope);
  } else {
    report_no_directory(context.sink, cluster_name, scope.error());
  }

  // One handle per process that still runs, in ascending pid order. A pid both found and
  // recorded keeps the handle of the search, the later of the two.
  std::vector<ProcessHandle> targets;
  const auto listed = [&targets](uint32_t pid) {
    return std::any_of(targets.begin(), targets.end(), [pid](const ProcessHandle& t) { return t.pid() == pid; });
  };
  for (const auto& list : {std::span<const ProcessHandle>(inspected), recorded}) {
    for (const auto& process : list) {
      if (process.running() && !listed(process.pid())) targets.push_back(process);
    }
  }
  std::sort(targets.begin(), targets.end(),
            [](const ProcessHandle& a, const ProcessHandle& b) { return a.pid() < b.pid(); });

  const std::vector<uint32_t> recorded_pids = pids_of(recorded);
  if (targets.empty()) {
    if (recorded_pids.empty()) {
      say(context.sink, ProgressLevel::Info, "No QEMU processes found to kill");
    } else {
      say(context.sink, ProgressLevel::Info,
          fmt::format("Recorded PIDs {} already exited — nothing to kill", pid_list(recorded_pids)));
    }
    return;
  }

  say(context.sink, ProgressLevel::Info,
      fmt::format("Killing {} QEMU PID(s): {} (recorded={} inspected={})", targets.size(),
                  pids_joined(pids_of(targets)), pid_list(recorded_pids), pid_list(pids_of(inspected))));
  const KillRun run =
      kill_escalating(*control_or_system(context.control), kill_targets(targets, "QEMU"), kCleanupKillRules);
  switch (run.ending) {
    case KillRun::NoneRefused:
    case KillRun::StoppedAtFailure:  // not under the cleanup's rules
      say(context.sink, ProgressLevel::Info, "QEMU processes killed (unprivileged)");
      break;
    case KillRun::RefusedEnded:
      say(context.sink, ProgressLevel::Info,
          fmt::format("QEMU PID(s) {} left for the privileged kill already exited — nothing to escalate",
                      pid_list(run.left)));
      break;
    case KillRun::PrivilegedNotRun:
      say(context.sink, ProgressLevel::Warn, fmt::format("Privileged kill failed: {}", run.error->message()));
      break;
    case KillRun::PrivilegedKilled:
      say(context.sink, ProgressLevel::Info, "QEMU processes killed (privileged)");
      break;
    case KillRun::PrivilegedNonZero:
      say(context.sink, ProgressLevel::Warn, "Kill returned non-zero (processes may already be dead)");
      break;
  }
  // Give the killed QEMUs a moment to release their disks and sockets before their helpers go.
  pause(kQemuSettle);
}

void kill_swtpm_processes(const ProgressSinkPtr& sink, std::span<const ProcessHandle> processes,
                          const ProcessControlPtr& control) {
  ProcessControlPtr ctl = control_or_system(control);
  std::vector<uint32_t> killed;
  for (const auto& process : processes) {
    // Still the recorded process, not merely some process with its pid.
    if (!process.running()) continue;
    KillOutcome outcome = send_signal(*ctl, process, SIGKILL, "swtpm");
    switch (outcome.kind) {
      case KillOutcome::Killed:
        killed.push_back(process.pid());
        break;
      case KillOutcome::AlreadyGone:
        break;
      case KillOutcome::PermissionDenied:
      case KillOutcome::Failed:
        say(sink, ProgressLevel::Warn,
            fmt::format("SIGKILL failed for swtpm PID {}: {}", process.pid(), errno_error(outcome.os_error).message()));
        break;
    }
  }
  if (!killed.empty()) {
    say(sink, ProgressLevel::Info, fmt::format("Killed {} swtpm PID(s): {}", killed.size(), pid_list(killed)));
  }
}

void kill_vmnet_helpers(const ProgressSinkPtr& sink, std::span<const ProcessHandle> processes,
                        const ProcessControlPtr& control) {
  std::vector<ProcessHandle> targets;
  for (const auto& process : processes) {
    if (process.running()) targets.push_back(process);
  }
  if (targets.empty()) {
    say(sink, ProgressLevel::Info,
        fmt::format("vmnet-helper PIDs {} already exited — nothing to kill", pid_list(pids_of(processes))));
    return;
  }
  const std::string alive = pid_list(pids_of(targets));
  const KillRun run =
      kill_escalating(*control_or_system(control), kill_targets(targets, "vmnet-helper"), kCleanupKillRules);
  switch (run.ending) {
    case KillRun::NoneRefused:
    case KillRun::StoppedAtFailure:  // not under the cleanup's rules
      say(sink, ProgressLevel::Info, fmt::format("Killed {} vmnet-helper PID(s): {}", targets.size(), alive));
      break;
    case KillRun::RefusedEnded:
      say(sink, ProgressLevel::Info,
          fmt::format("vmnet-helper PID(s) {} left for the privileged kill already exited — nothing to escalate",
                      pid_list(run.left)));
      break;
    case KillRun::PrivilegedNotRun:
      say(sink, ProgressLevel::Warn, fmt::format("Privileged kill for vmnet-helper failed: {}", run.error->message()));
      break;
    case KillRun::PrivilegedKilled:
      say(sink, ProgressLevel::Info,
          fmt::format("Killed {} vmnet-helper PID(s) (privileged): {}", targets.size(), alive));
      break;
    case KillRun::PrivilegedNonZero:
      say(sink, ProgressLevel::Warn, "vmnet-helper privileged kill returned non-zero (processes may already be dead)");
      break;
  }
}

}  // namespace tolva_qemu::helpers
