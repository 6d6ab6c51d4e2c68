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

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/kill_escalation.h"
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

struct DiscoveredCore {
  RuntimeChildProcess target;
  helpers::ProcessHandle process;
};

// A standalone core that the owner started but never recorded announces itself only through
// its pid file; a pid there is trusted only when the process it names looks like the core. The
// look is taken on a handle, which then holds that very process.
std::optional<DiscoveredCore> discover_standalone_core(const Path& pid_file, uint32_t own_pid) {
  auto text = read_text_file(pid_file, kPidFileReadLimit);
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
Status run_cleanup_task(CleanupFn cleanup, CleanupContext context, ClusterLocation cluster,
                        std::vector<RuntimeChildProcess> targets) {
  std::promise<Status> promise;
  std::future<Status> result = promise.get_future();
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

}  // namespace

Status retire_vault(const host_runtime::RuntimeRecord& record, const RetirementOptions& options) {
  helpers::Os& os = *options.os;
  const auto own_pid = static_cast<uint32_t>(getpid());

  // The guardian may be listed among the children (it was started by the owner); it must
  // neither signal nor wait for itself.
  std::vector<RuntimeChildProcess> targets;
  for (const auto& child : record.child_processes) {
    if (child.pid != own_pid) targets.push_back(child);
  }
  // Each target that is still the recorded process is pinned now, before anything is signalled:
  // every later signal of the retirement goes to these processes only, whoever holds their pids
  // by then. A target not pinned here is never signalled (it may still be waited for).
  std::vector<std::optional<helpers::ProcessHandle>> pinned;
  for (const auto& t : targets) pinned.push_back(host_runtime::pin_recorded_process(t));

  const Path pid_file = path_join(path_join(record.state_dir, "tier0-vault"), "tolva-core.pid");
  bool core_listed = false;
  for (const auto& t : targets) core_listed = core_listed || t.kind == RuntimeChildKind::StandaloneCore;
  if (!core_listed) {
    if (auto core = discover_standalone_core(pid_file, own_pid)) {
      targets.push_back(core->target);
      pinned.push_back(std::move(core->process));
    }
  }
  const auto still_alive = [&pinned](size_t i) -> const helpers::ProcessHandle* {
    return pinned[i] && pinned[i]->alive() ? &*pinned[i] : nullptr;
  };

  CleanupContext context{
      .base_dir = record.state_dir,
      .state_dir = record.state_dir,
      .config_store = nullptr,
      .sink = std::make_shared<LogProgressSink>(),
      .os = options.os,
  };
  // Looked up once: the cleanup works in this place, and the convergence wait below searches
  // the same directory.
  ClusterLocation cluster = locate_cluster(context, record.cluster_name);
  if (auto done = run_cleanup_task(options.cleanup, context, cluster, targets); !done) return done;

  // The core and other guardians get the chance to stop on their own first.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind != RuntimeChildKind::StandaloneCore && targets[i].kind != RuntimeChildKind::Guardian) continue;
    if (const auto* process = still_alive(i)) {
      (void)helpers::send_signal(os, *process, SIGTERM, host_runtime::kind_name(targets[i].kind));
    }
  }
  const auto any_target_alive = [&targets] {
    for (const auto& t : targets) {
      if (target_alive(t)) return true;
    }
    return false;
  };
  // A pause ends once the pinned targets, and the QEMUs the last check found by scope, have
  // exited (those that already have cost it nothing). It lasts its whole length while the checks
  // could count a process that cannot be watched: a target alive that no running pin stands for
  // (a process that took a target's pid within its start second, pid 1 in a record), or a QEMU
  // found on a pid that is never pinned.
  const auto pause = [&](std::span<const uint32_t> found) {
    std::vector<helpers::ProcessHandle> waited;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!still_alive(i) && target_alive(targets[i])) {
        os.pause(kPause);
        return;
      }
      if (pinned[i]) waited.push_back(*pinned[i]);
    }
    for (uint32_t pid : found) {
      if (!helpers::may_signal(pid)) {
        os.pause(kPause);
        return;
      }
      // No handle: the process has gone since the search.
      if (auto process = helpers::ProcessHandle::open(pid)) waited.push_back(std::move(*process));
    }
    os.wait_for_exit(waited, kPause);
  };
  for (int i = 0; i < kGracefulPauses && any_target_alive(); ++i) pause({});

  // What is left of the targets gets SIGKILL, each one that still runs; the refused ones share one
  // privileged kill, which names only those still there by then. A failure that administrator
  // rights would not cure ends the retirement at once.
  std::vector<helpers::KillTarget> stubborn;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (pinned[i]) stubborn.push_back({*pinned[i], host_runtime::kind_name(targets[i].kind)});
  }
  constexpr helpers::KillRules kRetirementKillRules{
      .stop_at_first_refusal = false, .stop_at_failure = true, .skip_ended = true};
  helpers::KillRun run = helpers::kill_escalating(os, stubborn, kRetirementKillRules);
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

  // QEMU processes found only by their scope count as much as recorded ones: the vault is not
  // retired while any of them runs. The scopes are the record's and the cleanup's own (the
  // cluster directory), so a QEMU the cleanup found but could not stop keeps the vault busy.
  // A cluster without a directory of its own adds none; a cluster directory that is the
  // record's scope is searched once.
  std::vector<std::string> scopes;
  if (record.process_scope) scopes.push_back(*record.process_scope);
  if (cluster.scope && std::find(scopes.begin(), scopes.end(), *cluster.scope) == scopes.end()) {
    scopes.push_back(*cluster.scope);
  }
  // The QEMUs the last check found by scope: the pause after it waits for them too.
  std::vector<uint32_t> found;
  const auto busy = [&] {
    found.clear();
    if (any_target_alive()) return true;
    for (const auto& scope : scopes) {
      found = helpers::find_cluster_qemu_pids_scoped(scope);
      if (!found.empty()) return true;
    }
    return false;
  };
  bool converged = false;
  for (int i = 0; i < kConvergencePauses; ++i) {
    if (!busy()) {
      converged = true;
      break;
    }
    pause(found);
  }
  if (!converged) {
    std::string remaining;
    for (const auto& t : targets) {
      if (!target_alive(t)) continue;
      if (!remaining.empty()) remaining += ", ";
      remaining += fmt::format("{}:{}", host_runtime::kind_name(t.kind), t.pid);
    }
    return fail(Error::plain(fmt::format("vault process cleanup did not converge; remaining: {}", remaining)));
  }

  if (os_path_ok(pid_file)) ::unlink(pid_file.c_str());
  return {};
}

}  // namespace tolva_qemu
