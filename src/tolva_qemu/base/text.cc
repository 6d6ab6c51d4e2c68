/*
 * Checks and repairs UTF-8, renders values for messages, and finds or trims white space, all on
 * raw bytes. Validation and replacement both step through the text with utf8_seq, so they agree on
 * what is invalid. Trimming relies on unicode_white_space_at for both ends, and optional_debug on
 * debug_quoted for its escapes.
 */
#include "tolva_qemu/base/text.h"

#include <fmt/format.h>

namespace tolva_qemu {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid; `bad` receives how many bytes
// form the maximal invalid subpart to replace.
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only; later ones take the full 0x80 to 0xBF. The narrower limits
  // after E0 and F0 reject overlong forms, after ED surrogates, and after F4 anything above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      // The offending byte is not counted, as it may start a character itself: E2 82 41 fails at k
      // = 2, so two bytes become one U+FFFD and "A" is kept.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    size_t n = utf8_seq(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    size_t n = utf8_seq(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 on failure, so the loop moves forward on any input.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string pid_list(std::span<const uint32_t> pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

std::string pids_joined(std::span<const uint32_t> pids) { return fmt::format("{}", fmt::join(pids, " ")); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; they pass through
  // unchanged, valid UTF-8 or not.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string optional_debug(const std::string* value) {
  if (!value) return "None";
  return "Some(" + debug_quoted(*value) + ")";
}

size_t unicode_white_space_at(std::string_view text, size_t at) {
  // Reading past the end yields 0, which matches none of the bytes tested below, so a sequence cut
  // short counts as no white space.
  auto b = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;      // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned d = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (size_t n = unicode_white_space_at(text, 0)) text.remove_prefix(n);
  // From the end: every white-space character is at most three bytes long, so it is enough to
  // try the last one, two and three bytes.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      // The match must reach exactly to the end: for " a", len 2 finds the space, but its length 1
      // differs from 2, so "a" is not cut off.
      if (unicode_white_space_at(text, text.size() - len) == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace tolva_qemu
