/*
 * Turns address text into a filled-in socket address and back; equality in the header compares the
 * rendered text, so both directions must agree.
 */
#include "tolva_qemu/vm/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "tolva_qemu/base/text.h"

namespace tolva_qemu::vm {

std::optional<TcpAddress> TcpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the address short unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TcpAddress out;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:5" close is 4, so the host is the 3 characters "::1" and the port text starts at
    // 6.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.is_v6 = true;
  } else {
    // An unbracketed "::1:5" splits into "::1" and "5", and the IPv4 conversion below then refuses
    // the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal<uint16_t>(port_text);
  if (!port) return std::nullopt;
  if (out.is_v6) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(*port);
    if (inet_pton(AF_INET6, host.c_str(), &out.v6.sin6_addr) != 1) return std::nullopt;
  } else {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(*port);
    if (inet_pton(AF_INET, host.c_str(), &out.v4.sin_addr) != 1) return std::nullopt;
  }
  return out;
}

std::string TcpAddress::to_string() const {
  // Sized for the longest IPv6 text and its NUL, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6) {
    // Different spellings converge here: "[0:0:0:0:0:0:0:1]:5" comes back as "[::1]:5".
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(v4.sin_port));
}

}  // namespace tolva_qemu::vm
