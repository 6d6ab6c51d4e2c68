#pragma once
// A client for QEMU's human monitor: connect, wait for the "(qemu) " prompt, send "quit", read
// the answer, close. Every wait is bounded in time and every reply in size.

#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/cluster_state/document.h"

namespace tolva_qemu::vm {

inline constexpr size_t kMonitorReplyLimit = 65536;

Status monitor_quit(const cluster_state::ControlEndpoint& endpoint);

// Reads from a connected stream socket until the prompt, end of stream or an error.
Result<std::string> read_monitor_reply(int fd);

}  // namespace tolva_qemu::vm
