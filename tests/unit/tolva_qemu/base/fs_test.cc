// Reading the small files of the program against what may stand in their place. Every read runs
// in a bounded child: on a FIFO or /dev/zero a faulty read hangs or grows, and must fail the test
// rather than block it or exhaust the host.

#include "tolva_qemu/base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/test_support.h"

using namespace tolva_qemu;
using tolva_test::HostileFile;
using tolva_test::TempDir;

namespace {

std::string read_line(const Path& path, std::optional<std::size_t> limit) {
  auto r = limit ? read_file(path, *limit) : read_file(path);
  if (!r) return tolva_test::error_line(r.error());
  return r->size() <= 16 ? "ok: " + *r : "ok: " + std::to_string(r->size()) + " bytes";
}

void sparse_file(const std::string& path, off_t size) {
  tolva_test::write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

}  // namespace

TEST(ReadFile, OnlyRegularFilesUpToTheLimit) {
  TempDir tmp;
  const std::string bad_utf8 = tmp.file("fifo-\xff");
  struct Case {
    std::string what;
    std::function<std::string()> make;  // returns the path to read
    std::optional<std::size_t> limit;  // none: the default
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a file of exactly the limit", [&] { tolva_test::write_text(tmp.file("three"), "abc"); return tmp.file("three"); },
       3, "ok: abc"},
      {"an empty file", [&] { tolva_test::write_text(tmp.file("empty"), ""); return tmp.file("empty"); }, 3, "ok: "},
      {"one byte past the limit", [&] { return tmp.file("three"); }, 2,
       "invalid-data: " + tmp.file("three") + " is larger than 2 bytes"},
      {"a FIFO without writer",
       [&] { tolva_test::place_hostile_file(HostileFile::Fifo, tmp.file("fifo")); return tmp.file("fifo"); },
       kFileReadLimit, "invalid-data: " + tmp.file("fifo") + " is not a regular file"},
      {"a link to /dev/zero",
       [&] { tolva_test::place_hostile_file(HostileFile::DevZeroLink, tmp.file("zero")); return tmp.file("zero"); },
       kFileReadLimit, "invalid-data: " + tmp.file("zero") + " is not a regular file"},
      {"a directory", [&] { return tmp.path(); }, kFileReadLimit,
       "invalid-data: " + tmp.path() + " is not a regular file"},
      {"a path that is not UTF-8, shown with the replacement character",
       [&] { tolva_test::place_hostile_file(HostileFile::Fifo, bad_utf8); return bad_utf8; }, kFileReadLimit,
       "invalid-data: " + tmp.file("fifo-\uFFFD") + " is not a regular file"},
      {"a missing file", [&] { return tmp.file("missing"); }, kFileReadLimit,
       "not-found: No such file or directory (os 2)"},
      // /proc reports no size: only the bounded read itself can stop there.
      {"a file that reports no size", [] { return std::string("/proc/self/mountinfo"); }, 16,
       "invalid-data: /proc/self/mountinfo is larger than 16 bytes"},
      {"the record and document limit, exactly",
       [&] { sparse_file(tmp.file("16m"), kFileReadLimit); return tmp.file("16m"); }, std::nullopt,
       "ok: 16777216 bytes"},
      {"the record and document limit, one byte more",
       [&] { sparse_file(tmp.file("16m+1"), kFileReadLimit + 1); return tmp.file("16m+1"); }, std::nullopt,
       "invalid-data: " + tmp.file("16m+1") + " is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    auto run = tolva_test::run_bounded([&] { return read_line(path, c.limit); });
    EXPECT_EQ(run.answer(), c.expected);
  }
}

// A regular file is read up to the size it reports, and a read that comes back short at that size
// is the last: the end needs no read of its own. A file that reports no size is read until a read
// returns nothing.
TEST(ReadFile, ARegularFileTakesNoReadBeyondItsSize) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::size_t size;
    uint64_t reads;
  };
  const Case cases[] = {
      {"a record's size", 423, 1},
      {"empty", 0, 1},
      {"one buffer and a little", 16384 + 100, 2},
      {"exactly one buffer: the end is seen by a read of its own", 16384, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text(c.size, 'x');
    tolva_test::write_text(tmp.file("file"), text);
    Result<std::string> read;
    EXPECT_EQ(tolva_test::read_calls_of([&] { read = read_file(tmp.file("file")); }), c.reads);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(*read, text);
  }
  Result<std::string> status;
  EXPECT_GE(tolva_test::read_calls_of([&] { status = read_file("/proc/self/status"); }), 2u);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nUid:"), std::string::npos) << "a file without a size is read to its end";
}

static std::string said(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error().chain(); }

static std::string said(const Result<RemovalIfSame>& r) {
  if (!r) return "error: " + r.error().chain();
  switch (*r) {
    case RemovalIfSame::Removed: return "removed";
    case RemovalIfSame::Gone: return "gone";
    case RemovalIfSame::Replaced: return "replaced";
  }
  return "?";
}

// Working relative to a directory opened once: what its path leads to later changes nothing
// about where the descriptor acts, and tells whether the directory is still there.
TEST(DirectoryDescriptor, OpenedWithoutFollowingALinkAndComparedWithItsPath) {
  TempDir tmp;
  const std::string dir = tmp.file("dir");
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory_symlink(dir, tmp.file("link"));
  auto refused = open_directory(tmp.file("link"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().os_code() == ELOOP || refused.error().os_code() == ENOTDIR) << refused.error().chain();

  auto opened = open_resolved_directory(tmp.file("link"));
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->path, std::filesystem::canonical(dir).string());
  const int fd = opened->fd.get();
  EXPECT_EQ(said(directory_still_at(fd, dir)), "true");

  std::filesystem::rename(dir, tmp.file("moved"));
  EXPECT_EQ(said(directory_still_at(fd, dir)), "false") << "moved away";
  std::filesystem::create_directory(dir);
  EXPECT_EQ(said(directory_still_at(fd, dir)), "false") << "replaced by another directory";
  // Still the moved directory: a file made through the descriptor lands there.
  tolva_test::write_text(tmp.file("moved/inside"), "x");
  auto read = read_file_at(fd, "inside", "inside");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, "x");
}

TEST(DirectoryDescriptor, EntryNamesAreSingleComponents) {
  TempDir tmp;
  auto opened = open_resolved_directory(tmp.path());
  ASSERT_TRUE(opened);
  for (const char* name : {"", ".", "..", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(stat_at(opened->fd.get(), name));
    EXPECT_FALSE(read_file_at(opened->fd.get(), name, name));
    EXPECT_FALSE(exchange_at(opened->fd.get(), name, "x"));
  }
}

// A file is deleted only while it is still the one noted; a link in its place is the link's own
// entry (never followed), and a file rewritten in place is still the same file.
TEST(RemoveIfSame, DeletesOnlyTheFileThatWasNoted) {
  TempDir tmp;
  auto opened = open_resolved_directory(tmp.path());
  ASSERT_TRUE(opened);
  const int fd = opened->fd.get();
  auto note = [&](const std::string& name) {
    auto st = stat_at(fd, name);
    if (!st) throw std::runtime_error("stat_at " + name + ": " + st.error().chain());
    return identity_of(*st);
  };

  tolva_test::write_text(tmp.file("same"), "a");
  const FileIdentity same = note("same");
  tolva_test::write_text(tmp.file("same"), "rewritten in place");
  EXPECT_EQ(said(remove_if_same_at(fd, "same", same)), "removed");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("same")));
  EXPECT_EQ(said(remove_if_same_at(fd, "same", same)), "gone");

  tolva_test::write_text(tmp.file("replaced"), "old");
  const FileIdentity old = note("replaced");
  tolva_test::publish_text(tmp.file("replaced"), "new");
  EXPECT_EQ(said(remove_if_same_at(fd, "replaced", old)), "replaced");
  EXPECT_EQ(tolva_test::read_text(tmp.file("replaced")), "new");

  tolva_test::write_text(tmp.file("target"), "kept");
  std::filesystem::create_symlink(tmp.file("target"), tmp.file("link"));
  EXPECT_EQ(said(remove_if_same_at(fd, "link", note("target"))), "replaced")
      << "the link is not its target";
  EXPECT_EQ(said(remove_if_same_at(fd, "link", note("link"))), "removed");
  EXPECT_EQ(tolva_test::read_text(tmp.file("target")), "kept");
}

TEST(ExchangeAt, SwapsTwoEntriesAndNeedsBoth) {
  TempDir tmp;
  auto opened = open_resolved_directory(tmp.path());
  ASSERT_TRUE(opened);
  tolva_test::write_text(tmp.file("a"), "A");
  tolva_test::write_text(tmp.file("b"), "B");
  ASSERT_TRUE(exchange_at(opened->fd.get(), "a", "b"));
  EXPECT_EQ(tolva_test::read_text(tmp.file("a")), "B");
  EXPECT_EQ(tolva_test::read_text(tmp.file("b")), "A");
  auto missing = exchange_at(opened->fd.get(), "a", "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(tolva_test::read_text(tmp.file("a")), "B");
}

// The one-lookup resolution answers as realpath does, whatever the depth and whatever links and
// dot components lie on the way, and fails as the lookup does where nothing is there.
TEST(LookUpResolved, GivesRealpathsAnswerAndTheMetadataOfWhatItResolved) {
  TempDir tmp;
  const std::string deep = tmp.file("a/b/c/d/e/f/g/h");
  std::filesystem::create_directories(deep);
  std::filesystem::create_directory_symlink(tmp.file("a/b/c"), tmp.file("to-c"));
  std::filesystem::create_directory_symlink("../../d", tmp.file("a/b/c/d/e/up"));  // relative
  std::filesystem::create_directory_symlink(tmp.file("to-c"), tmp.file("to-to-c"));
  tolva_test::write_text(tmp.file("a/file"), "x");
  ASSERT_EQ(::chdir(tmp.file("a/b").c_str()), 0);
  const std::vector<std::string> paths = {
      "/",
      tmp.path(),
      tmp.file("a"),
      tmp.file("a/b/c/d"),
      deep,
      deep + "/",
      tmp.file("a//b/./c/../c/d/e/f/g/h"),
      tmp.file("to-c/d/e"),
      tmp.file("to-to-c/d/e/up/e/f"),
      tmp.file("a/b/c/d/e/up"),
      tmp.file("a/file"),
      "c/d",
      ".",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto lookup = look_up_resolved(path);
    ASSERT_TRUE(lookup) << lookup.error().chain();
    char* real = ::realpath(path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(lookup->resolved, std::optional<Path>(real));
    std::free(real);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(lookup->st.st_dev, st.st_dev);
    EXPECT_EQ(lookup->st.st_ino, st.st_ino);
  }
  ASSERT_EQ(::chdir("/"), 0);

  std::filesystem::create_directory_symlink(tmp.file("nowhere"), tmp.file("dangling"));
  for (const std::string& missing : {tmp.file("missing"), tmp.file("a/b/missing/c"), tmp.file("dangling"),
                                    tmp.file("a/file/under-a-file")}) {
    SCOPED_TRACE(missing);
    ASSERT_EQ(::realpath(missing.c_str(), nullptr), nullptr);
    const int realpath_errno = errno;
    auto lookup = look_up_resolved(missing);
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().os_code(), realpath_errno) << lookup.error().chain();
  }
  auto missing = look_up_resolved(tmp.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

namespace {

// The size of this process's descriptor table, as /proc/self/status shows it.
size_t descriptor_table_size() {
  const std::string status = tolva_test::read_text("/proc/self/status");
  const size_t at = status.find("\nFDSize:");
  if (at == std::string::npos) throw std::runtime_error("no FDSize in /proc/self/status");
  return std::stoul(status.substr(at + 8));
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

// The table is grown at once to what is asked (never past the limit of open files), and nothing
// is left open.
TEST(ReserveDescriptorTable, GrowsTheTableOnceAndLeavesNothingOpen) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t before = descriptor_table_size();
  const size_t wanted = std::min<size_t>(before * 4, limit.rlim_cur);
  ASSERT_GT(wanted, before) << "the limit of open files leaves no room to grow";
  const size_t open_before = open_descriptors();
  reserve_descriptor_table(wanted);
  EXPECT_GE(descriptor_table_size(), wanted);
  EXPECT_EQ(open_descriptors(), open_before);
  // Past the limit it stops at the limit.
  reserve_descriptor_table(static_cast<size_t>(limit.rlim_cur) * 4);
  EXPECT_EQ(open_descriptors(), open_before);
}
