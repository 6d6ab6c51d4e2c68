/*
 * Overwrites six of 128 random bits, then spells the bytes as hex text; a failed read returns the
 * system error instead.
 */
#include "tolva_qemu/base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tolva_qemu {

Result<std::string> random_uuid_simple() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // May return fewer bytes than asked, so each pass requests only the remainder.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xE5 becomes 0xA5.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t x : b) {
    // High nibble first: 0x4A gives "4a".
    out += kHex[x >> 4];
    out += kHex[x & 0x0F];
  }
  return out;
}

}  // namespace tolva_qemu
