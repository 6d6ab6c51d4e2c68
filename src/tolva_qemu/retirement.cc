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
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/helpers/hold_still.h"
#include "tolva_qemu/helpers/kill_escalation.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/host_runtime/record_liveness.h"
#include "tolva_qemu/progress.h"

namespace tolva_qemu {
namespace {

using host_runtime::RuntimeChildKind;
using host_runtime::RuntimeChildProcess;

constexpr std::chrono::milliseconds kPause{100};
constexpr int kGracefulPauses = 20;
constexpr int kConvergencePauses = 30;
constexpr std::string_view kCoreMarker = "tolva-core";

// The pid file is text written by the core: an unsigned 32-bit decimal with an optional leading
// '+', padded by any Unicode white space. Anything else is not a pid.
std::optional<uint32_t> parse_pid_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal<uint32_t>(text);
}

bool has_core_marker(std::string_view bytes) {
  return lossy_utf8(bytes).find(kCoreMarker) != std::string::npos;
}

// The standalone core's pid file as the retirement found it at its start, before any successor
// could write there: the directory tier0-vault opened on its resolved path, and the file's entry
// (not following a link, held from then on) with what a read of it answered. At the end the file goes only while it
// is still that file saying the same; a successor's core that wrote its own pid there since (a
// new file, or the same one rewritten) keeps it.
//
// The file is obeyed only when it is trusted, in a trusted tier0-vault under a trusted state
// directory (base/trust.h): otherwise it is not used at all, neither read for a core nor removed,
// and one warning says why.
class CorePidFile {
 public:
  explicit CorePidFile(const Path& state_dir)
      : shown_(path_join(path_join(state_dir, kCoreDirName), kCorePidFileName)) {
    auto dir = open_core_dir(state_dir);
    if (!dir) {
      not_used(dir.error());
      return;
    }
    dir_ = std::move(*dir);
    if (auto entry = pin_entry_at(dir_.get(), kCorePidFileName)) {
      Answer first = read();
      if (first.refused) {
        not_used(Error::plain(first.text));
        dir_.reset();
        return;
      }
      seen_ = Seen{std::move(*entry), std::move(first)};
    }
  }

  // The file's text, when it was a small regular file holding UTF-8.
  std::optional<std::string> text() const {
    if (!seen_ || !seen_->read.ok || !is_valid_utf8(seen_->read.text)) return std::nullopt;
    return seen_->read.text;
  }
  // When the file was last written (its modification time, in whole seconds since the epoch).
  int64_t written_at() const { return seen_ ? seen_->read.written_at : 0; }
  const Path& shown() const { return shown_; }

  // Removes the file when it is still the one seen at the start and a read answers the same.
  void remove_if_unchanged() const {
    if (!dir_) return;
    if (seen_ && read() == seen_->read) {
      auto removed = remove_if_same_at(dir_.get(), kCorePidFileName, seen_->entry.identity());
      if (!removed || *removed != RemovalIfSame::Replaced) return;
    } else if (!stat_at(dir_.get(), kCorePidFileName)) {
      return;  // nothing there (or nothing to be seen)
    }
    log::info(log::kTargetRoot, "standalone core pid file left in place: it is no longer the one read at the start")
        .with("path", display_path(shown_));
  }

 private:
  static constexpr std::string_view kCoreDirName = "tier0-vault";
  static constexpr std::string_view kCorePidFileName = "tolva-core.pid";

  static Result<UniqueFd> open_core_dir(const Path& state_dir) {
    auto state = open_trusted_directory(state_dir, "state directory");
    if (!state) return fail(std::move(state.error()));
    return open_trusted_subdirectory(state->fd.get(), kCoreDirName, "standalone core directory",
                                     path_join(state_dir, kCoreDirName));
  }

  // A pid file (or a directory on the way to it) that cannot be there is no news; one that is
  // there and not trusted, or that cannot be looked at, is reported once.
  void not_used(const Error& why) const {
    if (why.kind() == IoKind::NotFound) return;
    log::warn(log::kTargetRoot, "standalone core pid file not used").with("path", display_path(shown_)).with("error", why);
  }

  // What one read answered: the bytes and when the file was written, or the error (a FIFO or an
  // oversized file in the file's place answers the same refusal each time; a read that failed for
  // another reason may answer otherwise later, and the file then stays). `refused`: the file is
  // there but not trusted. Two reads answer the same when they got the same bytes (or error),
  // whenever the file was written.
  struct Answer {
    bool ok = false;
    std::string text;
    int64_t written_at = 0;
    bool refused = false;
    bool operator==(const Answer& other) const { return ok == other.ok && text == other.text; }
  };
  Answer read() const {
    auto read = read_trusted_file_at(dir_.get(), kCorePidFileName, "standalone core pid file", shown_,
                                     kPidFileReadLimit);
    if (!read) return Answer{.text = read.error().chain(), .refused = is_trust_refusal(read.error())};
    return Answer{.ok = true, .text = std::move(read->bytes), .written_at = read->st.st_mtim.tv_sec};
  }

  struct Seen {
    PinnedEntry entry;  // held, so that no other file can take its identity meanwhile
    Answer read;
  };
  Path shown_;
  UniqueFd dir_;
  std::optional<Seen> seen_;
};

// A pid file cannot name a process younger than itself: the pid it holds was a core's when the
// file was written, and a process that started after that has only taken the pid over since (a
// file three days old names whoever holds its pid now). The start time and the file's time are
// whole seconds of two clocks read at different moments: a process may start in the second
// after the one the file shows, so 2 s are allowed. Either start time of the process table
// counts (a wall clock stepped since the guardian started moves one of them).
constexpr int64_t kPidFileClockSlack = 2;

bool started_before_written(const helpers::ProcessEntry& entry, int64_t written_at) {
  const auto no_later = [&](uint64_t start) { return static_cast<int64_t>(start) <= written_at + kPidFileClockSlack; };
  return no_later(entry.start_time) || (entry.start_time_by_start_boot && no_later(*entry.start_time_by_start_boot));
}

struct DiscoveredCore {
  RuntimeChildProcess target;
  helpers::ProcessHandle process;
};

// A standalone core that the owner started but never recorded announces itself only through
// its pid file; a pid there is trusted only when the process it names looks like the core. The
// look is taken on a handle, which then holds that very process.
std::optional<DiscoveredCore> discover_standalone_core(const CorePidFile& pid_file, uint32_t own_pid) {
  auto text = pid_file.text();
  if (!text) return std::nullopt;
  auto pid = parse_pid_text(*text);
  if (!pid || *pid == own_pid) return std::nullopt;
  auto process = helpers::ProcessHandle::open(*pid, {.details = true});
  if (!process) return std::nullopt;
  const helpers::ProcessEntry& entry = process->facts();
  bool is_core = (entry.executable && has_core_marker(*entry.executable)) || has_core_marker(entry.name) ||
                 (!entry.args.empty() && has_core_marker(entry.args.front()));
  if (!is_core) return std::nullopt;
  if (!started_before_written(entry, pid_file.written_at())) {
    log::warn(log::kTargetRoot, "standalone core pid file not used: it names a process younger than itself")
        .with("path", display_path(pid_file.shown()))
        .with("pid", *pid)
        .with("start_time", entry.start_time)
        .with("written_at", pid_file.written_at());
    return std::nullopt;
  }
  return DiscoveredCore{{*pid, entry.start_time, RuntimeChildKind::StandaloneCore}, std::move(*process)};
}

bool target_alive(const RuntimeChildProcess& target) {
  return host_runtime::any_child_alive(std::span<const RuntimeChildProcess>(&target, 1));
}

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

// One retirement, phase by phase. A target left to a successor (it started after the owner's
// death, and the runtime has another owner by then) is neither signalled nor waited for from
// then on.
class Retirement {
 public:
  Retirement(const host_runtime::RuntimeRecord& record, const RetirementOptions& options)
      : record_(record), options_(options), os_(*options.os), held_(os_), pid_file_(record.state_dir) {}

  Status run();

 private:
  void pick_targets();
  void hold_cores_still();
  Status stop_the_rest();
  const helpers::ProcessHandle* still_alive(size_t i) const {
    return pinned_[i] && pinned_[i]->alive() ? &*pinned_[i] : nullptr;
  }
  bool counts(size_t i) const { return !spared_[i] && target_alive(targets_[i]); }
  bool any_target_alive() const;
  void pick_scopes(const ClusterLocation& cluster, const ProgressSinkPtr& sink);
  void hold_nodes(std::vector<RuntimeChildProcess> nodes);
  bool any_node_running(host_runtime::SuccessorCheck& successors);
  void pause(std::span<const uint32_t> found, bool nodes_too);
  void graceful_stop();
  Status hard_stop();
  bool converge();
  Result<std::vector<FoundByScope>> found_by_scope(host_runtime::SuccessorCheck& successors, bool stop_at_first_found);
  Error not_converged();

  const host_runtime::RuntimeRecord& record_;
  const RetirementOptions& options_;
  helpers::Os& os_;
  // The cores held still while the cluster is retired; whatever ends the retirement lets them go.
  helpers::HoldStill held_;
  std::vector<RuntimeChildProcess> targets_;
  std::vector<std::optional<helpers::ProcessHandle>> pinned_;
  std::vector<bool> spared_;
  // The node QEMUs the cleanup left running, each pinned where it could be: waited for like the
  // targets, never signalled.
  std::vector<RuntimeChildProcess> nodes_;
  std::vector<std::optional<helpers::ProcessHandle>> node_pins_;
  std::vector<bool> nodes_spared_;
  // Made by the convergence wait, each scope resolved once.
  std::vector<ScopedSearch> searches_;
  // Why the last check of the convergence wait could not search the process table, if it could not.
  std::optional<Error> search_failed_;
  CorePidFile pid_file_;
};

void Retirement::pick_targets() {
  const auto own_pid = static_cast<uint32_t>(getpid());
  // The guardian may be listed among the children (it was started by the owner); it must
  // neither signal nor wait for itself.
  for (const auto& child : record_.child_processes) {
    if (child.pid != own_pid) targets_.push_back(child);
  }
  // Each target that is still the recorded process is pinned now, before anything is signalled:
  // every later signal of the retirement goes to these processes only, whoever holds their pids
  // by then. A target not pinned here is never signalled (it may still be waited for).
  for (const auto& t : targets_) pinned_.push_back(host_runtime::pin_recorded_process(t));

  bool core_listed = false;
  for (const auto& t : targets_) core_listed = core_listed || t.kind == RuntimeChildKind::StandaloneCore;
  if (!core_listed) {
    if (auto core = discover_standalone_core(pid_file_, own_pid)) {
      targets_.push_back(core->target);
      pinned_.push_back(std::move(core->process));
    }
  }
  spared_.assign(targets_.size(), false);
}

bool Retirement::any_target_alive() const {
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (counts(i)) return true;
  }
  return false;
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

void Retirement::hold_nodes(std::vector<RuntimeChildProcess> nodes) {
  nodes_ = std::move(nodes);
  for (const auto& node : nodes_) node_pins_.push_back(helpers::pin_process(node.pid, node.process_start_time));
  nodes_spared_.assign(nodes_.size(), false);
}

// A node QEMU still runs, or may: its pid is held by a process that cannot be verified. One that
// a successor started in the meantime is left to it.
bool Retirement::any_node_running(host_runtime::SuccessorCheck& successors) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_spared_[i]) continue;
    if (node_pins_[i] && node_pins_[i]->alive() && successors.leaves_alone(*node_pins_[i], helpers::kKindQemu)) {
      nodes_spared_[i] = true;
      continue;
    }
    if (helpers::process_presence(nodes_[i].pid, nodes_[i].process_start_time) != helpers::Presence::Gone) {
      return true;
    }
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
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (spared_[i]) continue;
    if (!still_alive(i) && target_alive(targets_[i])) {
      os_.pause(kPause);
      return;
    }
    if (pinned_[i]) waited.push_back(*pinned_[i]);
  }
  for (size_t i = 0; nodes_too && i < nodes_.size(); ++i) {
    if (nodes_spared_[i]) continue;
    if (node_pins_[i] && node_pins_[i]->alive()) {
      waited.push_back(*node_pins_[i]);
    } else if (helpers::process_presence(nodes_[i].pid, nodes_[i].process_start_time) != helpers::Presence::Gone) {
      os_.pause(kPause);
      return;
    }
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

// The standalone core supervises the nodes and starts again whichever of them ends: held still
// (SIGSTOP) while the cluster is retired, it cannot. Other guardians are not held: two guardians
// of one vault would hold each other still, and neither would finish. A core that cannot be held
// runs on as it did.
void Retirement::hold_cores_still() {
  host_runtime::SuccessorCheck successors(options_.retired, "hold still");
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].kind != RuntimeChildKind::StandaloneCore) continue;
    const auto* process = still_alive(i);
    const std::string_view kind = host_runtime::event_kind(targets_[i].kind);
    if (!process || successors.leaves_alone(*process, kind)) continue;
    (void)held_.hold(*process, kind);
  }
}

// The core and other guardians get the chance to stop on their own first. A core held still gets
// its SIGTERM before it goes on, so that ending is the first thing it does; every core held is
// let go here, whether it is signalled or not.
void Retirement::graceful_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "graceful stop");
  for (size_t i = 0; i < targets_.size(); ++i) {
    const RuntimeChildKind kind = targets_[i].kind;
    if (kind != RuntimeChildKind::StandaloneCore && kind != RuntimeChildKind::Guardian) continue;
    const auto* process = still_alive(i);
    if (!process) continue;
    if (successors.leaves_alone(*process, host_runtime::event_kind(kind))) {
      spared_[i] = true;
    } else {
      (void)helpers::send_signal(os_, *process, SIGTERM, host_runtime::event_kind(kind));
    }
    held_.resume(*process);
  }
  held_.resume_all();
}

// What is left of the targets gets SIGKILL, each one that still runs; the refused ones share one
// privileged kill, which names only those still there by then. A failure that administrator
// rights would not cure ends the retirement at once.
Status Retirement::hard_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "hard stop");
  std::vector<helpers::KillTarget> stubborn;
  std::vector<size_t> stubborn_at;  // the target each of them is
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!pinned_[i] || spared_[i]) continue;
    const std::string_view kind = host_runtime::event_kind(targets_[i].kind);
    if (pinned_[i]->alive() && successors.leaves_alone(*pinned_[i], kind)) {
      spared_[i] = true;
      continue;
    }
    stubborn.push_back({*pinned_[i], kind});
    stubborn_at.push_back(i);
  }
  constexpr helpers::KillRules kRetirementKillRules{
      .stop_at_first_refusal = false, .stop_at_failure = true, .skip_ended = true};
  helpers::KillRun run = helpers::kill_escalating(os_, stubborn, kRetirementKillRules);
  switch (run.ending) {
    case helpers::KillRun::StoppedAtFailure: {
      const RuntimeChildProcess& failed = targets_[stubborn_at[run.failed_at]];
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

// The processes the searches find that still run, less those left to a successor (its processes
// run in the same cluster directory); the error of a search that could not read the process
// table. A wait that only needs to know whether anything runs stops at the first search that
// finds something.
Result<std::vector<FoundByScope>> Retirement::found_by_scope(host_runtime::SuccessorCheck& successors,
                                                             bool stop_at_first_found) {
  std::vector<FoundByScope> found;
  for (const auto& search : searches_) {
    auto pids = helpers::find_cluster_pids_scoped(*search.kind, search.scope);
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
    if (any_target_alive() || any_node_running(successors)) return true;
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
  // What the searches still find is not named in the error (which names the targets): it is
  // reported here, each process by kind and pid.
  std::string remaining;
  for (const auto& f : found_by_scope(successors, false).value_or(std::vector<FoundByScope>{})) {
    if (!remaining.empty()) remaining += ", ";
    remaining += fmt::format("{}:{}", f.kind, f.pid);
  }
  if (!remaining.empty()) {
    log::warn(log::kTargetRoot, "processes found by the cluster's scope still run").with("remaining", remaining);
  }
  return false;
}

Error Retirement::not_converged() {
  std::string remaining;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!counts(i)) continue;
    if (!remaining.empty()) remaining += ", ";
    remaining += fmt::format("{}:{}", host_runtime::kind_name(targets_[i].kind), targets_[i].pid);
  }
  std::string message = fmt::format("vault process cleanup did not converge; remaining: {}", remaining);
  // Why the last check could not tell: the answer it lacked.
  if (search_failed_) return std::move(*search_failed_).context(std::move(message));
  return Error::plain(std::move(message));
}

// Everything after the cluster: the graceful stop and its wait, the hard and privileged stops,
// and the wait until nothing of the vault runs.
Status Retirement::stop_the_rest() {
  graceful_stop();
  for (int i = 0; i < kGracefulPauses && any_target_alive(); ++i) pause({}, false);
  if (auto stopped = hard_stop(); !stopped) return stopped;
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
  };
  // Looked up once: the cleanup works in this place, and the convergence wait below searches
  // the same directory.
  ClusterLocation cluster = locate_cluster(context, record_.cluster_name);
  pick_scopes(cluster, context.sink);
  hold_cores_still();
  auto cleaned = run_cleanup_task(options_.cleanup, context, cluster, targets_);
  // The cleanup's own error comes before it signalled anything (a document that cannot be
  // loaded, a task that failed): the retirement ends here, nothing more is signalled, and the
  // cores held still go on as they were (held_ lets them go on every way out).
  if (!cleaned) return fail(std::move(cleaned.error()));
  hold_nodes(std::move(cleaned->running_nodes));

  // A failed save leaves the cluster's processes handled: the rest of the vault is stopped all
  // the same, and the retirement then fails with the save's error.
  Status stopped = stop_the_rest();
  if (cleaned->save_error) {
    if (!stopped) {
      log::warn(log::kTargetRoot, "the retirement failed after the cluster state could not be saved")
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
