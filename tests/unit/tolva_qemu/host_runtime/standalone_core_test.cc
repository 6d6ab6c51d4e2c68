// The standalone core's pid file read on its own: what its text is, whatever the retirement does
// with it (the retirement's tests follow the discovery and the removal end to end).

#include "tolva_qemu/host_runtime/standalone_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/files.h"

namespace tolva_qemu::host_runtime {
namespace {

// The pid file is read up to kPidFileReadLimit bytes; one byte more and it has no text at all.
TEST(CorePidFile, TextIsThatOfASmallUtf8File) {
  EXPECT_EQ(kPidFileReadLimit, 4096u);
  tolva_test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::filesystem::create_directories(dir.file("tier0-vault"));
  const std::string pid_file = dir.file("tier0-vault/tolva-core.pid");
  const std::string full(kPidFileReadLimit, '7');
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a pid", "1234\n", "1234\n"},
      {"the whole limit", full, full},
      {"one byte past the limit", full + "7", std::nullopt},
      {"not UTF-8", "12\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pid_file);
    if (c.content) tolva_test::write_text(pid_file, *c.content, 0644);
    const CorePidFile read(dir.path());
    EXPECT_EQ(read.text(), c.text);
    EXPECT_EQ(read.shown(), pid_file);
  }
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
