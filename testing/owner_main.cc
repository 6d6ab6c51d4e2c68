// tolva_test_owner LOCK_PATH: stands in for the Tolva application that owns a vault. It takes
// the exclusive flock on the runtime lock, says "ready" on standard output, and then holds the
// lock for as long as it lives; only a signal ends it.
//
// tolva_test_owner --inherited FD: the same on the open runtime.lock it inherited as descriptor
// FD, an open file description that other processes share (as the children of an application
// that forks, or starts them without close-on-exec, do): they hold the lock it takes too, and go
// on holding it after it died.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool inherited = argc == 3 && std::strcmp(argv[1], "--inherited") == 0;
  if (argc != 2 && !inherited) {
    std::fprintf(stderr, "usage: tolva_test_owner LOCK_PATH | --inherited FD\n");
    return 2;
  }
  // Close-on-exec, so nothing this process might start could keep the lock alive after it.
  int fd = inherited ? std::atoi(argv[2]) : ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || (inherited && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)) {
    std::fprintf(stderr, "tolva_test_owner: open %s: %s\n", argv[argc - 1], std::strerror(errno));
    return 1;
  }
  // Blocking: a guardian probing the lock holds it only for an instant.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "tolva_test_owner: flock %s: %s\n", argv[argc - 1], std::strerror(errno));
      return 1;
    }
  }
  static const char ready[] = "ready\n";
  if (::write(STDOUT_FILENO, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) {
    return 1;
  }
  for (;;) ::pause();
}
