#include "tolva_qemu/host_runtime/standalone_core.h"

#include <string_view>
#include <utility>

#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_qemu::host_runtime {
namespace {

constexpr std::string_view kCoreDirName = "tier0-vault";
constexpr std::string_view kCorePidFileName = "tolva-core.pid";
constexpr std::string_view kCoreMarker = "tolva-core";

// The pid file's events stay under the retirement's target, where they have always been
// reported: operators and their journal queries find them there.
constexpr std::string_view kTarget = log::kTargetRoot;

// The pid file is text written by the core: an unsigned 32-bit decimal with an optional leading
// '+', padded by any Unicode white space. Anything else is not a pid.
std::optional<uint32_t> parse_pid_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal<uint32_t>(text);
}

bool has_core_marker(std::string_view bytes) { return lossy_utf8(bytes).find(kCoreMarker) != std::string::npos; }

Result<UniqueFd> open_core_dir(const Path& state_dir) {
  auto state = open_trusted_directory(state_dir, "state directory");
  if (!state) return fail(std::move(state.error()));
  return open_trusted_subdirectory(state->fd.get(), kCoreDirName, "standalone core directory",
                                   path_join(state_dir, kCoreDirName));
}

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

}  // namespace

CorePidFile::CorePidFile(const Path& state_dir)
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

std::optional<std::string> CorePidFile::text() const {
  if (!seen_ || !seen_->read.ok || !is_valid_utf8(seen_->read.text)) return std::nullopt;
  return seen_->read.text;
}

void CorePidFile::remove_if_unchanged() const {
  if (!dir_) return;
  if (seen_ && read() == seen_->read) {
    auto removed = remove_if_same_at(dir_.get(), kCorePidFileName, seen_->entry.identity());
    if (!removed || *removed != RemovalIfSame::Replaced) return;
  } else if (!stat_at(dir_.get(), kCorePidFileName)) {
    return;  // nothing there (or nothing to be seen)
  }
  log::info(kTarget, "standalone core pid file left in place: it is no longer the one read at the start")
      .with("path", display_path(shown_));
}

// A pid file (or a directory on the way to it) that cannot be there is no news; one that is
// there and not trusted, or that cannot be looked at, is reported once.
void CorePidFile::not_used(const Error& why) const {
  if (why.kind() == IoKind::NotFound) return;
  log::warn(kTarget, "standalone core pid file not used").with("path", display_path(shown_)).with("error", why);
}

CorePidFile::Answer CorePidFile::read() const {
  auto read = read_trusted_file_at(dir_.get(), kCorePidFileName, "standalone core pid file", shown_,
                                   kPidFileReadLimit);
  if (!read) return Answer{.text = read.error().chain(), .refused = is_trust_refusal(read.error())};
  return Answer{.ok = true, .text = std::move(read->bytes), .written_at = read->st.st_mtim.tv_sec};
}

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
    log::warn(kTarget, "standalone core pid file not used: it names a process younger than itself")
        .with("path", display_path(pid_file.shown()))
        .with("pid", *pid)
        .with("start_time", entry.start_time)
        .with("written_at", pid_file.written_at());
    return std::nullopt;
  }
  return DiscoveredCore{{*pid, entry.start_time, RuntimeChildKind::StandaloneCore}, std::move(*process)};
}

}  // namespace tolva_qemu::host_runtime
