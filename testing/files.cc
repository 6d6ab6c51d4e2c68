#include "testing/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tolva_test {
namespace {

// Takes the error number as an argument because close() may overwrite errno; callers that close
// first save it.
[[noreturn]] void failed(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp and prefix "a" this is
  // "/var/tmp/a-XXXXXX", and mkdtemp replaces the six X in place, so the string then holds the
  // real name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) failed("mkdtemp", tmpl, errno);
  path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const std::string& path) noexcept {
  std::error_code ec;
  // Make everything removable again, whatever a test changed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator yields a directory before increment() opens it, so the owner's permissions are
    // back in time for the descent.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path, ec);
}

void write_text(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) failed("cannot create", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported instead.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      failed("cannot write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // open() filters its mode through the umask and ignores it for an existing file: 0666 under
  // umask 022 would give 0644 without this call.
  if (mode && ::fchmod(fd, *mode) != 0) {
    const int err = errno;
    ::close(fd);
    failed("cannot chmod", path, err);
  }
  ::close(fd);
}

std::string read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void publish_text(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const std::string tmp = path + ".tmp";
  // If this throws, the rename is not reached and the old document stays. The temporary name is
  // fixed, so a path must have one publisher at a time.
  write_text(tmp, text, mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) failed("cannot rename over", path, errno);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool lock_is_held(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops our lock if we got it
  return held;
}

bool lock_is_free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) failed("cannot resolve", path, errno);
  return resolved;
}

void copy_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  // An error here is overwritten by copy_file, which fails itself if the directory is missing.
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + ec.message());
  if (::chmod(to.c_str(), 0755) != 0) failed("cannot chmod", to, errno);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell takes an empty element as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " not found on PATH");
}

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) failed("memfd_create", name, errno);
  return fd;
}

std::string read_from_start(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    // With a descriptor of -1 the first call fails and the result is empty, which the guardian's
    // reaper uses for streams it does not capture.
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace tolva_test
