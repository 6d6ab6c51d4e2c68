#include "tolva_qemu/base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tolva_qemu/base/fd.h"

namespace tolva_qemu {

bool os_path_ok(std::string_view path) { return path.find('\0') == std::string_view::npos; }

Error nul_in_path_error() { return Error::io(IoKind::Other, "file name contained an unexpected NUL byte", EINVAL); }

Result<std::string> read_file(const Path& path) {
  if (!os_path_ok(path)) return fail(nul_in_path_error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tolva_qemu
