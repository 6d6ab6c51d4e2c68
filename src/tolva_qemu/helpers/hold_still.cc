#include "tolva_qemu/helpers/hold_still.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "tolva_qemu/helpers/kill_escalation.h"

namespace tolva_qemu::helpers {
namespace {

// The pidfds of the held processes, as the SIGTERM handler finds them: each place holds a
// descriptor plus one, 0 when free, so that the zero-initialised array starts all free. Written
// under the mutex; the handler reads them without it, which a lock-free atomic allows.
constexpr size_t kPlaces = 16;
std::atomic<int> g_places[kPlaces];
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_mutex;
size_t g_taken = 0;
bool g_handler_installed = false;

// Runs in place of SIGTERM's default action while anything is held: what was held goes on, and
// then the SIGTERM ends the guardian as it would have. Only async-signal-safe calls. The SIGTERM
// raised here stays blocked until the handler returns, and then meets the default disposition.
void resume_held_then_end(int) {
  for (auto& place : g_places) {
    const int stored = place.load();
    if (stored > 0) (void)::syscall(SYS_pidfd_send_signal, stored - 1, SIGCONT, nullptr, 0u);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::raise(SIGTERM);
}

// Can a SIGTERM that comes while something is held be made to resume it first? With SIGTERM at
// its default our handler takes its place until nothing is held; an ignored SIGTERM ends nothing
// and needs none. Another handler (not the guardian's own way) might end the process without
// resuming anything: nothing is held then.
bool sigterm_covered() {
  if (g_handler_installed) return true;
  struct sigaction now {};
  if (::sigaction(SIGTERM, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) return true;
  if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return false;
  struct sigaction ours {};
  ours.sa_handler = resume_held_then_end;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &ours, nullptr) != 0) return false;
  g_handler_installed = true;
  return true;
}

std::optional<size_t> take_place(int pidfd) {
  std::lock_guard lock(g_mutex);
  if (!sigterm_covered()) return std::nullopt;
  for (size_t i = 0; i < kPlaces; ++i) {
    if (g_places[i].load() != 0) continue;
    g_places[i].store(pidfd + 1);
    ++g_taken;
    return i;
  }
  return std::nullopt;
}

// With the last place freed, SIGTERM has its default disposition again.
void free_place(size_t place) {
  std::lock_guard lock(g_mutex);
  g_places[place].store(0);
  if (--g_taken > 0 || !g_handler_installed) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  g_handler_installed = false;
}

// A pidfd on the handle's process, opened by pid: it names that process when the process still
// runs after the open, since a pid is handed on only once its process has been reaped.
UniqueFd own_pidfd(const ProcessHandle& process) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid()), 0u)));
  if (!fd || !process.alive()) return {};
  return fd;
}

}  // namespace

bool HoldStill::hold(const ProcessHandle& process, std::string_view kind) {
  if (holds(process)) return true;
  UniqueFd pidfd = own_pidfd(process);
  if (!pidfd) return false;
  // The place is taken before the SIGSTOP, so that no moment passes in which the process is
  // stopped and a SIGTERM would not resume it.
  const auto place = take_place(pidfd.get());
  if (!place) return false;
  if (send_signal(os_, process, SIGSTOP, kind).kind != KillOutcome::Killed) {
    free_place(*place);
    return false;
  }
  held_.push_back({process, kind, std::move(pidfd), *place});
  return true;
}

bool HoldStill::holds(const ProcessHandle& process) const { return index_of(process) < held_.size(); }

void HoldStill::resume(const ProcessHandle& process) {
  if (const size_t i = index_of(process); i < held_.size()) resume_at(i);
}

void HoldStill::resume_all() {
  while (!held_.empty()) resume_at(held_.size() - 1);
}

size_t HoldStill::index_of(const ProcessHandle& process) const {
  const auto same = [&](const Held& h) {
    return h.process.pid() == process.pid() && h.process.facts().start_ticks == process.facts().start_ticks;
  };
  return static_cast<size_t>(std::find_if(held_.begin(), held_.end(), same) - held_.begin());
}

// The place is freed only after the SIGCONT went out: a SIGTERM in between resumes the process
// once more, which changes nothing. A process that has ended meanwhile (a fatal signal ends a
// stopped process too) answers AlreadyGone through its handle, and nobody else gets it.
void HoldStill::resume_at(size_t index) {
  Held& held = held_[index];
  (void)send_signal(os_, held.process, SIGCONT, held.kind);
  free_place(held.slot);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace tolva_qemu::helpers
