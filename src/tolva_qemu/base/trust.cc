#include "tolva_qemu/base/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolva_qemu {
namespace {

bool owner_trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Room for one answer of the passwd and group databases; grown while the C library asks for more.
template <class Lookup>
bool look_up(Lookup lookup) {
  std::vector<char> buffer(16384);
  for (;;) {
    const int err = lookup(buffer);
    if (err != ERANGE || buffer.size() >= (std::size_t{1} << 24)) return err == 0;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> user_name(uid_t uid) {
  std::optional<std::string> name;
  look_up([&](std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == 0 && found != nullptr) name = found->pw_name;
    return err;
  });
  return name;
}

struct GroupFacts {
  std::string name;
  std::vector<std::string> members;  // the supplementary members the group lists
};

std::optional<GroupFacts> group_facts(gid_t gid) {
  std::optional<GroupFacts> facts;
  look_up([&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int err = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (err == 0 && found != nullptr) {
      facts = GroupFacts{found->gr_name, {}};
      for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        facts->members.emplace_back(*member);
      }
    }
    return err;
  });
  return facts;
}

// Whether a user other than `owner` has `gid` as primary group: a member the group's own list
// does not show.
bool primary_group_of_another(gid_t gid, uid_t owner) {
  bool another = false;
  ::setpwent();
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    if (found->pw_gid == gid && found->pw_uid != owner) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

// The owner's private group: a group of the owner's name with no member but the owner (as
// user-private groups are made where the umask is 002). A group that cannot be looked up is no
// one's private group.
bool is_private_group(gid_t gid, uid_t owner) {
  auto owner_name = user_name(owner);
  auto group = group_facts(gid);
  if (!owner_name || !group || group->name != *owner_name) return false;
  for (const auto& member : group->members) {
    if (member != *owner_name) return false;
  }
  return !primary_group_of_another(gid, owner);
}

// What makes the metadata untrusted, as the words after the object in a refusal ("owned by uid
// 1000 and writable by others (mode 0777)"); nothing when it is trusted. A root-owned sticky
// directory is trusted as the way to something (`as_ancestor`), never as the object itself.
std::optional<std::string> distrust(const struct stat& st, bool as_ancestor) {
  const bool sticky_root_dir = as_ancestor && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  // Others include the group: a file writable by others is not said to be writable by its group
  // too.
  std::string writers;
  if (!sticky_root_dir && (st.st_mode & S_IWOTH) != 0) {
    writers = " and writable by others";
  } else if (!sticky_root_dir && (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid, st.st_uid)) {
    writers = fmt::format(" and writable by group gid {}", st.st_gid);
  }
  if (owner_trusted(st.st_uid) && writers.empty()) return std::nullopt;
  return fmt::format("owned by uid {}{} (mode {:04o})", st.st_uid, writers, st.st_mode & 07777);
}

// A refusal carries no OS error code: the OS allowed the look, the rule refused what it showed.
Error refusal(std::string text) { return Error::io(IoKind::PermissionDenied, std::move(text) + ": not trusted"); }

// A link where a file or directory was to be opened without following one: refused by name.
// Nothing when the entry is not a link (the open failed for another reason).
std::optional<Error> link_refusal(int dir_fd, std::string_view name, std::string_view what, std::string_view shown) {
  struct stat st{};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return refusal(fmt::format("{} {} is a symbolic link (owned by uid {})", what, display_path(shown), st.st_uid));
}

// The walk of open_trusted_directory. Links are resolved on the way, each read (readlinkat)
// from the directory that holds it, which was found trusted before: a link is as trustworthy as
// that directory, except in a root-owned sticky directory (as /tmp), where anyone may add an
// entry and only its owner may replace it, so there the link itself must be root's or ours.
// Where resolving the whole path first (realpath) and checking what it gave would follow a link
// another user controls into a directory that is trusted, this walk refuses the way.
class TrustedWalk {
 public:
  TrustedWalk(const Path& path, std::string_view what) : path_(path), what_(what) {}

  Result<OpenedDirectory> run() {
    if (!os_path_ok(path_)) return fail(in_context(nul_in_path_error()));
    Path start = path_;
    if (!start.starts_with('/')) {
      // A relative path starts where the guardian runs, and that way is checked too.
      auto cwd = resolve_path(".");
      if (!cwd) return fail(in_context(std::move(cwd.error())));
      start = path_join(*cwd, path_);
    }
    if (auto root = restart_at_root(); !root) return fail(std::move(root.error()));
    push_front(start);
    int links = 0;
    while (!todo_.empty()) {
      const std::string name = std::move(todo_.front());
      todo_.pop_front();
      if (name.empty() || name == ".") continue;
      Status step = name == ".." ? up() : down(name, links);
      if (!step) return fail(std::move(step.error()));
    }
    // The directory itself: opened for reading (not only passed through), and held to the rule
    // of objects, under which a sticky directory open to all is no exception.
    UniqueFd fd(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(os_error("open"));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error("stat"));
    if (auto trusted = check_trusted(st, what_, path_); !trusted) return fail(std::move(trusted.error()));
    return OpenedDirectory{walked(), std::move(fd)};
  }

 private:
  static constexpr int kLinkLimit = 40;  // as the kernel's own resolution allows

  Error in_context(Error e) const { return std::move(e).context(fmt::format("{} {}", what_, display_path(path_))); }
  // What the OS refused on the way, named by the path the walk was given and the operation.
  Error os_error(std::string_view operation, int err = errno) const { return os_error_at(err, path_, operation); }

  Path walked() const {
    Path out = "/";
    for (const auto& name : names_) out = path_join(out, name);
    return out;
  }

  void push_front(std::string_view more) {
    std::vector<std::string_view> parts = path_components(more);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (*it != "/") todo_.emplace_front(*it);
    }
  }

  // Takes the directory now opened as the one the walk stands in.
  Status enter(UniqueFd next) {
    if (::fstat(next.get(), &dir_st_) != 0) return fail(os_error("stat"));
    dir_ = std::move(next);
    return {};
  }

  // The directory the walk stands in, as the way to what lies below it (or to a link in it).
  Status pass_through() const {
    if (auto why = distrust(dir_st_, true)) {
      return fail(refusal(fmt::format("{} {} lies under {}, which is {}", what_, display_path(path_),
                                      display_path(walked()), *why)));
    }
    return {};
  }

  Status restart_at_root() {
    names_.clear();
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(os_error("open"));
    return enter(std::move(root));
  }

  // The physical parent, as the kernel's resolution takes it after a link; checked as a way when
  // the walk goes on below it, since a link may have led here from anywhere.
  Status up() {
    if (!names_.empty()) names_.pop_back();
    UniqueFd parent(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail(os_error("open"));
    return enter(std::move(parent));
  }

  Status down(const std::string& name, int& links) {
    if (auto way = pass_through(); !way) return way;
    struct stat st{};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error("stat"));
    if (S_ISLNK(st.st_mode)) return follow(name, st, links);
    UniqueFd next(::openat(dir_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Not a directory, or a link put in since it was looked at.
    if (!next) return fail(os_error("open"));
    names_.push_back(name);
    return enter(std::move(next));
  }

  Status follow(const std::string& name, const struct stat& link, int& links) {
    const Path at = path_join(walked(), name);
    const bool open_sticky = (dir_st_.st_mode & S_ISVTX) != 0 && (dir_st_.st_mode & (S_IWOTH | S_IWGRP)) != 0;
    if (open_sticky && !owner_trusted(link.st_uid)) {
      return fail(refusal(fmt::format("{} {} is reached through the link {}, owned by uid {} in a directory open to "
                                      "all (mode {:04o})",
                                      what_, display_path(path_), display_path(at), link.st_uid,
                                      dir_st_.st_mode & 07777)));
    }
    if (++links > kLinkLimit) return fail(os_error("open", ELOOP));
    std::string target(static_cast<std::size_t>(std::max<off_t>(link.st_size, 0)) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir_.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail(os_error("readlink"));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.starts_with('/')) {
      if (auto root = restart_at_root(); !root) return root;
    }
    push_front(target);
    return {};
  }

  const Path& path_;
  std::string_view what_;
  std::deque<std::string> todo_;
  std::vector<std::string> names_;  // the directories walked through, from the root
  UniqueFd dir_;
  struct stat dir_st_ {};
};

}  // namespace

Error entry_open_error(int err, int dir_fd, std::string_view name, std::string_view what, std::string_view shown) {
  if (err == ELOOP || err == ENOTDIR) {
    if (auto link = link_refusal(dir_fd, name, what, shown)) return std::move(*link);
  }
  (void)what;
  return os_error_at(err, shown, "open");
}

Status check_trusted(const struct stat& st, std::string_view what, std::string_view shown) {
  if (auto why = distrust(st, false)) return fail(refusal(fmt::format("{} {} is {}", what, display_path(shown), *why)));
  return {};
}

Result<OpenedDirectory> open_trusted_directory(const Path& path, std::string_view what) {
  TrustedWalk walk(path, what);
  return walk.run();
}

Result<UniqueFd> open_trusted_subdirectory(int dir_fd, std::string_view name, std::string_view what,
                                           std::string_view shown) {
  if (!is_single_component(name)) {
    return fail(Error::io(IoKind::InvalidData, fmt::format("{} is not one directory entry name", display_path(name))));
  }
  const std::string entry(name);
  UniqueFd fd(::openat(dir_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(entry_open_error(errno, dir_fd, entry, what, shown));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_at(errno, shown, "stat"));
  if (auto trusted = check_trusted(st, what, shown); !trusted) return fail(std::move(trusted.error()));
  return fd;
}

Result<FileRead> read_trusted_file_at(int dir_fd, std::string_view name, std::string_view what,
                                      std::string_view shown, std::size_t limit) {
  auto read = read_entry_at(dir_fd, name, shown, limit);
  if (!read) {
    if (read.error().os_code() == ELOOP) {
      if (auto link = link_refusal(dir_fd, name, what, shown)) return fail(std::move(*link));
    }
    return fail(std::move(read.error()));
  }
  if (auto trusted = check_trusted(read->st, what, shown); !trusted) return fail(std::move(trusted.error()));
  return read;
}

Status check_trusted_regular_file(int fd, std::string_view what, std::string_view shown) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_at(errno, shown, "stat"));
  return check_trusted_regular_file(st, what, shown);
}

Status check_trusted_regular_file(const struct stat& st, std::string_view what, std::string_view shown) {
  if (!S_ISREG(st.st_mode)) {
    return fail(refusal(fmt::format("{} {} is not a regular file (owned by uid {}, mode {:04o})", what,
                                    display_path(shown), st.st_uid, st.st_mode & 07777)));
  }
  return check_trusted(st, what, shown);
}

bool is_trust_refusal(const Error& error) { return error.kind() == IoKind::PermissionDenied && error.os_code() == 0; }

}  // namespace tolva_qemu
