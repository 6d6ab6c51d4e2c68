/*
 * Runs a check in a forked child while the parent watches from outside. The child lowers its own
 * address-space limit, calls the body and writes the returned text, or an exception's text, into a
 * pipe before it exits. The parent drains the pipe, asks for the child's exit and measures time
 * and resident size in turn, and kills a child past either bound. The flags and raw wait status it
 * records decide whether the text counts as an answer.
 */
#include "support/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tolva_test {
namespace {

// A "VmSize:" or "VmRSS:" figure of /proc/PID/status, in bytes.
std::optional<std::size_t> status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the blanks after the colon and stops at the unit: "VmRSS:   2048 kB" gives 2048
    // * 1024 = 2097152.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// Leaves by _exit, so the child neither runs exit handlers nor flushes stdio buffers copied from
// the parent. A write may take only part of the text, hence the loop; a failure other than EINTR
// gives status 4.
[[noreturn]] void report_and_exit(int fd, const std::string& text, int status) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(4);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(status);
}

}  // namespace

bool BoundedRun::ok() const {
  return !timed_out && !over_memory && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// The flags come first: a child the watchdog killed also ended by a signal, and "signal 9" would
// hide the reason.
std::string BoundedRun::describe() const {
  if (timed_out) return "the check did not end within its time limit";
  if (over_memory) return "the check grew past its memory bound";
  if (WIFSIGNALED(wait_status)) return "the check ended by signal " + std::to_string(WTERMSIG(wait_status));
  return "the check exited with status " + std::to_string(WEXITSTATUS(wait_status)) + ": " + output;
}

void limit_address_space(std::size_t extra) {
  auto size = status_bytes(0, "VmSize");
  if (!size) throw std::runtime_error("cannot read this process's address-space size");
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0) throw std::runtime_error("getrlimit failed");
  const rlim_t wanted = static_cast<rlim_t>(*size + extra);
  // Only ever lowers the soft limit, so a tighter one stays: with 100 MiB in use and 256 MiB
  // extra, an unlimited process gets 356 MiB.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > wanted) lim.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_AS, &lim) != 0) throw std::runtime_error("setrlimit failed");
}

BoundedRun run_bounded(const std::function<std::string()>& body, Bounds bounds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    try {
      // A sanitizer reserves its heap when the process starts, so the limit binds only in a
      // plain build; the watchdog below holds in every build.
      limit_address_space(bounds.memory);
      report_and_exit(fds[1], body(), 0);
    } catch (const std::exception& e) {
      report_and_exit(fds[1], e.what(), 3);
    } catch (...) {
      report_and_exit(fds[1], "unknown exception", 3);
    }
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  BoundedRun run;
  // Set when read gives 0, which needs every write end closed; the parent closed its own copy
  // above.
  bool eof = false;
  // Takes what the child wrote so far, so a long answer never blocks it.
  auto drain = [&] {
    char buf[4096];
    while (!eof) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno != EINTR) {
        return;  // nothing more for now
      }
    }
  };
  const std::size_t start_rss = status_bytes(child, "VmRSS").value_or(0);
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;
  for (;;) {
    drain();
    int status = 0;
    // Asked before the clock is read, so a child that ended by itself near the deadline counts as
    // finished.
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.wait_status = status;
      // The child may have written between the drain above and its exit; the pipe still holds
      // those bytes.
      drain();
      break;
    }
    const auto rss = status_bytes(child, "VmRSS");
    run.over_memory = rss && *rss > start_rss + bounds.memory;
    run.timed_out = std::chrono::steady_clock::now() >= deadline;
    if (run.timed_out || run.over_memory) {
      ::kill(child, SIGKILL);  // our own fork, not yet reaped: the pid is still its
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      run.wait_status = status;
      break;
    }
    // At end of file poll would return at once and the loop would spin, so it sleeps instead.
    if (eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  ::close(fds[0]);
  return run;
}

const char* hostile_file_name(HostileFile kind) {
  return kind == HostileFile::Fifo ? "a FIFO" : "a link to /dev/zero";
}

void place_hostile_file(HostileFile kind, const std::string& path) {
  // mkfifo and symlink refuse an existing path, so it is removed first. For a link, unlink removes
  // the link and not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::runtime_error("cannot remove " + path);
  const int rc = kind == HostileFile::Fifo ? ::mkfifo(path.c_str(), 0666) : ::symlink("/dev/zero", path.c_str());
  if (rc != 0) throw std::runtime_error(std::string("cannot place ") + hostile_file_name(kind) + " at " + path);
}

std::string error_line(const tolva_qemu::Error& error) {
  using tolva_qemu::IoKind;
  const char* kind = "plain";
  switch (error.kind()) {
    case IoKind::None: kind = "plain"; break;
    case IoKind::NotFound: kind = "not-found"; break;
    case IoKind::PermissionDenied: kind = "permission-denied"; break;
    case IoKind::WouldBlock: kind = "would-block"; break;
    case IoKind::InvalidData: kind = "invalid-data"; break;
    case IoKind::BrokenPipe: kind = "broken-pipe"; break;
    case IoKind::Other: kind = "other"; break;
  }
  // NotFound with code 2 and chain "a: b" becomes "not-found: a: b (os 2)".
  std::string out = std::string(kind) + ": " + error.chain();
  if (error.os_code() != 0) out += " (os " + std::to_string(error.os_code()) + ")";
  return out;
}

}  // namespace tolva_test
