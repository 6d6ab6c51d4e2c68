#pragma once
// Small file-system helpers; every descriptor is opened close-on-exec.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu {

// Paths come from documents and records as raw bytes. One holding a NUL byte cannot be handed to
// the OS as it is: the OS would read it only up to the NUL and reach another file. Such a path
// names nothing, and every file operation here refuses it with nul_in_path_error().
bool os_path_ok(std::string_view path);
Error nul_in_path_error();

// How much of one file the program ever reads: far above any real runtime record, cluster-state
// document or mount table, and far below what would hurt the host.
inline constexpr std::size_t kFileReadLimit = std::size_t{16} << 20;  // 16 MiB

// The whole of a regular file as raw bytes, at most `limit` of them. A missing file is an error
// of kind NotFound. Anything that is not a regular file (a FIFO, a device such as /dev/zero
// behind a link, a directory, ...) is refused without reading, as an invalid-data error
// "{path} is not a regular file"; a file holding more than `limit` bytes is an invalid-data
// error that says so. No file can make the read wait for a writer or hold more than `limit`
// bytes.
Result<std::string> read_file(const Path& path, std::size_t limit = kFileReadLimit);

// read_file for a file that must hold text: bytes that are not UTF-8 are an undecodable
// invalid-data error (Error::undecodable) "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const Path& path, std::size_t limit = kFileReadLimit);

// Whether the path can be looked up at all (following links). A path holding a NUL, or one that
// cannot be reached (missing, or a directory on the way without search permission), cannot.
bool path_exists(const Path& path);
bool is_directory(const Path& path);

// mkdir -p with mode 0777 (the umask applies). A path that already exists as a directory is
// fine, whatever mkdir said about it (a read-only mount answers EROFS even for an existing one).
Status create_dir_all(const Path& dir);

// The canonical absolute form of an existing path (realpath), or the OS's error.
Result<Path> resolve_path(const Path& path);

// What `path` leads to now, links followed as stat follows them: its metadata, and its
// canonical absolute form (resolve_path's answer), or nothing where that cannot be had. The
// error is the lookup's own (stat's: NotFound for a missing path). The path is opened once
// (O_PATH) and the kernel names what it opened (the descriptor's /proc/self/fd link): one call
// however deep the path lies, where realpath reads one link per component. realpath stands in
// only where /proc cannot name it (not mounted, or the file was deleted in the meantime).
struct ResolvedLookup {
  struct stat st {};
  std::optional<Path> resolved;
};
Result<ResolvedLookup> look_up_resolved(const Path& path);

// Grows this process's descriptor table so that `count` descriptors fit in it (as far as
// RLIMIT_NOFILE allows) without its growing again. The kernel grows the table on demand, and
// while more than one thread shares it every growth waits for an RCU grace period: milliseconds,
// tens of them on a busy host. A process about to hold many descriptors across several threads
// grows it once beforehand, while it has one thread. A table never shrinks; nothing stays open.
void reserve_descriptor_table(std::size_t count);

// Writes every byte, resuming after EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Working relative to a directory descriptor. A path is looked up anew by every call that takes
// one, and what it leads to may have changed in between (a link put in, a directory moved or
// unmounted); a descriptor stays the directory it was opened on. So a directory is opened once,
// and what is read, replaced or deleted in it goes through that descriptor, by one entry name
// (is_single_component: no '/', never "." or "..").

// Which file a directory entry is: its device and inode. A file replaced by a rename, or
// deleted and made again, is another file; one rewritten in place is the same one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);
// The identity of what the descriptor holds (fstat).
Result<FileIdentity> identity_of_fd(int fd);

// Opens the directory at `path` for working relative to it: O_DIRECTORY | O_NOFOLLOW, so a link
// as its last component is refused, not followed. Callers pass a path whose links were resolved
// (resolve_path), so that each link is followed once, when it was resolved.
Result<UniqueFd> open_directory(const Path& path);

// resolve_path, then open_directory on what it gave: the directory and its resolved path.
struct OpenedDirectory {
  Path path;  // links resolved
  UniqueFd fd;
};
Result<OpenedDirectory> open_resolved_directory(const Path& path);

// Whether `path`, looked up now (following links), still leads to the directory the descriptor
// holds. False when it leads elsewhere (the directory was moved, replaced, or a mount covers
// or uncovers it) or nowhere; a lookup that fails for another reason is its error.
Result<bool> directory_still_at(int dir_fd, const Path& path);

// What the entry `name` of the directory is, the entry itself (a link is not followed):
// fstatat(AT_SYMLINK_NOFOLLOW).
Result<struct stat> stat_at(int dir_fd, std::string_view name);

// The entry `name` of the directory held by a descriptor of its own (O_PATH | O_NOFOLLOW: the
// entry itself, a link as the link), with what it was then. An identity is only worth
// comparing while its file is held: a file deleted and freed gives its inode number to the next
// file made, so a successor's file at the same path could carry the noted identity. While the
// descriptor is open the file is not freed, and no other file can have its identity.
struct PinnedEntry {
  UniqueFd fd;
  struct stat st {};
  FileIdentity identity() const { return identity_of(st); }
};
Result<PinnedEntry> pin_entry_at(int dir_fd, std::string_view name);

// read_file relative to the directory: the entry `name` (a link in its place is followed, as a
// read by path follows it), with the same refusals; `shown` names the file in messages.
Result<std::string> read_file_at(int dir_fd, std::string_view name, std::string_view shown,
                                 std::size_t limit = kFileReadLimit);

// A file as one read found it: its bytes, and what fstat said of the very descriptor they came
// from (owner, mode, times), for the caller's checks of whose file it is and when it was written.
struct FileRead {
  std::string bytes;
  struct stat st {};
};
// read_file_at for the entry itself: a link in its place is refused (ELOOP, open's O_NOFOLLOW
// answer), not followed, so what is read is the directory's own file, whatever the link names.
Result<FileRead> read_entry_at(int dir_fd, std::string_view name, std::string_view shown,
                               std::size_t limit = kFileReadLimit);

// Deletes the entry `name` only while it is still the file `expected` (stat_at, then unlinkat;
// the kernel has no unlink by descriptor, so this is as close as the two can be brought). The
// caller holds that file (pin_entry_at) until this returns.
enum class RemovalIfSame {
  Removed,
  Gone,      // nothing of that name any more
  Replaced,  // another file has the name now: left alone
};
Result<RemovalIfSame> remove_if_same_at(int dir_fd, std::string_view name, const FileIdentity& expected);

// Swaps the two entries of the directory atomically: renameat2(RENAME_EXCHANGE). Both must
// exist. A file system that cannot swap answers EINVAL (ENOSYS where the kernel has no renameat2).
Status exchange_at(int dir_fd, std::string_view a, std::string_view b);

}  // namespace tolva_qemu
