#pragma once
// Who serves this very connection to a QEMU monitor. Not who listens: a listening socket can be
// copied (a forked child, a descriptor passed over a Unix socket or taken with pidfd_getfd), a
// port can be shared (SO_REUSEPORT) and a listener can close between a check and the use. What
// counts is the socket that the serving process accepted for our connection, and which process
// holds it: the kernel names that socket (UNIX_DIAG_PEER for Unix, the reversed address pair for
// TCP), /proc/<pid>/fd shows who holds it. The cleanup sends "quit" only to a monitor whose
// accepted socket is held by a process it would stop anyway.
//
// Ask only once the server has spoken (after the greeting): before its accept() the server side
// of a connection belongs to no process at all.
//
// These run on the detached quit thread: they keep no statics, log nothing and read /proc with
// their own descriptors only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/vm/sock_diag.h"

namespace tolva_qemu::vm {

// The sockets of which one is the server side of a connection, and how they were found.
struct ServerSide {
  std::vector<uint64_t> inodes;
  // Set when the kernel refused socket diagnostics and /proc/net was read instead: the kernel's
  // refusal (see sock_diag_refused).
  std::optional<Error> sock_diag_refused;
};

// The server side of our connected Unix or TCP stream socket `fd`. Asks the kernel; reads
// /proc/net only when the kernel refuses to answer. Gives up at the deadline (EAGAIN).
Result<ServerSide> find_server_side(int fd, Deadline deadline);

// The kernel's answer alone: exactly one inode, 0 when no process holds that socket.
Result<std::vector<uint64_t>> server_side_by_sock_diag(int fd, Deadline deadline);

// /proc/net alone. TCP: the socket of /proc/net/tcp or tcp6 whose address pair is ours reversed.
// Unix: /proc/net/unix names no peers, so every connected stream socket that carries the name our
// peer was bound to and is open in some process (a non-zero inode) stands in for it: ours is
// among them whenever its server still holds it, so requiring all of them to be held by the
// right processes never lets a wrong one through (it may refuse where the kernel's answer would
// not, while another client of the same listener is connected).
Result<std::vector<uint64_t>> server_side_by_proc_net(int fd);

// Who may be asked to quit over a connection: a process holding the socket that accepted it,
// when it is one the caller vouches for, or (given a scope) a QEMU of the cluster by the kill
// scan's own rule (helpers::open_cluster_qemu). The holder is looked for where the caller can
// name it, without reading the whole process table: the pid the caller expects to serve the
// connection first (the node's own, as the document names it), then the vouched ones; only when
// none of those holds the socket are the cluster's QEMUs searched for in the whole table, and
// each one's descriptors looked at, so that the answer is the one a search made first would give
// (a search that cannot read the table proves nothing: the connection is then not the vault's).
// A QEMU of the scope counts only when it had started by `started_by` (a start tick, see
// helpers::ticks_since_boot), the moment such a search would have been made: looking later never
// admits a process that the search could not have found then.
struct QuitPeers {
  std::vector<uint32_t> vouched = {};
  std::optional<uint32_t> expected = std::nullopt;
  std::optional<helpers::QemuScope> scope = std::nullopt;
  std::optional<uint64_t> started_by = std::nullopt;
};

// Is every one of `inodes` (at least one) held by one of the peers? Nothing when not; otherwise
// handles on the QEMUs of the scope found holding one of them that are not among the vouched
// (taken before their command lines were read, so the rule's facts are their own).
std::optional<std::vector<helpers::ProcessHandle>> served_by(std::span<const uint64_t> inodes,
                                                             const QuitPeers& peers);

// Does the process hold a descriptor of the socket with this inode? No for pid 0, and for a
// process whose descriptors cannot be read (nothing is proven then).
bool process_holds_socket(uint32_t pid, uint64_t inode);

// True when there is at least one inode and every one of them is held by one of `candidates`
// (served_by with these as the vouched). Only the candidates' descriptors are looked at.
bool held_by(std::span<const uint64_t> inodes, std::span<const uint32_t> candidates);

// One line of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true), any state; none for the
// header and anything that does not parse. `state` is the kernel's TCP state number.
struct TcpTableLine {
  TcpEnd local;
  TcpEnd remote;
  unsigned state = 0;
  uint64_t inode = 0;
};
std::optional<TcpTableLine> parse_tcp_table_line(std::string_view line, bool v6);

// One line of /proc/net/unix; none for the header and anything that does not parse. `path` is
// the name the socket carries as the kernel prints it (a leading '@' for an abstract name),
// empty for none.
struct UnixTableLine {
  uint32_t flags = 0;
  unsigned type = 0;
  unsigned state = 0;
  uint64_t inode = 0;
  std::string path;
};
std::optional<UnixTableLine> parse_unix_table_line(std::string_view line);

}  // namespace tolva_qemu::vm
