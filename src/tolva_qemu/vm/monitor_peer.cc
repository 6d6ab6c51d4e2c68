#include "tolva_qemu/vm/monitor_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tolva_qemu/base/fd.h"

namespace tolva_qemu::vm {
namespace {

constexpr std::string_view kListenState = "0A";
// Real lines are about 150 bytes; a longer one is not a socket line and is skipped whole.
constexpr size_t kLineLimit = 4096;

bool parse_hex(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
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
    uint64_t v = 0;
    if (!parse_hex(hex.substr(i * 8, 8), v)) return false;
    word[i] = static_cast<uint32_t>(v);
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

in6_addr mapped(const in_addr& v4) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  std::memcpy(a.s6_addr + 12, &v4.s_addr, 4);
  return a;
}

bool same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_mapped_v4(const in6_addr& a) {
  constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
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

// Calls `on_line` for every line of the file, reading it in pieces: /proc/net/tcp of a busy host
// is long, and none of it needs to be kept.
template <class F>
void for_each_line(const char* path, F&& on_line) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string pending;
  bool skipping = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
}

}  // namespace

Result<uint32_t> unix_peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return fail(last_os_error());
  return cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0u;
}

std::optional<ListeningSocket> parse_tcp_table_line(std::string_view line, bool v6) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
  std::string_view fields[10];
  for (auto& f : fields) {
    f = next_field(line);
    if (f.empty()) return std::nullopt;
  }
  if (fields[3] != kListenState) return std::nullopt;
  std::string_view local = fields[1];
  size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ListeningSocket s;
  uint64_t port = 0;
  if (!parse_address(local.substr(0, colon), v6, s.address)) return std::nullopt;
  if (!parse_hex(local.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  s.port = static_cast<uint16_t>(port);
  auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), s.inode, 10);
  if (ec != std::errc() || end != fields[9].data() + fields[9].size()) return std::nullopt;
  return s;
}

std::vector<uint64_t> reachable_listeners(std::span<const ListeningSocket> listeners,
                                          const TcpAddress& address) {
  in6_addr target{};
  uint16_t port = 0;
  if (address.is_v6) {
    target = address.v6.sin6_addr;
    port = ntohs(address.v6.sin6_port);
  } else {
    target = mapped(address.v4.sin_addr);
    port = ntohs(address.v4.sin_port);
  }
  const bool to_v4 = is_mapped_v4(target);
  const in6_addr any_v4 = mapped(in_addr{INADDR_ANY});
  std::vector<uint64_t> exact, wildcard;
  for (const auto& l : listeners) {
    if (l.port != port) continue;
    if (same(l.address, target)) {
      exact.push_back(l.inode);
    } else if (same(l.address, in6addr_any) || (to_v4 && same(l.address, any_v4))) {
      // "::" takes IPv4 connections too unless it is IPv6-only, which the table does not show;
      // counting it is the careful side.
      wildcard.push_back(l.inode);
    }
  }
  return exact.empty() ? wildcard : exact;
}

std::vector<ListeningSocket> read_tcp_listeners() {
  std::vector<ListeningSocket> out;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    for_each_line(path, [&out, v6 = v6](std::string_view line) {
      if (auto s = parse_tcp_table_line(line, v6)) out.push_back(*s);
    });
  }
  return out;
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

bool tcp_listener_held_by(const TcpAddress& address, std::span<const uint32_t> candidates) {
  const auto listeners = read_tcp_listeners();
  const auto inodes = reachable_listeners(listeners, address);
  if (inodes.empty()) return false;
  return std::all_of(inodes.begin(), inodes.end(), [&](uint64_t inode) {
    return inode != 0 && std::any_of(candidates.begin(), candidates.end(),
                                     [&](uint32_t pid) { return process_holds_socket(pid, inode); });
  });
}

}  // namespace tolva_qemu::vm
