// tolva_test_owner LOCK_PATH: stands in for the Tolva application that owns a vault. It takes
// the exclusive flock on the runtime lock, says "ready" on standard output, and then holds the
// lock for as long as it lives; only a signal ends it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolva_test_owner LOCK_PATH\n");
    return 2;
  }
  // Close-on-exec, so nothing this process might start could keep the lock alive after it.
  int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "tolva_test_owner: open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Blocking: a guardian probing the lock holds it only for an instant.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "tolva_test_owner: flock %s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
  }
  static const char ready[] = "ready\n";
  if (::write(STDOUT_FILENO, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) {
    return 1;
  }
  for (;;) ::pause();
}
