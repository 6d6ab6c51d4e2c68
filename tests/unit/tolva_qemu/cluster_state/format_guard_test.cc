/*
 * Runs the format guard over raw document texts and checks when it objects to overwriting. It
 * needs no files, since the text and the path are both passed in, and the path serves only to
 * build the expected message.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolva_qemu/cluster_state/store.h"

using namespace tolva_qemu;
using namespace tolva_qemu::cluster_state;

// An objection needs valid JSON whose top-level object has an integer format above 2. Text that
// does not parse passes, as do 3.0, 3e0 and the string "3".
TEST(FormatGuard, RefusesOnlyIntegerFormatsAboveTwo) {
  struct Case {
    std::string_view text;
    // Kept as text because the message repeats the number digit for digit, even the 30-digit one,
    // which no 64-bit integer can hold.
    const char* stored;  // null: no objection
  } cases[] = {
      {R"({"format": 2})", nullptr},
      {R"({"format": 1})", nullptr},
      {R"({"format": 0})", nullptr},
      {R"({"format": -1})", nullptr},
      {R"({"format": -3})", nullptr},
      {R"({"format": 3.0})", nullptr},
      {R"({"format": 3e0})", nullptr},
      {R"({"format": "3"})", nullptr},
      {R"({"format": null})", nullptr},
      {R"({"slot": "s"})", nullptr},
      {R"([{"format": 3}])", nullptr},
      {R"(3)", nullptr},
      {R"({"format": 3)", nullptr},      // not JSON
      {R"({"format": 3} x)", nullptr},   // not JSON either
      {R"({"nested": {"format": 9}})", nullptr},
      {R"({"format": 5, "format": 2})", nullptr},  // the last member counts
      {R"({"format": 3})", "3"},
      {R"({"format": 5, "slot": {"unreadable": [true]}})", "5"},
      {R"({"format": 10})", "10"},
      {R"({"format": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {"{\n  \"slot\": 7,\n  \"format\": 4\n}", "4"},
  };
  for (const auto& c : cases) {
    auto s = check_format_guard(c.text, "/state/clusters/a/cluster-state.json");
    if (!c.stored) {
      EXPECT_TRUE(s) << c.text;
      continue;
    }
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().kind(), IoKind::None);
    EXPECT_EQ(s.error().messages(),
              std::vector<std::string>{std::string("/state/clusters/a/cluster-state.json was written by a newer Tolva "
                                                   "(cluster-state format ") +
                                       c.stored +
                                       "); this build writes format 2 and will not overwrite it. Use the newer build."})
        << c.text;
  }
}
