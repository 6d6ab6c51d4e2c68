#pragma once
// Process identity: a pid together with its start time names one process; a zombie counts as
// gone. The read-only checks built on it never send a real signal and never fail (what cannot
// be read makes the answer false).

#include <cstdint>
#include <span>

#include "tolva_qemu/base/path.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::helpers {

bool is_process_alive(uint32_t pid);
bool is_owner_alive(const host_runtime::RuntimeRecord& record);
bool any_child_alive(std::span<const host_runtime::RuntimeChildProcess> children);
Path canonicalize_best_effort(const Path& path);
bool paths_match(const Path& expected, const Path& candidate);

}  // namespace tolva_qemu::helpers
