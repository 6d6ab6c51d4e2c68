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
#include "tolva_qemu/base/trust.h"
#include "tolva_qemu/base/uuid.h"

namespace tolva_qemu::cluster_state {
namespace {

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
void settle_directory(int dir_fd) {
  ::fsync(dir_fd);
  UniqueFd listing_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  // The listing starts at the directory's beginning whatever an earlier listing left behind.
  if (listing_fd && ::lseek(listing_fd.get(), 0, SEEK_SET) == 0) remove_stale_temp_files(std::move(listing_fd));
}

// A temporary file beside the document, written and flushed to storage.
struct TempFile {
  std::string name;
  FileIdentity identity;
};

// Writes the bytes to a fresh temporary file in the directory and flushes it; on failure the
// file is removed again.
Result<TempFile> write_temp_file(int dir_fd, std::string_view bytes) {
  auto uuid = random_uuid_simple();
  if (!uuid) return fail(std::move(uuid.error()));
  TempFile temp{temp_name(*uuid), {}};
  UniqueFd fd(::openat(dir_fd, temp.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  auto written = [&]() -> Status {
    if (auto st = write_all(fd.get(), bytes); !st) return st;
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    auto identity = identity_of_fd(fd.get());
    if (!identity) return fail(std::move(identity.error()));
    temp.identity = *identity;
    return {};
  }();
  if (!written) {
    ::unlinkat(dir_fd, temp.name.c_str(), 0);
    return fail(std::move(written.error()));
  }
  return temp;
}

// Writes the bytes to a fresh temporary file beside the document and renames it over the
// document, so a reader sees either the old or the new document whole. The temporary file is
// removed on every failure, leaving the previous document as it was.
Status replace_file(int dir_fd, std::string_view bytes) {
  auto temp = write_temp_file(dir_fd, bytes);
  if (!temp) return fail(std::move(temp.error()));
  if (::renameat(dir_fd, temp->name.c_str(), dir_fd, std::string(kDocumentName).c_str()) != 0) {
    Error error = last_os_error();
    ::unlinkat(dir_fd, temp->name.c_str(), 0);
    return fail(std::move(error));
  }
  settle_directory(dir_fd);
  return {};
}

Error write_error(Error cause) { return std::move(cause).context("Failed to write cluster state"); }

// Is the entry `name` of the held directory still the document that was loaded: the same file
// (not following a link), holding the same bytes? A file that is gone is not; a check that
// cannot be made is its error, never an answer.
Result<bool> still_the_loaded(const HeldDocument& held, std::string_view name) {
  const int dir_fd = held.dir_fd->get();
  auto entry = stat_at(dir_fd, name);
  if (!entry) {
    if (entry.error().kind() == IoKind::NotFound) return false;
    return fail(std::move(entry.error()));
  }
  if (identity_of(*entry) != held.identity()) return false;
  auto bytes = read_file_at(dir_fd, name, held.shown);
  if (!bytes) {
    if (bytes.error().kind() == IoKind::NotFound) return false;
    return fail(std::move(bytes.error()));
  }
  return *bytes == held.bytes;
}

// The exchange turned out to have displaced another file than the loaded one: that file goes
// back to the document's name, and the temporary name, holding this save's file again, is
// removed. Only this save's own file is ever removed: should yet another writer have replaced
// the document between the two swaps, what the temporary name holds then is left where it is.
Status put_back(const HeldDocument& held, const TempFile& temp) {
  const int dir_fd = held.dir_fd->get();
  if (auto back = exchange_at(dir_fd, temp.name, kDocumentName); !back) {
    // A rename that replaces this save's file with the displaced one puts it back too.
    if (::renameat(dir_fd, temp.name.c_str(), dir_fd, std::string(kDocumentName).c_str()) != 0) {
      return fail(write_error(last_os_error().context(
          fmt::format("the document found at {} was left at {}", display_path(held.shown), temp.name))));
    }
    return {};
  }
  (void)remove_if_same_at(dir_fd, temp.name, temp.identity);
  return {};
}

// Where the file system cannot swap two entries: the check, then the rename. Between the two
// another writer's document could still be replaced; no narrower step is left on such a file
// system.
Result<HeldSave> check_then_rename(const HeldDocument& held, const TempFile& temp) {
  const int dir_fd = held.dir_fd->get();
  auto same = still_the_loaded(held, kDocumentName);
  if (!same || !*same) {
    ::unlinkat(dir_fd, temp.name.c_str(), 0);
    if (!same) return fail(write_error(std::move(same.error())));
    return HeldSave::LeftAsFound;
  }
  if (::renameat(dir_fd, temp.name.c_str(), dir_fd, std::string(kDocumentName).c_str()) != 0) {
    Error error = last_os_error();
    ::unlinkat(dir_fd, temp.name.c_str(), 0);
    return fail(write_error(std::move(error)));
  }
  settle_directory(dir_fd);
  return HeldSave::Saved;
}

// The new document is swapped in for the old one in one step, and what it displaced is then
// looked at: the loaded document goes (it sits at the temporary name now); anything else goes
// back. A reader may see the new document for that moment even when it is put back: no check
// and replacement can be closer together than an exchange and a look afterwards.
Result<HeldSave> exchange_and_verify(const HeldDocument& held, const TempFile& temp) {
  const int dir_fd = held.dir_fd->get();
  if (auto swapped = exchange_at(dir_fd, temp.name, kDocumentName); !swapped) {
    const int code = swapped.error().os_code();
    if (code == EINVAL || code == ENOSYS) return check_then_rename(held, temp);
    ::unlinkat(dir_fd, temp.name.c_str(), 0);
    // No document to swap with: it was removed since the load.
    if (code == ENOENT) return HeldSave::LeftAsFound;
    return fail(write_error(std::move(swapped.error())));
  }
  auto displaced_loaded = still_the_loaded(held, temp.name);
  if (!displaced_loaded || !*displaced_loaded) {
    if (auto back = put_back(held, temp); !back) return fail(std::move(back.error()));
    if (!displaced_loaded) return fail(write_error(std::move(displaced_loaded.error())));
    return HeldSave::LeftAsFound;
  }
  ::unlinkat(dir_fd, temp.name.c_str(), 0);
  settle_directory(dir_fd);
  return HeldSave::Saved;
}

Result<HeldSave> save_over_held(const HeldDocument& held, const ClusterState& state) {
  // The save goes only where the document was loaded from. A directory that is no longer at
  // its path (a volume unmounted under it, the tree moved or replaced) is not the vault's place
  // any more: the state would land where nobody looks for it, and on a file system the vault
  // never used.
  auto here = directory_still_at(held.dir_fd->get(), held.dir);
  if (!here) return fail(write_error(std::move(here.error())));
  if (!*here) {
    return fail(write_error(Error::io(
        IoKind::NotFound, fmt::format("the directory {} it was loaded from is no longer at that path (unmounted, "
                                      "moved or replaced)",
                                      display_path(held.dir)))));
  }
  // Someone else's document, written since the load, is theirs: no temporary file is even made.
  auto same = still_the_loaded(held, kDocumentName);
  if (!same) return fail(write_error(std::move(same.error())));
  if (!*same) return HeldSave::LeftAsFound;
  if (auto guard = check_format_guard(held.bytes, display_path(held.shown)); !guard) {
    return fail(std::move(guard.error()));
  }
  auto pretty = encode_cluster_state_pretty(state);
  if (!pretty) return fail(std::move(pretty.error()));
  auto temp = write_temp_file(held.dir_fd->get(), *pretty);
  if (!temp) return fail(write_error(std::move(temp.error())));
  return exchange_and_verify(held, *temp);
}

// Reads the document of a held directory into `held` and decodes it: nothing when its entry
// cannot be looked at. The entry is pinned before the bytes are read: should the document be
// replaced in between, the two disagree, and a save takes it for changed (never the reverse).
// `read` is the read of the entry (following a link in its place, or refusing one).
using EntryRead = Result<FileRead> (*)(const HeldDocument& held);

Result<std::optional<LoadedClusterState>> load_in(HeldDocument held, EntryRead read) {
  auto entry = pin_entry_at(held.dir_fd->get(), kDocumentName);
  if (!entry) return std::optional<LoadedClusterState>{};
  held.entry = std::make_shared<const PinnedEntry>(std::move(*entry));
  auto bytes = read(held);
  if (bytes && !is_valid_utf8(bytes->bytes)) {
    bytes = fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  if (!bytes) return fail(std::move(bytes.error()).context("Failed to read cluster state"));
  held.bytes = std::move(bytes->bytes);
  auto state = parse_cluster_state(held.bytes);
  if (!state) {
    return fail(std::move(state.error()).context(fmt::format("cluster state at {}", display_path(held.shown))));
  }
  return std::optional<LoadedClusterState>(LoadedClusterState{std::move(*state), std::move(held)});
}

// The document of the directory, a link in its place followed (as a read by path follows it).
Result<FileRead> read_document_following(int dir_fd, const Path& shown) {
  auto bytes = read_file_at(dir_fd, kDocumentName, shown);
  if (!bytes) return fail(std::move(bytes.error()));
  return FileRead{std::move(*bytes), {}};
}

Result<FileRead> read_following(const HeldDocument& held) { return read_document_following(held.dir_fd->get(), held.shown); }

Result<FileRead> read_trusted(const HeldDocument& held) {
  return read_trusted_file_at(held.dir_fd->get(), kDocumentName, "cluster state", held.shown);
}

// The document of the slot as read through its directory, opened once on its resolved path.
// Nothing when the directory or the document's entry cannot be looked at, for whatever reason.
Result<std::optional<LoadedClusterState>> load_file_held(const Path& state_dir, const std::string& slot) {
  auto located = cluster_slot_dir(state_dir, slot);
  if (!located) return std::optional<LoadedClusterState>{};
  auto dir = open_resolved_directory(*located);
  if (!dir) return std::optional<LoadedClusterState>{};
  return load_in({std::move(dir->path), std::make_shared<const UniqueFd>(std::move(dir->fd)),
                  path_join(*located, kDocumentName), nullptr, {}},
                 read_following);
}

void warn_not_used(const Path& path, const Error& why) {
  log::warn(log::kTargetClusterState, "cluster state not used").with("path", display_path(path)).with("error", why);
}

// The document an entry of the clusters directory holds, read for the scan; nothing (without a
// word) when there is none to be read, and nothing after the warning for one this build cannot
// read.
std::optional<ScannedDocument> scan_entry(int clusters_fd, const Path& clusters, const char* name, bool check_trust) {
  UniqueFd entry_fd(::openat(clusters_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (check_trust ? O_NOFOLLOW : 0)));
  if (!entry_fd) return std::nullopt;  // not a directory (a link, where links are not followed)
  const Path entry_path = path_join(clusters, name);
  const Path path = path_join(entry_path, kDocumentName);
  Result<FileRead> read = check_trust ? read_entry_at(entry_fd.get(), kDocumentName, path)
                                      : read_document_following(entry_fd.get(), path);
  // A link in a document's place is not the document, and is never obeyed; what it leads to is
  // read all the same, so that the cluster it names hears why its document is not used.
  std::optional<Error> link;
  if (check_trust && !read && read.error().os_code() == ELOOP) {
    link = entry_open_error(ELOOP, entry_fd.get(), kDocumentName, "cluster state", path);
    read = read_document_following(entry_fd.get(), path);
  }
  if (!read) {
    // A FIFO, a device or an oversized file in a document's place is refused by the read (its
    // only invalid-data answers) and reported like a document that does not decode; one that
    // merely cannot be opened is passed over in silence, as is one that is not UTF-8.
    if (read.error().kind() == IoKind::InvalidData) warn_skipped_document(path, read.error());
    return std::nullopt;
  }
  if (!is_valid_utf8(read->bytes)) return std::nullopt;
  auto state = parse_cluster_state(read->bytes);
  if (!state) {
    warn_skipped_document(path, state.error());
    return std::nullopt;
  }
  ScannedDocument scanned{name, std::move(*state), std::move(link)};
  if (check_trust && !scanned.distrust) {
    struct stat dir_st{};
    Status trusted = ::fstat(entry_fd.get(), &dir_st) != 0 ? Status(fail(last_os_error()))
                                                          : check_trusted(dir_st, "slot directory", entry_path);
    if (trusted) trusted = check_trusted(read->st, "cluster state", path);
    if (!trusted) scanned.distrust = std::move(trusted.error());
  }
  return scanned;
}

}  // namespace

Path clusters_root(const Path& state_dir) { return path_join(state_dir, kClustersDirName); }

Result<Path> cluster_slot_dir(const Path& state_dir, const std::string& slot) {
  if (!is_single_component(slot)) {
    return fail(Error::io(IoKind::InvalidData,
                          fmt::format("cluster slot {} is not a single directory name", debug_quoted(slot))));
  }
  return path_join(clusters_root(state_dir), slot);
}

Result<std::string> cluster_slot_dir_string(const Path& state_dir, const std::string& slot) {
  auto dir = cluster_slot_dir(state_dir, slot);
  if (!dir) return fail(std::move(dir.error()));
  return lossy_utf8(*dir);
}

Result<Path> cluster_state_path(const Path& state_dir, const std::string& slot) {
  auto dir = cluster_slot_dir(state_dir, slot);
  if (!dir) return fail(std::move(dir.error()));
  return path_join(*dir, kDocumentName);
}

Result<std::optional<ClusterState>> load_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                                       const std::string& slot) {
  auto loaded = load_held_cluster_state(store, state_dir, slot);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return std::optional<ClusterState>{};
  return std::optional<ClusterState>(std::move((*loaded)->state));
}

Result<std::optional<ClusterState>> load_cluster_state_file(const Path& state_dir, const std::string& slot) {
  return load_cluster_state(nullptr, state_dir, slot);
}

Result<std::optional<LoadedClusterState>> load_held_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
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
      return std::optional<LoadedClusterState>(LoadedClusterState{std::move(*state), std::nullopt});
    }
  }
  return load_file_held(state_dir, slot);
}

Result<HeldSave> save_held_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                         const LoadedClusterState& loaded, const ClusterState& state) {
  // The store holds the primary copy wherever one is attached, and its consistency is its own
  // concern: the save is the plain one.
  if (store || !loaded.file) {
    if (auto saved = save_cluster_state(store, state_dir, state); !saved) return fail(std::move(saved.error()));
    return HeldSave::Saved;
  }
  return save_over_held(*loaded.file, state);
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
  if (!os_path_ok(dir)) return fail(write_error(nul_in_path_error()));
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(write_error(last_os_error()));
  if (auto st = replace_file(dir_fd.get(), *pretty); !st) return fail(write_error(std::move(st.error())));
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
  UniqueFd clusters(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!clusters) return std::nullopt;
  // Every document is decoded before any is matched, so each undecodable one is reported even
  // when an earlier entry already carries the wanted name.
  for (ScannedDocument& scanned : scan_cluster_documents(clusters.get(), root, false)) {
    if (scanned.state.name == cluster_name) return std::move(scanned.state.slot);
  }
  return std::nullopt;
}

std::vector<ScannedDocument> scan_cluster_documents(int clusters_fd, const Path& clusters, bool check_trust) {
  std::vector<ScannedDocument> kept;
  // A listing of its own, from the directory's beginning, whatever was read of it before.
  UniqueFd listing_fd(::openat(clusters_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return kept;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
  if (!listing) return kept;
  listing_fd.release();  // owned by the listing now
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto scanned = scan_entry(clusters_fd, clusters, entry->d_name, check_trust)) kept.push_back(std::move(*scanned));
  }
  return kept;
}

Status check_own_document(const ScannedDocument& scanned, const std::string& cluster_name, const Path& shown) {
  if (scanned.distrust) return fail(*scanned.distrust);
  if (scanned.state.name != cluster_name) {
    return fail(Error::plain(fmt::format("{} names cluster {}, not {}: not this cluster's", display_path(shown),
                                         debug_quoted(scanned.state.name), debug_quoted(cluster_name))));
  }
  if (scanned.state.slot != scanned.entry) {
    return fail(Error::plain(fmt::format("{} names slot {}, not the directory {} it was read from: not this "
                                         "cluster's",
                                         display_path(shown), debug_quoted(scanned.state.slot),
                                         debug_quoted(scanned.entry))));
  }
  return {};
}

Result<std::optional<LoadedClusterState>> load_own_cluster_state(const HeldClusterDirectory& dir,
                                                                 const std::string& cluster_name) {
  const Path shown = path_join(dir.shown, kDocumentName);
  auto loaded = load_in({dir.path, dir.fd, shown, nullptr, {}}, read_trusted);
  if (!loaded && is_trust_refusal(loaded.error())) {
    // Not this cluster's to obey: no document, and no error of the retirement either.
    warn_not_used(shown, loaded.error());
    return std::optional<LoadedClusterState>{};
  }
  if (!loaded || !*loaded) return loaded;
  const ScannedDocument scanned{dir.slot, (*loaded)->state, std::nullopt};
  if (auto own = check_own_document(scanned, cluster_name, shown); !own) {
    warn_not_used(shown, own.error());
    return std::optional<LoadedClusterState>{};
  }
  return loaded;
}

std::string cluster_slot(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name) {
  return find_cluster_slot(store, state_dir, cluster_name).value_or(cluster_name);
}

Result<Path> cluster_dir(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name) {
  return cluster_slot_dir(state_dir, cluster_slot(store, state_dir, cluster_name));
}

Result<std::string> cluster_dir_string(const ConfigStorePtr& store, const Path& state_dir,
                                       const std::string& cluster_name) {
  return cluster_slot_dir_string(state_dir, cluster_slot(store, state_dir, cluster_name));
}

}  // namespace tolva_qemu::cluster_state
