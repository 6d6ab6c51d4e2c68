#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tolva_qemu/base/text.h"

using namespace tolva_qemu;

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, then the next byte stands alone.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // Surrogates encoded in UTF-8 are invalid: each byte is replaced.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(PidLists, ListAndShellForms) {
  std::vector<uint32_t> none, some{3, 10, 7};
  EXPECT_EQ(pid_list(none), "[]");
  EXPECT_EQ(pid_list(some), "[3, 10, 7]");
  EXPECT_EQ(pids_joined(some), "3 10 7");
}

TEST(OptionalForm, QuotesAndEscapes) {
  std::string v = "/dev/\"x\"\\y\n";
  EXPECT_EQ(optional_debug(nullptr), "None");
  EXPECT_EQ(optional_debug(&v), "Some(\"/dev/\\\"x\\\"\\\\y\\n\")");
}

TEST(UnicodeWhiteSpace, TrimsEveryKindAtBothEndsAndNothingElse) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {" \t\n\v\f\r42\r\n", "42"},
      {"\xC2\x85" "42" "\xC2\xA0", "42"},                    // U+0085, U+00A0
      {"\xE1\x9A\x80" "42" "\xE2\x80\x8A", "42"},            // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9" "4 2" "\xE2\x80\xAF", "4 2"},  // inner space stays
      {"\xE2\x81\x9F" "42" "\xE3\x80\x80", "42"},            // U+205F, U+3000
      {"\xE2\x80\x8B" "42", "\xE2\x80\x8B" "42"},            // U+200B is not white space
      {"\xC2" "42" "\xC2", "\xC2" "42" "\xC2"},              // broken UTF-8 is not either
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
  }
  EXPECT_EQ(unicode_white_space_at("a\xE3\x80\x80", 1), 3u);
  EXPECT_EQ(unicode_white_space_at("a\xE3\x80", 1), 0u);  // cut short at the end of the text
}

TEST(ParseDecimal, DigitsOnlyWithinTheType) {
  EXPECT_EQ(parse_decimal<uint32_t>("0"), 0u);
  EXPECT_EQ(parse_decimal<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<uint64_t>("4294967296"), 4294967296u);
  for (const char* bad : {"", "4294967296", "+1", "-1", " 1", "1 ", "1a", "0x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_decimal<uint32_t>(bad));
  }
}
