#include "tolva_qemu/cluster_state/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/base/uuid.h"

namespace tolva_qemu::cluster_state {
namespace {

constexpr std::string_view kClustersDir = "clusters";
constexpr std::string_view kDocumentName = "cluster-state.json";

// A temporary file of a write: "." + the document's name + "." + 32 lowercase hex digits + ".tmp".
constexpr std::size_t kTempHexDigits = 32;
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_prefix() { return fmt::format(".{}.", kDocumentName); }

std::string temp_name(std::string_view hex) { return fmt::format("{}{}{}", temp_prefix(), hex, kTempSuffix); }

bool is_temp_name(std::string_view name) {
  const std::string prefix = temp_prefix();
  if (name.size() != prefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view hex = name.substr(prefix.size(), kTempHexDigits);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save takes milliseconds; a temporary file this old belongs to a writer that died between
// creating it and renaming it, and would otherwise stay beside the document for good.
constexpr auto kStaleTempAge = std::chrono::hours(1);

Path clusters_root(const Path& state_dir) { return path_join(state_dir, kClustersDir); }

void warn_skipped_document(const Path& path, const Error& error) {
  if (!log::enabled(log::Level::Warn, log::kTargetClusterState)) return;
  log::emit(log::Level::Warn, log::kTargetClusterState, "skipping a cluster state this build cannot read",
            {{"path", display_path(path)}, {"error", error.chain()}});
}

// The temporary files of dead writers, older than kStaleTempAge, go. Only regular files whose
// name is exactly of the temporary form are touched; a link is neither followed nor removed.
// Failures are left for the next save to try again.
void remove_stale_temp_files(UniqueFd dir_fd) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir_fd.get()), ::closedir);
  if (!listing) return;
  dir_fd.release();  // owned by the listing now
  const int fd = ::dirfd(listing.get());
  // File times are wall-clock times, so the age is measured on the wall clock; a file dated in
  // the future (the clock was set back) is young.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (now - modified > kStaleTempAge) ::unlinkat(fd, entry->d_name, 0);
  }
}

// After the rename: the directory is flushed, so that the new document's entry survives a power
// loss (until then the directory may still name the old document after a restart), and the
// leftovers of dead writers are removed. The document is already in place, so neither failing
// fails the save.
void settle_directory(const Path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  ::fsync(dir_fd.get());
  remove_stale_temp_files(std::move(dir_fd));
}


// Writes the bytes to a fresh temporary file beside the document and renames it over the
// document, so a reader sees either the old or the new document whole. The temporary file is
// removed on every failure, leaving the previous document as it was.
Status replace_file(const Path& dir, const Path& target, std::string_view bytes) {
  auto uuid = random_uuid_simple();
  if (!uuid) return fail(std::move(uuid.error()));
  const Path temp = path_join(dir, temp_name(*uuid));

  if (!os_path_ok(temp) || !os_path_ok(target)) return fail(nul_in_path_error());
  auto attempt = [&]() -> Status {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error());
    if (auto st = write_all(fd.get(), bytes); !st) return st;
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error());
    return {};
  };
  Status st = attempt();
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  settle_directory(dir);
  return {};
}

}  // namespace

Result<Path> cluster_slot_dir(const Path& state_dir, const std::string& slot) {
  if (!is_single_component(slot)) {
    return fail(Error::io(IoKind::InvalidData,
                          fmt::format("cluster slot {} is not a single directory name", debug_quoted(slot))));
  }
  return path_join(clusters_root(state_dir), slot);
}

Result<Path> cluster_state_path(const Path& state_dir, const std::string& slot) {
  auto dir = cluster_slot_dir(state_dir, slot);
  if (!dir) return fail(std::move(dir.error()));
  return path_join(*dir, kDocumentName);
}

Result<std::optional<ClusterState>> load_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                                       const std::string& slot) {
  if (store) {
    auto entry = store->config_store_get(slot, kConfigStoreKey);
    if (!entry) return fail(std::move(entry.error()));
    // When the store has the entry it is the primary copy; the file is not consulted.
    if (*entry) {
      auto state = parse_cluster_state(**entry);
      if (!state) {
        return fail(std::move(state.error()).context(
            fmt::format("cluster state for slot '{}' in the config store", slot)));
      }
      return std::optional<ClusterState>(std::move(*state));
    }
  }
  return load_cluster_state_file(state_dir, slot);
}

Result<std::optional<ClusterState>> load_cluster_state_file(const Path& state_dir, const std::string& slot) {
  // A slot that is no directory name has no document of its own to find.
  auto located = cluster_state_path(state_dir, slot);
  if (!located) return std::optional<ClusterState>{};
  const Path& path = *located;
  if (!path_exists(path)) return std::optional<ClusterState>{};
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text.error()).context("Failed to read cluster state"));
  auto state = parse_cluster_state(*text);
  if (!state) {
    return fail(std::move(state.error()).context(fmt::format("cluster state at {}", display_path(path))));
  }
  return std::optional<ClusterState>(std::move(*state));
}

Status save_cluster_state(const ConfigStorePtr& store, const Path& state_dir, const ClusterState& state) {
  if (!store) return write_cluster_state_file(state_dir, state);

  auto existing = store->config_store_get(state.slot, kConfigStoreKey);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) {
    if (auto guard = check_format_guard(**existing, fmt::format("cluster state for slot '{}'", state.slot));
        !guard) {
      return guard;
    }
  }
  auto compact = encode_cluster_state_compact(state);
  if (!compact) return fail(std::move(compact.error()));
  if (auto put = store->config_store_put(state.slot, kConfigStoreKey, *compact); !put) return put;

  // The store holds the primary copy now; the file is a convenience mirror for tools that read
  // it directly, so failing to refresh it is worth a warning but does not fail the save.
  if (auto mirror = write_cluster_state_file(state_dir, state); !mirror) {
    log::emit(log::Level::Warn, log::kTargetClusterState,
              "failed to mirror cluster-state.json for tolva-dev; SharedDb write succeeded",
              {{"slot", state.slot}, {"error", mirror.error().chain()}});
  }
  return {};
}

Status write_cluster_state_file(const Path& state_dir, const ClusterState& state) {
  auto located = cluster_slot_dir(state_dir, state.slot);
  if (!located) return fail(std::move(located.error()));
  const Path& dir = *located;
  if (auto made = create_dir_all(dir); !made) return made;

  const Path path = path_join(dir, kDocumentName);
  // An existing document that cannot be read (missing, not text, a directory) is no objection:
  // the guard only protects documents it can see.
  if (auto existing = read_text_file(path)) {
    if (auto guard = check_format_guard(*existing, display_path(path)); !guard) return guard;
  }
  auto pretty = encode_cluster_state_pretty(state);
  if (!pretty) return fail(std::move(pretty.error()));
  if (auto st = replace_file(dir, path, *pretty); !st) {
    return fail(std::move(st.error()).context("Failed to write cluster state"));
  }
  return {};
}

std::optional<std::string> find_cluster_slot(const ConfigStorePtr& store, const Path& state_dir,
                                             const std::string& cluster_name) {
  if (store) {
    if (auto slots = store->config_store_list()) {
      for (const std::string& slot : *slots) {
        auto entry = store->config_store_get(slot, kConfigStoreKey);
        if (!entry || !*entry) continue;
        auto state = decode_cluster_state_ignoring_legacy_layout(**entry);
        if (!state) continue;
        if (state->name == cluster_name) return std::move(state->slot);
      }
    }
  }

  const Path root = clusters_root(state_dir);
  if (!os_path_ok(root)) return std::nullopt;
  DIR* raw = ::opendir(root.c_str());
  if (!raw) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);

  // Every document is decoded before any is matched, so each undecodable one is reported even
  // when an earlier entry already carries the wanted name.
  std::vector<ClusterState> kept;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const Path path = path_join(path_join(root, name), kDocumentName);
    if (!path_exists(path)) continue;
    auto bytes = read_file(path);
    if (!bytes) {
      // A FIFO, a device or an oversized file in a document's place is refused by the read (its
      // only invalid-data answers) and reported like a document that does not decode; one that
      // merely cannot be opened is passed over in silence, as is one that is not UTF-8.
      if (bytes.error().kind() == IoKind::InvalidData) warn_skipped_document(path, bytes.error());
      continue;
    }
    if (!is_valid_utf8(*bytes)) continue;
    auto state = parse_cluster_state(*bytes);
    if (!state) {
      warn_skipped_document(path, state.error());
      continue;
    }
    kept.push_back(std::move(*state));
  }
  for (ClusterState& state : kept) {
    if (state.name == cluster_name) return std::move(state.slot);
  }
  return std::nullopt;
}

Result<Path> cluster_dir(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name) {
  auto slot = find_cluster_slot(store, state_dir, cluster_name);
  return cluster_slot_dir(state_dir, slot ? *slot : cluster_name);
}

Result<std::string> cluster_dir_string(const ConfigStorePtr& store, const Path& state_dir,
                                       const std::string& cluster_name) {
  auto dir = cluster_dir(store, state_dir, cluster_name);
  if (!dir) return fail(std::move(dir.error()));
  return lossy_utf8(*dir);
}

}  // namespace tolva_qemu::cluster_state
