#pragma once
// Where a cluster's state document lives: the file clusters/<slot>/cluster-state.json under the
// state directory and, for callers that hold one, an entry of a config store (the primary copy
// when attached). Writes replace the file atomically and never overwrite a newer format.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"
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

// A slot becomes a path only when it is one directory name (is_single_component): any other
// slot ("", "/", "..", "a/b", an absolute path) would name the clusters directory itself, a
// place above it or another cluster's files. Such a slot has no directory, so every path built
// from one is an InvalidData error, no document is loaded from it (no state) and none saved to it.
Result<Path> cluster_slot_dir(const Path& state_dir, const std::string& slot);
Result<Path> cluster_state_path(const Path& state_dir, const std::string& slot);

Result<std::optional<ClusterState>> load_cluster_state(const ConfigStorePtr& store, const Path& state_dir,
                                                       const std::string& slot);
Result<std::optional<ClusterState>> load_cluster_state_file(const Path& state_dir, const std::string& slot);

Status save_cluster_state(const ConfigStorePtr& store, const Path& state_dir, const ClusterState& state);
Status write_cluster_state_file(const Path& state_dir, const ClusterState& state);

// Refuses to overwrite a document whose top-level "format" is an integer of 3 or more.
Status check_format_guard(std::string_view existing_text, const std::string& label);

std::optional<std::string> find_cluster_slot(const ConfigStorePtr& store, const Path& state_dir,
                                             const std::string& cluster_name);
// State directory / clusters / (the slot find_cluster_slot finds, else the cluster's name); the
// error of cluster_slot_dir when that slot is not one directory name.
Result<Path> cluster_dir(const ConfigStorePtr& store, const Path& state_dir, const std::string& cluster_name);
Result<std::string> cluster_dir_string(const ConfigStorePtr& store, const Path& state_dir,
                                       const std::string& cluster_name);

}  // namespace tolva_qemu::cluster_state
