// Preloaded into one process (LD_PRELOAD), this shows that process alone a wall clock stepped by
// a chosen number of seconds from a chosen moment on, as an NTP step or `date -s` would: its
// CLOCK_REALTIME, gettimeofday() and time() jump, and the "btime" line of /proc/stat moves with
// them (the kernel's boot time is the wall clock minus the time since boot). Nothing on the
// machine changes; every other process sees the real clock.
//
//   TOLVA_TEST_WALL_CLOCK_STEP=SECONDS@MILLISECONDS   e.g. "3@700" or "-2@700": the step, and
//                                                     when it happens after the process started

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long g_step_seconds = 0;
long long g_step_at_ns = -1;  // monotonic time of the step; -1: no step configured

long long monotonic_ns() {
  timespec t{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

__attribute__((constructor)) void configure() {
  const char* spec = std::getenv("TOLVA_TEST_WALL_CLOCK_STEP");
  if (!spec) return;
  long seconds = 0, at_ms = 0;
  if (std::sscanf(spec, "%ld@%ld", &seconds, &at_ms) != 2) return;
  g_step_seconds = seconds;
  g_step_at_ns = monotonic_ns() + static_cast<long long>(at_ms) * 1'000'000;
}

long step_now() { return g_step_at_ns >= 0 && monotonic_ns() >= g_step_at_ns ? g_step_seconds : 0; }

bool is_proc_stat(const char* path) { return path && std::strcmp(path, "/proc/stat") == 0; }

// /proc/stat as the kernel writes it, with btime moved by the step, in a memory file.
int stepped_proc_stat(int flags) {
  int real = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/stat", O_RDONLY | O_CLOEXEC));
  if (real < 0) return real;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(real, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(real);
  size_t at = text.find("\nbtime ");
  if (at != std::string::npos) {
    size_t begin = at + 7, end = text.find('\n', begin);
    long long btime = std::atoll(text.substr(begin, end - begin).c_str()) + step_now();
    text.replace(begin, end - begin, std::to_string(btime));
  }
  int fd = ::memfd_create("proc-stat", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return fd;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* t) noexcept {
  static auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
  int rc = real(clock, t);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) t->tv_sec += step_now();
  return rc;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
  static auto real = next<int (*)(timeval*, void*)>("gettimeofday");
  int rc = real(tv, tz);
  if (rc == 0) tv->tv_sec += step_now();
  return rc;
}

time_t time(time_t* out) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}

#define TOLVA_OPEN_AT(name)                                                   \
  int name(int dir, const char* path, int flags, ...) {                       \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    mode_t mode = mode_argument(flags, args);                                 \
    va_end(args);                                                             \
    if (is_proc_stat(path)) return stepped_proc_stat(flags);                  \
    static auto real = next<int (*)(int, const char*, int, ...)>(#name);      \
    return real(dir, path, flags, mode);                                      \
  }
#define TOLVA_OPEN(name)                                                      \
  int name(const char* path, int flags, ...) {                                \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    mode_t mode = mode_argument(flags, args);                                 \
    va_end(args);                                                             \
    if (is_proc_stat(path)) return stepped_proc_stat(flags);                  \
    static auto real = next<int (*)(const char*, int, ...)>(#name);           \
    return real(path, flags, mode);                                           \
  }

TOLVA_OPEN(open)
TOLVA_OPEN(open64)
TOLVA_OPEN_AT(openat)
TOLVA_OPEN_AT(openat64)

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }

}  // extern "C"
