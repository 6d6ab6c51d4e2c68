#pragma once
// The JSON layer shared by runtime.json and the cluster-state document: a pull decoder (a
// cursor over the text that knows its line and column) driven by typed field tables, and a
// writer with an indented and a compact form.
//
// A record is described once, as a table of fields (key, codec, whether it is required, how it
// is written). The same table reads the object form, reads the positional array form, and
// writes the object form, so the two documents cannot drift between reading and writing.
//
// Positions: every decoder message ends in " at line L column C". Lines count from 1; the
// column is that of the last byte consumed (0 before the first byte of a line), which is also
// how the application's own reader reports them, so both point at the same place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tolva_qemu/base/error.h"

namespace tolva_qemu::json {

// A decoder message with the place where decoding stopped.
struct DecodeError {
  std::string message;
  size_t line = 1;
  size_t column = 0;

  // "<message> at line L column C": the one place a position is turned into text.
  std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = Decoded<void>;

inline std::unexpected<DecodeError> fail(DecodeError e) { return std::unexpected<DecodeError>(std::move(e)); }

// A number token as written.
struct Number {
  enum class Kind { Unsigned, Negative, Float };  // Float: fraction, exponent, -0 or beyond 64 bits
  Kind kind = Kind::Unsigned;
  std::string_view literal;
  uint64_t magnitude = 0;  // the value for Unsigned and Negative

  // The serde-like rendering used in "invalid type" and "invalid value" messages:
  // "integer `5`", "integer `-1`", "floating point `1.5`".
  std::string describe() const;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  // Skips white space (space, tab, LF, CR) and returns the next byte without consuming it.
  std::optional<char> peek();
  void eat() { ++index_; }

  // An error positioned at the last byte consumed.
  DecodeError error(std::string message) const;
  // An error positioned at the byte about to be read (the last byte at the end of the text).
  DecodeError peek_error(std::string message) const;

  // "invalid type: <what is here>, expected <expected>". Consumes a scalar so that the message
  // can name it; containers are named without being consumed.
  DecodeError invalid_type(std::string_view expected);

  // Scalars. Each expects the value at the cursor (after white space).
  DecodeStatus read_string(std::string& out, std::string_view expected);
  // An unsigned integer no larger than `max`; `type_name` is "u8", "u16", "u32" or "u64".
  DecodeStatus read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name);
  // True (and `null` consumed) when the value here is null.
  Decoded<bool> read_null();
  // A number token; the cursor must be at '-' or a digit.
  Decoded<Number> read_number();
  // A value of any shape, nested to any depth, checked for syntax and discarded.
  DecodeStatus skip_value();

  // Containers. After consuming '[' (or '{'), call next_element (or next_key) with `first` set
  // to true until it yields false; the closing bracket is then consumed. next_key leaves the
  // cursor before the colon.
  Decoded<bool> next_element(bool& first);
  Decoded<bool> next_key(bool& first, std::string& key);
  DecodeStatus colon();

  // One of the names (by index); a JSON string or a one-entry object {"name": null}.
  Decoded<size_t> read_variant(std::span<const std::string_view> names, std::string_view type_name);

  // Only white space may follow the value: else "trailing characters".
  DecodeStatus finish();

  // The bytes consumed so far (used to replay a value against several shapes).
  size_t offset() const { return index_; }
  std::string_view text() const { return text_; }

 private:
  std::optional<char> peek_raw() const;
  DecodeError error_at(size_t index, std::string message) const;
  DecodeStatus parse_string(std::string& out);  // at the opening quote
  DecodeStatus parse_escape(std::string& out);  // after the backslash
  Decoded<uint32_t> parse_hex4();
  DecodeStatus parse_literal(std::string_view rest);  // after its first letter
  DecodeStatus skip_scalar();
  // The step shared by arrays and objects: the closing bracket (false), or the separator before
  // a further member (true), with the cursor then at that member.
  Decoded<bool> next_member(bool& first, char close, std::string_view eof_message);

  std::string_view text_;
  size_t index_ = 0;
};

// The writer: the indented form puts a member or element per line, two spaces per level, ": "
// after keys, the closing bracket on its own line; empty containers are "{}" and "[]"; no final
// line feed. The compact form has no white space at all.
class Writer {
 public:
  enum class Style { Indented, Compact };
  explicit Writer(Style style) : style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view key);
  // Text is written as UTF-8; bytes that are not valid UTF-8 become U+FFFD so the output stays JSON.
  void string(std::string_view text);
  // A path must be valid UTF-8: otherwise the whole write fails.
  void path(std::string_view path);
  void unsigned_int(uint64_t value);
  void null();

  // The text, or the first failure.
  Result<std::string> finish() &&;

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void new_line();
  void escaped(std::string_view text);

  Style style_;
  std::string out_;
  std::vector<bool> has_members_;  // one entry per open container
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// ---- Typed field tables ------------------------------------------------------------------
//
// A codec is a type with `using type = T;`, `static DecodeStatus read(Decoder&, T&)` and
// `static void write(Writer&, const T&)`.

enum class Need { Required, Optional };        // Optional: an absent key keeps the record's default
enum class Emit { Always, OmitWhenAbsent };    // OmitWhenAbsent: an empty optional writes no member

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // an older key read as this same field; never written
  Need need;
  DecodeStatus (*read)(Decoder&, R&);
  void (*write)(Writer&, const R&, std::string_view key);
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using value = T;
};

namespace detail {
template <class Codec, auto Member, class R>
DecodeStatus read_member(Decoder& d, R& r) {
  return Codec::read(d, r.*Member);
}
template <class Codec, auto Member, class R>
void write_member(Writer& w, const R& r, std::string_view key) {
  w.key(key);
  Codec::write(w, r.*Member);
}
template <class Codec, auto Member, class R>
void write_member_if_present(Writer& w, const R& r, std::string_view key) {
  if ((r.*Member).has_value()) write_member<Codec, Member, R>(w, r, key);
}

// The record reading rules shared by every table (object and array forms, duplicates, missing
// fields, unknown keys): implemented once, over these callbacks.
struct FieldsView {
  size_t count;
  const void* table;
  std::string_view (*key)(const void* table, size_t i);
  std::string_view (*alias)(const void* table, size_t i);
  bool (*required)(const void* table, size_t i);
};
DecodeStatus read_record(Decoder& d, std::string_view record_name, const FieldsView& fields,
                         void* record, DecodeStatus (*read_field)(const void* table, size_t i, Decoder&, void*));
}  // namespace detail

// One table entry: `field<Codec, &Record::member>("key", Need::Required)`.
template <class Codec, auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::record> field(std::string_view key, Need need,
                                                                    Emit emit = Emit::Always,
                                                                    std::string_view alias = {}) {
  using R = typename MemberOf<decltype(Member)>::record;
  static_assert(std::is_same_v<typename Codec::type, typename MemberOf<decltype(Member)>::value>);
  if constexpr (requires(const typename Codec::type& v) { v.has_value(); }) {
    return {key, alias, need, &detail::read_member<Codec, Member, R>,
            emit == Emit::Always ? &detail::write_member<Codec, Member, R>
                                 : &detail::write_member_if_present<Codec, Member, R>};
  } else {
    return {key, alias, need, &detail::read_member<Codec, Member, R>, &detail::write_member<Codec, Member, R>};
  }
}

template <class R>
DecodeStatus read_record(Decoder& d, std::string_view record_name, std::span<const Field<R>> fields, R& out) {
  using Table = const Field<R>*;
  detail::FieldsView view{
      fields.size(), fields.data(),
      [](const void* t, size_t i) { return static_cast<Table>(t)[i].key; },
      [](const void* t, size_t i) { return static_cast<Table>(t)[i].alias; },
      [](const void* t, size_t i) { return static_cast<Table>(t)[i].need == Need::Required; }};
  return detail::read_record(d, record_name, view, &out, [](const void* t, size_t i, Decoder& dec, void* r) {
    return static_cast<Table>(t)[i].read(dec, *static_cast<R*>(r));
  });
}

template <class R>
void write_record(Writer& w, std::span<const Field<R>> fields, const R& in) {
  w.begin_object();
  for (const auto& f : fields) f.write(w, in, f.key);
  w.end_object();
}

// ---- Codecs --------------------------------------------------------------------------------

template <class T>
struct Unsigned {
  static_assert(std::is_unsigned_v<T>);
  using type = T;
  static constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                           : sizeof(T) == 2 ? "u16"
                                           : sizeof(T) == 4 ? "u32"
                                                            : "u64";
  static DecodeStatus read(Decoder& d, T& out) {
    uint64_t v = 0;
    if (auto s = d.read_unsigned(v, static_cast<T>(-1), name); !s) return s;
    out = static_cast<T>(v);
    return {};
  }
  static void write(Writer& w, T v) { w.unsigned_int(v); }
};
using U8 = Unsigned<uint8_t>;
using U16 = Unsigned<uint16_t>;
using U32 = Unsigned<uint32_t>;
using U64 = Unsigned<uint64_t>;

struct Text {
  using type = std::string;
  static DecodeStatus read(Decoder& d, std::string& out) { return d.read_string(out, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Paths hold the string's bytes (UTF-8 on reading; refused on writing when they are not).
struct PathText {
  using type = std::string;
  static DecodeStatus read(Decoder& d, std::string& out) { return d.read_string(out, "path string"); }
  static void write(Writer& w, const std::string& v) { w.path(v); }
};

// `null` and an absent key both mean nothing.
template <class C>
struct Optional {
  using type = std::optional<typename C::type>;
  static DecodeStatus read(Decoder& d, type& out) {
    auto null = d.read_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    out.emplace();
    return C::read(d, *out);
  }
  static void write(Writer& w, const type& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static DecodeStatus read(Decoder& d, type& out) {
    auto c = d.peek();
    if (!c) return fail(d.peek_error("EOF while parsing a value"));
    if (*c != '[') return fail(d.invalid_type("a sequence"));
    d.eat();
    out.clear();
    bool first = true;
    for (;;) {
      auto more = d.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto s = C::read(d, out.emplace_back()); !s) return s;
    }
  }
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
};

// An enumeration whose variants, in declaration order, are Self::names; Self::type_name names the
// type in "invalid type" messages.
template <class E, class Self>
struct Enum {
  using type = E;
  static DecodeStatus read(Decoder& d, E& out) {
    auto i = d.read_variant(Self::names, Self::type_name);
    if (!i) return fail(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  static void write(Writer& w, E v) { w.string(Self::names[static_cast<size_t>(v)]); }
};

// A record whose table is Self::fields() and whose name (for messages) is Self::name.
template <class R, class Self>
struct Record {
  using type = R;
  static DecodeStatus read(Decoder& d, R& out) { return read_record<R>(d, Self::name, Self::fields(), out); }
  static void write(Writer& w, const R& v) { write_record<R>(w, Self::fields(), v); }
};

// Decodes a whole text as one value of codec C: the value, then nothing but white space.
template <class C>
Decoded<typename C::type> decode(std::string_view text) {
  Decoder d(text);
  typename C::type out{};
  if (auto s = C::read(d, out); !s) return fail(std::move(s.error()));
  if (auto s = d.finish(); !s) return fail(std::move(s.error()));
  return out;
}

template <class C>
Result<std::string> encode(const typename C::type& value, Writer::Style style) {
  Writer w(style);
  C::write(w, value);
  return std::move(w).finish();
}

}  // namespace tolva_qemu::json
