// The guardian's entry: two positional arguments, the runtime directory and the runtime nonce.
// It watches that one host runtime instance and, if its owner dies, retires the vault and
// clears the dead instance's record. Nothing goes to standard output; at most one line goes to
// standard error, and the exit status is 0 (stood down or retired) or 1 (an error).

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "diagnostics.h"
#include "start_up_pages.h"
#include "supervision.h"
#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/host_runtime/clearing.h"
#include "tolva_qemu/host_runtime/inspection.h"
#include "tolva_qemu/host_runtime/storage_root.h"
#include "tolva_qemu/host_runtime/succession.h"
#include "tolva_qemu/retirement.h"

namespace {

namespace hr = tolva_qemu::host_runtime;
namespace log = tolva_qemu::log;
using tolva_qemu::MonotonicClock;
using tolva_vault_guardian::kTargetGuardian;
using tolva_qemu::Error;
using tolva_qemu::Result;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
// What a retirement holds at most, about: a pidfd per recorded process; per node (three recorded
// processes) two socket files, four pidfds and a quit attempt's socket, netlink socket and
// descriptor listing; and a few of its own.
constexpr std::size_t kDescriptorsAtHand = 64;
constexpr std::size_t kDescriptorsPerChild = 6;

struct CommandLine {
  tolva_qemu::Path runtime_dir;  // raw bytes, exactly as given
  std::string nonce;             // invalid UTF-8 replaced, so it compares like the record's text
};

// Arguments that begin with a dash are values like any other: the application passes
// directories and nonces, never options.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return tolva_qemu::fail(Error::plain("missing runtime directory"));
  if (args.size() < 2) return tolva_qemu::fail(Error::plain("missing runtime nonce"));
  CommandLine line{args[0], tolva_qemu::lossy_utf8(args[1])};
  if (args.size() > 2) return tolva_qemu::fail(Error::plain("unexpected extra arguments"));
  return line;
}

// The program's one report. A single write keeps the line whole; with SIGPIPE ignored, a
// closed or vanished stderr only makes the write fail, and there is nobody left to tell.
void report(std::string_view chain) {
  std::string line = "tolva-vault-guardian: ";
  line += chain;
  line += '\n';
  (void)tolva_qemu::write_all(STDERR_FILENO, line);
}

// Ends the process once a retirement has started. The monitor-quit thread of the cluster
// cleanup is detached and may still sit in a socket call, and the cleanup logs through the
// facade's process-wide subscriber: running static destructors under them could crash or hang
// the exit.
// The work is done and nothing is buffered (the report goes out with a direct write), so the
// process ends without running them.
[[noreturn]] void end_process(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

long long milliseconds_since(MonotonicClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - start).count();
}

// The last event of every run, for an operator reading the journal afterwards.
void note_exit(int status, const Error* error = nullptr) {
  log::Pending event(error ? log::Level::Error : log::Level::Info, kTargetGuardian, "");
  if (!event.active()) return;
  event.message(error ? fmt::format("Guardian exiting with status {}: {}.", status, error->chain())
                      : fmt::format("Guardian exiting with status {}.", status));
  event.id(tolva_vault_guardian::kIdExiting).with("status", status);
  if (error) event.with("error", *error);
}

// Descriptors above standard error are never the guardian's at start: whatever the application
// let it inherit (it may start the guardian without close-on-exec) would stay open for as long
// as the guardian runs. Its own runtime.lock, above all: a lock the guardian held itself would
// outlive the owner, and the clearing could never take it. Closed before anything is opened.
void close_inherited_descriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // Kernels before 5.9 have no close_range: every number up to the limit, then.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// A retirement pins every process it may signal with a pidfd and reads /proc besides; a soft
// descriptor limit the application's shell left low would make those reads fail. Like a service
// manager, the guardian takes all its hard limit allows. A read that fails all the same is no
// answer (the retirement then fails), so a failure to raise the limit is only a smaller margin.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A step that failed before any retirement: its one line, the last event, status 1.
int failed(const Error& error) {
  report(error.chain());
  note_exit(kExitError, &error);
  return kExitError;
}

// The first event: which runtime the guardian watches, and how it was started.
void note_started(const CommandLine& line, const std::optional<hr::MountGeneration>& expected_generation) {
  log::set_context(tolva_vault_guardian::kContextRuntimeDir, tolva_qemu::display_path(line.runtime_dir));
  log::info(kTargetGuardian, "")
      .message(fmt::format("Guardian {} started for runtime directory {}.", TOLVA_GUARDIAN_VERSION,
                           tolva_qemu::display_path(line.runtime_dir)))
      .id(tolva_vault_guardian::kIdStarted)
      .with("runtime_dir", tolva_qemu::display_path(line.runtime_dir))
      .with("nonce_len", line.nonce.size())
      .with("mount_generation", expected_generation ? "captured" : "unknown")
      .with("version", TOLVA_GUARDIAN_VERSION);
}

// The runtime directory is opened and checked once, before anything is created, opened for
// writing, changed or signalled, and held for the run: whatever its path leads to later, the
// guardian watches, and clears, the directory it found trusted now. Nothing there: no instance.
// The first inspection, which looks again, says so (and should the directory appear meanwhile,
// each inspection opens and checks it afresh).
Result<hr::HostRuntime> watched_runtime(const tolva_qemu::Path& runtime_dir) {
  Result<hr::HostRuntime> held = hr::hold_host_runtime(runtime_dir);
  if (!held && held.error().os_code() == ENOENT) return hr::HostRuntime{runtime_dir};
  return held;
}

// The moment the owner was seen dead, on the clock of processes' start ticks: everything of the
// retired instance started before it, and whatever a new instance of the application starts,
// after it. Then the event that the owner is gone.
tolva_qemu::RetirementOptions note_owner_gone(const hr::HostRuntime& runtime, const std::string& nonce,
                                              const hr::RuntimeRecord& record, MonotonicClock::time_point started_at) {
  tolva_vault_guardian::note_cluster(record.cluster_name);
  tolva_qemu::RetirementOptions retirement;
  if (auto seen_dead_at = tolva_qemu::helpers::ticks_since_boot()) {
    retirement.retired = hr::RetiredInstance{runtime, nonce, *seen_dead_at};
  } else {
    log::warn(kTargetGuardian, "")
        .message(fmt::format("The moment of owner {}'s death cannot be noted: a new instance's processes cannot be "
                             "told from the retired one's.",
                             record.pid));
  }
  log::info(kTargetGuardian, "")
      .message(fmt::format("Owner {} of runtime directory {} is gone, seen after {} ms of watching: retiring the "
                           "vault.",
                           record.pid, tolva_qemu::display_path(runtime.runtime_dir), milliseconds_since(started_at)))
      .id(tolva_vault_guardian::kIdOwnerGone)
      .with("pid", record.pid)
      .with("start_time", record.process_start_time)
      .with("cluster", record.cluster_name)
      .with("watched_ms", milliseconds_since(started_at))
      .with("seen_dead_at_ticks", retirement.retired ? retirement.retired->owner_seen_dead_at : 0);
  return retirement;
}

// The vault is already retired: a record that cannot be cleared names only dead processes, and
// one left to another instance, or to a directory no longer at its path, is not ours to clear.
// Only a dead record that had to go and could not (a read-only file system) fails the run: the
// retirement left a write undone, and whoever looks next finds a dead instance's record.
[[noreturn]] void clear_and_end(const hr::HostRuntime& runtime, const hr::RuntimeRecord& record) {
  Result<hr::ClearingOutcome> cleared = hr::clear_host_runtime(runtime, record);
  if (!cleared) {
    log::warn(kTargetGuardian, "")
        .message(fmt::format("Runtime record {} not cleared: {}.", tolva_qemu::display_path(runtime.record_path()),
                             cleared.error().chain()))
        .with("error", cleared.error());
  } else if (cleared->record_kept) {
    report(cleared->record_kept->chain());
    log::error(kTargetGuardian, "")
        .message(fmt::format("Runtime record {} not cleared: {}.", tolva_qemu::display_path(runtime.record_path()),
                             cleared->record_kept->chain()))
        .with("error", *cleared->record_kept);
    note_exit(kExitError, &*cleared->record_kept);
    end_process(kExitError);
  }
  note_exit(kExitOk);
  end_process(kExitOk);
}

// The retirement of the dead owner's vault, then the clearing of its record.
[[noreturn]] void retire_and_clear(const hr::HostRuntime& runtime, const std::string& nonce,
                                   const hr::RuntimeRecord& record, MonotonicClock::time_point started_at) {
  const tolva_qemu::RetirementOptions retirement = note_owner_gone(runtime, nonce, record, started_at);
  // The retirement holds descriptors for every process of the vault (pidfds), every node's
  // socket files and every quit attempt's connection, from several threads at once: the table
  // is made big enough for them now, while the guardian still has one thread.
  tolva_qemu::reserve_descriptor_table(kDescriptorsAtHand + kDescriptorsPerChild * record.child_processes.size());
  const auto retirement_started_at = MonotonicClock::now();
  tolva_qemu::Status retired = tolva_qemu::retire_vault(record, retirement);
  if (!retired) {
    // The record stays, so whoever looks next still sees what may be left of the vault.
    report(retired.error().chain());
    log::error(kTargetGuardian, "")
        .message(fmt::format("Retirement failed after {} ms: {}.", milliseconds_since(retirement_started_at),
                             retired.error().chain()))
        .id(tolva_vault_guardian::kIdRetirementFailed)
        .with("error", retired.error())
        .with("duration_ms", milliseconds_since(retirement_started_at));
    note_exit(kExitError, &retired.error());
    end_process(kExitError);
  }
  log::info(kTargetGuardian, "")
      .message(fmt::format("Retirement finished in {} ms: nothing of the vault runs any more.",
                           milliseconds_since(retirement_started_at)))
      .id(tolva_vault_guardian::kIdRetirementFinished)
      .with("duration_ms", milliseconds_since(retirement_started_at));
  clear_and_end(runtime, record);
}

int run(int argc, char** argv) {
  const auto started_at = MonotonicClock::now();
  tolva_vault_guardian::install_diagnostics(std::getenv(tolva_vault_guardian::kLogSetting));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> line = parse_command_line(args);
  if (!line) return failed(line.error());

  // Start times of processes are computed from the boot time, which a step of the wall clock
  // moves; the one read now still matches what the owner recorded before any later step.
  (void)tolva_qemu::helpers::capture_start_boot_time();

  // Without a generation the storage root simply goes unchecked: a guardian that cannot tell
  // the mount is still better than none.
  std::optional<hr::MountGeneration> expected_generation;
  if (auto generation = hr::capture_mount_generation(line->runtime_dir)) {
    expected_generation = std::move(*generation);
  }
  note_started(*line, expected_generation);

  Result<hr::HostRuntime> runtime = watched_runtime(line->runtime_dir);
  if (!runtime) return failed(runtime.error());
  // Start-up is over: from here on the guardian maps only what its passes run.
  tolva_vault_guardian::release_start_up_pages();
  Result<tolva_vault_guardian::SupervisionOutcome> outcome = tolva_vault_guardian::supervise(
      expected_generation, *runtime, line->nonce, tolva_vault_guardian::real_observations());
  // The passes are over: the lock file's descriptor they kept has no use any more, and the
  // retirement has a use for every descriptor it can have.
  if (runtime->kept_lock) runtime->kept_lock->drop();
  if (!outcome) return failed(outcome.error());
  if (std::holds_alternative<tolva_vault_guardian::StandDown>(*outcome)) {
    note_exit(kExitOk);
    return kExitOk;
  }
  retire_and_clear(*runtime, line->nonce, std::get<tolva_vault_guardian::Retire>(*outcome).record, started_at);
}

}  // namespace

int main(int argc, char** argv) {
  // A monitor peer or a reader of stderr that hangs up must give EPIPE, not end the guardian.
  ::signal(SIGPIPE, SIG_IGN);
  // The application starts the guardian in its own process group on its terminal, so what the
  // terminal sends the application (Ctrl-C, Ctrl-\, Ctrl-Z, the hangup of a closed window, the
  // stops of a background group that reads or writes) reaches the guardian too, and must neither
  // end nor stop the process that has to outlive the application. SIGTERM still ends it.
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signo, SIG_IGN);
  close_inherited_descriptors();
  raise_descriptor_limit();
  try {
    return run(argc, argv);
  } catch (...) {
    // Retirement threads may already exist, so this ends the same way a retirement does. The
    // line is fixed text: building one could be what failed.
    constexpr std::string_view kLastResort = "tolva-vault-guardian: unexpected internal failure\n";
    if (::write(STDERR_FILENO, kLastResort.data(), kLastResort.size()) < 0) {
      // Nobody is left to tell.
    }
    end_process(kExitError);
  }
}
