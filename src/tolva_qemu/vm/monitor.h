#pragma once
// A client for QEMU's human monitor: connect, make sure the endpoint is served by a process the
// caller vouches for, wait for the "(qemu) " prompt, send "quit", read the answer, close. Every
// wait is bounded in time (the whole exchange included) and every reply in size.

#include <cstdint>
#include <span>
#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/vm/endpoint.h"

namespace tolva_qemu::vm {

inline constexpr size_t kMonitorReplyLimit = 65536;

// Sends "quit" only when the process serving the endpoint is one of `allowed_pids`: for a Unix
// socket the peer of the connection, for TCP the holder of the listening socket. Otherwise the
// connection is closed without a word and the answer is an error. Connect, send and the replies
// up to the prompt share one 5 s deadline, beside the 5 s limit of each single wait.
Status monitor_quit(const ControlEndpoint& endpoint, std::span<const uint32_t> allowed_pids);

// Reads from a connected stream socket until the prompt, end of stream or an error; each read
// waits as long as the socket's own receive time limit lets it.
Result<std::string> read_monitor_reply(int fd);

}  // namespace tolva_qemu::vm
