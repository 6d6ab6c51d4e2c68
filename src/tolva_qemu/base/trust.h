#pragma once
// Whose files the guardian obeys. It may run as root, and whatever its user it acts on what
// files say: it signals the pids a record names, deletes the paths it names, writes where a
// document says. A file or directory it acts on is therefore trusted only when nobody but its
// own user or root could have written it:
// - it is owned by root or by the guardian's effective uid;
// - nobody else can write it: no write bit for others, and none for the group unless that group
//   is the owner's private group (a group of the owner's name with no member but the owner, as
//   where users have umask 002). The group is looked up only when its write bit is set;
// - each directory on the way to it is trusted the same way, or is root's with the sticky bit
//   (as /tmp: others may add entries there, but never take over or replace one of root's or
//   ours).
// Symbolic links on the way are resolved once; what is checked is the resolved path, each
// directory opened relative to its parent without following a link and checked on its own
// descriptor, so that nothing can be swapped in between a check and the use of what it checked.
// A link is read from the directory that holds it, once that directory was found trusted, so no
// link another user could change leads the way (in a root-owned sticky directory, where anyone
// may add one, the link itself must be root's or the guardian's user's).
//
// A refusal is a PermissionDenied error that names the object, its owner and its mode:
//   "runtime directory /x/run is owned by uid 1000 and writable by others (mode 0777): not trusted"
//   "state directory /x/s lies under /x, which is owned by uid 1000 (mode 0755): not trusted"
//   "runtime lock /x/run/runtime.lock is a symbolic link (owned by uid 1000): not trusted"
// `what` names the kind of object ("runtime directory"); `shown` is its path as the caller
// names it.

#include <sys/stat.h>

#include <string_view>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu {

// The rule on one file's metadata (an fstat of the descriptor it is used through).
Status check_trusted(const struct stat& st, std::string_view what, std::string_view shown);

// The directory at `path`, opened to work relative to it (O_RDONLY | O_DIRECTORY: descriptors of
// it serve openat, fstatat, unlinkat, renameat, fchmod and listings), when it and every directory
// and link on the way to it are trusted; with its path, links resolved (a relative path is taken
// from the working directory). A path that leads nowhere is the NotFound error of the lookup; any
// failure is in the context "{what} {path}".
Result<OpenedDirectory> open_trusted_directory(const Path& path, std::string_view what);

// The entry `name` of an opened directory, opened as a directory of its own (a link in its place
// is refused, not followed) when it is trusted.
Result<UniqueFd> open_trusted_subdirectory(int dir_fd, std::string_view name, std::string_view what,
                                           std::string_view shown);

// read_entry_at of a file the guardian will obey, refused unless it is trusted (a link in its
// place is refused by name).
Result<FileRead> read_trusted_file_at(int dir_fd, std::string_view name, std::string_view what,
                                      std::string_view shown, std::size_t limit = kFileReadLimit);

// The error of an entry that could not be opened without following a link (open's errno
// `err`): the refusal naming the link when a link stands there, else the OS's error in the
// form "{shown}: open: {error}".
Error entry_open_error(int err, int dir_fd, std::string_view name, std::string_view what, std::string_view shown);

// The refusal of a file that the descriptor `fd` holds, when it is not a trusted regular file:
// for the files the guardian opens itself to lock or change (runtime.lock).
Status check_trusted_regular_file(int fd, std::string_view what, std::string_view shown);
// The same rule on the file's metadata as an fstat (or an fstatat that does not follow a link)
// gave it.
Status check_trusted_regular_file(const struct stat& st, std::string_view what, std::string_view shown);

// Whether an error is a refusal of this rule (the object is there, and not trusted), not a
// failure to look at it.
bool is_trust_refusal(const Error& error);

}  // namespace tolva_qemu
