#pragma once
// The storage root guard: the mount generation of the runtime directory (device number and the
// mount-table line that holds it), captured once at start and compared on every pass.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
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

// /proc/self/mountinfo held open from one look to the next, for a caller that looks twice a
// second for hours. The table is read at the first look, and again only when the kernel flags a
// change of this mount namespace (poll reports POLLPRI), or when the directory looked at is not
// the one of the last look (a directory renamed above a mount point changes the table's paths
// without a notice, and then the path leads to another directory). Otherwise a look costs one
// poll and gives the answer a fresh read would give.
class MountTable {
 public:
  // The best matching line for `resolved_path`, the resolved form of the directory with device
  // `dev` and inode `ino`; nothing when the table cannot be read or is not valid UTF-8.
  std::optional<MountMatch> best_match(std::string_view resolved_path, uint64_t dev, uint64_t ino);

  // How many times the table was read whole.
  size_t reads() const { return reads_; }

 private:
  bool changed_since_last_look(uint64_t dev, uint64_t ino) const;
  void read_whole();

  struct Look {
    Path resolved_path;
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::optional<MountMatch> match;
  };

  UniqueFd fd_;
  std::string text_;
  bool usable_ = false;  // the last read succeeded and gave UTF-8
  std::optional<Look> last_;
  size_t reads_ = 0;
};

// The generation of `path` from a fresh read of the mount table.
Result<MountGeneration> capture_mount_generation(const Path& path);
// The same, with the mount table held in `table`.
Result<MountGeneration> capture_mount_generation(const Path& path, MountTable& table);
bool same_mount_generation(const MountGeneration& a, const MountGeneration& b);
StorageRootStatus compare_mount_generations(const MountGeneration& expected, const MountGeneration& observed);
StorageRootStatus check_storage_root(const MountGeneration& expected, const Path& path);
StorageRootStatus check_storage_root(const MountGeneration& expected, const Path& path, MountTable& table);

}  // namespace tolva_qemu::host_runtime
