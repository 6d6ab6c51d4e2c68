/*
 * Compares and splits paths component by component, as the expectations for equality, file name,
 * parent and prefix all show. Repeated slashes, a trailing slash and a dot behind another
 * component make no difference, while a leading dot and ".." count as components. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tolva_qemu/base/path.h"

using namespace tolva_qemu;

TEST(PathEquality, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b", true},        {"/a//b", "/a/b", true},     {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},      {"./a", "a", false},         {"./a", "./a", true},
      {"/a/../b", "/b", false},      {"/A", "/a", false},         {"/a", "a", false},
      {"a/.", "a", true},            {"", "", true},              {"/", "//", true},
      {"/mnt/data", "/mnt/database", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(PathFileName, OrdinaryLastComponentOnly) {
  EXPECT_EQ(path_file_name("/usr/bin/tolva"), "tolva");
  EXPECT_EQ(path_file_name("tolva"), "tolva");
  EXPECT_EQ(path_file_name("/usr/bin/"), "bin");
  EXPECT_EQ(path_file_name("a/."), "a");
  EXPECT_FALSE(path_file_name("").has_value());
  EXPECT_FALSE(path_file_name("/").has_value());
  // ".." is a component but not an ordinary name, so it gives no file name and the search doesn't
  // fall back to "usr".
  EXPECT_FALSE(path_file_name("/usr/..").has_value());
}

TEST(PathParent, WithoutLastComponent) {
  EXPECT_EQ(path_parent("/usr/bin/tolva"), "/usr/bin");
  EXPECT_EQ(path_parent("/usr"), "/");
  // A lone relative name has the empty path as its parent, which is a value; only "/" and "" have
  // none.
  EXPECT_EQ(path_parent("a"), "");
  EXPECT_EQ(path_parent("a//b"), "a");
  EXPECT_FALSE(path_parent("/").has_value());
  EXPECT_FALSE(path_parent("").has_value());
}

TEST(PathPrefix, ComponentWise) {
  EXPECT_TRUE(path_starts_with("/mnt/data/x", "/mnt/data"));
  EXPECT_TRUE(path_starts_with("/mnt/data", "/mnt/data/"));
  EXPECT_FALSE(path_starts_with("/mnt/database", "/mnt/data"));
  EXPECT_TRUE(path_starts_with("/anything", "/"));
}

TEST(PathSingleComponent, OneOrdinaryNameOnly) {
  struct Case {
    // A std::string keeps its length past a NUL byte: as a C string, "a\0b" would shrink to "a"
    // and count as single.
    std::string name;
    bool single;
  } cases[] = {
      {"vault-7f3a", true},   {"a.b", true},      {"...", true},       {".hidden", true},
      {"a b", true},          {"\xff", true},     {"", false},         {"/", false},
      {".", false},           {"..", false},      {"a/b", false},      {"/abs/path", false},
      {"a/", false},          {"/a", false},      {"./a", false},      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_single_component(c.name), c.single) << "\"" << c.name << "\"";
  }
}
