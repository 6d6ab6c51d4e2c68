/*
 * Pins down the JSON codecs from the outside: which texts decode, the exact wording and position
 * of each error, and the exact bytes written. One small record and one enum stand in for real
 * data, and a constant table of field descriptions connects the record's members to their JSON
 * keys for both reading and writing. Two helpers flatten a decode result into a string, so that
 * accepted and refused inputs can sit in the same table of cases. The tests share nothing but that
 * constant table and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tolva_qemu/base/json.h"

using namespace tolva_qemu;
using json::Emit;
using json::field;
using json::Need;

namespace {

enum class Color { Red, Green, Blue };

// The tests build this as an aggregate, with values given by position, so moving a member changes
// what those initialisers mean. The default values are also what a decoded record is expected to
// hold for optional fields the input leaves out.
struct Probe {
  uint8_t small = 0;
  std::string text;
  std::optional<uint32_t> maybe;
  std::vector<uint16_t> list;
  Color color = Color::Red;
  std::optional<std::string> omitted;

  // Lets a whole decoded record be compared in one expectation; a member added later joins the
  // comparison by itself.
  bool operator==(const Probe&) const = default;
};

// The names stand in the order of the enumerators: Green has the value 1 and "green" is at index
// 1. The order also shows in the unknown-variant message, which lists the names as they stand
// here.
struct ColorCodec : json::Enum<Color, ColorCodec> {
  static constexpr std::string_view type_name = "Color";
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};

struct ProbeCodec : json::Record<Probe, ProbeCodec> {
  static constexpr std::string_view name = "Probe";
  static std::span<const json::Field<Probe>> fields();
};

// The order of the entries is part of the format: it is the order of the written keys and the
// meaning of each position when a record comes as an array. "old_text" is a second key accepted on
// reading; writing uses "text", and errors name "text" too. `maybe` and `omitted` are both
// optional values but differ when empty: the first is written as null, the second leaves no key at
// all.
constexpr json::Field<Probe> kProbeFields[] = {
    field<json::U8, &Probe::small>("small", Need::Required),
    field<json::Text, &Probe::text>("text", Need::Required, Emit::Always, "old_text"),
    field<json::Optional<json::U32>, &Probe::maybe>("maybe", Need::Optional),
    field<json::List<json::U16>, &Probe::list>("list", Need::Optional),
    field<ColorCodec, &Probe::color>("color", Need::Optional),
    field<json::Optional<json::Text>, &Probe::omitted>("omitted", Need::Optional, Emit::OmitWhenAbsent),
};
// The span refers to the table above without copying it, which is sound because the table lives as
// long as the program.
std::span<const json::Field<Probe>> ProbeCodec::fields() { return kProbeFields; }

std::string decode_error(std::string_view text) {
  auto r = json::decode<ProbeCodec>(text);
  return r ? std::string("ok") : r.error().text();
}

// Decodes a bare string rather than a record; the "error: " prefix sets a failure apart from
// decoded text in the same column.
std::string decode_text(std::string_view json_string) {
  auto r = json::decode<json::Text>(json_string);
  return r ? *r : "error: " + r.error().text();
}

}  // namespace

TEST(JsonStrings, EscapesAndSurrogates) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair is one code point
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {R"("\ud83d")", "error: unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "error: unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "error: lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
      {R"("\u12")", "error: EOF while parsing a string at line 1 column 6"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"\"\xFF\"", "error: invalid unicode code point at line 1 column 3"},
      {"5", "error: invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  // The input is printed with a mismatch, as the rows carry no names, and a failing row does not
  // stop the later ones.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.in), c.out) << c.in;
}

// At the end of input the column is the number of bytes read on the last line, so it can be 0.
// Otherwise it points at the offending byte: in {"small": 01} the 0 is byte 11 and the 1 that may
// not follow it is byte 12.
TEST(JsonSyntax, MessagesAndPositions) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {R"({"small": 1, "text": "x"} x)", "trailing characters at line 1 column 27"},
      {R"({"small": 1, "text": "x"} {})", "trailing characters at line 1 column 27"},
      {R"({"small": 1, "text": "x",})", "trailing comma at line 1 column 26"},
      {R"({"small": 1 "text": "x"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"small" 1})", "expected `:` at line 1 column 10"},
      {R"({small: 1})", "key must be a string at line 1 column 2"},
      {R"({"small": 1, "text": "x", "list": [1,]})", "trailing comma at line 1 column 38"},
      {R"({"small": 1, "text": "x", "list": [1 2]})", "expected `,` or `]` at line 1 column 38"},
      {R"({"small": 1, "text": "x", "maybe": nul})", "expected ident at line 1 column 39"},
      {R"({"small": 01})", "invalid number at line 1 column 12"},
      {R"({"small": 1.})", "invalid number at line 1 column 13"},
      {R"({"small": -})", "invalid number at line 1 column 12"},
      {R"({"small": 1e})", "invalid number at line 1 column 13"},
      // Unknown keys are skipped whatever they hold, but their syntax is still checked.
      {R"({"x": {"a": [1, {"b": [}]}, "small": 1, "text": "x"})", "expected value at line 1 column 24"},
      {R"({"x": [1, 2)", "EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << c.in;
}

// A missing field is reported at the closing brace, a duplicate at the end of the second key.
// Integers are judged by form before range: 256 is an integer out of range for u8, while -0, 1e2
// and 18446744073709551616 (2^64, past 64 bits) count as floating point and so have the wrong
// type. Optional means the key may be absent, not that null is welcome: `maybe` takes null through
// its codec, `list` refuses it. An array may stop early once the required fields are there, so [1,
// "x"] passes and [1] does not.
TEST(JsonRecords, FormsDefaultsAndFieldErrors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {R"({"small": 1, "text": "x"})", "ok"},
      {R"({"text": "x", "small": 1, "extra": {"deep": [[[{"n": null}]], true, -1.5e3]}})", "ok"},
      {R"({"small": 1, "old_text": "x"})", "ok"},
      {"{\n  \"small\": 1\n}", "missing field `text` at line 3 column 1"},
      {R"({})", "missing field `small` at line 1 column 2"},
      {R"({"small": 1, "small": 2, "text": "x"})", "duplicate field `small` at line 1 column 20"},
      {R"({"small": 1, "text": "x", "old_text": "y"})", "duplicate field `text` at line 1 column 36"},
      {R"([1, "x"])", "ok"},
      {R"([1, "x", null, [], "blue", null])", "ok"},
      {R"([1])", "invalid length 1, expected struct Probe with 6 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Probe with 6 elements at line 1 column 2"},
      {R"([1, "x", null, [], "blue", null, 7])", "trailing characters at line 1 column 34"},
      {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4"},
      {R"("s")", "invalid type: string \"s\", expected struct Probe at line 1 column 3"},
      {R"({"small": 256, "text": "x"})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"small": -1, "text": "x"})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"small": -0, "text": "x"})", "invalid type: floating point `-0`, expected u8 at line 1 column 12"},
      {R"({"small": 1.5, "text": "x"})", "invalid type: floating point `1.5`, expected u8 at line 1 column 13"},
      {R"({"small": 1e2, "text": "x"})", "invalid type: floating point `1e2`, expected u8 at line 1 column 13"},
      {R"({"small": "1", "text": "x"})", "invalid type: string \"1\", expected u8 at line 1 column 13"},
      {R"({"small": true, "text": "x"})", "invalid type: boolean `true`, expected u8 at line 1 column 14"},
      {R"({"small": [1], "text": "x"})", "invalid type: sequence, expected u8 at line 1 column 10"},
      {R"({"small": 1, "text": "x", "maybe": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"small": 1, "text": "x", "maybe": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u32 at line 1 column 55"},
      {R"({"small": 1, "text": "x", "list": null})",
       "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"small": 1, "text": "x", "list": [65536]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 40"},
      {R"({"small": 1, "text": "x", "color": "green"})", "ok"},
      {R"({"small": 1, "text": "x", "color": {"green": null}})", "ok"},
      {R"({"small": 1, "text": "x", "color": "pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 41"},
      {R"({"small": 1, "text": "x", "color": {"pink": null}})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 42"},
      {R"({"small": 1, "text": "x", "color": {"red": 1}})",
       "invalid type: integer `1`, expected unit at line 1 column 44"},
      {R"({"small": 1, "text": "x", "color": 3})",
       "invalid type: integer `3`, expected enum Color at line 1 column 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << c.in;
}

TEST(JsonRecords, ReadsValuesAndAliases) {
  // Keys come out of table order and the text arrives under its alias; 255 and 65535 are the
  // largest values their types hold.
  auto r = json::decode<ProbeCodec>(R"({"old_text": "t", "small": 255, "maybe": null, "list": [0, 65535],
                                        "color": "blue"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Probe{255, "t", std::nullopt, {0, 65535}, Color::Blue, std::nullopt}));
  // The array form stops after the third field, so the list, the color and the last text must come
  // out as defaults.
  auto a = json::decode<ProbeCodec>(R"([7, "t", 4294967295])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, (Probe{7, "t", 4294967295u, {}, Color::Red, std::nullopt}));
}

TEST(JsonWriter, IndentedAndCompactForms) {
  Probe p{3, "q\"\\\n\r\t\b\f\x01\x7f\xC3\xA9/", std::nullopt, {}, Color::Green, std::nullopt};
  auto indented = json::encode<ProbeCodec>(p, json::Writer::Style::Indented);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented,
            "{\n"
            "  \"small\": 3,\n"
            "  \"text\": \"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f\xC3\xA9/\",\n"
            "  \"maybe\": null,\n"
            "  \"list\": [],\n"
            "  \"color\": \"green\"\n"
            "}");
  p.list = {1, 2};
  // Builds the string from a count and a character, giving "o"; with a value present the key now
  // appears in the output.
  p.omitted.emplace(1, 'o');
  auto compact = json::encode<ProbeCodec>(p, json::Writer::Style::Compact);
  ASSERT_TRUE(compact);
  // The expected text leaves the raw literal for a moment because \x7f and the UTF-8 bytes would
  // stay plain backslash text inside one.
  EXPECT_EQ(*compact,
            R"({"small":3,"text":"q\"\\\n\r\t\b\f\u0001)" "\x7f\xC3\xA9/" R"(","maybe":null,"list":[1,2],"color":"green","omitted":"o"})");
  // What is written reads back as the same record.
  auto back = json::decode<ProbeCodec>(*compact);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // An empty list stays on one line even in the indented style, while a filled one puts each
  // element on its own line, two spaces deeper per level.
  auto nested = json::encode<json::List<json::List<json::U8>>>({{1}, {}}, json::Writer::Style::Indented);
  EXPECT_EQ(*nested, "[\n  [\n    1\n  ],\n  []\n]");
}

// A path is held as plain bytes and may not be valid UTF-8, which JSON text requires. Encoding
// therefore fails on the byte 0xFF instead of altering the path, while the valid pair C3 A9 passes
// through unescaped.
TEST(JsonWriter, PathsMustBeUtf8) {
  auto bad = json::encode<json::PathText>(std::string("/tmp/\xFF"), json::Writer::Style::Compact);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(*json::encode<json::PathText>(std::string("/tmp/\xC3\xA9"), json::Writer::Style::Compact),
            "\"/tmp/\xC3\xA9\"");
}

// The nested value sits under a key the record does not know, so it is skipped, not decoded. A
// skip that took one call frame per bracket would risk running out of stack at 200000 levels; the
// brackets balance, so the record itself must still be accepted.
TEST(JsonSkip, DeepNestingDoesNotExhaustTheStack) {
  std::string deep = R"({"small": 1, "text": "x", "deep": )" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  EXPECT_EQ(decode_error(deep), "ok");
}
