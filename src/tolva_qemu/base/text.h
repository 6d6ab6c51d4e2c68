#pragma once
// Text helpers shared by messages and documents.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolva_qemu {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid UTF-8 subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Byte length of the Unicode white-space character (White_Space: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) encoded in
// UTF-8 at text[at], or 0 when there is none there. Bytes that are not UTF-8 are never white
// space, so this works on raw bytes too.
size_t unicode_white_space_at(std::string_view text, size_t at);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

// An unsigned decimal filling the whole text: digits only (no sign, no blanks), within T.
// Anything else, including overflow, is nullopt.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// List form of pids in messages: "[1, 2, 3]", "[]" when empty.
std::string pid_list(std::span<const uint32_t> pids);

// Pids inside a shell command: "1 2 3".
std::string pids_joined(std::span<const uint32_t> pids);

// A quoted, escaped rendering of text: "a\"b" (double quotes and backslashes escaped,
// \t \r \n \0 by name and other control characters as \u{XX}).
std::string debug_quoted(std::string_view text);

// The optional form of messages: None, or Some("...") with the value quoted as above.
std::string optional_debug(const std::string* value);

}  // namespace tolva_qemu
