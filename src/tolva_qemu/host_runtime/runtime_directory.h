#pragma once
// The runtime directory and its two files, as every operation on them reaches them. The
// directory is opened once, when the guardian starts, on its resolved path, after it and every
// directory above it were found trusted (base/trust.h), and held for the run: the lock and the
// record are opened relative to that descriptor, without following a link, and used only when
// they are trusted regular files. A path is looked up anew by every call that takes one, and
// another user could have it lead elsewhere; the descriptor stays the directory that was checked.

#include <memory>
#include <optional>
#include <string_view>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu::host_runtime {

inline constexpr std::string_view kLockFileName = "runtime.lock";

struct HostRuntime;

// The descriptor of runtime.lock that the inspections of a held runtime keep from one to the
// next, so that a pass looks at the lock file's entry once instead of opening, checking and
// closing it. It is only ever a descriptor: the lock itself is taken only while an inspection
// runs and given back before it answers. Every pass holds it to what a fresh opening would find
// (see reach). It is opened for reading alone: a descriptor kept open for writing would keep the
// file system from being remounted read-only under the running owner.
class KeptRuntimeLock {
 public:
  // runtime.lock in the reached directory, as open_runtime_lock(dir_fd, runtime, false) answers
  // for it: the kept descriptor while the entry there (looked at without following a link) is
  // still the file it was opened on, the rule of trusted regular files applied to what the entry
  // shows now, so that a mode or an owner changed since is refused as at an opening. Any other
  // entry (gone, replaced, a link, one that cannot be looked at) lets the kept descriptor go, and
  // the file is opened afresh, with the answer and the errors of that opening. The descriptor
  // answered stays ours until the next call or drop().
  Result<std::optional<int>> reach(int dir_fd, const HostRuntime& runtime);
  // Lets the descriptor go: the next reach opens the file afresh.
  void drop() { fd_.reset(); }

 private:
  UniqueFd fd_;
  FileIdentity identity_{};
};

// Names one host runtime by its directory.
struct HostRuntime {
  Path runtime_dir;  // as the guardian was given it
  // The directory held for the run (hold_host_runtime). Null for a runtime that is not held:
  // each operation then opens and checks the directory at the path afresh.
  std::shared_ptr<const OpenedDirectory> held = nullptr;
  // Which directory that is: a descriptor's device and inode never change, so they are noted once.
  FileIdentity held_identity{};
  // The lock file's descriptor kept by the inspections of a held runtime; none for a runtime
  // that is not held, whose inspections open it afresh each time.
  std::shared_ptr<KeptRuntimeLock> kept_lock = nullptr;

  Path lock_path() const;
  Path record_path() const;
};

// The runtime at `runtime_dir`, its directory opened and held: the trust refusal of the directory
// or of one above it, the NotFound error when nothing is at the path, or the OS's error.
Result<HostRuntime> hold_host_runtime(const Path& runtime_dir);

// The runtime directory for one operation: the held one, while the path (looked up now,
// following links) still leads to it; for a runtime not held, the one at the path, opened and
// checked now. Nothing when nothing is at the path. A held directory that the path no longer
// leads to (moved, replaced, a mount put over it or taken away) is the error of kind NotFound
// "runtime directory {path} no longer leads to the directory watched since start (moved,
// replaced or mounted over)": whatever the path shows now is not the instance that was watched.
Result<std::optional<std::shared_ptr<const OpenedDirectory>>> reach_runtime_directory(const HostRuntime& runtime);

// runtime.lock in the reached directory, opened for the flock: without following a link, and
// refused unless it is a trusted regular file. Nothing when it does not exist (and `create` is
// false, or it cannot be made). With `create` a missing one is made (mode 0666 before the
// umask). Opened for reading and writing, or for reading alone where writing is refused (a file
// system mounted read-only, EROFS; a lock file this user may not write, EACCES): a flock needs
// no write access, and the lock is the same lock either way. `identity`, when given, receives the
// file's device and inode.
// `read_only` opens it for reading alone in any case.
Result<std::optional<UniqueFd>> open_runtime_lock(int dir_fd, const HostRuntime& runtime, bool create,
                                                  FileIdentity* identity = nullptr, bool read_only = false);

}  // namespace tolva_qemu::host_runtime
