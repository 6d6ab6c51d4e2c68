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
class CorePidFile {
 public:
  explicit CorePidFile(const Path& state_dir)
      : shown_(path_join(path_join(state_dir, kCoreDirName), kCorePidFileName)) {
    auto dir = open_resolved_directory(path_join(state_dir, kCoreDirName));
    if (!dir) return;
    dir_ = std::move(dir->fd);
    if (auto entry = pin_entry_at(dir_.get(), kCorePidFileName)) seen_ = Seen{std::move(*entry), read()};
  }

  // The file's text, when it was a small regular file holding UTF-8.
  std::optional<std::string> text() const {
    if (!seen_ || !seen_->read.first || !is_valid_utf8(seen_->read.second)) return std::nullopt;
    return seen_->read.second;
  }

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

  // What one read answered: the bytes, or the error (a FIFO or an oversized file in the file's
  // place answers the same refusal each time; a read that failed for another reason may answer
  // otherwise later, and the file then stays).
  using Answer = std::pair<bool, std::string>;
  Answer read() const {
    auto bytes = read_file_at(dir_.get(), kCorePidFileName, shown_, kPidFileReadLimit);
    return bytes ? Answer{true, std::move(*bytes)} : Answer{false, bytes.error().chain()};
  }

  struct Seen {
    PinnedEntry entry;  // held, so that no other file can take its identity meanwhile
    Answer read;
  };
  Path shown_;
  UniqueFd dir_;
  std::optional<Seen> seen_;
};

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

// One retirement, phase by phase. A target left to a successor (it started after the owner's
// death, and the runtime has another owner by then) is neither signalled nor waited for from
// then on.
class Retirement {
 public:
  Retirement(const host_runtime::RuntimeRecord& record, const RetirementOptions& options)
      : record_(record), options_(options), os_(*options.os), pid_file_(record.state_dir) {}

  Status run();

 private:
  void pick_targets();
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
  Result<std::vector<uint32_t>> found_by_scope(host_runtime::SuccessorCheck& successors);

  const host_runtime::RuntimeRecord& record_;
  const RetirementOptions& options_;
  helpers::Os& os_;
  std::vector<RuntimeChildProcess> targets_;
  std::vector<std::optional<helpers::ProcessHandle>> pinned_;
  std::vector<bool> spared_;
  // The node QEMUs the cleanup left running, each pinned where it could be: waited for like the
  // targets, never signalled.
  std::vector<RuntimeChildProcess> nodes_;
  std::vector<std::optional<helpers::ProcessHandle>> node_pins_;
  std::vector<bool> nodes_spared_;
  // Searched by the convergence wait, each resolved once.
  std::vector<helpers::QemuScope> scopes_;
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

// The scopes of the convergence wait: the record's process scope when it names a place and the
// cluster's directory (the cleanup's own, so a QEMU the cleanup found but could not stop keeps
// the vault busy), each with its spellings; a cluster directory that is the record's scope is
// searched once, and a cluster without a directory of its own adds none.
void Retirement::pick_scopes(const ClusterLocation& cluster, const ProgressSinkPtr& sink) {
  if (auto scope = host_runtime::usable_process_scope(record_)) {
    scopes_.push_back(helpers::qemu_scope(*scope));
  } else if (record_.process_scope && sink) {
    // An empty scope would claim every QEMU of the host, a relative one nothing in particular.
    sink->report(ProgressEvent::log(
        ProgressLevel::Warn, fmt::format("Ignoring the runtime record's process scope {}: it is not an absolute path",
                                         debug_quoted(*record_.process_scope))));
  }
  if (!cluster.scope) return;
  const auto same = [&](const helpers::QemuScope& s) { return s.written() == cluster.scope->written(); };
  if (std::none_of(scopes_.begin(), scopes_.end(), same)) scopes_.push_back(*cluster.scope);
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
    if (node_pins_[i] && node_pins_[i]->alive() && successors.leaves_alone(*node_pins_[i], "QEMU")) {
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

// The core and other guardians get the chance to stop on their own first.
void Retirement::graceful_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "graceful stop");
  for (size_t i = 0; i < targets_.size(); ++i) {
    const RuntimeChildKind kind = targets_[i].kind;
    if (kind != RuntimeChildKind::StandaloneCore && kind != RuntimeChildKind::Guardian) continue;
    const auto* process = still_alive(i);
    if (!process) continue;
    if (successors.leaves_alone(*process, host_runtime::kind_name(kind))) {
      spared_[i] = true;
      continue;
    }
    (void)helpers::send_signal(os_, *process, SIGTERM, host_runtime::kind_name(kind));
  }
}

// What is left of the targets gets SIGKILL, each one that still runs; the refused ones share one
// privileged kill, which names only those still there by then. A failure that administrator
// rights would not cure ends the retirement at once.
Status Retirement::hard_stop() {
  host_runtime::SuccessorCheck successors(options_.retired, "hard stop");
  std::vector<helpers::KillTarget> stubborn;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!pinned_[i] || spared_[i]) continue;
    const std::string_view kind = host_runtime::kind_name(targets_[i].kind);
    if (pinned_[i]->alive() && successors.leaves_alone(*pinned_[i], kind)) {
      spared_[i] = true;
      continue;
    }
    stubborn.push_back({*pinned_[i], kind});
  }
  constexpr helpers::KillRules kRetirementKillRules{
      .stop_at_first_refusal = false, .stop_at_failure = true, .skip_ended = true};
  helpers::KillRun run = helpers::kill_escalating(os_, stubborn, kRetirementKillRules);
  switch (run.ending) {
    case helpers::KillRun::StoppedAtFailure: {
      const helpers::KillTarget& failed = stubborn[run.failed_at];
      return fail(Error::plain(
          fmt::format("failed to terminate recorded {} pid {}", failed.kind, failed.process.pid())));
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

// The QEMUs of the scopes that still run, less those left to a successor (its QEMUs run in the
// same cluster directory); the error of a search that could not read the process table.
Result<std::vector<uint32_t>> Retirement::found_by_scope(host_runtime::SuccessorCheck& successors) {
  for (const auto& scope : scopes_) {
    auto found = helpers::find_cluster_qemu_pids_scoped(scope);
    if (!found) return fail(std::move(found.error()));
    if (options_.retired) {
      std::erase_if(*found, [&](uint32_t pid) {
        auto process = helpers::ProcessHandle::open(pid);
        return process && successors.leaves_alone(*process, "QEMU");
      });
    }
    if (!found->empty()) return found;
  }
  return std::vector<uint32_t>{};
}

// QEMU processes found only by their scope count as much as recorded ones, and so do the node
// QEMUs the cleanup left running: the vault is not retired while any of them runs. A check that
// could not search the process table cannot tell that none runs, and counts as busy.
bool Retirement::converge() {
  host_runtime::SuccessorCheck successors(options_.retired, "convergence wait");
  // The QEMUs the last check found by scope: the pause after it waits for them too.
  std::vector<uint32_t> found;
  const auto busy = [&] {
    found.clear();
    search_failed_.reset();
    if (any_target_alive() || any_node_running(successors)) return true;
    successors.renew();
    auto searched = found_by_scope(successors);
    if (!searched) {
      search_failed_ = std::move(searched.error());
      return true;
    }
    found = std::move(*searched);
    return !found.empty();
  };
  for (int i = 0; i < kConvergencePauses; ++i) {
    if (!busy()) return true;
    pause(found, true);
  }
  return false;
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
  auto cleaned = run_cleanup_task(options_.cleanup, context, cluster, targets_);
  if (!cleaned) return fail(std::move(cleaned.error()));
  hold_nodes(std::move(cleaned->running_nodes));

  graceful_stop();
  for (int i = 0; i < kGracefulPauses && any_target_alive(); ++i) pause({}, false);
  if (auto stopped = hard_stop(); !stopped) return stopped;

  if (!converge()) {
    std::string remaining;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!counts(i)) continue;
      if (!remaining.empty()) remaining += ", ";
      remaining += fmt::format("{}:{}", host_runtime::kind_name(targets_[i].kind), targets_[i].pid);
    }
    std::string message = fmt::format("vault process cleanup did not converge; remaining: {}", remaining);
    // Why the last check could not tell: the answer it lacked.
    if (search_failed_) return fail(std::move(*search_failed_).context(std::move(message)));
    return fail(Error::plain(std::move(message)));
  }
  pid_file_.remove_if_unchanged();
  return {};
}

}  // namespace

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options) {
  return Retirement(record, options).run();
}

}  // namespace tolva_qemu
