#pragma once
// Where a cluster's state document lives: the file clusters/<slot>/cluster-state.json under the
// state directory and, for callers that hold one, an entry of a config store (the primary copy
// when attached). Writes replace the file atomically and never overwrite a newer format.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/cluster_state/document.h"

namespace tolva_qemu::cluster_state {

inline constexpr std::string_view kConfigStoreKey = "cluster_state";

// A config store outside this program (named SharedDb in messages). The guardian attaches none.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<std::optional<std::string>> config_store_get(const std::string& slot,
                                                              std::string_view key) = 0;
  virtual Status config_store_put(const std::string& slot, std::string_view key,
                                  const std::string& text) = 0;
  virtual Result<std::vector<std::string>> config_store_list() = 0;
};
using ConfigStorePtr = std::shared_ptr<ConfigStore>;  // may be null: no store

// Every cluster's directory stands in the clusters directory of the state directory, and holds
// the cluster's document under this name.
inline constexpr std::string_view kClustersDirName = "clusters";
inline constexpr std::string_view kDocumentName = "cluster-state.json";
Path clusters_root(const Path& state_dir);

// A slot becomes a path only when it is one directory name (is_single_component): any other
// slot ("", "/", "..", "a/b", an absolute path) would name the clusters directory itself, a
// place above it or another cluster's files. Such a slot has no directory, so every path built
// from one is an InvalidData error, no document is loaded from it (no state) and none saved to it.
Result<Path> cluster_slot_dir(const Path& state_dir, const std::string& slot);
// cluster_slot_dir as text (bytes that are not UTF-8 replaced), as scopes and messages take it.
Result<std::string> cluster_slot_dir_string(const Path& state_dir, const std::string& slot);
Result<Path> cluster_state_path(const Path& state_dir, const std::string& slot);

Result<std::optional<ClusterState>> load_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                                       const std::string& slot);
Result<std::optional<ClusterState>> load_cluster_state_file(const Path& state_dir, const std::string& slot);

Status save_cluster_state(const ConfigStorePtr& store, const Path& state_dir, const ClusterState& state);
Status write_cluster_state_file(const Path& state_dir, const ClusterState& state);

// A document held from its load to its save, for a caller that rewrites what it loaded (the
// retirement's cleanup) while others may write too: the cluster directory, opened once at load
// on its resolved path, and the document as it was read there (its entry, not following a link,
// pinned before the read, and its bytes).
struct HeldDocument {
  Path dir;                                  // the cluster directory, links resolved at load
  std::shared_ptr<const UniqueFd> dir_fd;    // opened on `dir` at load
  Path shown;                                // the document's path as the state directory and slot name it
  std::shared_ptr<const PinnedEntry> entry;  // the document's entry, held since the load
  std::string bytes;
  FileIdentity identity() const { return entry->identity(); }
};
struct LoadedClusterState {
  ClusterState state;
  std::optional<HeldDocument> file;  // none when the config store's entry was loaded
};

// load_cluster_state, holding on to the file it read (when it read one): the same answers and
// errors.
Result<std::optional<LoadedClusterState>> load_held_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                                                  const std::string& slot);

enum class HeldSave {
  Saved,
  // The document is no longer the one loaded (another file stands there, it was rewritten, or
  // it is gone): it was left as it is, and nothing of this save remains.
  LeftAsFound,
};

// Saves `state` over a document loaded by load_held_cluster_state. With a config store, or for
// a state that came from the store, this is save_cluster_state. Otherwise the document is
// replaced only in the directory it was loaded from (through the descriptor opened then; no
// directory is created), and only while it is still the file that was loaded, same identity
// and same bytes:
// - The directory no longer at its path (unmounted, moved or replaced): nothing is written, and
//   the error "Failed to write cluster state" over the I/O error (kind NotFound) saying so.
// - The document changed since the load: LeftAsFound. The check and the replacement are one
//   step as far as the kernel allows: the new document is swapped in (RENAME_EXCHANGE) and what
//   it displaced is checked afterwards; when that was not the loaded file, it is swapped back.
// - Otherwise as write_cluster_state_file: the format guard on the loaded text, the temporary
//   file, its flush and the directory's, the sweep of stale temporary files; Saved.
Result<HeldSave> save_held_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                         const LoadedClusterState& loaded, const ClusterState& state);

// ---------------------------------------------------------------------------------------------
// The guardian's retirement works on a cluster's files only through directories it opened and
// found trusted (base/trust.h), and only on a document that is this cluster's: one that names the
// cluster and whose `slot` is the directory it was read from. Any other document is neither
// followed, loaded, acted on nor saved.

// One document of the clusters directory, as a scan read it: the entry it stands in, what it
// says, and (for a scan that checks) why it is not to be obeyed.
struct ScannedDocument {
  std::string entry;
  ClusterState state;
  std::optional<Error> distrust;  // the slot directory's or the document's refusal
};

// Every decodable document of the clusters directory held by `clusters_fd` (its path `clusters`
// for messages), in the order the listing yields them; each undecodable one is reported with the
// warning "skipping a cluster state this build cannot read". With `check_trust` the entries and
// their documents are opened without following a link and checked (ScannedDocument::distrust);
// without it, links are followed, as a lookup by path follows them.
std::vector<ScannedDocument> scan_cluster_documents(int clusters_fd, const Path& clusters, bool check_trust);

// The document `scanned` is this cluster's own: trusted, naming `cluster_name`, and naming the
// directory it was read from as its slot. Otherwise the reason, for the one warning.
Status check_own_document(const ScannedDocument& scanned, const std::string& cluster_name, const Path& shown);

// A cluster directory as a retirement holds it: opened once through its trusted state directory
// and clusters/, not following a link, and itself trusted.
struct HeldClusterDirectory {
  Path path;   // links resolved (the state directory's), then clusters / slot
  Path shown;  // state directory / clusters / slot, as the state directory is named
  std::string slot;
  std::shared_ptr<const UniqueFd> fd;
};

// The directory's document, when it is this cluster's own, held as load_held_cluster_state holds
// it (read through the directory, the entry pinned first). Nothing when there is no document, or
// when it is not this cluster's (a link, an untrusted file, another cluster's or another slot's:
// the warning "cluster state not used" says why). Errors as for load_held_cluster_state.
Result<std::optional<LoadedClusterState>> load_own_cluster_state(const HeldClusterDirectory& dir,
                                                                 const std::string& cluster_name);

// Refuses to overwrite a document whose top-level "format" is an integer of 3 or more.
Status check_format_guard(std::string_view existing_text, const std::string& label);

std::optional<std::string> find_cluster_slot(const ConfigStorePtr& store, const Path& state_dir,
                                             const std::string& cluster_name);
// Where a cluster lives when no check of trust is asked for: the slot find_cluster_slot finds,
// else the cluster's name.
std::string cluster_slot(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name);
// State directory / clusters / cluster_slot; the error of cluster_slot_dir when that slot is not
// one directory name.
Result<Path> cluster_dir(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name);
Result<std::string> cluster_dir_string(const ConfigStorePtr& store, const Path& state_dir,
                                       const std::string& cluster_name);

}  // namespace tolva_qemu::cluster_state
