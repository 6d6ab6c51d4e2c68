#include "tolva_qemu/cluster_cleanup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/helpers/kill_escalation.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/vm/monitor.h"

namespace tolva_qemu {
namespace {

using namespace std::chrono_literals;
using cluster_state::ClusterState;
using cluster_state::ControlEndpoint;
using helpers::find_cluster_qemu_pids_scoped;
using helpers::KillOutcome;
using helpers::KillRules;
using helpers::KillRun;
using helpers::ProcessHandle;
using host_runtime::RuntimeChildProcess;

// The cleanup's own events (the node sockets, the document's load and save, a node kept as
// running, socket diagnostics refused) go out under the helpers target, not the root one, where
// its progress lines go: they belong with the signal and escalation events of
// helpers/kill_escalation that the same cleanup causes, so a query of that one target reads each
// signal beside what became of the cluster's files, in order.

constexpr auto kMonitorWait = 2s;
constexpr auto kQuitSettle = 750ms;
constexpr auto kQemuSettle = 1s;

void say(const ProgressSinkPtr& sink, ProgressLevel level, std::string text) {
  if (sink) sink->report(ProgressEvent::log(level, std::move(text)));
}

// A socket file a node names, as it stood when the document was loaded: the directory holding
// it, opened then, and the socket's entry, held since. The clearing deletes exactly that socket,
// never what another process put at its path meanwhile (a successor's swtpm or QEMU listening
// there).
struct NodeFile {
  size_t node;  // in document order
  std::shared_ptr<const UniqueFd> dir;
  std::string name;
  Path shown;
  PinnedEntry entry;
};

// The socket files the nodes name. The document names these files, and a corrupt document could
// name a disk image or anything else: only a socket (not followed through a link) is ever noted,
// so only a socket is ever deleted. Directories are opened once each, on their resolved paths,
// and only when they are trusted.
std::vector<NodeFile> note_node_files(const ClusterState& state) {
  std::vector<NodeFile> files;
  std::vector<std::pair<Path, std::shared_ptr<const UniqueFd>>> opened;
  const auto note = [&](size_t node, const Path& path) {
    const auto name = path_file_name(path);
    const auto parent = path_parent(path);
    if (!name || !parent || !os_path_ok(path)) return;
    const Path dir_path = parent->empty() ? Path(".") : Path(*parent);
    auto known = std::find_if(opened.begin(), opened.end(), [&](const auto& o) { return o.first == dir_path; });
    if (known == opened.end()) {
      // Deleted only through a directory found trusted, with every directory above it: one that
      // another user can write (or move things into) could lead the deletion anywhere.
      auto dir = open_trusted_directory(dir_path, "node socket directory");
      std::shared_ptr<const UniqueFd> fd;
      if (dir) {
        fd = std::make_shared<const UniqueFd>(std::move(dir->fd));
      } else if (dir.error().kind() != IoKind::NotFound) {
        log::warn(log::kTargetHelpers, "")
            .message(fmt::format("Node sockets in {} not deleted: {}.", display_path(dir_path), dir.error().chain()))
            .with("path", display_path(dir_path))
            .with("error", dir.error());
      }
      known = opened.insert(opened.end(), {dir_path, std::move(fd)});
    }
    if (!known->second) return;
    auto entry = pin_entry_at(known->second->get(), *name);
    if (!entry || !S_ISSOCK(entry->st.st_mode)) return;
    files.push_back({node, known->second, std::string(*name), path, std::move(*entry)});
  };
  for (size_t i = 0; i < state.nodes.size(); ++i) {
    const auto& node = state.nodes[i];
    if (node.monitor_endpoint.is_path()) note(i, node.monitor_endpoint.path());
    if (node.swtpm_socket) note(i, *node.swtpm_socket);
  }
  return files;
}

// Failures to delete are ignored, as a file that is already gone is; a file that is no longer
// the one noted stays, and says so. The files of a node that still runs stay too: its QEMU serves
// them.
void remove_node_files(std::span<const NodeFile> files, const std::vector<bool>& running) {
  for (const auto& file : files) {
    if (running[file.node]) continue;
    auto removed = remove_if_same_at(file.dir->get(), file.name, file.entry.identity());
    if (removed && *removed == RemovalIfSame::Replaced) {
      log::info(log::kTargetHelpers, "")
          .message(fmt::format("Node socket {} not deleted: it is no longer the one read at load.",
                               display_path(file.shown)))
          .with("path", display_path(file.shown));
    }
  }
}

// The node kinds the kill steps look for under the cluster's directory.
constexpr const helpers::ScopedKind* kNodeKinds[] = {&helpers::kScopedQemu, &helpers::kScopedSwtpm,
                                                     &helpers::kScopedVmnetHelper};

// One reading of the process table for the kinds, in the cluster's scope; none for a cluster
// without a directory, whose search is reported by the QEMU step and made by no other.
std::optional<Result<helpers::ScopedReading>> read_node_processes(const ClusterLocation& cluster,
                                                                  std::span<const helpers::ScopedKind* const> kinds) {
  if (!cluster.scope) return std::nullopt;
  std::vector<helpers::KindInScope> searches;
  for (const auto* kind : kinds) searches.push_back({kind, &*cluster.scope});
  return helpers::ScopedReading::read(searches);
}

// The kind's processes in the reading, but for those `held` holds already; a reading that failed
// fails every search made on it.
Result<std::vector<ProcessHandle>> found_in(const Result<helpers::ScopedReading>& reading,
                                            const helpers::ScopedKind& kind, const helpers::QemuScope& scope,
                                            std::span<const ProcessHandle> held = {}) {
  if (!reading) return fail(Error(reading.error()));
  return reading->processes(kind, scope, held);
}

void kill_qemu_found(const CleanupContext& context, const ClusterLocation& cluster,
                     std::span<const ProcessHandle> recorded,
                     const std::optional<Result<helpers::ScopedReading>>& reading, const NodeNames& nodes);

void report_no_directory(const ProgressSinkPtr& sink, const std::string& cluster_name, const Error& why) {
  say(sink, ProgressLevel::Warn,
      fmt::format("Skipping the cluster state and the scoped QEMU search of cluster {}: {}", debug_quoted(cluster_name),
                  why.message()));
}

// What one quit attempt hands back. The quit thread holds the channel for as long as the
// attempt runs, the cleanup until it stops waiting, so a word that comes later lands in a state
// only the thread still holds. The thread touches nothing else of ours and reports nothing itself.
// Who serves the connection is handed over as soon as it is known, before "quit" is written: a
// QEMU that has yet to answer when the wait ends (still flushing its disks) has been asked all
// the same, and the settle waits for it.
class QuitChannel {
 public:
  // What the cleanup knows of the attempt when it stops waiting.
  struct Seen {
    vm::QuitNotes notes;
    bool asked = false;                 // the peer was the vault's, and "quit" was about to go
    bool ended = false;                 // the attempt ended before the deadline
    std::optional<Error> error;         // why it ended without an answer, when it ended
    MonotonicClock::time_point ended_at;  // or the deadline
  };

  void learnt(const vm::QuitNotes& notes) {
    std::lock_guard lock(mu_);
    seen_.notes = notes;
    seen_.asked = true;
  }
  void ended(vm::QuitNotes notes, Status result) {
    {
      std::lock_guard lock(mu_);
      seen_.notes = std::move(notes);
      seen_.ended = true;
      if (!result) seen_.error = std::move(result.error());
      seen_.ended_at = MonotonicClock::now();
    }
    ended_cv_.notify_all();
  }
  // What is known once the attempt has ended, or at the deadline.
  Seen wait_until(MonotonicClock::time_point deadline) {
    std::unique_lock lock(mu_);
    ended_cv_.wait_until(lock, deadline, [this] { return seen_.ended; });
    Seen seen = seen_;
    if (!seen.ended) seen.ended_at = deadline;
    return seen;
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_cv_;
  Seen seen_;
};

struct QuitAttempt {
  std::shared_ptr<QuitChannel> channel;
  MonotonicClock::time_point started;   // when the exchanges started
  MonotonicClock::time_point deadline;  // kMonitorWait after that
};

// The request of one node's quit attempt, whose word goes to the attempt's channel.
vm::QuitRequest quit_request(const ControlEndpoint& endpoint, vm::QuitPeers peers,
                             const std::shared_ptr<QuitChannel>& channel) {
  return {.endpoint = endpoint,
          .peers = std::move(peers),
          .served = [channel](const vm::QuitNotes& served) { channel->learnt(served); },
          // The outcome only goes into the report: whatever still runs afterwards is killed.
          .ended = [channel](vm::QuitNotes notes, Status result) { channel->ended(std::move(notes), std::move(result)); }};
}

// Every attempt at once, on one detached thread that owns the requests (copies of the endpoints
// and of the peers that may serve them): the exchanges all start together and none waits for
// another, whatever a monitor does.
void start_quits(std::vector<vm::QuitRequest> requests) {
  if (requests.empty()) return;
  std::thread([requests = std::move(requests)]() mutable { vm::run_monitor_quits(requests); }).detach();
}

// How one node's quit attempt came out, in the words of its report.
struct NodeQuit {
  enum Outcome { Answered, Refused, TimedOut, Skipped };
  Outcome outcome = Skipped;
  std::string reason;  // why it was skipped, refused or not answered; empty for an answer
  long long duration_ms = 0;
  bool asked = false;
  // The graceful way failed where it should have worked: refused, not answered, or a monitor
  // served by a process outside the vault. A socket that is gone, or a cluster with no QEMU to
  // ask, is no such failure.
  bool failed = false;
};

std::string_view quit_outcome_name(NodeQuit::Outcome outcome) {
  switch (outcome) {
    case NodeQuit::Answered: return "Answered";
    case NodeQuit::Refused: return "Refused";
    case NodeQuit::TimedOut: return "TimedOut";
    case NodeQuit::Skipped: return "Skipped";
  }
  return "Skipped";
}

long long milliseconds_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// An attempt that ran out of time (the monitor's deadline, or ours) was not answered; one that a
// peer outside the vault served was never spoken to; any other failure is the monitor refusing.
NodeQuit judge_quit(const QuitAttempt& attempt, const QuitChannel::Seen& seen) {
  NodeQuit quit;
  quit.duration_ms = milliseconds_between(attempt.started, seen.ended_at);
  quit.asked = seen.asked;
  if (!seen.ended) {
    quit.outcome = NodeQuit::TimedOut;
    quit.reason = "the monitor did not answer";
  } else if (!seen.error) {
    quit.outcome = NodeQuit::Answered;
    return quit;
  } else if (seen.notes.not_the_vaults) {
    quit.outcome = NodeQuit::Skipped;
    quit.reason = seen.error->chain();
  } else {
    const bool late = seen.error->os_code() == EAGAIN || seen.error->os_code() == ETIMEDOUT;
    quit.outcome = late ? NodeQuit::TimedOut : NodeQuit::Refused;
    quit.reason = seen.error->chain();
  }
  quit.failed = true;
  return quit;
}

// One report per node, in node order: whether its QEMU was asked to quit and what came of it.
void report_quit(const cluster_state::NodeState& node, const NodeQuit& quit) {
  log::Pending event(quit.failed ? log::Level::Warn : log::Level::Info, log::kTargetHelpers, "");
  if (!event.active()) return;
  const std::string who = node.pid ? helpers::describe_process(helpers::kKindQemu, *node.pid, node.name)
                                   : fmt::format("the QEMU of node {}", node.name);
  const std::string monitor = vm::endpoint_text(node.monitor_endpoint);
  std::string message;
  switch (quit.outcome) {
    case NodeQuit::Answered:
      message = fmt::format("Asked {} to quit through its monitor {}: it answered in {} ms.", who, monitor,
                            quit.duration_ms);
      break;
    case NodeQuit::Refused:
      message = fmt::format("Asked {} to quit through its monitor {}: refused after {} ms: {}.", who, monitor,
                            quit.duration_ms, quit.reason);
      break;
    case NodeQuit::TimedOut:
      message = fmt::format("Asked {} to quit through its monitor {}: timed out after {} ms{}: {}.", who, monitor,
                            quit.duration_ms, quit.asked ? " (\"quit\" was sent)" : "", quit.reason);
      break;
    case NodeQuit::Skipped:
      message = fmt::format("Did not ask {} to quit through its monitor {}: {}.", who, monitor, quit.reason);
      break;
  }
  event.message(std::move(message)).with("node", node.name).with("kind", helpers::kKindQemu);
  if (node.pid) event.with("pid", *node.pid);
  event.with("endpoint", monitor).with("outcome", quit_outcome_name(quit.outcome));
  if (!quit.reason.empty()) event.with("reason", quit.reason);
  // A node skipped without an attempt took no time.
  if (quit.failed || quit.outcome != NodeQuit::Skipped) event.with("duration_ms", quit.duration_ms);
}

// A handle on the node's process, when a target with that pid exists and the process is still
// the one it names: the caller's pin on that target where there is one (taken before anything
// was signalled; a process it holds that has ended is gone), else one taken now, while the QEMUs
// still run. An swtpm started with --terminate ends on its own soon after its QEMU is killed, and
// its pid is free for anyone long before the swtpm step comes; only the handle still tells that
// process from a newcomer then.
void collect(std::vector<ProcessHandle>& list, const std::optional<uint32_t>& pid,
             std::span<const RuntimeChildProcess> targets, std::span<const ProcessHandle> pinned) {
  if (!pid) return;
  auto target = std::find_if(targets.begin(), targets.end(),
                             [&](const RuntimeChildProcess& t) { return t.pid == *pid; });
  if (target == targets.end()) return;
  // A handle the caller took on that very process: it still runs, or the target is gone.
  auto held = std::find_if(pinned.begin(), pinned.end(), [&](const ProcessHandle& p) {
    return helpers::entry_names_process(p.facts(), target->pid, target->process_start_time);
  });
  if (held != pinned.end()) {
    if (held->alive()) list.push_back(*held);
    return;
  }
  if (auto process = host_runtime::pin_recorded_process(*target)) list.push_back(std::move(*process));
}

// Who may serve a monitor, as far as it can be told before any connection: the node QEMUs the
// targets vouch for. A QEMU found under the cluster's directory may serve one as well; each
// attempt looks for it among the holders of its own connection (vm::served_by), so no scan of
// the whole process table is made for it here. Only when no target vouches for any node does a
// scan decide whether anything of the vault could serve a monitor at all, and then it names the
// peers (a scan that cannot read the table names none). The processes that may have been asked
// come back in `asked`, held by handles.
std::optional<vm::QuitPeers> quit_peers(const ClusterState& state, std::span<const RuntimeChildProcess> targets,
                                        std::span<const ProcessHandle> pinned, const helpers::QemuScope& scope,
                                        std::vector<ProcessHandle>& asked) {
  for (const auto& node : state.nodes) collect(asked, node.pid, targets, pinned);
  if (!asked.empty()) {
    return vm::QuitPeers{.vouched = pids_of(asked), .scope = scope, .started_by = helpers::ticks_since_boot()};
  }
  std::vector<uint32_t> scanned = find_cluster_qemu_pids_scoped(scope).value_or(std::vector<uint32_t>{});
  if (scanned.empty()) return std::nullopt;
  for (uint32_t pid : scanned) {
    if (auto process = ProcessHandle::open(pid)) asked.push_back(std::move(*process));
  }
  return vm::QuitPeers{.vouched = std::move(scanned)};
}

// The quit phase: "quit" to every node's monitor served by a process this cleanup would kill
// anyway (the node QEMUs the targets vouch for and the QEMUs under the cluster's directory); an
// endpoint that another process took over (a reused port, a socket path in a copied tree) gets no
// word, and the kill steps handle whatever of the vault still runs. All attempts start at once,
// each given kMonitorWait from that start, so the phase lasts kMonitorWait however many nodes
// there are; what they learnt is taken in node order. A socket
// file that is gone means that QEMU is gone (or never listened): nothing to ask. Then the settle.
std::vector<NodeQuit> quit_nodes(const CleanupContext& context, const ClusterLocation& cluster,
                                 const ClusterState& state, std::span<const RuntimeChildProcess> targets) {
  std::vector<ProcessHandle> asked;
  std::vector<NodeQuit> quits(state.nodes.size());
  const std::optional<vm::QuitPeers> peers = quit_peers(state, targets, context.target_pins, *cluster.scope, asked);
  std::vector<std::optional<QuitAttempt>> attempts(state.nodes.size());
  std::vector<vm::QuitRequest> requests;
  for (size_t i = 0; i < state.nodes.size(); ++i) {
    const auto& node = state.nodes[i];
    if (!peers) {
      quits[i].reason = "no QEMU of the vault runs to serve it";
    } else if (node.monitor_endpoint.is_path() && !path_exists(node.monitor_endpoint.path())) {
      quits[i].reason = "its socket file is gone";
    } else {
      vm::QuitPeers node_peers = *peers;
      // The document's pid for the node is the process that serves its monitor as a rule.
      node_peers.expected = node.pid;
      attempts[i] = QuitAttempt{std::make_shared<QuitChannel>(), {}, {}};
      requests.push_back(quit_request(node.monitor_endpoint, std::move(node_peers), attempts[i]->channel));
    }
  }
  const auto started = MonotonicClock::now();
  start_quits(std::move(requests));
  for (auto& attempt : attempts) {
    if (!attempt) continue;
    attempt->started = started;
    attempt->deadline = started + kMonitorWait;
  }
  std::optional<Error> sock_diag_refused;
  for (size_t i = 0; i < state.nodes.size(); ++i) {
    if (attempts[i]) {
      QuitChannel::Seen seen = attempts[i]->channel->wait_until(attempts[i]->deadline);
      quits[i] = judge_quit(*attempts[i], seen);
      if (!sock_diag_refused) sock_diag_refused = std::move(seen.notes.sock_diag_refused);
      for (auto& process : seen.notes.served_by) asked.push_back(std::move(process));
    }
    report_quit(state.nodes[i], quits[i]);
  }
  if (sock_diag_refused) {
    log::debug(log::kTargetHelpers, "")
        .message(fmt::format("Socket diagnostics refused: the QEMU monitor peers of {} were looked up in /proc/net.",
                             cluster.scope->written()))
        .with("scope", cluster.scope->written())
        .with("error", *sock_diag_refused);
  }
  // A QEMU that got "quit" flushes its disks and exits: the settle lasts until every QEMU that
  // may have been asked is gone, and its whole length while any of them still runs (one still
  // flushing, one whose monitor did not answer). With no such QEMU there is nothing to wait for.
  context.os->wait_for_exit(asked, kQuitSettle);
  return quits;
}

// The cleanup's kills: the first refusal leaves that process and those not tried after it to one
// privileged kill (one prompt for the user); a failure that administrator rights would not cure
// lets the others go on. Every process of the lists still ran when the list was drawn up, and
// each is signalled through its handle, which answers AlreadyGone for one that ended since.
constexpr KillRules kCleanupKillRules{.stop_at_first_refusal = true, .stop_at_failure = false, .skip_ended = false};

// What the cleanup says of a kill run of one kind, by how the run ended. In a text, {count} and
// {pids} stand for the processes the run was given, {left} for those the refusals left to the
// privileged kill, {error} for why that kill could not be run.
struct KillRunTexts {
  std::string_view unprivileged;  // nothing refused
  std::string_view refused_ended;
  std::string_view privileged_killed;
  std::string_view privileged_non_zero;
  std::string_view privileged_not_run;
};

constexpr KillRunTexts kQemuKillTexts{
    .unprivileged = "QEMU processes killed (unprivileged)",
    .refused_ended = "QEMU PID(s) {left} left for the privileged kill already exited — nothing to escalate",
    .privileged_killed = "QEMU processes killed (privileged)",
    .privileged_non_zero = "Kill returned non-zero (processes may already be dead)",
    .privileged_not_run = "Privileged kill failed: {error}",
};

constexpr KillRunTexts kVmnetHelperKillTexts{
    .unprivileged = "Killed {count} vmnet-helper PID(s): {pids}",
    .refused_ended = "vmnet-helper PID(s) {left} left for the privileged kill already exited — nothing to escalate",
    .privileged_killed = "Killed {count} vmnet-helper PID(s) (privileged): {pids}",
    .privileged_non_zero = "vmnet-helper privileged kill returned non-zero (processes may already be dead)",
    .privileged_not_run = "Privileged kill for vmnet-helper failed: {error}",
};

// The one report of a kill run: a run that could not start its privileged kill, or whose kill
// answered non-zero, is a warning; every other ending is news.
void report_kill_run(const ProgressSinkPtr& sink, const KillRun& run, const KillRunTexts& texts,
                     std::span<const ProcessHandle> given) {
  const auto [level, text] = [&]() -> std::pair<ProgressLevel, std::string_view> {
    switch (run.ending) {
      case KillRun::NoneRefused:
      case KillRun::StoppedAtFailure:  // not under the cleanup's rules
        return {ProgressLevel::Info, texts.unprivileged};
      case KillRun::RefusedEnded:
        return {ProgressLevel::Info, texts.refused_ended};
      case KillRun::PrivilegedKilled:
        return {ProgressLevel::Info, texts.privileged_killed};
      case KillRun::PrivilegedNonZero:
        return {ProgressLevel::Warn, texts.privileged_non_zero};
      case KillRun::PrivilegedNotRun:
        break;
    }
    return {ProgressLevel::Warn, texts.privileged_not_run};
  }();
  say(sink, level,
      fmt::format(fmt::runtime(text), fmt::arg("count", given.size()), fmt::arg("pids", pid_list(pids_of(given))),
                  fmt::arg("left", pid_list(run.left)), fmt::arg("error", run.error ? run.error->message() : "")));
}

// Where the document of a slot lives, as the events show it; a slot that names no directory is
// shown as it stands.
std::string document_display(const Path& state_dir, const std::string& slot) {
  auto path = cluster_state::cluster_state_path(state_dir, slot);
  return path ? display_path(*path) : lossy_utf8(slot);
}

// One event for the save, whatever came of it.
void note_saved(const Path& state_dir, const std::string& slot, const Result<cluster_state::HeldSave>& saved) {
  const bool as_asked = saved && *saved == cluster_state::HeldSave::Saved;
  if (!log::enabled(as_asked ? log::Level::Info : log::Level::Warn, log::kTargetHelpers)) return;
  const std::string path = document_display(state_dir, slot);
  if (!saved) {
    log::warn(log::kTargetHelpers, "")
        .message(fmt::format("Cluster state {} not saved: {}.", path, saved.error().chain()))
        .with("path", path)
        .with("error", saved.error());
  } else if (*saved == cluster_state::HeldSave::LeftAsFound) {
    log::warn(log::kTargetHelpers, "")
        .message(fmt::format("Cluster state {} left as found: it changed since it was loaded (another instance "
                             "wrote it).",
                             path))
        .with("path", path);
  } else {
    log::info(log::kTargetHelpers, "")
        .message(fmt::format("Cluster state {} saved, the nodes' processes cleared.", path))
        .with("path", path);
  }
}

// Which nodes' QEMUs still run now that the kills are done: the document's pid and
// pid_start_time name a running process, or a process that /proc does not let us verify holds
// the pid. Such a node is not erased from the document, and whoever waits for the vault waits
// for it too. A node without a start time names no process the guardian could check.
std::vector<bool> note_running_nodes(const ClusterState& state, CleanupOutcome& outcome) {
  std::vector<bool> running(state.nodes.size(), false);
  for (size_t i = 0; i < state.nodes.size(); ++i) {
    const auto& node = state.nodes[i];
    if (!node.pid || !node.pid_start_time) continue;
    const helpers::Presence presence = helpers::process_presence(*node.pid, *node.pid_start_time);
    if (presence == helpers::Presence::Gone) continue;
    running[i] = true;
    outcome.running_nodes.push_back({*node.pid, *node.pid_start_time, host_runtime::RuntimeChildKind::Qemu});
    log::warn(log::kTargetHelpers, "")
        .message(fmt::format("{} is kept in the cluster state: it still runs{}.",
                             helpers::describe_process(helpers::kKindQemu, *node.pid, node.name),
                             presence == helpers::Presence::Running ? "" : " (or its pid cannot be verified)"))
        .with("node", node.name)
        .with("pid", *node.pid)
        .with("verified", presence == helpers::Presence::Running);
  }
  return running;
}

// The processes of the kind found under the cluster's directory, added to those the record
// vouches for unless they are among them already. A core that supervises the nodes may have
// started one since anything was recorded: it is the cluster's all the same. A search that cannot
// read the process table is reported, and the listed processes are killed all the same; whoever
// waits for the vault searches again.
void add_found(std::vector<ProcessHandle>& list, const helpers::ScopedKind& kind, const CleanupContext& context,
               const ClusterLocation& cluster, const std::optional<Result<helpers::ScopedReading>>& reading) {
  if (!cluster.scope || !reading) return;
  // A process the list holds, found again, is that process: it is not read a second time.
  auto found = found_in(*reading, kind, *cluster.scope, list);
  if (!found) {
    say(context.sink, ProgressLevel::Warn,
        fmt::format("The scoped {} search of cluster {} could not read the process table, so only recorded "
                    "ones are killed: {}",
                    kind.name, debug_quoted(cluster.name), found.error().chain()));
    return;
  }
  for (auto& process : *found) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const ProcessHandle& p) {
      return p.pid() == process.pid() && p.facts().start_ticks == process.facts().start_ticks;
    });
    if (!listed) list.push_back(std::move(process));
  }
}

// The kill steps, in their order: the QEMUs first, then the swtpm and vmnet-helper processes.
// The three kinds are looked for under the cluster's directory in one reading of the process
// table, made as the QEMU step begins (every QEMU that was asked to quit has gone or had its
// time by then, and the core held still starts nothing); each kind is matched, and its
// processes pinned and checked again, only when its own step comes, so one that has ended
// meanwhile is passed over as a later search would not have found it.
void kill_node_processes(const CleanupContext& context, const ClusterLocation& cluster,
                         std::span<const ProcessHandle> qemu, std::vector<ProcessHandle> swtpm,
                         std::vector<ProcessHandle> vmnet, const NodeNames& nodes = {}) {
  const auto reading = read_node_processes(cluster, kNodeKinds);
  kill_qemu_found(context, cluster, qemu, reading, nodes);
  add_found(swtpm, helpers::kScopedSwtpm, context, cluster, reading);
  kill_swtpm_processes(context, swtpm, nodes);
  add_found(vmnet, helpers::kScopedVmnetHelper, context, cluster, reading);
  if (!vmnet.empty()) kill_vmnet_helpers(context, vmnet, nodes);
}

// Which node each process of the document is.
NodeNames node_names(const ClusterState& state) {
  NodeNames names;
  for (const auto& node : state.nodes) {
    for (const auto& pid : {node.pid, node.swtpm_pid, node.vmnet_helper_pid}) {
      if (pid) names.entries.push_back({*pid, node.name});
    }
  }
  return names;
}

// Every QEMU that is still there to be killed after the quit phase did not quit on its own: the
// graceful way failed for it, and the operator hears of it at warn level, as of a stop timeout.
void warn_forced(const std::vector<ProcessHandle>& targets, const NodeNames& nodes) {
  if (!nodes.asked_to_quit) return;
  for (const auto& process : targets) {
    const std::string node = nodes.node_of(process.pid());
    log::Pending event(log::Level::Warn, log::kTargetHelpers, "");
    if (!event.active()) return;
    event.message(fmt::format("{} did not quit on its own: it is killed with SIGKILL.",
                              helpers::describe_process(helpers::kKindQemu, process.pid(), node)));
    event.with("pid", process.pid()).with("kind", helpers::kKindQemu);
    if (!node.empty()) event.with("node", node);
  }
}

void clear_node_processes(ClusterState& state, const std::vector<bool>& running) {
  for (size_t i = 0; i < state.nodes.size(); ++i) {
    if (running[i]) continue;
    auto& node = state.nodes[i];
    node.pid.reset();
    node.pid_start_time.reset();
    node.swtpm_pid.reset();
    node.vmnet_helper_pid.reset();
  }
}

// A directory of the cluster's way that is not there: nothing of it to use, and nothing wrong.
bool absent(const Error& error) { return error.kind() == IoKind::NotFound; }

// The QEMUs of a slot's directory, in every spelling of it.
Result<helpers::QemuScope> slot_scope(const Path& state_dir, const std::string& slot) {
  auto dir = cluster_state::cluster_slot_dir_string(state_dir, slot);
  if (!dir) return fail(std::move(dir.error()));
  return helpers::qemu_scope(*dir);
}

// locate_cluster without a config store (see ClusterLocation).
ClusterLocation locate_trusted(const Path& state_dir, const std::string& cluster_name) {
  ClusterLocation location{cluster_name, cluster_name, slot_scope(state_dir, cluster_name), std::nullopt};
  auto state = open_trusted_directory(state_dir, "state directory");
  if (!state) {
    if (!absent(state.error())) location.scope = fail(std::move(state.error()));
    return location;
  }
  const Path clusters_shown = cluster_state::clusters_root(state_dir);
  auto clusters = open_trusted_subdirectory(state->fd.get(), cluster_state::kClustersDirName, "clusters directory",
                                            clusters_shown);
  if (!clusters) {
    if (!absent(clusters.error())) location.scope = fail(std::move(clusters.error()));
    return location;
  }

  // The first document that is this cluster's own names its slot; one that only names the
  // cluster is passed over, with a word.
  const cluster_state::ScannedDocument* at_name = nullptr;
  std::optional<std::string> own;
  const auto documents = cluster_state::scan_cluster_documents(clusters->get(), clusters_shown, true);
  for (const auto& scanned : documents) {
    const Path shown = path_join(path_join(clusters_shown, scanned.entry), cluster_state::kDocumentName);
    if (scanned.entry == cluster_name) at_name = &scanned;
    if (scanned.state.name != cluster_name) continue;
    if (auto ok = cluster_state::check_own_document(scanned, cluster_name, shown); !ok) {
      log::warn(log::kTargetHelpers, "")
          .message(fmt::format("Cluster state {} not used: {}.", display_path(shown), ok.error().chain()))
          .with("path", display_path(shown))
          .with("error", ok.error());
    } else if (!own) {
      own = scanned.entry;
    }
  }
  if (own) location.slot = *own;
  location.scope = slot_scope(state_dir, location.slot);
  if (!location.scope) return location;
  // Without a document of its own, the directory of the cluster's name is its directory, unless
  // the document there says it is another cluster's.
  if (!own && at_name != nullptr) {
    const Path shown = path_join(path_join(clusters_shown, at_name->entry), cluster_state::kDocumentName);
    if (auto ok = cluster_state::check_own_document(*at_name, cluster_name, shown); !ok) {
      location.scope = fail(std::move(ok.error()).context(fmt::format(
          "the cluster directory {} is not this cluster's", display_path(path_join(clusters_shown, location.slot)))));
      return location;
    }
  }
  const Path shown = path_join(clusters_shown, location.slot);
  auto dir = open_trusted_subdirectory(clusters->get(), location.slot, "cluster directory", shown);
  if (!dir) {
    if (!absent(dir.error())) location.scope = fail(std::move(dir.error()));
    return location;
  }
  location.dir = cluster_state::HeldClusterDirectory{path_join(cluster_state::clusters_root(state->path), location.slot),
                                                     shown, location.slot,
                                                     std::make_shared<const UniqueFd>(std::move(*dir))};
  return location;
}

}  // namespace

ClusterLocation locate_cluster(const CleanupContext& context, const std::string& cluster_name) {
  const Path& state_dir = context.effective_state_dir();
  if (context.config_store) {
    std::string slot = cluster_state::cluster_slot(context.config_store, state_dir, cluster_name);
    auto scope = slot_scope(state_dir, slot);
    return {cluster_name, std::move(slot), std::move(scope), std::nullopt};
  }
  return locate_trusted(state_dir, cluster_name);
}

Result<CleanupOutcome> cleanup_cluster_processes(const CleanupContext& context, const ClusterLocation& cluster,
                                                 std::span<const RuntimeChildProcess> targets) {
  const Path& state_dir = context.effective_state_dir();
  // A slot that is no directory name would widen every path and scope built from it (to the
  // clusters directory, "/", or elsewhere): nothing is searched, loaded or saved through it.
  if (!cluster.scope) {
    report_no_directory(context.sink, cluster.name, cluster.scope.error());
    return CleanupOutcome{};
  }
  // The document is read through the directory located, and only when it is the cluster's own;
  // a config store's documents are the store's.
  auto loaded = context.config_store
                    ? cluster_state::load_held_cluster_state(context.config_store, state_dir, cluster.slot)
                : cluster.dir ? cluster_state::load_own_cluster_state(*cluster.dir, cluster.name)
                              : Result<std::optional<cluster_state::LoadedClusterState>>{};
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) {
    log::info(log::kTargetHelpers, "")
        .message(fmt::format("No cluster state to clear at {}.", document_display(state_dir, cluster.slot)))
        .with("path", document_display(state_dir, cluster.slot));
    // Without a document only the cluster directory can name the cluster's processes.
    kill_node_processes(context, cluster, {}, {}, {});
    return CleanupOutcome{};
  }
  const cluster_state::LoadedClusterState held = std::move(**loaded);
  ClusterState state = held.state;
  // Noted now, while they are the retired vault's: by the clearing another process may stand at
  // these paths.
  const std::vector<NodeFile> node_files = note_node_files(state);

  NodeNames nodes = node_names(state);
  const std::vector<NodeQuit> quits = quit_nodes(context, cluster, state, targets);
  nodes.asked_to_quit = std::any_of(quits.begin(), quits.end(), [](const NodeQuit& q) { return q.asked || q.failed; });

  // The targets are the only source of start times: a pid from the document is signalled only
  // when the record names a process with that pid and it is still that process.
  std::vector<ProcessHandle> qemu, swtpm, vmnet;
  for (const auto& node : state.nodes) {
    collect(qemu, node.pid, targets, context.target_pins);
    collect(swtpm, node.swtpm_pid, targets, context.target_pins);
    collect(vmnet, node.vmnet_helper_pid, targets, context.target_pins);
  }

  kill_node_processes(context, cluster, qemu, std::move(swtpm), std::move(vmnet), nodes);

  // Whatever the kills achieved, the document must stop naming the processes that are gone and
  // their sockets; what still runs it goes on naming.
  CleanupOutcome outcome;
  const std::vector<bool> running = note_running_nodes(state, outcome);
  clear_node_processes(state, running);
  remove_node_files(node_files, running);
  auto saved = cluster_state::save_held_cluster_state(context.config_store, state_dir, held, state);
  note_saved(state_dir, state.slot, saved);
  // Every kill step has run by now: a failed save leaves the rest of the vault to be stopped, and
  // comes back in the outcome rather than as the cleanup's error.
  if (!saved) outcome.save_error = std::move(saved.error());
  return outcome;
}

std::string NodeNames::node_of(uint32_t pid) const {
  for (const auto& entry : entries) {
    if (entry.pid == pid) return entry.node;
  }
  return {};
}

std::vector<std::string> NodeNames::nodes_of(std::span<const ProcessHandle> processes) const {
  std::vector<std::string> names;
  for (const auto& process : processes) names.push_back(node_of(process.pid()));
  return names;
}

void kill_cluster_qemu(const CleanupContext& context, const ClusterLocation& cluster,
                       std::span<const ProcessHandle> recorded, const NodeNames& nodes) {
  const helpers::ScopedKind* const qemu_only[] = {&helpers::kScopedQemu};
  kill_qemu_found(context, cluster, recorded, read_node_processes(cluster, qemu_only), nodes);
}

namespace {

void kill_qemu_found(const CleanupContext& context, const ClusterLocation& cluster,
                     std::span<const ProcessHandle> recorded,
                     const std::optional<Result<helpers::ScopedReading>>& reading, const NodeNames& nodes) {
  std::vector<ProcessHandle> inspected;
  if (cluster.scope && reading) {
    auto found = found_in(*reading, helpers::kScopedQemu, *cluster.scope);
    if (found) {
      inspected = std::move(*found);
    } else {
      say(context.sink, ProgressLevel::Warn,
          fmt::format("The scoped QEMU search of cluster {} could not read the process table, so only recorded "
                      "QEMUs are killed: {}",
                      debug_quoted(cluster.name), found.error().chain()));
    }
  } else {
    report_no_directory(context.sink, cluster.name, cluster.scope.error());
  }

  // One handle per process that still runs, in ascending pid order. A pid both found and
  // recorded keeps the handle of the search, the later of the two.
  // A successor's QEMU in the same cluster directory is found by the search too: it is left to it.
  host_runtime::SuccessorCheck successors(context.retired, "QEMU kill");
  std::vector<ProcessHandle> targets;
  const auto listed = [&targets](uint32_t pid) {
    return std::any_of(targets.begin(), targets.end(), [pid](const ProcessHandle& t) { return t.pid() == pid; });
  };
  for (const auto& list : {std::span<const ProcessHandle>(inspected), recorded}) {
    for (const auto& process : list) {
      if (process.alive() && !listed(process.pid()) && !successors.leaves_alone(process, helpers::kKindQemu)) {
        targets.push_back(process);
      }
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
  warn_forced(targets, nodes);
  const KillRun run = kill_escalating(*context.os, kill_targets(targets, helpers::kKindQemu, nodes.nodes_of(targets)),
                                      kCleanupKillRules);
  report_kill_run(context.sink, run, kQemuKillTexts, targets);
  // Give the killed QEMUs a moment to release their disks and sockets before their helpers go:
  // an exited process has closed everything it held, so the moment ends with the last of them.
  context.os->wait_for_exit(targets, kQemuSettle);
}

}  // namespace

void kill_swtpm_processes(const CleanupContext& context, std::span<const ProcessHandle> processes,
                          const NodeNames& nodes) {
  const ProgressSinkPtr& sink = context.sink;
  host_runtime::SuccessorCheck successors(context.retired, "swtpm kill");
  std::vector<uint32_t> killed;
  for (const auto& process : processes) {
    // Still the recorded process, not merely some process with its pid.
    if (!process.alive() || successors.leaves_alone(process, helpers::kKindSwtpm)) continue;
    KillOutcome outcome = send_signal(*context.os, process, SIGKILL, helpers::kKindSwtpm, nodes.node_of(process.pid()));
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

void kill_vmnet_helpers(const CleanupContext& context, std::span<const ProcessHandle> processes,
                        const NodeNames& nodes) {
  const ProgressSinkPtr& sink = context.sink;
  host_runtime::SuccessorCheck successors(context.retired, "vmnet-helper kill");
  std::vector<ProcessHandle> targets;
  for (const auto& process : processes) {
    if (process.alive() && !successors.leaves_alone(process, helpers::kKindVmnetHelper)) targets.push_back(process);
  }
  if (targets.empty()) {
    say(sink, ProgressLevel::Info,
        fmt::format("vmnet-helper PIDs {} already exited — nothing to kill", pid_list(pids_of(processes))));
    return;
  }
  const KillRun run = kill_escalating(
      *context.os, kill_targets(targets, helpers::kKindVmnetHelper, nodes.nodes_of(targets)), kCleanupKillRules);
  report_kill_run(sink, run, kVmnetHelperKillTexts, targets);
}

}  // namespace tolva_qemu
