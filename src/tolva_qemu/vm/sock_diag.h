#pragma once
// Questions to the kernel about this network namespace's sockets (NETLINK_SOCK_DIAG): which
// socket is at the other end of a connection, asked about that one connection alone. Each
// answer costs the same however many sockets the host has, unlike a reading of /proc/net.
//
// These run on the detached quit thread: one netlink socket of their own per question, no
// statics, no logging. Each question gives up at its deadline (EAGAIN).

#include <netinet/in.h>

#include <cstdint>

#include "tolva_qemu/base/clock.h"
#include "tolva_qemu/base/error.h"

namespace tolva_qemu::vm {

using Deadline = MonotonicClock::time_point;

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped form
// (::ffff:a.b.c.d), the way an IPv6 socket that took an IPv4 connection sees them.
struct TcpEnd {
  in6_addr address{};
  uint16_t port = 0;
  bool operator==(const TcpEnd& o) const;
};

// True for an error that says the kernel will not answer such questions here: no
// NETLINK_SOCK_DIAG, no handler for the socket's family (the diagnostics module missing), or a
// security policy in the way. Any other error is a failed question, not a refusal.
bool sock_diag_refused(const Error& error);

// The inode of the socket at the other end of our connected Unix stream socket, the one whose
// inode is `own_inode` (its fstat st_ino): for a connection we made, the socket that its server
// accepted. 0 when there is none that a process could hold: not connected, or the other end
// closed.
Result<uint64_t> diag_unix_peer(uint64_t own_inode, Deadline deadline);

// The inode of the socket at the other end of our TCP connection from `our_end` to
// `their_end`: the socket whose own end is `their_end` and whose peer is `our_end`, asked in
// `family` (AF_INET or AF_INET6, the family of our socket; IPv4-mapped addresses reach IPv4
// sockets, and an IPv6 socket that took an IPv4 connection is found by its IPv4 pair). A
// listening socket is never the answer, although the kernel's lookup falls back to one. 0 when
// there is no such socket or no process holds it (closed, in TIME_WAIT, or not yet accepted).
//
// The kernel answers "no such socket" and "no handler for this family" alike (ENOENT); the same
// question about our own end, which exists as long as we hold it, tells the two apart, and the
// second is a refusal.
Result<uint64_t> diag_tcp_peer(int family, const TcpEnd& our_end, const TcpEnd& their_end, Deadline deadline);

}  // namespace tolva_qemu::vm
