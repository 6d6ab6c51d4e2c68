#pragma once
// Small file-system helpers; every descriptor is opened close-on-exec.

#include <cstddef>
#include <string>

#include "tolva_qemu/base/error.h"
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
// A pid file holds one decimal number.
inline constexpr std::size_t kPidFileReadLimit = std::size_t{4} << 10;  // 4 KiB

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

// Writes every byte, resuming after EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace tolva_qemu
