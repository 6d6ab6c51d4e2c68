#pragma once
// Small file-system helpers; every descriptor is opened close-on-exec.

#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu {

// The whole file as raw bytes. A missing file is an error of kind NotFound.
Result<std::string> read_file(const Path& path);

// Writes every byte, resuming after EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace tolva_qemu
