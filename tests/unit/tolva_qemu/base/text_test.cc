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
