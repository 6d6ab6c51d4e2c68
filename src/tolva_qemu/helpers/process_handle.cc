#include "tolva_qemu/helpers/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/fs.h"

namespace tolva_qemu::helpers {
namespace {

// The C library of this toolchain has no wrappers for these yet; the kernel has had them since
// 5.3 (pidfd_open) and 5.1 (pidfd_send_signal). The descriptor is close-on-exec from the start.
int pidfd_open(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

// A pidfd polls readable once the last thread of its process has ended (a zombie, or reaped):
// the kernel's own test of the rule that the table reads as a zombie (thread_group_ended). A
// process whose first thread alone has ended does not make it readable. What cannot be
// confirmed counts as exited: no signal goes out on a doubt.
bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

// A stat line is one line of numbers after a name of at most 16 bytes: well under 1 KiB.
constexpr std::size_t kStatReadLimit = std::size_t{4} << 10;  // 4 KiB

// Whether /proc shows the pid as a thread other than its group's first (see
// StatFields::thread). One it does not show at all is not known to be a thread.
bool shows_as_thread(uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", kStatReadLimit);
  if (!stat) return false;
  auto fields = parse_proc_stat(*stat);
  return fields && fields->thread;
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(uint32_t pid, ProcessQuery query) {
  // Unchecked, the reading passes over what it cannot read, and this never fails.
  auto process = open_reading(pid, query, false);
  return process ? std::move(*process) : std::nullopt;
}

Result<std::optional<ProcessHandle>> ProcessHandle::open_checked(uint32_t pid, ProcessQuery query) {
  return open_reading(pid, query, true);
}

Result<std::optional<ProcessHandle>> ProcessHandle::open_reading(uint32_t pid, ProcessQuery query, bool checked) {
  if (!may_signal(pid)) return std::nullopt;
  std::shared_ptr<const UniqueFd> pidfd;
  if (int fd = pidfd_open(pid); fd >= 0) {
    pidfd = std::make_shared<const UniqueFd>(fd);
  } else if (errno == ESRCH || errno == ENOENT || errno == EINVAL) {
    // No such process: ESRCH for a pid nobody has, ENOENT (EINVAL on older kernels) for a thread
    // id, which names no process, though kill() of it would signal the whole thread group it
    // belongs to.
    return std::nullopt;
  } else if (errno != ENOSYS) {
    // Nothing to hold the process by (no descriptor to spare): no handle, and for a checked
    // opening no answer either.
    if (checked) return fail(last_os_error().context(fmt::format("cannot take a pidfd of pid {}", pid)));
    return std::nullopt;
  }
  // Only a kernel without pidfds (before 5.3) leaves the handle unpinned: it then checks the
  // process's identity again before every signal. The table reads a thread id as no process.

  std::optional<ProcessEntry> facts;
  if (checked) {
    auto read = read_process_checked(pid, query);
    if (!read) return fail(std::move(read.error()));
    facts = std::move(*read);
  } else {
    facts = read_process(pid, query);
  }
  if (!facts || facts->zombie) return std::nullopt;
  // Read after the pidfd was opened: if its process has not exited now, it held the pid during
  // the whole read, so these facts are its own and not those of a successor.
  if (pidfd && exited(pidfd->get())) return std::nullopt;
  return ProcessHandle(std::move(pidfd), std::move(*facts), query);
}

bool ProcessHandle::same_process_as_now() const {
  auto now = read_process(facts_.pid, query_);
  if (!now || now->zombie || now->start_ticks != facts_.start_ticks) return false;
  return !query_.details || (now->name == facts_.name && now->args == facts_.args);
}

bool ProcessHandle::alive() const {
  if (pidfd_) return !exited(pidfd_->get());
  return same_process_as_now();
}

int ProcessHandle::send(int signo) const {
  if (!may_signal(facts_.pid)) return ESRCH;
  if (pidfd_) {
    // An exited process (a zombie, too) is gone: nothing to signal. One whose first thread alone
    // has ended still runs, and the signal reaches its other threads.
    if (exited(pidfd_->get())) return ESRCH;
    if (pidfd_send_signal(pidfd_->get(), signo) == 0) return 0;
    if (errno != ENOSYS) return errno;
  }
  // Without a pidfd the gap between this check and the signal is as short as it can be made.
  if (!same_process_as_now()) return ESRCH;
  if (::kill(static_cast<pid_t>(facts_.pid), signo) == 0) return 0;
  return errno;
}

bool wait_until_exited(std::span<const ProcessHandle> processes, std::chrono::nanoseconds longest) {
  const auto deadline = MonotonicClock::now() + longest;
  std::vector<pollfd> waiting;
  waiting.reserve(processes.size());
  for (const auto& p : processes) {
    if (!p.pidfd_) {
      // Nothing tells when this one exits.
      sleep_for(deadline - MonotonicClock::now());
      return false;
    }
    waiting.push_back({p.pidfd_->get(), POLLIN, 0});
  }
  while (!waiting.empty()) {
    const auto remaining = deadline - MonotonicClock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    const timespec timeout{static_cast<time_t>(whole.count()), static_cast<long>((remaining - whole).count())};
    const int ready = ::ppoll(waiting.data(), waiting.size(), &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    bool doubt = false;
    std::erase_if(waiting, [&doubt](const pollfd& p) {
      // Readable: exited. Any other notice (an error on the descriptor) is no proof of an exit.
      if (p.revents != 0 && (p.revents & POLLIN) == 0) doubt = true;
      return (p.revents & POLLIN) != 0;
    });
    if (doubt) break;
  }
  if (waiting.empty()) return true;
  // Nothing trustworthy to watch: the whole time.
  sleep_for(deadline - MonotonicClock::now());
  return false;
}

bool pid_exists(uint32_t pid) {
  if (!pid_addressable(pid)) return false;
  if (int fd = pidfd_open(pid); fd >= 0) {
    const UniqueFd pidfd(fd);
    pollfd p{pidfd.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    // Readable: it has exited. A poll that failed tells nothing; the probe below still can.
    if (n >= 0) return n == 0;
  } else if (errno == ESRCH || errno == EINVAL || errno == ENOENT) {
    // No such process: ENOENT (EINVAL on older kernels) for a thread id, which names none.
    return false;
  }
  // Pid 1 gets not even the probe; it is there as long as anything runs.
  if (!may_signal(pid)) return true;
  // The probe answers for a thread id as for its whole group.
  if (shows_as_thread(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<uint32_t> pids_of(std::span<const ProcessHandle> processes) {
  std::vector<uint32_t> pids;
  pids.reserve(processes.size());
  for (const auto& p : processes) pids.push_back(p.pid());
  return pids;
}

}  // namespace tolva_qemu::helpers
