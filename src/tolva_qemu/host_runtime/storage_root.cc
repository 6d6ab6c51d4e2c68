#include "tolva_qemu/host_runtime/storage_root.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::host_runtime {
namespace {

constexpr std::string_view kMountInfo = "/proc/self/mountinfo";

// Fields of the mount table are split at any Unicode white space, not only ASCII blanks, so a
// no-break or ideographic space that the kernel leaves unescaped still separates fields.
std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t ws = unicode_white_space_at(s, i);
    if (ws != 0) {
      i += ws;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && unicode_white_space_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The table writes a space in a mount point as "\040". Only that escape is undone: the others
// (\011, \012, \134) stay literal, so a mount point holding a tab never matches a real path.
Path decode_mount_point(std::string_view raw) {
  Path out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw.substr(i, 4) == "\\040") {
      out += ' ';
      i += 4;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

std::string optional_path_debug(const std::optional<Path>& path) {
  if (!path) return optional_debug(nullptr);
  const std::string shown = display_path(*path);
  return optional_debug(&shown);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<MountMatch> best_mount_match(std::string_view mountinfo, std::string_view resolved_path) {
  std::optional<MountMatch> best;
  while (!mountinfo.empty()) {
    const size_t eol = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, eol);
    mountinfo = eol == std::string_view::npos ? std::string_view{} : mountinfo.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    const auto front = fields_of(line.substr(0, sep));
    const auto back = fields_of(line.substr(sep + 3));
    if (front.size() < 5 || back.size() < 2) continue;

    Path mount_point = decode_mount_point(front[4]);
    if (!path_starts_with(resolved_path, mount_point)) continue;
    // Strictly longer only: of stacked mounts at one point, the earliest line is kept.
    if (best && mount_point.size() <= best->mount_point.size()) continue;
    best = MountMatch{std::move(mount_point), std::string(back[1])};
  }
  return best;
}

bool MountTable::changed_since_last_look(uint64_t dev, uint64_t ino) const {
  if (!fd_ || !last_ || last_->dev != dev || last_->ino != ino) return true;
  // The kernel raises POLLPRI (with POLLERR) on this descriptor once per change of the
  // namespace's mounts; the answer clears the flag, and the read that follows sees the change.
  // A failed poll is taken as a change: a read too many never gives a wrong answer.
  pollfd p{.fd = fd_.get(), .events = POLLPRI, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

void MountTable::read_whole() {
  usable_ = false;
  if (!fd_) {
    fd_.reset(::open(kMountInfo.data(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
  } else if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    fd_.reset();
    return;
  }
  ++reads_;
  size_t used = 0;
  for (;;) {
    if (text_.size() - used < 4096) text_.resize(std::max<size_t>(16384, text_.size() * 2));
    const ssize_t n = ::read(fd_.get(), text_.data() + used, text_.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Opened afresh at the next look.
      fd_.reset();
      text_.clear();
      return;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text_.resize(used);
  usable_ = is_valid_utf8(text_);
}

std::optional<MountMatch> MountTable::best_match(std::string_view resolved_path, uint64_t dev, uint64_t ino) {
  if (changed_since_last_look(dev, ino)) {
    read_whole();
    last_.reset();
  }
  // Same table, same directory, same path: the same line matches.
  if (last_ && last_->resolved_path == resolved_path) return last_->match;
  std::optional<MountMatch> match;
  if (usable_) match = best_mount_match(text_, resolved_path);
  last_ = Look{Path(resolved_path), dev, ino, match};
  return match;
}

Result<MountGeneration> capture_mount_generation(const Path& path, MountTable& table) {
  // The metadata and the resolved path of one lookup: both describe the same directory, even
  // when the path is changed under us between two looks.
  auto lookup = look_up_resolved(path);
  if (!lookup) return fail(std::move(lookup.error()));

  MountGeneration generation;
  generation.dev_id = static_cast<uint64_t>(lookup->st.st_dev);

  // An unreadable or undecodable table leaves the mount unknown rather than failing: the
  // device number alone still tells a different file system apart. A path that cannot be
  // resolved is matched as it stands.
  const Path resolved = lookup->resolved.value_or(path);
  if (auto match = table.best_match(resolved, generation.dev_id, static_cast<uint64_t>(lookup->st.st_ino))) {
    generation.mount_point = std::move(match->mount_point);
    generation.mount_source = std::move(match->mount_source);
  }
  return generation;
}

Result<MountGeneration> capture_mount_generation(const Path& path) {
  MountTable table;
  return capture_mount_generation(path, table);
}

bool same_mount_generation(const MountGeneration& a, const MountGeneration& b) {
  if (a.dev_id != b.dev_id) return false;
  if (a.mount_point.has_value() != b.mount_point.has_value()) return false;
  if (a.mount_point && !paths_equal(*a.mount_point, *b.mount_point)) return false;
  return a.mount_source == b.mount_source;
}

StorageRootStatus compare_mount_generations(const MountGeneration& expected, const MountGeneration& observed) {
  if (same_mount_generation(expected, observed)) return Unchanged{};

  if (expected.mount_point &&
      (!observed.mount_point || !paths_equal(*expected.mount_point, *observed.mount_point))) {
    return Unavailable{fmt::format("storage root fell through to a different mount (expected {}, observed {})",
                                   optional_path_debug(expected.mount_point),
                                   optional_path_debug(observed.mount_point))};
  }

  if (expected.volume_uuid && observed.volume_uuid &&
      !ascii_equal_ignoring_case(*expected.volume_uuid, *observed.volume_uuid)) {
    return Unavailable{fmt::format("different volume UUID mounted at {} (expected {}, observed {})",
                                   optional_path_debug(observed.mount_point), *expected.volume_uuid,
                                   *observed.volume_uuid)};
  }

  const std::string* expected_source = expected.mount_source ? &*expected.mount_source : nullptr;
  const std::string* observed_source = observed.mount_source ? &*observed.mount_source : nullptr;
  return Remounted{
      fmt::format("storage root remounted under a new mount generation (dev {} / {} -> dev {} / {})",
                  expected.dev_id, optional_debug(expected_source), observed.dev_id,
                  optional_debug(observed_source)),
      expected, observed};
}

StorageRootStatus check_storage_root(const MountGeneration& expected, const Path& path) {
  MountTable table;
  return check_storage_root(expected, path, table);
}

StorageRootStatus check_storage_root(const MountGeneration& expected, const Path& path, MountTable& table) {
  auto observed = capture_mount_generation(path, table);
  if (!observed) {
    return Unavailable{
        fmt::format("storage root {} is unavailable: {}", display_path(path), observed.error().chain())};
  }
  return compare_mount_generations(expected, *observed);
}

}  // namespace tolva_qemu::host_runtime
