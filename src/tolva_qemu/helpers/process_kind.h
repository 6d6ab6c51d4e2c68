#pragma once
// What the events call each kind of process of a vault: one spelling per kind, the same in the
// cluster's cleanup, the retirement and the inspection, so that `journalctl TOLVA_KIND=QEMU`
// finds every event about a QEMU, whichever step sent it. The node processes go by their
// programs' own names; the recorded kinds with no program of their own by a word.
//
// The error lines the retirement fails with keep the recorded kinds' variant names ("Qemu",
// "StandaloneCore"): those texts are the program's interface, these are the journal's.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva_qemu::helpers {

inline constexpr std::string_view kKindQemu = "QEMU";
inline constexpr std::string_view kKindSwtpm = "swtpm";
inline constexpr std::string_view kKindVmnetHelper = "vmnet-helper";
inline constexpr std::string_view kKindCore = "core";
inline constexpr std::string_view kKindGuardian = "guardian";
inline constexpr std::string_view kKindUnknown = "unknown";

// How the events name one process: "QEMU 1234 of node n0", or "core 77" when it is no node's.
inline std::string describe_process(std::string_view kind, uint32_t pid, std::string_view node = {}) {
  if (node.empty()) return fmt::format("{} {}", kind, pid);
  return fmt::format("{} {} of node {}", kind, pid, node);
}

}  // namespace tolva_qemu::helpers
