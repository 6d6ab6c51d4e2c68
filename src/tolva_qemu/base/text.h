#pragma once
// Text helpers shared by messages and documents.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolva_qemu {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid UTF-8 subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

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
