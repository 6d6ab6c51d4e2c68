#pragma once
// Who serves a QEMU monitor endpoint. For a Unix socket: the process at the other end of the
// connection, as the kernel recorded it (SO_PEERCRED). For TCP: the process that holds the
// listening socket of the address and port (/proc/net/tcp and tcp6 name the listener's inode,
// /proc/<pid>/fd shows who holds it). The cleanup sends "quit" only to a monitor served by a
// process it would stop anyway.
//
// These run on the detached quit threads: they keep no statics, log nothing and read /proc with
// their own descriptors only.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/vm/endpoint.h"

namespace tolva_qemu::vm {

// The pid of the process that put the peer of a connected Unix stream socket into listening.
// Pid 0 when the kernel cannot name that process in this pid namespace.
Result<uint32_t> unix_peer_pid(int fd);

// One line of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true) in the LISTEN state.
// IPv4 addresses are held in their IPv4-mapped form (::ffff:a.b.c.d).
struct ListeningSocket {
  in6_addr address{};
  uint16_t port = 0;
  uint64_t inode = 0;
};

// The listening socket a table line describes; none for the header, other states and anything
// that does not parse.
std::optional<ListeningSocket> parse_tcp_table_line(std::string_view line, bool v6);

// The inodes of the listening sockets that a connection to `address` can reach. Like the kernel,
// a listener bound to the very address is preferred over a wildcard one (0.0.0.0 for IPv4, ::
// for both families); every listener of the preferred kind is returned, so that a port shared
// between several processes (SO_REUSEPORT) counts all of them.
std::vector<uint64_t> reachable_listeners(std::span<const ListeningSocket> listeners,
                                          const TcpAddress& address);

// The listening sockets of this network namespace, from /proc/net/tcp and /proc/net/tcp6.
std::vector<ListeningSocket> read_tcp_listeners();

// Does the process hold a descriptor of the socket with this inode?
bool process_holds_socket(uint32_t pid, uint64_t inode);

// True when at least one listener is reachable at `address` and every reachable listener is held
// by one of `candidates`. Only the candidates' descriptors are looked at.
bool tcp_listener_held_by(const TcpAddress& address, std::span<const uint32_t> candidates);

}  // namespace tolva_qemu::vm
