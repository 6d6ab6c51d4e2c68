/* The yardstick for one healthy supervision pass: a plain C program that makes only the system
 * calls the pass's checks need, in the order the guardian makes them, with the same 500 ms
 * pause between passes. bench/supervision_pass.sh runs it beside the guardian on the same
 * runtime directory and compares system calls, CPU time and resident memory per pass.
 *
 * One pass:
 *   storage root   the runtime directory looked up once: an O_PATH open, its metadata and the
 *                  readlink of its /proc/self/fd entry (its canonical path at any depth), then
 *                  one poll of the mount table (held open, read once at start and again only
 *                  after a change notice)
 *   inspection     stat of the directory, one look at runtime.lock's entry (without following
 *                  a link) to see that it is still the file whose descriptor is kept open, and
 *                  owned by root or this user and writable by nobody else, one refused flock
 *                  on that descriptor, the record read whole (open, read to the end, close)
 *   owner check    /proc/<pid>/stat in one read and the executable link, compared as the
 *                  kernel gives it (less a " (deleted)" marker); the boot time from
 *                  CLOCK_REALTIME - CLOCK_BOOTTIME (no system call)
 *   pause          500 ms on a pidfd of the owner, so the owner's exit ends it
 *
 * It ends (status 0) when the owner is gone or the record stops naming it, and on any failure
 * (status 1): it is a measuring stick, not a guardian.
 *
 *   reference_pass RUNTIME_DIR NONCE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static char mountinfo[1 << 16];

/* Reads fd from its current offset to the end into buf; the length, or -1. */
static ssize_t read_to_end(int fd, char *buf, size_t cap) {
  size_t used = 0;
  for (;;) {
    if (used == cap) return -1;
    ssize_t n = read(fd, buf + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return (ssize_t)used;
    used += (size_t)n;
  }
}

/* The text after `"key":` (blanks skipped) in a flat JSON object, or NULL. */
static const char *field(const char *json, const char *key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *p = strstr(json, quoted);
  if (!p) return NULL;
  p += strlen(quoted);
  while (*p == ' ' || *p == ':' || *p == '\n') ++p;
  return p;
}

/* A JSON string value without escapes, copied into out. */
static int string_field(const char *json, const char *key, char *out, size_t cap) {
  const char *p = field(json, key);
  if (!p || *p != '"') return -1;
  const char *end = strchr(++p, '"');
  if (!end || (size_t)(end - p) >= cap) return -1;
  memcpy(out, p, (size_t)(end - p));
  out[end - p] = '\0';
  return 0;
}

static uint64_t boot_time(void) {
  struct timespec real, boot;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return (uint64_t)(real.tv_sec - boot.tv_sec - (real.tv_nsec < boot.tv_nsec));
}

/* The owner check: the entry of `pid` alone, its start time and its executable. */
static int owner_alive(long pid, uint64_t start_time, const char *executable, long ticks) {
  char path[64], text[1024], link[PATH_MAX];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char *p = strrchr(text, ')');
  if (!p || p[1] != ' ' || p[2] == 'Z') return 0;
  p += 2; /* field 3, the state */
  for (int f = 3; f < 22 && p; ++f) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return 0;
  if (boot_time() + strtoull(p, NULL, 10) / (uint64_t)ticks != start_time) return 0;

  snprintf(path, sizeof path, "/proc/%ld/exe", pid);
  n = readlink(path, link, sizeof link - 1);
  if (n < 0) return 0;
  link[n] = '\0';
  static const char deleted[] = " (deleted)";
  const size_t marker = sizeof deleted - 1;
  if ((size_t)n >= marker && strcmp(link + n - marker, deleted) == 0) link[n - marker] = '\0';
  return strcmp(link, executable) == 0;
}

/* The directory's metadata and canonical path from one lookup, or -1. */
static int look_up(const char *dir, struct stat *st, char *resolved, size_t cap) {
  int fd = open(dir, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = fstat(fd, st) == 0 ? readlink(link, resolved, cap - 1) : -1;
  close(fd);
  if (n <= 0) return -1;
  resolved[n] = '\0';
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: reference_pass RUNTIME_DIR NONCE\n");
    return 1;
  }
  const char *dir = argv[1];
  const char *nonce = argv[2];
  char lock_path[PATH_MAX], record_path[PATH_MAX], resolved[PATH_MAX];
  snprintf(lock_path, sizeof lock_path, "%s/runtime.lock", dir);
  snprintf(record_path, sizeof record_path, "%s/runtime.json", dir);
  const long ticks = sysconf(_SC_CLK_TCK);

  int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0 || read_to_end(mounts, mountinfo, sizeof mountinfo) < 0) return 1;
  int pidfd = -1;
  int lock = -1;
  struct stat lock_st;

  for (;;) {
    struct stat st;
    if (look_up(dir, &st, resolved, sizeof resolved) != 0) return 1;
    struct pollfd change = {.fd = mounts, .events = POLLPRI};
    if (poll(&change, 1, 0) != 0) {
      if (lseek(mounts, 0, SEEK_SET) != 0 || read_to_end(mounts, mountinfo, sizeof mountinfo) < 0) return 1;
    }

    if (stat(dir, &st) != 0) return 1;
    struct stat at_path;
    if (lock >= 0 && (fstatat(AT_FDCWD, lock_path, &at_path, AT_SYMLINK_NOFOLLOW) != 0 ||
                      at_path.st_dev != lock_st.st_dev || at_path.st_ino != lock_st.st_ino)) {
      close(lock);
      lock = -1;
    }
    if (lock < 0) {
      lock = open(lock_path, O_RDWR | O_CLOEXEC);
      if (lock < 0 || fstat(lock, &lock_st) != 0) return 1;
      at_path = lock_st;
    }
    if ((at_path.st_uid != 0 && at_path.st_uid != geteuid()) || (at_path.st_mode & (S_IWGRP | S_IWOTH)) != 0) return 1;
    if (flock(lock, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return 1; /* not owned */
    char record[16384], record_nonce[256], executable[PATH_MAX];
    int rfd = open(record_path, O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return 1;
    ssize_t len = read_to_end(rfd, record, sizeof record - 1);
    close(rfd);
    if (len < 0) return 1;
    record[len] = '\0';
    if (string_field(record, "nonce", record_nonce, sizeof record_nonce) != 0 || strcmp(record_nonce, nonce) != 0)
      return 0;
    const char *pid_text = field(record, "pid");
    const char *start_text = field(record, "process_start_time");
    if (!pid_text || !start_text || string_field(record, "executable", executable, sizeof executable) != 0) return 1;
    const long pid = strtol(pid_text, NULL, 10);
    const uint64_t start_time = strtoull(start_text, NULL, 10);
    const int alive = pid > 1 && owner_alive(pid, start_time, executable, ticks);
    if (!alive) return 0;

    if (pidfd < 0) {
      pidfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
      if (pidfd < 0) return 1;
    }
    struct pollfd exit_notice = {.fd = pidfd, .events = POLLIN};
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = 500 * 1000 * 1000};
    if (ppoll(&exit_notice, 1, &pause, NULL) > 0) return 0;
  }
}
