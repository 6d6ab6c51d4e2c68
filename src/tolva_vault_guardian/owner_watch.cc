#include "owner_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/helpers/process_identity.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_vault_guardian {
namespace {

using tolva_qemu::MonotonicClock;
using tolva_qemu::UniqueFd;

UniqueFd open_pidfd(uint32_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)));
}

// A pidfd is readable once its process has exited (a zombie included).
bool has_exited(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

timespec to_timespec(std::chrono::nanoseconds d) {
  return timespec{.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000),
                  .tv_nsec = static_cast<long>(d.count() % 1'000'000'000)};
}

}  // namespace

void OwnerWatch::point_at(const tolva_qemu::host_runtime::RuntimeRecord& owner) {
  Identity identity{owner.pid, owner.process_start_time, owner.executable};
  if (identity_ == identity) return;
  identity_ = std::move(identity);
  pidfd_.reset();
  if (pidfds_unavailable_ || !tolva_qemu::helpers::pid_addressable(owner.pid)) return;

  UniqueFd fd = open_pidfd(owner.pid);
  if (!fd) {
    // No such process (it is gone, and the next pass says so) or no pidfds at all.
    if (errno == ENOSYS || errno == EPERM) pidfds_unavailable_ = true;
    return;
  }
  // The facts the owner check reads belong to the pidfd's process only if that process still
  // holds the pid after they were read: it has not exited, so nobody else can have the pid.
  if (!tolva_qemu::helpers::is_owner_alive(owner) || has_exited(fd.get())) return;
  pidfd_ = std::move(fd);
}

void OwnerWatch::wait(std::chrono::nanoseconds duration, const tolva_qemu::host_runtime::RuntimeRecord* owner) {
  const auto deadline = MonotonicClock::now() + duration;
  if (owner) point_at(*owner);
  while (pidfd_) {
    const auto remaining = deadline - MonotonicClock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) return;
    const timespec timeout = to_timespec(remaining);
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready == 0) return;
    if (ready > 0) {
      // Fired: drop it, or every later pause would return at once and the loop would spin.
      pidfd_.reset();
      if (p.revents & POLLIN) return;
      break;  // not an exit: sleep what remains
    }
    if (errno != EINTR) pidfd_.reset();
  }
  tolva_qemu::sleep_for(deadline - MonotonicClock::now());
}

}  // namespace tolva_vault_guardian
