#include "tolva_qemu/retirement.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/hold_still.h"
#include "tolva_qemu/helpers/kill_escalation.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/host_runtime/standalone_core.h"
#include "tolva_qemu/progress.h"

namespace tolva_qemu {
namespace {

using host_runtime::RuntimeChildKind;
using host_runtime::RuntimeChildProcess;

constexpr std::chrono::milliseconds kPause{100};
constexpr int kGracefulPauses = 20;
constexpr int kConvergencePauses = 30;

// Processes of the retirement as recorded, each with its pin: the handle taken on it while it
// was still the recorded process, before anything was signalled. Every signal goes to a pin
// only, whoever holds the pid by then; a process that no pin stands for is never signalled, but
// it is waited for while its pid may still be its own. One left to a successor (it started after
// the owner's death, and the runtime has another owner by then) is spared: neither signalled nor
// waited for from then on.
class PinnedProcesses {
 public:
  void add(RuntimeChildProcess process, std::optional<helpers::ProcessHandle> pin) {
    processes_.push_back(process);
    pins_.push_back(std::move(pin));
    spared_.push_back(false);
  }
  size_t size() const { return processes_.size(); }
  const RuntimeChildProcess& operator[](size_t i) const { return processes_[i]; }
  std::span<const RuntimeChildProcess> all() const { return processes_; }
  const std::optional<helpers::ProcessHandle>& pin(size_t i) const { return pins_[i]; }
  // Every pin there is, in order.
  std::vector<helpers::ProcessHandle> pins() const {
    std::vector<helpers::ProcessHandle> all;
    for (const auto& pin : pins_) {
      if (pin) all.push_back(*pin);
    }
    return all;
  }
  // The pin while its process runs; null when there is no pin or its process has ended.
  const helpers::ProcessHandle* running_pin(size_t i) const {
    return pins_[i] && pins_[i]->alive() ? &*pins_[i] : nullptr;
  }
  bool spared(size_t i) const { return spared_[i]; }
  void spare(size_t i) { spared_[i] = true; }

  // Not spared, and its pid is held by the recorded process or by one that cannot be verified.
  bool counts(size_t i) const {
    return !spared_[i] && helpers::process_presence(processes_[i].pid, processes_[i].process_start_time) !=
                              helpers::Presence::Gone;
  }
  bool any_counts() const {
    for (size_t i = 0; i < size(); ++i) {
      if (counts(i)) return true;
    }
    return false;
  }

  // The share of a pause: adds the pins of those not spared to `waited` (one whose process has
  // ended costs the wait nothing); false when one counts that no running pin stands for, which
  // cannot be watched.
  bool add_waits(std::vector<helpers::ProcessHandle>& waited) const {
    for (size_t i = 0; i < size(); ++i) {
      if (spared_[i]) continue;
      if (!running_pin(i) && counts(i)) return false;
      if (pins_[i]) waited.push_back(*pins_[i]);
    }
    return true;
  }

 private:
  std::vector<RuntimeChildProcess> processes_;
  std::vector<std::optional<helpers::ProcessHandle>> pins_;
  std::vector<bool> spared_;
};

using CleanupFn = RetirementOptions::CleanupFn;

// The cluster cleanup blocks for seconds (monitor waits, settle pauses, maybe a password
// prompt), so it runs on a thread of its own with its own copies of everything it reads; an
// exception escaping it is a failed task, never a crash of the guardian.
Result<CleanupOutcome> run_cleanup_task(CleanupFn cleanup, CleanupContext context, ClusterLocation cluster,
                                        std::vector<RuntimeChildProcess> targets) {
  std::promise<Result<CleanupOutcome>> promise;
  std::future<Result<CleanupOutcome>> result = promise.get_future();
  std::thread worker;
  try {
    worker = std::thread([promise = std::move(promise), cleanup = std::move(cleanup),
                          context = std::move(context), cluster = std::move(cluster),
                          targets = std::move(targets)]() mutable {
      const char* const kContext = "stale-process retirement task failed";
      try {
        promise.set_value(cleanup(context, cluster, targets));
      } catch (const std::exception& e) {
        promise.set_value(fail(Error::plain(e.what()).context(kContext)));
      } catch (...) {
        promise.set_value(fail(Error::plain("the cleanup task ended with an unknown exception").context(kContext)));
      }
    });
  } catch (const std::system_error& e) {
    return fail(errno_error(e.code().value()));
  }
  worker.join();
  return result.get();
}

// One search of the convergence wait: a kind of the cluster's processes in one scope.
struct ScopedSearch {
  const helpers::ScopedKind* kind;
  helpers::QemuScope scope;
};

struct FoundByScope {
  std::string_view kind;
  uint32_t pid;
};

// One retirement, phase by phase: each phase is a member function over the targets and the
// node QEMUs the cleanup left running.
class Retirement {
 public:
  Retirement(const host_runtime::RuntimeRecord& record, const RetirementOptions& options)
      : record_(record), options_(options), os_(*options.os), held_(os_), pid_file_(record.state_dir) {}

  Status run();

 private:
  void pick_targets();
  void pick_scopes(const ClusterLocation& cluster, const ProgressSinkPtr& sink);
  void hold_cores_still();
  void hold_nodes(std::span<const RuntimeChildProcess> nodes);
  Status stop_the_rest();
  void graceful_stop();
  void graceful_wait();
  Status hard_stop();
  bool converge();
  bool any_node_running(host_runtime::SuccessorCheck& successors);
  void pause(std::span<const uint32_t> found, bool nodes_too);
  void report_remaining(std::string_view why, const Result<std::vector<FoundByScope>>& found);
  Result<std::vector<FoundByScope>> found_by_scope(host_runtime::SuccessorCheck& successors, bool stop_at_first_found);
  Error not_converged();

  const host_runtime::RuntimeRecord& record_;
  const RetirementOptions& options_;
  helpers::Os& os_;
  // The cores held still while the cluster is retired; whatever ends the retirement lets them go.
  helpers::HoldStill held_;
  PinnedProcesses targets_;
  // The node QEMUs the cleanup left running, each pinned where it could be: waited for like the
  // targets, never signalled.
  PinnedProcesses nodes_;
  // Made by the convergence wait, each scope resolved once.
  std::vector<ScopedSearch> searches_;
  // Why the last check of the convergence wait could not search the process table, if it could not.
  std::optional<Error> search_failed_;
  host_runtime::CorePidFile pid_file_;
};

void Retirement::pick_targets() {
  const auto own_pid = static_cast<uint32_t>(getpid());
  // The guardian may be listed among the children (it was started by the owner); it must
  // neither signal nor wait for itself. Each target that is still the recorded process is
  // pinned now, before anything is signalled.
  bool core_listed = false;
  for (const auto& child : record_.child_processes) {
    if (child.pid == own_pid) continue;
    targets_.add(child, host_runtime::pin_recorded_process(child));
    core_listed = core_listed || child.kind == RuntimeChildKind::StandaloneCore;
  }
  if (core_listed) return;
  if (auto core = host_runtime::discover_standalone_core(pid_file_, own_pid)) {
    targets_.add(core->target, std::move(core->process));
  }
}

// The searches of the convergence wait: for QEMUs, the record's process scope when it names a
// place and the cluster's directory (the cleanup's own, so a QEMU the cleanup found but could not
// stop keeps the vault busy), each with its spellings; a cluster directory that is the record's
// scope is searched once. For swtpm and vmnet-helper processes the cluster's directory, whoever
// started them. A cluster without a directory of its own adds none.
void Retirement::pick_scopes(const ClusterLocation& cluster, const ProgressSinkPtr& sink) {
  if (auto scope = host_runtime::usable_process_scope(record_)) {
    searches_.push_back({&helpers::kScopedQemu, helpers::qemu_scope(*scope)});
  } else if (record_.process_scope && sink) {
    // An empty scope would claim every QEMU of the host, a relative one nothing in particular.
    sink->report(ProgressEvent::log(
        ProgressLevel::Warn, fmt::format("Ignoring the runtime record's process scope {}: it is not an absolute path",
                                         debug_quoted(*record_.process_scope))));
  }
  if (!cluster.scope) return;
  const auto same = [&](const ScopedSearch& s) { return s.scope.written() == cluster.scope->written(); };
  if (std::none_of(searches_.begin(), searches_.end(), same)) {
    searches_.push_back({&helpers::kScopedQemu, *cluster.scope});
  }
  searches_.push_back({&helpers::kScopedSwtpm, *cluster.scope});
  searches_.push_back({&helpers::kScopedVmnetHelper, *cluster.scope});
}

// The standalone core supervises the nodes and starts again whichever of them ends: held still
// (SIGSTOP) while the cluster is retired, it cannot. Other guardians are not held: two guardians
// of one vault would hold each other still, and neither would finish. A core that cannot be held
// runs on as it did.
void Retirement::hold_cores_still() {
  host_runtime::SuccessorCheck successors(options_.retired, "hold still");
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].kind != RuntimeChildKind::StandaloneCore) continue;
    const helpers::ProcessHandle* running = targets_.running_pin(i);
    const std::string_view kind = host_runtime::event_kind(targets_[i].kind);
    if (!running || successors.leaves_alone(*running, kind)) continue;
    (void)held_.hold(*running, kind);
  }
}

void Retirement::hold_nodes(std::span<const RuntimeChildProcess> nodes) {
  for (const auto& node : nodes) nodes_.add(node, host_runtime::pin_recorded_process(node));
}

// The core and other guardians get the chance to stop on their own first. A core held still gets
// its SIGTERM before it goes on, so that ending is the first thing it does; every core held is
// let go here, whether it is signalled or not.
void Retirement::graceful_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "graceful stop");
  for (size_t i = 0; i < targets_.size(); ++i) {
    const RuntimeChildKind kind = targets_[i].kind;
    if (kind != RuntimeChildKind::StandaloneCore && kind != RuntimeChildKind::Guardian) continue;
    const helpers::ProcessHandle* running = targets_.running_pin(i);
    if (!running) continue;
    if (successors.leaves_alone(*running, host_runtime::event_kind(kind))) {
      targets_.spare(i);
    } else {
      (void)helpers::send_signal(os_, *running, SIGTERM, host_runtime::event_kind(kind));
    }
    held_.resume(*running);
  }
  held_.resume_all();
}

// The targets' time to end on their own after the graceful stop.
void Retirement::graceful_wait() {
  for (int i = 0; i < kGracefulPauses && targets_.any_counts(); ++i) pause({}, false);
}

// What is left of the targets gets SIGKILL, each one that still runs; the refused ones share one
// privileged kill, which names only those still there by then. A failure that administrator
// rights would not cure ends the retirement at once.
Status Retirement::hard_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "hard stop");
  // Every pinned target not left to a successor; the kill passes over those that have ended.
  std::vector<helpers::KillTarget> pinned_targets;
  std::vector<size_t> target_of;  // the target each of them is
  for (size_t i = 0; i < targets_.size(); ++i) {
    const auto& pin = targets_.pin(i);
    if (!pin || targets_.spared(i)) continue;
    const std::string_view kind = host_runtime::event_kind(targets_[i].kind);
    if (pin->alive() && successors.leaves_alone(*pin, kind)) {
      targets_.spare(i);
      continue;
    }
    pinned_targets.push_back({*pin, kind});
    target_of.push_back(i);
  }
  constexpr helpers::KillRules kRetirementKillRules{
      .stop_at_first_refusal = false, .stop_at_failure = true, .skip_ended = true};
  helpers::KillRun run = helpers::kill_escalating(os_, pinned_targets, kRetirementKillRules);
  switch (run.ending) {
    case helpers::KillRun::StoppedAtFailure: {
      const RuntimeChildProcess& failed = targets_[target_of[run.failed_at]];
      return fail(Error::plain(
          fmt::format("failed to terminate recorded {} pid {}", host_runtime::kind_name(failed.kind), failed.pid)));
    }
    case helpers::KillRun::PrivilegedNotRun:
      return fail(std::move(*run.error));
    case helpers::KillRun::PrivilegedNonZero:
      return fail(Error::plain(
          fmt::format("privileged termination failed for recorded pids {}", pids_joined(run.escalated))));
    case helpers::KillRun::NoneRefused:
    case helpers::KillRun::RefusedEnded:
    case helpers::KillRun::PrivilegedKilled:
      break;
  }
  return {};
}

// A node QEMU still runs, or may: its pid is held by a process that cannot be verified. One that
// a successor started in the meantime is left to it.
bool Retirement::any_node_running(host_runtime::SuccessorCheck& successors) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_.spared(i)) continue;
    const auto* running = nodes_.running_pin(i);
    if (running && successors.leaves_alone(*running, helpers::kKindQemu)) {
      nodes_.spare(i);
      continue;
    }
    if (nodes_.counts(i)) return true;
  }
  return false;
}

// A pause ends once the pinned targets (and, in the convergence wait, the node QEMUs left
// running), and the QEMUs the last check found by scope, have exited (those that already have
// cost it nothing). It lasts its whole length while the checks could count a process that cannot
// be watched: a target or node alive that no running pin stands for (a process that took its pid
// within its start second, pid 1 in a record, one that /proc does not show), or a QEMU found on a
// pid that is never pinned.
void Retirement::pause(std::span<const uint32_t> found, bool nodes_too) {
  std::vector<helpers::ProcessHandle> waited;
  if (!targets_.add_waits(waited) || (nodes_too && !nodes_.add_waits(waited))) {
    os_.pause(kPause);
    return;
  }
  for (uint32_t pid : found) {
    if (!helpers::may_signal(pid)) {
      os_.pause(kPause);
      return;
    }
    // No handle: the process has gone since the search.
    if (auto process = helpers::ProcessHandle::open(pid)) waited.push_back(std::move(*process));
  }
  os_.wait_for_exit(waited, kPause);
}

// The processes the searches find that still run, less those left to a successor (its processes
// run in the same cluster directory); the error of a search that could not read the process
// table. All the searches are made on one reading of the table. A wait that only needs to know
// whether anything runs stops at the first search that finds something.
Result<std::vector<FoundByScope>> Retirement::found_by_scope(host_runtime::SuccessorCheck& successors,
                                                             bool stop_at_first_found) {
  std::vector<FoundByScope> found;
  std::vector<helpers::KindInScope> kinds;
  for (const auto& search : searches_) kinds.push_back({search.kind, &search.scope});
  if (kinds.empty()) return found;
  auto reading = helpers::ScopedReading::read(kinds);
  if (!reading) return fail(std::move(reading.error()));
  for (const auto& search : searches_) {
    auto pids = reading->pids(*search.kind, search.scope);
    if (!pids) return fail(std::move(pids.error()));
    if (options_.retired) {
      std::erase_if(*pids, [&](uint32_t pid) {
        auto process = helpers::ProcessHandle::open(pid);
        return process && successors.leaves_alone(*process, search.kind->name);
      });
    }
    for (uint32_t pid : *pids) found.push_back({search.kind->name, pid});
    if (stop_at_first_found && !found.empty()) break;
  }
  return found;
}

// QEMU processes found only by their scope count as much as recorded ones, and so do the node
// QEMUs the cleanup left running and the swtpm and vmnet-helper processes of the cluster's
// directory: the vault is not retired while any of them runs. A check that could not search the
// process table cannot tell that none runs, and counts as busy.
bool Retirement::converge() {
  host_runtime::SuccessorCheck successors(options_.retired, "convergence wait");
  // The processes the last check found by scope: the pause after it waits for them too.
  std::vector<uint32_t> found;
  const auto busy = [&] {
    found.clear();
    search_failed_.reset();
    if (targets_.any_counts() || any_node_running(successors)) return true;
    successors.renew();
    auto searched = found_by_scope(successors, true);
    if (!searched) {
      search_failed_ = std::move(searched.error());
      return true;
    }
    for (const auto& f : *searched) found.push_back(f.pid);
    return !found.empty();
  };
  for (int i = 0; i < kConvergencePauses; ++i) {
    if (!busy()) return true;
    pause(found, true);
  }
  report_remaining(fmt::format("did not all end within {} pauses of {} ms", kConvergencePauses, kPause.count()),
                   found_by_scope(successors, false));
  return false;
}

// The retirement's last word when it fails after signals were sent (a kill that failed, a
// privileged kill that did not succeed, a vault that did not converge): every process that still
// runs, recorded (the targets, the node QEMUs the cleanup kept) and found by scope, each once, by
// kind and pid. The error line names the recorded targets only, or none, and may be cut short by
// whoever shows it; this event names them all.
void Retirement::report_remaining(std::string_view why, const Result<std::vector<FoundByScope>>& found) {
  log::Pending event(log::Level::Warn, log::kTargetRoot, "");
  if (!event.active()) return;
  std::vector<uint32_t> named;
  std::string described, listed;
  const auto add = [&](std::string_view kind, uint32_t pid, std::string_view how) {
    if (std::find(named.begin(), named.end(), pid) != named.end()) return;
    named.push_back(pid);
    if (!described.empty()) described += ", ";
    if (!listed.empty()) listed += ", ";
    described += fmt::format("{} {}{}", kind, pid, how);
    listed += fmt::format("{}:{}", kind, pid);
  };
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_.counts(i)) add(host_runtime::event_kind(targets_[i].kind), targets_[i].pid, " (recorded)");
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_.counts(i)) add(helpers::kKindQemu, nodes_[i].pid, " (a node's, kept in the cluster state)");
  }
  if (found) {
    for (const auto& f : *found) add(f.kind, f.pid, " (found under the cluster's directory)");
  }
  std::string message = fmt::format("The vault's processes {}: ", why);
  message += described.empty() ? std::string("none could be named") : "still running: " + described;
  if (!found) message += fmt::format("; the process table could not be searched: {}", found.error().chain());
  event.message(message + ".").with("remaining", listed);
  if (!found) event.with("error", found.error());
}

Error Retirement::not_converged() {
  std::string remaining;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!targets_.counts(i)) continue;
    if (!remaining.empty()) remaining += ", ";
    remaining += fmt::format("{}:{}", host_runtime::kind_name(targets_[i].kind), targets_[i].pid);
  }
  Error error = Error::plain(fmt::format("vault process cleanup did not converge; remaining: {}", remaining));
  // Why the last check could not tell: the answer it lacked.
  if (search_failed_) return std::move(*search_failed_).context(error.message());
  return error;
}

// Everything after the cluster: the graceful stop and its wait, the hard and privileged stops,
// and the wait until nothing of the vault runs.
Status Retirement::stop_the_rest() {
  graceful_stop();
  graceful_wait();
  if (auto stopped = hard_stop(); !stopped) {
    host_runtime::SuccessorCheck successors(options_.retired, "hard stop");
    report_remaining("could not all be stopped", found_by_scope(successors, false));
    return stopped;
  }
  if (!converge()) return fail(not_converged());
  return {};
}

Status Retirement::run() {
  pick_targets();
  CleanupContext context{
      .base_dir = record_.state_dir,
      .state_dir = record_.state_dir,
      .config_store = nullptr,
      .sink = std::make_shared<LogProgressSink>(),
      .os = options_.os,
      .retired = options_.retired,
      .target_pins = targets_.pins(),
  };
  // Looked up once: the cleanup works in this place, and the convergence wait below searches
  // the same directory.
  ClusterLocation cluster = locate_cluster(context, record_.cluster_name);
  pick_scopes(cluster, context.sink);
  hold_cores_still();
  auto cleaned = run_cleanup_task(options_.cleanup, context, cluster,
                                  std::vector<RuntimeChildProcess>(targets_.all().begin(), targets_.all().end()));
  // The cleanup's own error comes before it signalled anything (a document that cannot be
  // loaded, a task that failed): the retirement ends here, nothing more is signalled, and the
  // cores held still go on as they were (held_ lets them go on every way out).
  if (!cleaned) return fail(std::move(cleaned.error()));
  hold_nodes(cleaned->running_nodes);

  // A failed save leaves the cluster's processes handled: the rest of the vault is stopped all
  // the same, and the retirement then fails with the save's error.
  Status stopped = stop_the_rest();
  if (cleaned->save_error) {
    if (!stopped) {
      log::warn(log::kTargetRoot, "")
          .message(fmt::format("The rest of the retirement failed too, after the cluster state could not be saved: {}.",
                               stopped.error().chain()))
          .with("error", stopped.error());
    }
    return fail(std::move(*cleaned->save_error));
  }
  if (!stopped) return stopped;
  pid_file_.remove_if_unchanged();
  return {};
}

}  // namespace

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options) {
  return Retirement(record, options).run();
}

}  // namespace tolva_qemu
