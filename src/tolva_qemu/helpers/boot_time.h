#pragma once
// The boot time that turns a process's start tick into seconds since the epoch. The kernel keeps
// it as the wall clock minus the time since boot, so it moves whenever the wall clock is stepped
// (an NTP step, a leap second, `date -s`): a start time computed now can differ from the one
// the same process was recorded with. The guardian therefore keeps the boot time it read when it
// started as well, and a recorded start time may match either reading (see process_table.h).

#include <cstdint>
#include <optional>

namespace tolva_qemu::helpers {

// The boot time now, in whole seconds since the epoch: CLOCK_REALTIME minus CLOCK_BOOTTIME
// (no file to open), or the "btime" line of /proc/stat when the clocks cannot give it cleanly.
// Both are the same kernel value.
std::optional<uint64_t> system_boot_time();
// Each source alone: the clocks (nothing when a reading straddled a second of the offset three
// times running) and the "btime" line of /proc/stat.
std::optional<uint64_t> clock_boot_time();
std::optional<uint64_t> proc_stat_boot_time();

// The boot time as the process table uses it: system_boot_time(), unless a test has put another
// source in its place.
std::optional<uint64_t> current_boot_time();

// Reads the boot time and keeps it as the one of the guardian's start; returns what it read.
// The guardian's main calls it once, before anything is observed.
std::optional<uint64_t> capture_start_boot_time();
// What capture_start_boot_time() kept; nothing when it was never called (or could not read).
std::optional<uint64_t> start_boot_time();

// The clock ticks since boot now: CLOCK_BOOTTIME counted in units of sysconf(_SC_CLK_TCK), the
// clock and unit of a process's start tick (ProcessEntry::start_ticks), rounded down as the
// kernel rounds a start tick. A moment taken with it compares with start ticks directly, tick
// for tick, unmoved by any step of the wall clock. Nothing when the clock cannot be read.
std::optional<uint64_t> ticks_since_boot();

// The seam for tests that show the process table a stepped wall clock without touching the real
// one: current_boot_time() asks `source` instead (null restores the real clocks). Safe to call
// while other threads read.
using BootTimeSource = std::optional<uint64_t> (*)();
void set_boot_time_source(BootTimeSource source);

}  // namespace tolva_qemu::helpers
