#pragma once
// A client for QEMU's human monitor: connect, wait for the "(qemu) " prompt, make sure the
// connection is served by a process the caller vouches for, send "quit", read the answer,
// close. Every wait is bounded in time (the whole exchange included) and every reply in size.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/vm/endpoint.h"
#include "tolva_qemu/vm/monitor_peer.h"

namespace tolva_qemu::vm {

inline constexpr size_t kMonitorReplyLimit = 65536;

// What a quit attempt learnt on the way that its caller may want to know: the attempt itself
// reports nothing (it runs on a thread that may outlive everything else).
struct QuitNotes {
  // Set when the kernel refused socket diagnostics and the connection's server side was looked
  // up in /proc/net instead: the kernel's refusal.
  std::optional<Error> sock_diag_refused;
  // The QEMUs of the cluster found serving the connection that the caller had not vouched for
  // (served_by): "quit" goes to them.
  std::vector<helpers::ProcessHandle> served_by;
  // Set when the connection turned out to be served by no process of the vault: nothing was
  // said to it.
  bool not_the_vaults = false;
};

// The endpoint as messages show it: the socket path, or the address and port.
std::string endpoint_text(const ControlEndpoint& endpoint);

// Sends "quit" only when the socket that accepted this connection is held by one of `peers`
// (see monitor_peer.h); the greeting is read first, so that the server has accepted by then.
// Otherwise the connection is closed without a word and the answer is an error. A TCP address
// 0.0.0.0 or :: is the loopback address it reaches. Connect, the replies, the peer lookup and
// send share one 5 s deadline, beside the 5 s limit of each single wait. `notes`, when given,
// receives what the attempt learnt, as far as it got. `served`, when given, is called with what
// was learnt once the peer is known to be one that may be asked, before "quit" is written: a
// caller that stops waiting while the monitor has yet to answer still learns that much.
Status monitor_quit(const ControlEndpoint& endpoint, const QuitPeers& peers, QuitNotes* notes = nullptr,
                    const std::function<void(const QuitNotes&)>& served = {});
// One of several quit exchanges run together by run_monitor_quits.
struct QuitRequest {
  ControlEndpoint endpoint;
  QuitPeers peers;
  // As monitor_quit's `served`: called once the peer may be asked, before "quit" is written.
  std::function<void(const QuitNotes&)> served = {};
  // Called once, as the exchange ends: what it learnt, and how it ended (monitor_quit's answer).
  std::function<void(QuitNotes, Status)> ended = {};
};

// Every exchange at once on the calling thread, each exactly as monitor_quit would make it on
// its own: they all start now, each with its own 5 s deadline, and one that waits (for a
// connect, a greeting, room to send, an answer) holds up none of the others. Returns once every
// one has ended. monitor_quit is this with one request.
void run_monitor_quits(std::span<QuitRequest> requests);

// The same with the vouched pids alone.
Status monitor_quit(const ControlEndpoint& endpoint, std::span<const uint32_t> allowed_pids,
                    QuitNotes* notes = nullptr);

// Reads from a connected stream socket until the prompt, end of stream or an error; each read
// waits as long as the socket's own receive time limit lets it.
Result<std::string> read_monitor_reply(int fd);

}  // namespace tolva_qemu::vm
