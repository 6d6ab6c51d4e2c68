#pragma once
// Small file-system helpers; every descriptor is opened close-on-exec.

#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu {

// Paths come from documents and records as raw bytes. One holding a NUL byte cannot be handed to
// the OS as it is: the OS would read it only up to the NUL and reach another file. Such a path
// names nothing, and every file operation here refuses it with nul_in_path_error().
bool os_path_ok(std::string_view path);
Error nul_in_path_error();

// The whole file as raw bytes. A missing file is an error of kind NotFound.
Result<std::string> read_file(const Path& path);

// Writes every byte, resuming after EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace tolva_qemu
