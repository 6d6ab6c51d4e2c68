// Whether a save survives a power loss cannot be watched by pulling the plug, so this test
// watches what decides it: every fsync the save makes, passed on to the kernel by this
// executable's own fsync, which also notes what each descriptor is and what the document holds
// at that moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/cluster_state/store.h"

using namespace tolva_qemu;
using namespace tolva_qemu::cluster_state;

namespace {

struct Flush {
  bool directory;
  std::string path;
  std::string document;  // the document's content when the flush was asked for
};

std::vector<Flush> flushes;
std::string watched_document;
bool refuse_directory_flush = false;

std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st{};
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (!watched_document.empty()) {
    flushes.push_back({directory, fd_path(fd), tolva_test::read_text(watched_document)});
  }
  if (directory && refuse_directory_flush) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

const std::string kSlot = "s";

ClusterState state_named(const std::string& name) {
  ClusterState state;
  state.slot = kSlot;
  state.name = name;
  state.backend = Backend::Native;
  state.schematic_id = "abc";
  state.talos_version = "v1.7.0";
  state.created_at = "2026-01-01T00:00:00Z";
  return state;
}

class SaveDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_cluster_state_file(tmp.path(), state_named("old")).has_value());
    dir = std::filesystem::canonical(tmp.path() + "/clusters/s").string();
    document = dir + "/cluster-state.json";
    watched_document = document;
    flushes.clear();
  }
  void TearDown() override {
    watched_document.clear();
    refuse_directory_flush = false;
  }
  tolva_test::TempDir tmp;
  std::string dir;
  std::string document;
};

// The new content is flushed in its temporary file, renamed over the document, and then the
// directory holding the new entry is flushed.
TEST_F(SaveDurability, TheDirectoryIsFlushedAfterTheRename) {
  const ClusterState state = state_named("new");
  ASSERT_TRUE(write_cluster_state_file(tmp.path(), state).has_value());
  const std::string written = *encode_cluster_state_pretty(state);
  const std::string before = *encode_cluster_state_pretty(state_named("old"));

  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_FALSE(flushes[0].directory);
  EXPECT_TRUE(flushes[0].path.starts_with(dir + "/.cluster-state.json.")) << flushes[0].path;
  EXPECT_EQ(flushes[0].document, before) << "the file was flushed before the rename";
  EXPECT_TRUE(flushes[1].directory);
  EXPECT_EQ(flushes[1].path, dir);
  EXPECT_EQ(flushes[1].document, written) << "the directory was flushed after the rename";
}

TEST_F(SaveDurability, AFailedDirectoryFlushIsNotAFailedSave) {
  refuse_directory_flush = true;
  const ClusterState state = state_named("new");
  auto r = write_cluster_state_file(tmp.path(), state);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(tolva_test::read_text(document), *encode_cluster_state_pretty(state));
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_TRUE(flushes[1].directory);
}

}  // namespace
