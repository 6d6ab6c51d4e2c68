#include <fmt/format.h>

#include "tolva_qemu/base/json.h"
#include "tolva_qemu/cluster_state/store.h"

namespace tolva_qemu::cluster_state {

namespace {

// The raw literal of the top-level `format` member when it is a number (the last one wins when
// the key repeats, as for any JSON object read into a map); nothing when the text is not JSON,
// not an object, or has no numeric `format`. Only syntax is checked, so a document this build
// cannot decode is still recognised as newer.
std::optional<std::string_view> stored_format(std::string_view text) {
  json::Decoder d(text);
  std::optional<std::string_view> format;
  if (d.peek() != '{') return std::nullopt;  // valid or not, nothing to object to
  d.eat();
  bool first = true;
  std::string key;
  for (;;) {
    auto more = d.next_key(first, key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!d.colon()) return std::nullopt;
    auto c = d.peek();
    if (key == "format" && c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
      auto n = d.read_number();
      if (!n) return std::nullopt;
      format = n->literal;
      continue;
    }
    if (key == "format") format.reset();
    if (!d.skip_value()) return std::nullopt;
  }
  if (!d.finish()) return std::nullopt;
  return format;
}

// An integer literal (no sign, fraction or exponent) above CLUSTER_STATE_FORMAT, however large.
bool is_newer_format(std::string_view literal) {
  if (literal.empty() || literal.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // JSON forbids leading zeros, so a longer literal is a larger number.
  return literal.size() > 1 || static_cast<uint32_t>(literal[0] - '0') > CLUSTER_STATE_FORMAT;
}

}  // namespace

Status check_format_guard(std::string_view existing_text, const std::string& label) {
  auto format = stored_format(existing_text);
  if (!format || !is_newer_format(*format)) return {};
  return fail(Error::plain(fmt::format(
      "{} was written by a newer Tolva (cluster-state format {}); this build writes format {} and will not "
      "overwrite it. Use the newer build.",
      label, *format, CLUSTER_STATE_FORMAT)));
}

}  // namespace tolva_qemu::cluster_state
