#include "tolva_qemu/helpers/boot_time.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::helpers {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::atomic<BootTimeSource> g_source{nullptr};
// Boot times are seconds since the epoch, far from zero: zero means "never captured".
std::atomic<uint64_t> g_start_boot_time{0};

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec; }

}  // namespace

// The kernel's boot time is the offset between its wall clock and its boot clock, in whole
// seconds. The two clocks cannot be read at the same instant, so the boot clock is read before
// and after the wall clock: the offset lies between the two differences, and when both have the
// same whole seconds that is the offset's. When they differ, the reading straddled a second of
// the offset; a second try almost always lands clear of it.
std::optional<uint64_t> clock_boot_time() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    timespec boot_before{}, wall{}, boot_after{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot_before) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot_after) != 0) {
      return std::nullopt;
    }
    const int64_t upper = nanos(wall) - nanos(boot_before);
    const int64_t lower = nanos(wall) - nanos(boot_after);
    if (lower < 0) return std::nullopt;  // a wall clock before the boot: nothing sensible to say
    if (upper / kNanosPerSecond == lower / kNanosPerSecond) return static_cast<uint64_t>(lower / kNanosPerSecond);
  }
  return std::nullopt;
}

std::optional<uint64_t> proc_stat_boot_time() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    return parse_decimal<uint64_t>(line);
  }
  return std::nullopt;
}

std::optional<uint64_t> system_boot_time() {
  if (auto from_clocks = clock_boot_time()) return from_clocks;
  return proc_stat_boot_time();
}

std::optional<uint64_t> current_boot_time() {
  BootTimeSource source = g_source.load();
  return source ? source() : system_boot_time();
}

std::optional<uint64_t> capture_start_boot_time() {
  auto now = current_boot_time();
  if (now) g_start_boot_time.store(*now);
  return now;
}

std::optional<uint64_t> start_boot_time() {
  uint64_t kept = g_start_boot_time.load();
  if (kept == 0) return std::nullopt;
  return kept;
}

std::optional<uint64_t> ticks_since_boot() {
  timespec now{};
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  const auto ticks = static_cast<uint64_t>(per_second);
  return static_cast<uint64_t>(now.tv_sec) * ticks +
         static_cast<uint64_t>(now.tv_nsec) * ticks / static_cast<uint64_t>(kNanosPerSecond);
}

void set_boot_time_source(BootTimeSource source) { g_source.store(source); }

}  // namespace tolva_qemu::helpers
