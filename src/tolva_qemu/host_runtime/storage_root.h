#pragma once
// The storage root guard: the mount generation of the runtime directory (device number and the
// mount-table line that holds it), captured once at start and compared on every pass.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Unavailable {
  std::string message;
  bool operator==(const Unavailable&) const = default;
};
struct Remounted {
  std::string message;
  MountGeneration previous;
  MountGeneration current;
  bool operator==(const Remounted&) const = default;
};
using StorageRootStatus = std::variant<Unchanged, Unavailable, Remounted>;

// The best matching mount-table line for a resolved path: the longest decoded mount point that
// starts the path component-wise, the earliest among equals.
struct MountMatch {
  Path mount_point;  // "\040" decoded
  std::string mount_source;
};
std::optional<MountMatch> best_mount_match(std::string_view mountinfo, std::string_view resolved_path);

Result<MountGeneration> capture_mount_generation(const Path& path);
bool same_mount_generation(const MountGeneration& a, const MountGeneration& b);
StorageRootStatus compare_mount_generations(const MountGeneration& expected, const MountGeneration& observed);
StorageRootStatus check_storage_root(const MountGeneration& expected, const Path& path);

}  // namespace tolva_qemu::host_runtime
