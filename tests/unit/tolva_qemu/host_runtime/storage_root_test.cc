/*
 * Checks that a directory can be recognised later as lying on the same mount.
 * capture_mount_generation combines the directory's device with the mount-table line that
 * best_mount_match picks, and compare_mount_generations sets such a capture against an earlier one
 * and answers Unchanged, Unavailable or Remounted. check_storage_root joins both steps for a path.
 * The tables test matching and comparison on plain values; the later tests use real directories
 * and, as root, real mounts. A MountTable can be passed along to save reads of the table, and must
 * not change the answer.
 */
#include "tolva_qemu/host_runtime/storage_root.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/host_runtime_fixture.h"
#include "support/test_support.h"
#include "tolva_qemu/base/text.h"

namespace tolva_qemu::host_runtime {

// Readable failures for the answers compared below.
void PrintTo(const MountGeneration& g, std::ostream* os) {
  *os << "{dev " << g.dev_id << ", " << optional_debug(g.mount_point ? &*g.mount_point : nullptr) << ", "
      << optional_debug(g.mount_source ? &*g.mount_source : nullptr) << ", "
      << optional_debug(g.volume_uuid ? &*g.volume_uuid : nullptr) << "}";
}
// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they print, outside the unnamed one below.
void PrintTo(const Unchanged&, std::ostream* os) { *os << "Unchanged"; }
void PrintTo(const Unavailable& u, std::ostream* os) { *os << "Unavailable(" << u.message << ")"; }
void PrintTo(const Remounted& r, std::ostream* os) {
  *os << "Remounted(" << r.message << ", ";
  PrintTo(r.previous, os);
  *os << " -> ";
  PrintTo(r.current, os);
  *os << ")";
}

namespace {

// ---------------------------------------------------------------------------------------------
// Matching the runtime directory against mount-table text.

struct MatchCase {
  const char* name;
  std::string mountinfo;
  std::string path;
  std::optional<std::pair<std::string, std::string>> expected;  // mount point, source
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// A line in the layout of /proc/self/mountinfo: the fifth field is the mount point, and after the
// lone dash come the file system type and the source. The root is a prefix of every absolute path,
// so cases that start with this line fall back to / and /dev/sda1 when their other lines do not
// count.
constexpr const char* kRoot = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

class BestMountMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(BestMountMatch, PicksTheLongestComponentPrefixEarliestFirst) {
  const auto& c = GetParam();
  auto got = best_mount_match(c.mountinfo, c.path);
  if (!c.expected) {
    EXPECT_FALSE(got.has_value()) << got->mount_point;
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mount_point, c.expected->first);
  EXPECT_EQ(got->mount_source, c.expected->second);
}

// A mount point has to cover whole components: /mnt/data is no prefix of /mnt/database/rt. The
// longest one wins, and of equal ones the earlier line. In the table \040 is decoded to a space,
// but \011 is not decoded to a tab. A line without the dash, with four fields before it or with
// one after it is skipped, and the root line answers. The options at the end may be missing, as in
// the CRLF case.
INSTANTIATE_TEST_SUITE_P(
    Table, BestMountMatch,
    testing::Values(
        MatchCase{"RootOnly", kRoot, "/var/lib/tolva/runtime", {{"/", "/dev/sda1"}}},
        MatchCase{"Nested",
                  std::string(kRoot) +
                      "30 22 8:2 / /mnt rw shared:2 - ext4 /dev/sdb1 rw\n"
                      "31 30 8:3 / /mnt/data rw shared:3 - xfs /dev/sdc1 rw\n"
                      "32 30 8:4 / /mnt/database rw shared:4 - xfs /dev/sdd1 rw\n",
                  "/mnt/data/runtime",
                  {{"/mnt/data", "/dev/sdc1"}}},
        MatchCase{"NameThatOnlySharesBytesIsNoPrefix",
                  std::string(kRoot) + "31 22 8:3 / /mnt/data rw - xfs /dev/sdc1 rw\n", "/mnt/database/rt",
                  {{"/", "/dev/sda1"}}},
        MatchCase{"SpaceWrittenAs040",
                  std::string(kRoot) + "40 22 8:5 / /mnt/my\\040disk rw - exfat /dev/sde1 rw\n",
                  "/mnt/my disk/runtime",
                  {{"/mnt/my disk", "/dev/sde1"}}},
        MatchCase{"TabWrittenAs011NeverMatches",
                  std::string(kRoot) + "41 22 8:6 / /mnt/a\\011b rw - exfat /dev/sdf1 rw\n", "/mnt/a\tb/runtime",
                  {{"/", "/dev/sda1"}}},
        MatchCase{"StackedMountsEarlierLineWins",
                  std::string(kRoot) +
                      "50 22 0:40 / /run/tolva rw - tmpfs first rw\n"
                      "51 50 0:41 / /run/tolva rw - tmpfs second rw\n",
                  "/run/tolva",
                  {{"/run/tolva", "first"}}},
        MatchCase{"LineWithoutSeparatorSkipped",
                  std::string(kRoot) + "50 22 0:40 / /run/tolva rw shared:9 tmpfs first rw\n", "/run/tolva/x",
                  {{"/", "/dev/sda1"}}},
        MatchCase{"TooFewFrontFieldsSkipped", std::string(kRoot) + "50 22 / /run/tolva - tmpfs first rw\n",
                  "/run/tolva/x", {{"/", "/dev/sda1"}}},
        MatchCase{"TooFewBackFieldsSkipped", std::string(kRoot) + "50 22 0:40 / /run/tolva rw - tmpfs\n",
                  "/run/tolva/x", {{"/", "/dev/sda1"}}},
        MatchCase{"CrlfLineEnds",
                  "22 1 8:1 / / rw - ext4 /dev/sda1\r\n50 22 0:40 / /run/tolva rw - tmpfs first\r\n",
                  "/run/tolva/x",
                  {{"/run/tolva", "first"}}},
        MatchCase{"LastLineWithoutLineFeed", "22 1 8:1 / / rw - ext4 /dev/sda1 rw", "/x", {{"/", "/dev/sda1"}}},
        MatchCase{"UnicodeSpacesSeparateFields",
                  std::string(kRoot) + "50\u00a022\u30000:40\u2003/\u205f/run/tolva rw - tmpfs\u2028first rw\n",
                  "/run/tolva/x",
                  {{"/run/tolva", "first"}}},
        MatchCase{"RelativePathMatchesNothing", kRoot, "runtime", std::nullopt},
        MatchCase{"EmptyTable", "", "/x", std::nullopt}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Comparing generations.

MountGeneration gen(uint64_t dev, std::optional<std::string> mount_point, std::optional<std::string> source,
                    std::optional<std::string> uuid = std::nullopt) {
  return MountGeneration{dev, std::move(mount_point), std::move(source), std::move(uuid)};
}

struct CompareCase {
  const char* name;
  MountGeneration expected;
  MountGeneration observed;
  StorageRootStatus status;
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareMountGenerations : public testing::TestWithParam<CompareCase> {};

// The rules overlap, so their order shows. Equal device, mount point and source give Unchanged
// whatever the UUIDs say, so AAAA against BBBB passes. A lost or different mount point, or a
// different UUID, gives Unavailable even when the device differs as well. A difference that is
// left after that is a remount.
TEST_P(CompareMountGenerations, FirstApplyingRuleDecides) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_mount_generations(c.expected, c.observed), c.status);
  // The yes-or-no form must agree with the full one: true for Unchanged, false for both other
  // answers.
  EXPECT_EQ(same_mount_generation(c.expected, c.observed), std::holds_alternative<Unchanged>(c.status));
}

Remounted remounted(std::string message, MountGeneration a, MountGeneration b) {
  return Remounted{std::move(message), std::move(a), std::move(b)};
}

// An absent mount point is not treated alike on both sides: an expected /mnt/data that is now None
// is Unavailable, but an expected None that is now /mnt/data is Remounted. UUIDs are compared
// without regard to case, so ABCD-ef and abcd-EF are one volume and the device change from 5 to 6
// is a remount, while abc and abcd are two volumes. Mount points are compared as paths, which
// makes /mnt//data/ equal to /mnt/data.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareMountGenerations,
    testing::Values(
        CompareCase{"Identical", gen(5, "/mnt/data", "/dev/sdc1"), gen(5, "/mnt/data", "/dev/sdc1"), Unchanged{}},
        CompareCase{"MountPointsEqualAsPaths", gen(5, "/mnt//data/", "/dev/sdc1"), gen(5, "/mnt/data", "/dev/sdc1"),
                    Unchanged{}},
        CompareCase{"BothWithoutMount", gen(5, std::nullopt, std::nullopt), gen(5, std::nullopt, std::nullopt),
                    Unchanged{}},
        CompareCase{"UuidsIgnoredWhenAllElseEqual", gen(5, "/mnt/data", "src", "AAAA"),
                    gen(5, "/mnt/data", "src", "BBBB"), Unchanged{}},
        CompareCase{"FellThroughToParent", gen(5, "/mnt/data", "/dev/sdc1"), gen(1, "/", "/dev/sda1"),
                    Unavailable{R"(storage root fell through to a different mount (expected Some("/mnt/data"), observed Some("/")))"}},
        CompareCase{"MountPointLost", gen(5, "/mnt/data", "/dev/sdc1"), gen(5, std::nullopt, std::nullopt),
                    Unavailable{R"(storage root fell through to a different mount (expected Some("/mnt/data"), observed None))"}},
        CompareCase{"MountPointQuotedWithEscapes", gen(5, R"(/mnt/a"b\c)", "s"), gen(5, "/", "s"),
                    Unavailable{R"(storage root fell through to a different mount (expected Some("/mnt/a\"b\\c"), observed Some("/")))"}},
        CompareCase{"OtherVolumeUuid", gen(5, "/mnt/data", "s", "aaaa-1"), gen(6, "/mnt/data", "s", "bbbb-2"),
                    Unavailable{R"(different volume UUID mounted at Some("/mnt/data") (expected aaaa-1, observed bbbb-2))"}},
        CompareCase{"UuidOfOtherLength", gen(5, "/mnt/data", "s", "abc"), gen(6, "/mnt/data", "s", "abcd"),
                    Unavailable{R"(different volume UUID mounted at Some("/mnt/data") (expected abc, observed abcd))"}},
        CompareCase{"UuidDifferingOnlyInCaseIsSameVolume", gen(5, "/mnt/data", "s", "ABCD-ef"),
                    gen(6, "/mnt/data", "s", "abcd-EF"),
                    remounted(R"(storage root remounted under a new mount generation (dev 5 / Some("s") -> dev 6 / Some("s")))",
                              gen(5, "/mnt/data", "s", "ABCD-ef"), gen(6, "/mnt/data", "s", "abcd-EF"))},
        CompareCase{"OtherDevice", gen(5, "/mnt/data", "/dev/sdc1"), gen(7, "/mnt/data", "/dev/sdc1"),
                    remounted(R"(storage root remounted under a new mount generation (dev 5 / Some("/dev/sdc1") -> dev 7 / Some("/dev/sdc1")))",
                              gen(5, "/mnt/data", "/dev/sdc1"), gen(7, "/mnt/data", "/dev/sdc1"))},
        CompareCase{"OtherSourceSameDevice", gen(5, "/mnt/data", "first"), gen(5, "/mnt/data", "second"),
                    remounted(R"(storage root remounted under a new mount generation (dev 5 / Some("first") -> dev 5 / Some("second")))",
                              gen(5, "/mnt/data", "first"), gen(5, "/mnt/data", "second"))},
        CompareCase{"TableUnreadableAtStart", gen(5, std::nullopt, std::nullopt), gen(5, "/mnt/data", "src"),
                    remounted(R"(storage root remounted under a new mount generation (dev 5 / None -> dev 5 / Some("src")))",
                              gen(5, std::nullopt, std::nullopt), gen(5, "/mnt/data", "src"))}),
    [](const testing::TestParamInfo<CompareCase>& info) { return std::string(info.param.name); });

TEST(CheckStorageRoot, MissingPathIsUnavailableWithDisplayedPath) {
  tolva_test::TempDir dir;
  // The byte 0xFF is not valid UTF-8; the message must show it as U+FFFD.
  const std::string missing = dir.file("gone\xff");
  auto status = check_storage_root(gen(1, "/", "x"), missing);
  // The expected generation plays no part here: the path cannot be looked up, so there is nothing
  // to compare it with.
  EXPECT_EQ(status, StorageRootStatus(Unavailable{fmt::format("storage root {}/gone\uFFFD is unavailable: {}",
                                                              dir.path(), "No such file or directory")}));
  // A missing path gives no generation at all, rather than one with empty members.
  EXPECT_FALSE(capture_mount_generation(missing).has_value());
}

TEST(CaptureMountGeneration, FollowsLinksAndNeverFillsTheUuid) {
  tolva_test::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  auto real = capture_mount_generation(dir.file("real"));
  auto link = capture_mount_generation(dir.file("link"));
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE(link.has_value());
  // Both paths lead to one directory, so the link's own place must not enter the result.
  EXPECT_EQ(*real, *link);
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(real->dev_id, static_cast<uint64_t>(st.st_dev));
  EXPECT_TRUE(real->mount_point.has_value());
  EXPECT_FALSE(real->volume_uuid.has_value());
  EXPECT_EQ(check_storage_root(*real, dir.file("link")), StorageRootStatus(Unchanged{}));
}

TEST(MountTable, AnUnchangedTableIsReadOnceAndAnswersAsAFreshRead) {
  tolva_test::TempDir dir;
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_directory(dir.file("b"));
  MountTable table;
  // Each look at another directory than the last reads the table again; looks at the same one
  // do not, whatever path leads there.
  struct Look {
    std::string path;
    // The total since the table was made, not the reads of this look alone.
    size_t reads;
  };
  std::filesystem::create_directory_symlink(dir.file("a"), dir.file("to-a"));
  // to-a leads to the directory looked at last, so the count stays 1 under the new name. b is
  // another directory and brings it to 2, where the second look at b leaves it.
  const std::vector<Look> looks = {{dir.file("a"), 1}, {dir.file("a"), 1}, {dir.file("to-a"), 1},
                                   {dir.file("a"), 1}, {dir.file("b"), 2},  {dir.file("b"), 2}};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.path);
    auto held = capture_mount_generation(look.path, table);
    // This form takes no table and reads for itself, so it adds nothing to table.reads().
    auto fresh = capture_mount_generation(look.path);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(*held, *fresh);
    EXPECT_TRUE(held->mount_point.has_value());
    EXPECT_EQ(table.reads(), look.reads);
  }
  // The expected generation comes from the form without the table, and the table was last used for
  // b, so the check needs no third read.
  EXPECT_EQ(check_storage_root(*capture_mount_generation(dir.file("b")), dir.file("b"), table),
            StorageRootStatus(Unchanged{}));
  EXPECT_EQ(table.reads(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Real mounts. Each scenario runs this same test again in a private mount namespace (root
// only), so its tmpfs mounts never reach the host and vanish with the child.

using tolva_test::in_private_mount_namespace;

// Mounts a tmpfs limited to 1 MiB. A tmpfs has no backing device, so source is free text, and the
// tests use it as a label to find again in mount_source. On failure the reason is recorded here,
// and the caller's ASSERT_TRUE on the result ends the test.
bool mount_tmpfs(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), "tmpfs", 0, "size=1m") == 0) return true;
  ADD_FAILURE() << "mount " << target << ": " << std::strerror(errno);
  return false;
}

// The check through a mount table held since the start of a scenario, which must answer what
// a fresh read of the table answers.
StorageRootStatus checked(const MountGeneration& expected, const std::string& path, MountTable& table) {
  // The second check does not go through the table, so callers can still count the held table's
  // reads exactly. A disagreement is recorded without stopping, and the caller gets the held
  // answer.
  StorageRootStatus held = check_storage_root(expected, path, table);
  EXPECT_EQ(held, check_storage_root(expected, path)) << "the held table answers otherwise";
  return held;
}

// The answer for a directory that now lies on another mount than `mount_point`.
void expect_fell_through(const StorageRootStatus& status, const std::string& mount_point) {
  const auto* u = std::get_if<Unavailable>(&status);
  ASSERT_NE(u, nullptr);
  // The observed mount point is left out of the comparison, because it depends on where the
  // temporary directory lies.
  EXPECT_TRUE(u->message.starts_with(fmt::format(
      "storage root fell through to a different mount (expected Some(\"{}\"), observed Some(\"", mount_point)))
      << u->message;
}

class StorageRootMounts : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
};

TEST_F(StorageRootMounts, AnotherTmpfsAtTheSamePointIsRemounted) {
  // Where this is false the test is done. What follows runs only inside the private namespace, so
  // the call has to come before the first mount.
  if (!in_private_mount_namespace()) return;
  tolva_test::TempDir dir;
  // The mount table lists resolved paths, so a symbolic link in the temporary path would spoil the
  // comparison of mount_point with rt.
  const std::string rt = tolva_test::canonical(dir.path()) + "/rt";
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  ASSERT_TRUE(mount_tmpfs("tolva-first", rt));
  MountTable table;
  auto first = capture_mount_generation(rt, table);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->mount_point, rt);
  EXPECT_EQ(first->mount_source, "tolva-first");
  EXPECT_EQ(checked(*first, rt, table), StorageRootStatus(Unchanged{}));
  EXPECT_EQ(table.reads(), 1u);

  // This one goes on top of the first, which stays in the table underneath it.
  ASSERT_TRUE(mount_tmpfs("tolva-second", rt));
  auto status = checked(*first, rt, table);
  EXPECT_EQ(table.reads(), 2u);
  auto* r = std::get_if<Remounted>(&status);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->previous, *first);
  // The stacked mount is told apart by its device alone: of two lines with the same mount
  // point the earlier one, the covered mount, names the source.
  EXPECT_NE(r->current.dev_id, first->dev_id);
  EXPECT_EQ(r->current.mount_source, "tolva-first");
  EXPECT_EQ(r->message, fmt::format("storage root remounted under a new mount generation (dev {} / "
                                    "Some(\"tolva-first\") -> dev {} / Some(\"tolva-first\"))",
                                    first->dev_id, r->current.dev_id));

  // With the upper mount gone the first one shows through again.
  ASSERT_EQ(::umount2(rt.c_str(), 0), 0);
  // The first tmpfs was covered but not unmounted, so its device number is still the one captured
  // at the start.
  EXPECT_EQ(checked(*first, rt, table), StorageRootStatus(Unchanged{}));
  ASSERT_EQ(::umount2(rt.c_str(), 0), 0);
}

TEST_F(StorageRootMounts, UnmountedVolumeFallsThroughToTheSamePathOnTheParent) {
  if (!in_private_mount_namespace()) return;
  tolva_test::TempDir dir;
  const std::string mnt = tolva_test::canonical(dir.path()) + "/mnt";
  const std::string rt = mnt + "/rt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);  // on the parent, hidden while the volume is mounted
  ASSERT_TRUE(mount_tmpfs("tolva-volume", mnt));
  // The same path again, now inside the volume. Both directories are needed: without the one on
  // the parent, the path would be missing after the unmount and the answer would be the
  // Unavailable of a failed lookup.
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  MountTable table;
  auto expected = capture_mount_generation(rt, table);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->mount_point, mnt);

  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0);
  expect_fell_through(checked(*expected, rt, table), mnt);
}

// A bind mount of the directory onto itself leaves the path on the same directory (device and
// inode), so only the kernel's change notice tells the held table that it must be read again.
TEST_F(StorageRootMounts, AMountThatKeepsTheDirectoryIsSeenThroughTheChangeNotice) {
  if (!in_private_mount_namespace()) return;
  tolva_test::TempDir dir;
  const std::string rt = tolva_test::canonical(dir.path()) + "/rt";
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  MountTable table;
  auto expected = capture_mount_generation(rt, table);
  ASSERT_TRUE(expected.has_value());
  // The test needs a start where rt is not a mount point itself, or the bind mount would leave the
  // matched mount point as it was.
  ASSERT_NE(expected->mount_point, rt);
  EXPECT_EQ(checked(*expected, rt, table), StorageRootStatus(Unchanged{}));
  EXPECT_EQ(table.reads(), 1u);

  ASSERT_EQ(::mount(rt.c_str(), rt.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto status = checked(*expected, rt, table);
  // Device and directory are still the same, yet the answer is not Unchanged. The longest match
  // has moved from the parent's mount point to rt, and a different mount point counts as falling
  // through.
  auto* u = std::get_if<Unavailable>(&status);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->message.ends_with(fmt::format("observed Some(\"{}\"))", rt))) << u->message;
  EXPECT_EQ(table.reads(), 2u);
  // Read once per change, not once per look.
  EXPECT_EQ(checked(*expected, rt, table), status);
  EXPECT_EQ(table.reads(), 2u);

  // Removing the mount changes the table too and costs the third read. The parent's mount then
  // answers as it did at the start.
  ASSERT_EQ(::umount2(rt.c_str(), 0), 0);
  EXPECT_EQ(checked(*expected, rt, table), StorageRootStatus(Unchanged{}));
  EXPECT_EQ(table.reads(), 3u);
}

// Renaming a directory above a mount point moves the mount in the table without the kernel's
// change notice. A new directory at the old path is another directory, so the table is read
// again and the path is seen to fall through, as a fresh read sees it: for a volume of its own
// (another device) and for a bind mount of the parent's own file system (the same device).
TEST_F(StorageRootMounts, ADirectoryRenamedAboveTheMountIsSeenWithoutANotice) {
  if (!in_private_mount_namespace()) return;
  for (const bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
    tolva_test::TempDir dir;
    const std::string top = tolva_test::canonical(dir.path());
    const std::string mnt = top + "/a/mnt";
    const std::string rt = mnt + "/rt";
    std::filesystem::create_directories(mnt);
    // Needed in the bind round, where its rt appears as mnt/rt through the mount; the tmpfs round
    // starts empty and makes its own.
    std::filesystem::create_directories(top + "/bound/rt");
    if (bind) {
      ASSERT_EQ(::mount((top + "/bound").c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(mount_tmpfs("tolva-volume", mnt));
      ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
    }
    MountTable table;
    auto expected = capture_mount_generation(rt, table);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->mount_point, mnt);

    // A mount point itself cannot be renamed, but a directory above it can, and the mount goes
    // along to b/mnt.
    ASSERT_EQ(::rename((top + "/a").c_str(), (top + "/b").c_str()), 0);
    // Builds a/mnt/rt again as plain directories on the parent, so the old path can be looked up
    // but no longer leads into the mount.
    std::filesystem::create_directories(rt);
    expect_fell_through(checked(*expected, rt, table), mnt);
    // One read for the capture and one for the new directory. In the bind round both directories
    // have the same device, so the device alone could not have prompted the second read.
    EXPECT_EQ(table.reads(), 2u);
    ASSERT_EQ(::umount2((top + "/b/mnt").c_str(), 0), 0);
  }
}

TEST_F(StorageRootMounts, RemovedDirectoryIsUnavailable) {
  if (!in_private_mount_namespace()) return;
  tolva_test::TempDir dir;
  const std::string mnt = tolva_test::canonical(dir.path()) + "/mnt";
  const std::string rt = mnt + "/rt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  ASSERT_TRUE(mount_tmpfs("tolva-volume", mnt));
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  auto expected = capture_mount_generation(rt);
  ASSERT_TRUE(expected.has_value());

  // The volume stays mounted and only the directory goes. By its text alone the path would still
  // match mnt in the table, so the failed lookup has to decide.
  ASSERT_EQ(::rmdir(rt.c_str()), 0);
  EXPECT_EQ(check_storage_root(*expected, rt),
            StorageRootStatus(Unavailable{
                fmt::format("storage root {} is unavailable: No such file or directory", rt)}));
  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0);
}

}  // namespace
}  // namespace tolva_qemu::host_runtime
