#pragma once
// Where a QEMU monitor listens: a Unix socket path or a TCP socket address. The monitor client
// connects to one; the cluster-state document records one per node.

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolva_qemu/base/path.h"

namespace tolva_qemu::vm {

// A TCP socket address: IPv4 or IPv6 (with port), never a host name.
struct TcpAddress {
  // Exactly one of these is meaningful, by `is_v6`.
  bool is_v6 = false;
  sockaddr_in v4{};
  sockaddr_in6 v6{};

  // Parses "1.2.3.4:5" or "[::1]:5"; nothing for anything else.
  static std::optional<TcpAddress> parse(std::string_view text);
  // The canonical text: "1.2.3.4:5", "[::1]:5".
  std::string to_string() const;
  bool operator==(const TcpAddress& o) const { return to_string() == o.to_string(); }
};

// Where a node's monitor (or agent) listens: a Unix socket path, or a TCP address.
struct ControlEndpoint {
  std::variant<Path, TcpAddress> value;

  bool is_path() const { return std::holds_alternative<Path>(value); }
  const Path& path() const { return std::get<Path>(value); }
  const TcpAddress& tcp() const { return std::get<TcpAddress>(value); }
  bool operator==(const ControlEndpoint&) const = default;
};

}  // namespace tolva_qemu::vm
