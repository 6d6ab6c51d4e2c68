/*
 * Turns JSON text into values with a one-byte-lookahead cursor, and builds JSON text through a
 * small state machine. The read functions skip white space, look at the next byte to choose a
 * path, and hand over to the parse functions, which work on raw bytes. The first error is passed
 * straight up as a DecodeError, and the cursor is not rewound. Arrays, objects, skipped values and
 * records all step through members with the same helper. On the writing side, before_value settles
 * commas and line breaks, so the order of calls shapes the output.
 */
#include "tolva_qemu/base/json.h"

#include <fmt/format.h>

#include <algorithm>

#include "tolva_qemu/base/text.h"

namespace tolva_qemu::json {

namespace {

// Which message appears depends on what the text was cut off in the middle of: `[1` gives the list
// message, `{"a"` the object one, and `[1,` or `{"a":` the value one, because a value is due
// there.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so callers must test the sign before shifting the
// result into a number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding by range, then fills each continuation byte with six bits. For
// example 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC. Surrogates are not checked here;
// parse_escape must have rejected or combined them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string DecodeError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// No floating-point value is ever computed, so a Float is shown by its source literal. Negative
// keeps its magnitude without a sign, which is why the minus is put back here.
std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", magnitude);
    case Kind::Negative: return fmt::format("integer `-{}`", magnitude);
    case Kind::Float: break;
  }
  return fmt::format("floating point `{}`", literal);
}

// ---- Cursor and positions ----------------------------------------------------------------

std::optional<char> Decoder::peek_raw() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

// The skipped white space counts as consumed, so it moves the place that a later error() reports.
// An empty result means the end of the text.
std::optional<char> Decoder::peek() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
  return peek_raw();
}

DecodeError Decoder::error_at(size_t index, std::string message) const {
  std::string_view before = text_.substr(0, index);
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return DecodeError{std::move(message), line, index - line_start};
}

DecodeError Decoder::error(std::string message) const { return error_at(index_, std::move(message)); }

// Counts the waiting byte as if it were consumed. In `[1 2]`, with the cursor at the 2 (index 3),
// this gives column 4 where error() would give column 3. The min keeps the position inside the
// text at its end.
DecodeError Decoder::peek_error(std::string message) const {
  return error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

// Parses the scalar in order to name it, so a malformed one returns its own syntax error in place
// of the type message. The cursor has moved afterwards, so the caller has to give up on the value
// rather than try another reading.
DecodeError Decoder::invalid_type(std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(std::string(kEofValue));
  std::string what;
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      eat();
      if (auto s = parse_literal(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"); !s) return s.error();
      what = *c == 'n' ? "null" : *c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string s;
      if (auto st = parse_string(s); !st) return st.error();
      what = "string " + debug_quoted(s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
      auto n = read_number();
      if (!n) return n.error();
      what = n->describe();
    }
  }
  // Positioned at the last byte consumed: the end of a scalar, but the byte before an unconsumed
  // bracket. For `{"a":[1]}` where a number is wanted, that is column 5, the colon.
  return error(fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---- Scalars -------------------------------------------------------------------------------

DecodeStatus Decoder::parse_literal(std::string_view rest) {
  for (char want : rest) {
    auto c = peek_raw();
    if (!c) return fail(error(std::string(kEofValue)));
    eat();
    if (*c != want) return fail(error("expected ident"));
  }
  return {};
}

// The subtraction cannot wrap, because index_ stays at or below the text size as long as eat()
// follows a successful peek. With fewer than four bytes left, the cursor jumps to the end so that
// the error is reported there.
Decoded<uint32_t> Decoder::parse_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(std::string(kEofString)));
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(text_[index_]);
    eat();
    if (h < 0) return fail(error("invalid escape"));
    // Each digit shifts the earlier ones up four bits, so `00e9` gives 0xE9.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return v;
}

DecodeStatus Decoder::parse_escape(std::string& out) {
  auto c = peek_raw();
  if (!c) return fail(error(std::string(kEofString)));
  eat();
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return fail(error("invalid escape"));
  }
  auto first = parse_hex4();
  if (!first) return fail(std::move(first.error()));
  uint32_t cp = *first;
  // A trailing surrogate is valid only as the second half of a pair, and that half is read further
  // down. Finding one here means no leading half came before it.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    for (char want : {'\\', 'u'}) {
      auto n = peek_raw();
      if (!n) return fail(error(std::string(kEofString)));
      eat();
      if (*n != want) return fail(error("unexpected end of hex escape"));
    }
    auto second = parse_hex4();
    if (!second) return fail(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Replaces whatever `out` held, and on failure leaves it partly filled. UTF-8 is checked once
// after the closing quote, so that error points at the quote and not at the bad byte.
DecodeStatus Decoder::parse_string(std::string& out) {
  eat();  // the opening quote
  out.clear();
  for (;;) {
    // Copy the plain run up to the next quote, backslash or control character in one go.
    size_t run = index_;
    while (run < text_.size()) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative and would be
      // taken for control characters.
      auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++run;
    }
    out.append(text_.substr(index_, run - index_));
    index_ = run;
    auto c = peek_raw();
    if (!c) return fail(error(std::string(kEofString)));
    eat();
    if (*c == '"') break;
    if (*c == '\\') {
      // The escape handler has already appended its character, so the loop goes back to look for
      // the next plain run.
      if (auto s = parse_escape(out); !s) return s;
      continue;
    }
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
  // Escapes only ever add valid UTF-8, so this checks the raw bytes.
  if (!is_valid_utf8(out)) return fail(error("invalid unicode code point"));
  return {};
}

// Tests the first byte before calling parse_string, which consumes one byte without checking that
// it is a quote.
DecodeStatus Decoder::read_string(std::string& out, std::string_view expected) {
  auto c = peek();
  if (!c) return fail(peek_error(std::string(kEofValue)));
  if (*c != '"') return fail(invalid_type(expected));
  return parse_string(out);
}

// Checks the whole token against the JSON grammar and sorts it into a kind. Even a number too
// large for 64 bits is read to its end, so that its literal is complete and a syntax error further
// on is still found.
Decoded<Number> Decoder::read_number() {
  size_t start = index_;
  Number n;
  bool negative = false;
  if (peek_raw() == '-') {
    negative = true;
    eat();
  }
  auto c = peek_raw();
  if (!c) return fail(error("invalid number"));
  eat();
  bool overflow = false;
  // A leading zero must stand alone before any fraction or exponent: `0.5` passes, while `01`
  // fails at the second digit.
  if (*c == '0') {
    if (auto d = peek_raw(); d && is_digit(*d)) return fail(peek_error("invalid number"));
  } else if (is_digit(*c)) {
    uint64_t v = static_cast<uint64_t>(*c - '0');
    for (auto d = peek_raw(); d && is_digit(*d); d = peek_raw()) {
      eat();
      auto digit = static_cast<uint64_t>(*d - '0');
      // Tests before multiplying whether v * 10 + digit still fits. With v at 1844674407370955161,
      // a digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
      // 1844674407370955160 and sets the flag. The wrapped v is then meaningless, and the Float
      // kind keeps it from being used.
      if (v > (UINT64_MAX - digit) / 10) overflow = true;
      v = v * 10 + digit;
    }
    n.magnitude = v;
  } else {
    return fail(error("invalid number"));
  }
  bool is_float = overflow;
  if (peek_raw() == '.') {
    eat();
    is_float = true;
    auto d = peek_raw();
    if (!d) return fail(peek_error(std::string(kEofValue)));
    if (!is_digit(*d)) return fail(peek_error("invalid number"));
    while (peek_raw() && is_digit(*peek_raw())) eat();
  }
  if (auto e = peek_raw(); e == 'e' || e == 'E') {
    eat();
    is_float = true;
    if (auto s = peek_raw(); s == '+' || s == '-') eat();
    auto d = peek_raw();
    if (!d) return fail(error(std::string(kEofValue)));
    eat();
    if (!is_digit(*d)) return fail(error("invalid number"));
    while (peek_raw() && is_digit(*peek_raw())) eat();
  }
  // A view into the decoder's text, not a copy, so a Number must not outlive that text.
  n.literal = text_.substr(start, index_ - start);
  // -0 is not an integer the records can hold; it reads as the floating-point value it denotes.
  if (negative && n.magnitude == 0) is_float = true;
  // The lowest signed 64-bit value has magnitude 2^63, so -9223372036854775808 stays Negative and
  // -9223372036854775809 becomes Float.
  if (negative && n.magnitude > (uint64_t{1} << 63)) is_float = true;
  n.kind = is_float ? Number::Kind::Float : negative ? Number::Kind::Negative : Number::Kind::Unsigned;
  return n;
}

// The kind decides the wording. For a u8, `1.5` is an invalid type, while `-1` and `300` are
// invalid values. `out` is written only on success.
DecodeStatus Decoder::read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name) {
  auto c = peek();
  if (!c) return fail(peek_error(std::string(kEofValue)));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type(type_name));
  auto n = read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Float:
      return fail(error(fmt::format("invalid type: {}, expected {}", n->describe(), type_name)));
    case Number::Kind::Negative:
      return fail(error(fmt::format("invalid value: {}, expected {}", n->describe(), type_name)));
    case Number::Kind::Unsigned:
      if (n->magnitude > max)
        return fail(error(fmt::format("invalid value: {}, expected {}", n->describe(), type_name)));
      out = n->magnitude;
      return {};
  }
  return {};
}

// At the end of the text it yields false, not an error, and leaves the end for the next read to
// report. Once an `n` is seen the choice is made: anything but `null` is then an error.
Decoded<bool> Decoder::read_null() {
  if (peek() != 'n') return false;
  eat();
  if (auto s = parse_literal("ull"); !s) return fail(std::move(s.error()));
  return true;
}

// Handles everything but containers; skip_value takes `[` and `{` itself before calling this.
// Strings are fully decoded into a scratch buffer, so bad escapes and invalid UTF-8 are rejected
// even in discarded values.
DecodeStatus Decoder::skip_scalar() {
  auto c = peek();
  if (!c) return fail(peek_error(std::string(kEofValue)));
  switch (*c) {
    case '"': {
      std::string scratch;
      return parse_string(scratch);
    }
    case 'n': eat(); return parse_literal("ull");
    case 't': eat(); return parse_literal("rue");
    case 'f': eat(); return parse_literal("alse");
    default:
      if (*c != '-' && !is_digit(*c)) return fail(peek_error("expected value"));
      if (auto n = read_number(); !n) return fail(std::move(n.error()));
      return {};
  }
}

// Iterative, so that a deeply nested value under an unknown key cannot exhaust the stack.
DecodeStatus Decoder::skip_value() {
  struct Open {
    bool object;
    bool first;
  };
  // Stands in for the call stack, with one entry per unclosed container. For `[1,{"a":2}]` it
  // grows to two entries; after the 2, the inner loop pops both and returns once it is empty.
  std::vector<Open> open;
  std::string key;
  for (;;) {
    auto c = peek();
    if (!c) return fail(peek_error(std::string(kEofValue)));
    if (*c == '[' || *c == '{') {
      eat();
      open.push_back({*c == '{', true});
    } else if (auto s = skip_scalar(); !s) {
      return s;
    }
    // Move to the next value, closing every container that ends here.
    for (;;) {
      if (open.empty()) return {};
      Open& top = open.back();
      // A container that was just opened also comes through here with `first` true, so an empty
      // one is closed at once without a value being expected.
      auto more = top.object ? next_key(top.first, key) : next_element(top.first);
      if (!more) return fail(std::move(more.error()));
      if (*more) {
        if (top.object) {
          if (auto s = colon(); !s) return s;
        }
        break;
      }
      open.pop_back();
    }
  }
}

// ---- Containers ----------------------------------------------------------------------------

Decoded<bool> Decoder::next_member(bool& first, char close, std::string_view eof_message) {
  auto c = peek();
  if (!c) return fail(peek_error(std::string(eof_message)));
  if (*c == close) {
    eat();
    return false;
  }
  if (!first) {
    if (*c != ',') return fail(peek_error(fmt::format("expected `,` or `{}`", close)));
    eat();
    c = peek();
    if (!c) return fail(peek_error(std::string(kEofValue)));
    if (*c == close) return fail(peek_error("trailing comma"));
  }
  first = false;
  return true;
}

Decoded<bool> Decoder::next_element(bool& first) { return next_member(first, ']', kEofList); }

Decoded<bool> Decoder::next_key(bool& first, std::string& key) {
  auto more = next_member(first, '}', kEofObject);
  if (!more || !*more) return more;
  // Cannot be empty: next_member returns true only after it has seen a byte at the member.
  auto c = peek();
  if (*c != '"') return fail(peek_error("key must be a string"));
  if (auto s = parse_string(key); !s) return fail(std::move(s.error()));
  return true;
}

DecodeStatus Decoder::colon() {
  auto c = peek();
  if (!c) return fail(peek_error(std::string(kEofObject)));
  if (*c != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

// Returns the position in `names`, so the order of that list is part of the contract: the Enum
// codec casts the index straight to the enumerator. In the object form the name is looked up
// before the colon is read, so an unknown variant is reported at the name.
Decoded<size_t> Decoder::read_variant(std::span<const std::string_view> names, std::string_view type_name) {
  auto lookup = [&](const std::string& name) -> Decoded<size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
      return fail(error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
    return static_cast<size_t>(it - names.begin());
  };
  auto c = peek();
  if (!c) return fail(peek_error(std::string(kEofValue)));
  std::string name;
  if (*c == '"') {
    if (auto s = parse_string(name); !s) return fail(std::move(s.error()));
    return lookup(name);
  }
  if (*c != '{') return fail(invalid_type(fmt::format("enum {}", type_name)));
  // The one-entry object form: {"name": null}.
  eat();
  if (auto s = read_string(name, "variant identifier"); !s) return fail(std::move(s.error()));
  auto index = lookup(name);
  if (!index) return index;
  if (auto s = colon(); !s) return fail(std::move(s.error()));
  auto null = read_null();
  if (!null) return fail(std::move(null.error()));
  if (!*null) return fail(invalid_type("unit"));
  c = peek();
  if (!c) return fail(error(std::string(kEofObject)));
  if (*c != '}') return fail(peek_error("expected `}`"));
  eat();
  return index;
}

DecodeStatus Decoder::finish() {
  if (peek()) return fail(peek_error("trailing characters"));
  return {};
}

// ---- Records -------------------------------------------------------------------------------

namespace detail {

// Works on untyped pointers so that the rules are compiled once; `table` and `record` must be of
// the types the callbacks cast them to. Fields are stored as they are read, so a failure leaves
// the record partly filled.
DecodeStatus read_record(Decoder& d, std::string_view record_name, const FieldsView& fields, void* record,
                         DecodeStatus (*read_field)(const void* table, size_t i, Decoder&, void*)) {
  auto c = d.peek();
  if (!c) return fail(d.peek_error(std::string(kEofValue)));
  if (*c == '[') {
    // Positional form: the values in declaration order; fields after the end take their default.
    d.eat();
    size_t count = 0;
    bool first = true;
    for (;;) {
      auto more = d.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // Checked before the callback runs, so an extra value cannot index past the table.
      if (count == fields.count) return fail(d.peek_error("trailing characters"));
      if (auto s = read_field(fields.table, count, d, record); !s) return s;
      ++count;
    }
    // A short array is accepted when all the fields it leaves out are optional. With three fields
    // of which the last is required, `[1,2]` fails with "invalid length 2".
    for (size_t i = count; i < fields.count; ++i) {
      if (fields.required(fields.table, i))
        return fail(d.error(fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                        record_name, fields.count)));
    }
    return {};
  }
  if (*c != '{') return fail(d.invalid_type(fmt::format("struct {}", record_name)));
  d.eat();
  std::vector<bool> seen(fields.count);
  bool first = true;
  std::string key;
  for (;;) {
    auto more = d.next_key(first, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    size_t i = 0;
    // A field without an alias carries an empty one. It has to be passed over, or the key "" would
    // match the first such field. With no match, i ends equal to fields.count.
    while (i < fields.count && key != fields.key(fields.table, i) &&
           (fields.alias(fields.table, i).empty() || key != fields.alias(fields.table, i)))
      ++i;
    if (i == fields.count) {
      if (auto s = d.colon(); !s) return s;
      if (auto s = d.skip_value(); !s) return s;
      continue;
    }
    // Flags belong to the table row, not the spelling, so giving a field by its key and again by
    // its alias is a duplicate. The message names the main key in both cases.
    if (seen[i]) {
      d.peek();
      return fail(d.error(fmt::format("duplicate field `{}`", fields.key(fields.table, i))));
    }
    seen[i] = true;
    if (auto s = d.colon(); !s) return s;
    if (auto s = read_field(fields.table, i, d, record); !s) return s;
  }
  // Runs after the closing brace, so keys may come in any order. With several missing, the first
  // in table order is the one reported.
  for (size_t i = 0; i < fields.count; ++i) {
    if (fields.required(fields.table, i) && !seen[i])
      return fail(d.error(fmt::format("missing field `{}`", fields.key(fields.table, i))));
  }
  return {};
}

}  // namespace detail

// ---- Writer --------------------------------------------------------------------------------

void Writer::new_line() {
  if (style_ == Style::Compact) return;
  out_ += '\n';
  // The depth is the number of open containers, so callers must push or pop before calling this
  // for the indent to be right.
  out_.append(2 * has_members_.size(), ' ');
}

// Must run once before each key and each value. A value that follows its key only clears the flag,
// since the key has already written the comma and the line break. At the top level there is no
// container and nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  new_line();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  // Pushed after before_value, which has to mark this container as a member of its parent and not
  // of itself.
  has_members_.push_back(false);
}

// Needs a matching open, since it reads the last entry. The entry is popped before the line break
// so that the bracket lines up with the parent's indent, and an empty container stays on one line
// as `{}`.
void Writer::close(char bracket) {
  bool had = has_members_.back();
  has_members_.pop_back();
  if (had) new_line();
  out_ += bracket;
}

void Writer::key(std::string_view key) {
  before_value();
  escaped(key);
  out_ += style_ == Style::Compact ? ":" : ": ";
  after_key_ = true;
}

void Writer::escaped(std::string_view text) {
  out_ += '"';
  for (char ch : text) {
    switch (ch) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void Writer::string(std::string_view text) {
  before_value();
  if (is_valid_utf8(text)) {
    escaped(text);
  } else {
    escaped(lossy_utf8(text));
  }
}

// Records the failure but still writes a value, so the writer's comma and key state stays
// consistent and callers need not check each call. The first failure is kept, and finish returns
// it instead of the text.
void Writer::path(std::string_view path) {
  if (!is_valid_utf8(path) && !failure_) failure_ = "path contains invalid UTF-8 characters";
  string(path);
}

void Writer::unsigned_int(uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

Result<std::string> Writer::finish() && {
  // Qualified because the `fail` in this namespace takes a DecodeError and would hide the outer
  // one.
  if (failure_) return tolva_qemu::fail(Error::plain(std::move(*failure_)));
  return std::move(out_);
}

}  // namespace tolva_qemu::json
