// Whose files the guardian obeys, on real files and directories: owners and modes set with chown
// and chmod (the tests run as root), a second uid played by a child that changed its user, links
// put in on the way.

#include "tolva_qemu/base/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace tolva_qemu;
using tolva_test::TempDir;

namespace {

// Owner of the files that are neither root's nor, while the tests run as root, the guardian's. The
// expected messages spell the number out as "uid 1000", so a change here has to be made there too.
constexpr uid_t kOtherUser = 1000;

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// calling test carries on with the failure recorded.
void make_dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  // The mode is set last and by chmod, because mkdir's mode is cut by the umask: with umask 022 a
  // requested 0777 would come out as 0755, and the cases for directories open to all would test
  // nothing. It also sets the sticky bit of 01777.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  // ReadTrustedFileAt compares the bytes it reads with this content.
  tolva_test::write_text(path, "text");
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Folds success and failure into one string, so a table can hold "trusted" or the full error text
// and one EXPECT_EQ covers both.
std::string outcome(const Status& s) { return s ? "trusted" : s.error().chain(); }

// The same for calls that return a value; the value is dropped, and tests that need it look at the
// result themselves.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "trusted";
  return r.error().chain();
}

struct stat stat_of(const std::string& path) {
  struct stat st{};
  // lstat describes a link itself instead of its target. Failure throws because ASSERT cannot be
  // used in a function that returns a value.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st;
}

// `f` run in a child that has become `uid` (group `gid`, no supplementary groups): its answer.
std::string as_user(uid_t uid, gid_t gid, const std::function<std::string()>& f) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The order matters: groups and gid go first, while the child is still root, since after
    // setresuid it would lack the privilege to change them. Real, effective and saved ids are all
    // set, and `f` runs only if the three calls succeeded, so a failed switch cannot pass for an
    // answer given as root.
    std::string answer = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                                 ::setresuid(uid, uid, uid) == 0
                             ? f()
                             : "cannot change user";
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[512];
  // Reads until end of file, which comes once the child exits, as the parent has closed its own
  // write end. Reading before waitpid keeps a child with an answer larger than the pipe's buffer
  // from blocking in write while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// A user of this host whose own group carries its name and no other member (a user-private
// group): the group write bit of that user's files is no one else's write.
std::optional<std::pair<uid_t, gid_t>> user_with_private_group(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) return std::nullopt;
  const group* gr = ::getgrgid(pw->pw_gid);
  // A primary group shared by several users, such as one named "users", does not carry the user's
  // name and gives nullopt.
  if (!gr || std::string(gr->gr_name) != pw->pw_name) return std::nullopt;
  // The ids are copied out, since getpwuid's result lies in static storage that a later lookup may
  // overwrite.
  return std::pair{pw->pw_uid, pw->pw_gid};
}

}  // namespace

TEST(CheckTrusted, OwnerAndWritersDecide) {
  TempDir tmp;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    // Empty stands for a trusted file; otherwise this text goes between the path and ": not
    // trusted".
    std::string expected;  // after the path
  };
  // Group 1 (daemon) is nobody's private group; root's own group (0, "root") is root's.
  const Case cases[] = {
      {"root's, 0644", 0644, 0, 0, ""},
      {"root's, writable by its private group", 0664, 0, 0, ""},
      {"root's, writable by another group", 0664, 0, 1, " is owned by uid 0 and writable by group gid 1 (mode 0664)"},
      {"root's, writable by others", 0646, 0, 0, " is owned by uid 0 and writable by others (mode 0646)"},
      {"another user's, 0644", 0644, kOtherUser, kOtherUser, " is owned by uid 1000 (mode 0644)"},
      {"another user's, open to all", 0666, kOtherUser, 0,
       " is owned by uid 1000 and writable by others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's index is the file name, "0" to "5", so each case has its own file. `c` has to
    // stay a reference into `cases`: the subtraction means nothing for a copy.
    const std::string path = tmp.file(std::to_string(&c - cases));
    make_file(path, c.mode, c.uid, c.gid);
    EXPECT_EQ(outcome(check_trusted(stat_of(path), "runtime record", path)),
              c.expected.empty() ? "trusted" : "runtime record " + path + c.expected + ": not trusted");
  }
}

// For a guardian of another user, its own files are trusted and root's too, while a third user's
// are not; its private group may write, another group may not.
TEST(CheckTrusted, TheGuardiansOwnUserAndItsPrivateGroup) {
  auto user = user_with_private_group(kOtherUser);
  // The user has to exist on the host, because its group can only count as private if the user and
  // group databases say so.
  if (!user) GTEST_SKIP() << "no user 1000 with a group of its own name on this host";
  const auto [uid, gid] = *user;
  TempDir tmp;
  // The child is no longer root and needs search permission on the temporary directory to lstat
  // the files in it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string own = tmp.file("own"), own_group = tmp.file("own-group"), roots = tmp.file("roots"),
                    other_group = tmp.file("other-group"), third = tmp.file("third");
  make_file(own, 0644, uid, gid);
  make_file(own_group, 0664, uid, gid);
  make_file(roots, 0644, 0, 0);
  make_file(other_group, 0664, uid, 0);
  // chown takes any number, so this third user needs no account.
  make_file(third, 0644, 4242, 4242);
  // Runs in the forked child, under that user's ids. What it changes in memory is lost to the
  // parent; only the returned string comes back, through the pipe.
  const auto answer = as_user(uid, gid, [&] {
    std::string out;
    for (const auto& path : {own, own_group, roots, other_group, third}) {
      out += outcome(check_trusted(stat_of(path), "document", path)) + "\n";
    }
    return out;
  });
  // One line per file, in the order of the loop. Group 0 is refused here though the test above
  // accepts it on root's file: it is root's private group, not this user's.
  EXPECT_EQ(answer, "trusted\ntrusted\ntrusted\n"
                    "document " + other_group + " is owned by uid " + std::to_string(uid) +
                    " and writable by group gid 0 (mode 0664): not trusted\n"
                    "document " + third + " is owned by uid 4242 (mode 0644): not trusted\n");
}

// A sticky directory counts differently by position: others may add entries to /t but not rename
// or remove root's, so root's /t/run passes, while /t itself, as the directory to open, is
// refused.
TEST(OpenTrustedDirectory, EveryDirectoryOnTheWayCounts) {
  TempDir tmp;
  const std::string root = tmp.path();
  // Keeps the temporary directory itself from being the reason for a refusal, so each message
  // names the directory its case made.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the path to open
    std::string expected;
  };
  // The cases share one tree and their order matters: each `make` runs just before its check, and
  // later cases use what earlier ones built, such as /a/run behind the links, /t, /w and /u/run.
  const std::vector<Case> cases = {
      {"a private tree", [&] { make_dir(root + "/a", 0755); make_dir(root + "/a/run", 0700); return root + "/a/run"; },
       "trusted"},
      {"under a root-owned sticky directory open to all",
       [&] { make_dir(root + "/t", 01777); make_dir(root + "/t/run", 0700); return root + "/t/run"; }, "trusted"},
      {"a root-owned sticky directory open to all itself", [&] { return root + "/t"; },
       "runtime directory " + root + "/t is owned by uid 0 and writable by others (mode 1777): not trusted"},
      {"under a directory open to all, without the sticky bit",
       [&] { make_dir(root + "/w", 0777); make_dir(root + "/w/run", 0700); return root + "/w/run"; },
       "runtime directory " + root + "/w/run lies under " + root +
           "/w, which is owned by uid 0 and writable by others (mode 0777): not trusted"},
      {"under another user's directory",
       [&] { make_dir(root + "/u", 0755, kOtherUser, kOtherUser); make_dir(root + "/u/run", 0700); return root + "/u/run"; },
       "runtime directory " + root + "/u/run lies under " + root + "/u, which is owned by uid 1000 (mode 0755): not trusted"},
      {"another user's directory",
       [&] { make_dir(root + "/v", 0700, kOtherUser, kOtherUser); return root + "/v"; },
       "runtime directory " + root + "/v is owned by uid 1000 (mode 0700): not trusted"},
      // A link on the way is resolved once: what is checked is the directory it leads to.
      {"through a link to a private directory",
       [&] { std::filesystem::create_directory_symlink(root + "/a", root + "/link"); return root + "/link/run"; },
       "trusted"},
      {"through a link to a directory under another user's",
       [&] { std::filesystem::create_directory_symlink(root + "/u/run", root + "/link-u"); return root + "/link-u"; },
       "runtime directory " + root + "/link-u lies under " + root + "/u, which is owned by uid 1000 (mode 0755): not trusted"},
      // Resolving first and checking what it gave would follow a link another user can change
      // into a directory that passes: the link counts where it stands.
      {"through a link in a directory open to all, to a private directory",
       [&] { std::filesystem::create_directory_symlink(root + "/a/run", root + "/w/l"); return root + "/w/l"; },
       "runtime directory " + root + "/w/l lies under " + root +
           "/w, which is owned by uid 0 and writable by others (mode 0777): not trusted"},
      {"through another user's link in a sticky directory",
       [&] {
         std::filesystem::create_directory_symlink(root + "/a/run", root + "/t/theirs");
         // lchown changes the link, not its target: chown would hand /a/run to uid 1000 and make
         // the next case, root's link to the same directory, fail. EXPECT is used because the
         // lambda returns a string.
         EXPECT_EQ(::lchown((root + "/t/theirs").c_str(), kOtherUser, kOtherUser), 0);
         return root + "/t/theirs";
       },
       "runtime directory " + root + "/t/theirs is reached through the link " + root +
           "/t/theirs, owned by uid 1000 in a directory open to all (mode 1777): not trusted"},
      {"through root's link in a sticky directory",
       [&] { std::filesystem::create_directory_symlink(root + "/a/run", root + "/t/roots"); return root + "/t/roots"; },
       "trusted"},
      {"nothing there", [&] { return root + "/absent"; },
       root + "/absent: stat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    auto opened = open_trusted_directory(path, "runtime directory");
    EXPECT_EQ(outcome(opened), c.expected);
    if (opened) {
      // The descriptor is the directory checked, opened for reading, on the resolved path.
      EXPECT_EQ(opened->path, tolva_test::canonical(path));
      struct stat st{};
      ASSERT_EQ(::fstat(opened->fd.get(), &st), 0);
      // Compares the open descriptor with an lstat of the resolved path, so a descriptor on some
      // other directory would show even if the reported path were right.
      EXPECT_EQ(identity_of(st), identity_of(stat_of(tolva_test::canonical(path))));
      EXPECT_NE(::fcntl(opened->fd.get(), F_GETFL) & O_ACCMODE, O_PATH);
    }
  }
  // The kind is kept beside the text, so a caller can tell a directory that is absent from one
  // that is not trusted.
  EXPECT_EQ(open_trusted_directory(root + "/absent", "runtime directory").error().kind(), IoKind::NotFound);
}

// The subdirectory is opened by name relative to a held descriptor; the full path passed last is
// the one the messages show.
TEST(OpenTrustedSubdirectory, ALinkIsRefusedNotFollowed) {
  TempDir tmp;
  const std::string root = tmp.path();
  make_dir(root + "/mine", 0755);
  make_dir(root + "/open", 0777);
  std::filesystem::create_directory_symlink(root + "/mine", root + "/link");
  auto dir = open_directory(root);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(outcome(open_trusted_subdirectory(dir->get(), "mine", "slot directory", root + "/mine")), "trusted");
  // The link is root's and leads to "mine", which has just passed, so being a link is the only
  // ground for refusal. open_trusted_directory, in contrast, accepts root's link on the way.
  EXPECT_EQ(outcome(open_trusted_subdirectory(dir->get(), "link", "slot directory", root + "/link")),
            "slot directory " + root + "/link is a symbolic link (owned by uid 0): not trusted");
  EXPECT_EQ(outcome(open_trusted_subdirectory(dir->get(), "open", "slot directory", root + "/open")),
            "slot directory " + root + "/open is owned by uid 0 and writable by others (mode 0777): not trusted");
}

TEST(ReadTrustedFileAt, OnlyTheDirectorysOwnTrustedFile) {
  TempDir tmp;
  const std::string root = tmp.path();
  make_file(root + "/mine", 0644);
  make_file(root + "/open", 0666);
  make_file(root + "/theirs", 0644, kOtherUser, kOtherUser);
  std::filesystem::create_symlink(root + "/mine", root + "/link");
  auto dir = open_directory(root);
  ASSERT_TRUE(dir) << dir.error().chain();
  auto read = read_trusted_file_at(dir->get(), "mine", "pid file", root + "/mine");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->bytes, "text");
  // The returned stat has to belong to the file whose bytes were read, so a caller can recognise
  // that file later.
  EXPECT_EQ(identity_of(read->st), identity_of(stat_of(root + "/mine")));
  EXPECT_EQ(outcome(read_trusted_file_at(dir->get(), "link", "pid file", root + "/link")),
            "pid file " + root + "/link is a symbolic link (owned by uid 0): not trusted");
  EXPECT_EQ(outcome(read_trusted_file_at(dir->get(), "open", "pid file", root + "/open")),
            "pid file " + root + "/open is owned by uid 0 and writable by others (mode 0666): not trusted");
  // Mode 0644 lets no one but the owner write, yet the owner, uid 1000, could change the content
  // at any time, so ownership alone is enough to refuse.
  EXPECT_EQ(outcome(read_trusted_file_at(dir->get(), "theirs", "pid file", root + "/theirs")),
            "pid file " + root + "/theirs is owned by uid 1000 (mode 0644): not trusted");
}
