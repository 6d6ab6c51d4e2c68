#include "tolva_qemu/vm/monitor_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tolva_qemu/base/fd.h"

namespace tolva_qemu::vm {
namespace {

// Real lines are about 150 bytes (plus a socket's name); a longer one is skipped whole.
constexpr size_t kLineLimit = 4096;
// /proc/net/unix: a stream socket (SOCK_STREAM), connected (SS_CONNECTED), not a listener
// (__SO_ACCEPTCON among the flags).
constexpr unsigned kUnixStream = 1;
constexpr unsigned kUnixConnected = 3;
constexpr uint32_t kUnixListening = 0x10000;

template <class T>
bool parse_number(std::string_view text, T& value, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as a number in the host's byte order
// ("%08X" of the word as stored), so reading the number back and storing it as a word restores
// the bytes.
bool parse_address(std::string_view hex, bool v6, in6_addr& out) {
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  uint32_t word[4] = {};
  for (size_t i = 0; i < words; ++i) {
    if (!parse_number(hex.substr(i * 8, 8), word[i], 16)) return false;
  }
  out = in6_addr{};
  if (v6) {
    std::memcpy(out.s6_addr, word, sizeof word);
  } else {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(out.s6_addr + 12, &word[0], 4);
  }
  return true;
}

// "0100007F:B8FF": address and port, both in hex.
bool parse_end(std::string_view text, bool v6, TcpEnd& end) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_address(text.substr(0, colon), v6, end.address) && parse_number(text.substr(colon + 1), end.port, 16);
}

// The next whitespace-separated field of a table line.
std::string_view next_field(std::string_view& line) {
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(begin);
  size_t end = std::min(line.find_first_of(" \t"), line.size());
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Calls `on_line` for every line of the file, reading it in pieces: the tables of a busy host
// are long, and none of it needs to be kept. A file that cannot be opened or read is an error,
// never an empty table.
template <class F>
Status for_each_line(const char* path, F&& on_line) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  std::string pending;
  bool skipping = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) pending.append(piece);
      if (pending.size() > kLineLimit) {
        pending.clear();
        skipping = true;
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) on_line(std::string_view(pending));
      pending.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !pending.empty()) on_line(std::string_view(pending));
  return {};
}

TcpEnd end_of(const sockaddr_storage& address) {
  TcpEnd end;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    end.address.s6_addr[10] = 0xff;
    end.address.s6_addr[11] = 0xff;
    std::memcpy(end.address.s6_addr + 12, &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
  } else {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    end.address = v6.sin6_addr;
    end.port = ntohs(v6.sin6_port);
  }
  return end;
}

// Our socket's family and both ends of its connection, as the kernel names them (a connection
// made to 0.0.0.0 or :: shows the loopback address it reached).
struct Connection {
  int family = AF_UNSPEC;
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t theirs_len = 0;
};

Result<Connection> connection_of(int fd) {
  Connection c;
  socklen_t len = sizeof c.ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&c.ours), &len) < 0) return fail(last_os_error());
  c.theirs_len = sizeof c.theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&c.theirs), &c.theirs_len) < 0) return fail(last_os_error());
  c.family = c.ours.ss_family;
  if (c.family != AF_UNIX && c.family != AF_INET && c.family != AF_INET6) return fail(errno_error(EAFNOSUPPORT));
  return c;
}

Result<uint64_t> own_inode(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return fail(last_os_error());
  return static_cast<uint64_t>(st.st_ino);
}

// The name our Unix peer carries, as /proc/net/unix prints it; empty for none or an abstract
// one (a path never reaches an abstract socket).
std::string unix_peer_name(const Connection& c) {
  sockaddr_un peer{};
  std::memcpy(&peer, &c.theirs, std::min<size_t>(sizeof peer, c.theirs_len));
  const size_t room = c.theirs_len > offsetof(sockaddr_un, sun_path) ? c.theirs_len - offsetof(sockaddr_un, sun_path) : 0;
  if (room == 0 || peer.sun_path[0] == '\0') return {};
  return std::string(peer.sun_path, ::strnlen(peer.sun_path, std::min(room, sizeof peer.sun_path)));
}

Result<std::vector<uint64_t>> unix_server_side_from_table(const std::string& name) {
  std::vector<uint64_t> inodes;
  if (name.empty()) return inodes;
  auto read = for_each_line("/proc/net/unix", [&](std::string_view line) {
    auto s = parse_unix_table_line(line);
    if (s && s->type == kUnixStream && s->state == kUnixConnected && !(s->flags & kUnixListening) && s->inode != 0 &&
        s->path == name) {
      inodes.push_back(s->inode);
    }
  });
  if (!read) return fail(std::move(read.error()));
  return inodes;
}

Result<std::vector<uint64_t>> tcp_server_side_from_table(const TcpEnd& our_end, const TcpEnd& their_end) {
  std::vector<uint64_t> inodes;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto read = for_each_line(path, [&, v6 = v6](std::string_view line) {
      auto s = parse_tcp_table_line(line, v6);
      if (s && s->local == their_end && s->remote == our_end) inodes.push_back(s->inode);
    });
    // A kernel without IPv6 has no tcp6 table, and no IPv6 sockets either.
    if (!read && !(v6 && read.error().os_code() == ENOENT)) return fail(std::move(read.error()));
  }
  return inodes;
}

}  // namespace

std::optional<TcpTableLine> parse_tcp_table_line(std::string_view line, bool v6) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
  std::string_view fields[10];
  for (auto& f : fields) {
    f = next_field(line);
    if (f.empty()) return std::nullopt;
  }
  TcpTableLine s;
  if (!parse_end(fields[1], v6, s.local) || !parse_end(fields[2], v6, s.remote)) return std::nullopt;
  if (!parse_number(fields[3], s.state, 16) || !parse_number(fields[9], s.inode, 10)) return std::nullopt;
  return s;
}

std::optional<UnixTableLine> parse_unix_table_line(std::string_view line) {
  // "Num       RefCount Protocol Flags    Type St Inode Path"
  // "0000000000000000: 00000002 00000000 00010000 0001 01 21495 /run/x.sock"
  std::string_view fields[7];
  for (auto& f : fields) {
    f = next_field(line);
    if (f.empty()) return std::nullopt;
  }
  if (!fields[0].ends_with(':')) return std::nullopt;
  UnixTableLine s;
  if (!parse_number(fields[3], s.flags, 16) || !parse_number(fields[4], s.type, 16) ||
      !parse_number(fields[5], s.state, 16) || !parse_number(fields[6], s.inode, 10)) {
    return std::nullopt;
  }
  // The name follows after one space, as it stands (it may hold spaces of its own).
  if (!line.empty()) s.path = std::string(line.substr(1));
  return s;
}

Result<std::vector<uint64_t>> server_side_by_sock_diag(int fd, Deadline deadline) {
  auto c = connection_of(fd);
  if (!c) return fail(std::move(c.error()));
  Result<uint64_t> inode = 0;
  if (c->family == AF_UNIX) {
    auto own = own_inode(fd);
    if (!own) return fail(std::move(own.error()));
    inode = diag_unix_peer(*own, deadline);
  } else {
    inode = diag_tcp_peer(c->family, end_of(c->ours), end_of(c->theirs), deadline);
  }
  if (!inode) return fail(std::move(inode.error()));
  return std::vector<uint64_t>{*inode};
}

Result<std::vector<uint64_t>> server_side_by_proc_net(int fd) {
  auto c = connection_of(fd);
  if (!c) return fail(std::move(c.error()));
  if (c->family == AF_UNIX) return unix_server_side_from_table(unix_peer_name(*c));
  return tcp_server_side_from_table(end_of(c->ours), end_of(c->theirs));
}

Result<ServerSide> find_server_side(int fd, Deadline deadline) {
  auto asked = server_side_by_sock_diag(fd, deadline);
  if (asked) return ServerSide{std::move(*asked), std::nullopt};
  if (!sock_diag_refused(asked.error())) return fail(std::move(asked.error()));
  auto read = server_side_by_proc_net(fd);
  if (!read) return fail(std::move(read.error()));
  if (MonotonicClock::now() >= deadline) return fail(errno_error(EAGAIN));
  return ServerSide{std::move(*read), std::move(asked.error())};
}

bool process_holds_socket(uint32_t pid, uint64_t inode) {
  if (pid == 0) return false;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  // Another user's descriptors cannot be read without privileges: then nothing is proven.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return false;
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::array<char, 64> target{};
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(listing.get()), entry->d_name, target.data(), target.size());
    if (n > 0 && std::string_view(target.data(), static_cast<size_t>(n)) == wanted) return true;
  }
  return false;
}

std::optional<std::vector<helpers::ProcessHandle>> served_by(std::span<const uint64_t> inodes,
                                                             const QuitPeers& peers) {
  if (inodes.empty()) return std::nullopt;
  const auto is_vouched = [&](uint32_t pid) { return std::ranges::find(peers.vouched, pid) != peers.vouched.end(); };
  const bool expected_vouched = peers.expected && is_vouched(*peers.expected);
  const auto in_time = [&](const helpers::ProcessHandle& qemu) {
    return !peers.started_by || qemu.facts().start_ticks <= *peers.started_by;
  };
  std::vector<helpers::ProcessHandle> found;
  std::optional<std::vector<uint32_t>> scanned;  // the cluster's QEMUs, searched for once at most
  for (uint64_t inode : inodes) {
    if (inode == 0) return std::nullopt;
    // The node's own process serves its monitor as a rule: one look at its descriptors.
    if (expected_vouched && process_holds_socket(*peers.expected, inode)) continue;
    if (peers.expected && !expected_vouched && peers.scope) {
      auto qemu = helpers::open_cluster_qemu(*peers.expected, *peers.scope);
      // Still running once its descriptors were read: they were its own.
      if (qemu && in_time(*qemu) && process_holds_socket(qemu->pid(), inode) && qemu->alive()) {
        found.push_back(std::move(*qemu));
        continue;
      }
    }
    if (std::ranges::any_of(peers.vouched, [&](uint32_t pid) {
          return !(expected_vouched && pid == *peers.expected) && process_holds_socket(pid, inode);
        })) {
      continue;
    }
    if (!peers.scope) return std::nullopt;
    if (!scanned) {
      auto found_now = helpers::find_cluster_qemu_pids_unreported(*peers.scope);
      if (!found_now) return std::nullopt;
      scanned = std::move(*found_now);
    }
    std::optional<helpers::ProcessHandle> qemu;
    const bool held = std::ranges::any_of(*scanned, [&](uint32_t pid) {
      if (pid == peers.expected || is_vouched(pid) || !process_holds_socket(pid, inode)) return false;
      // One that has no handle (pid 1, or one gone meanwhile) counts by its pid, as the search
      // found it.
      qemu = helpers::ProcessHandle::open(pid);
      return !qemu || in_time(*qemu);
    });
    if (!held) return std::nullopt;
    if (qemu) found.push_back(std::move(*qemu));
  }
  return found;
}

bool held_by(std::span<const uint64_t> inodes, std::span<const uint32_t> candidates) {
  return served_by(inodes, {.vouched = {candidates.begin(), candidates.end()}}).has_value();
}

}  // namespace tolva_qemu::vm
