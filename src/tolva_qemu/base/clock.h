#pragma once
// Monotonic time and sleeps that survive signals: an interrupted sleep resumes for the time
// that remains, measured on the monotonic clock.

#include <chrono>

namespace tolva_qemu {

using MonotonicClock = std::chrono::steady_clock;

void sleep_for(std::chrono::nanoseconds duration);

}  // namespace tolva_qemu
