#include "tolva_qemu/helpers/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/boot_time.h"

namespace tolva_qemu::helpers {
namespace {

// The whole content of a /proc file into `out` (replacing it): 0, or the errno of the open or
// read that failed. The files read here (stat, status, cmdline) are produced whole by the kernel
// for each read, so a read that returns less than it was given room for has reached their end:
// one read is all it takes, unless a file fills the room (a long command line).
int read_proc_file(int dir_fd, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return 0;
  }
}

// A read of /proc that failed for another reason than the process being gone, as an error that
// names the file.
Error unreadable(int error, std::string_view path) {
  return errno_error(error).context(fmt::format("cannot read {}", path));
}

// The target of a symbolic link under `dir_fd`; nothing when it cannot be read, with the errno
// in `error` when asked.
std::optional<Path> read_link(int dir_fd, const char* path, int* error = nullptr) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, path, buf.data(), buf.size());
    if (n < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // The target may have been cut at the buffer's end: try again with room to spare.
    buf.resize(buf.size() * 2);
  }
}

// Calls `each` with every number listed in the directory `dir` (the ids of processes in /proc,
// of threads in a process's task directory) and the directory's descriptor, for reading their
// files relative to it, until `each` answers true. 0, or the errno of the open or of a listing
// step that failed: a listing cut short lists nothing for sure.
template <class Each>
int for_each_listed_id(const char* dir, Each&& each) {
  int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  DIR* listing = ::fdopendir(dir_fd);
  if (!listing) {
    const int error = errno;
    ::close(dir_fd);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(listing);
    if (!d) {
      error = errno;
      break;
    }
    auto id = parse_decimal<uint32_t>(std::string_view(d->d_name));
    if (!id || !pid_addressable(*id)) continue;
    if (each(*id, dir_fd)) break;
  }
  ::closedir(listing);
  return error;
}

// A process whose first thread has ended while others run on shows no memory through its own
// files: that thread let go of the memory as it ended, so the process's command line reads empty
// and its executable link cannot be read. Its other threads share the memory and show it through
// their own files. Calls `read` with the descriptor of /proc/<pid>/task and the path of `leaf`
// of each other thread under it, in the listing's order, until `read` answers true; whether one
// did. A listing that fails for another reason than the process being gone leaves its errno in
// `error`, as does `read` for a read of its own that failed so.
template <class Read>
bool read_through_other_threads(uint32_t pid, const char* leaf, int& error, Read&& read) {
  char dir[32];
  std::snprintf(dir, sizeof dir, "/proc/%u/task", pid);
  bool done = false;
  const int listing = for_each_listed_id(dir, [&](uint32_t tid, int dir_fd) {
    if (tid == pid) return false;
    char path[48];
    std::snprintf(path, sizeof path, "%u/%s", tid, leaf);
    done = read(dir_fd, path);
    return done || error != 0;
  });
  if (listing != 0 && !proc_read_gone(listing) && error == 0) error = listing;
  return done;
}

// Only a process with threads besides the first can show through them what the first thread's
// files no longer show.
bool has_other_threads(const StatFields& stat) { return stat.threads > 1; }

// The same without its stat, for a scan that has not read it: /proc counts a process's threads
// into the link count of its task directory (2, for "." and "..", plus one per thread), the count
// that stat shows. One fstatat is far cheaper than reading stat, and a scan asks it of every
// process whose command line reads empty, kernel threads above all.
bool has_other_threads(int proc_fd, uint32_t pid) {
  char task[32];
  std::snprintf(task, sizeof task, "%u/task", pid);
  struct stat st;
  return ::fstatat(proc_fd, task, &st, 0) == 0 && st.st_nlink > 3;
}

// The command line into `out` as the other threads of `pid` show it (see above); empty when none
// of them shows one. 0, or the errno of a read that failed for another reason than a thread or
// the process being gone.
int read_command_line_of_other_threads(uint32_t pid, std::string& out) {
  int error = 0;
  if (!read_through_other_threads(pid, "cmdline", error, [&](int dir_fd, const char* path) {
        const int read = read_proc_file(dir_fd, path, out);
        if (read != 0 && !proc_read_gone(read)) error = read;
        return read == 0 && !out.empty();
      })) {
    out.clear();
  }
  return error;
}

// The process's executable link, read through its other threads where its own cannot be read
// for want of memory (ENOENT). Nothing when it cannot be read, with the errno in `error`: ENOENT
// when no thread shows one, any other when a read failed otherwise.
std::optional<Path> read_executable(uint32_t pid, const char* path, bool other_threads, int& error) {
  error = 0;
  auto link = read_link(AT_FDCWD, path, &error);
  if (link || error != ENOENT || !other_threads) return link;
  int failed = 0;
  read_through_other_threads(pid, "exe", failed, [&](int dir_fd, const char* thread_path) {
    int thread_error = 0;
    link = read_link(dir_fd, thread_path, &thread_error);
    if (!link && !proc_read_gone(thread_error)) failed = thread_error;
    return link.has_value();
  });
  error = link ? 0 : (failed != 0 ? failed : ENOENT);
  return link;
}

// The file the executable link resolves to, through the other threads where the process's own
// link cannot be read for want of memory (as for read_executable).
std::optional<FileIdentity> read_executable_file(uint32_t pid, const char* path, bool other_threads) {
  std::optional<FileIdentity> file;
  auto stat_at = [&file](int dir_fd, const char* at) {
    struct stat st;
    if (::fstatat(dir_fd, at, &st, 0) != 0) return false;
    file = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
  };
  if (stat_at(AT_FDCWD, path) || errno != ENOENT || !other_threads) return file;
  // Absent when unreadable, as the link is (another user's process).
  int unread = 0;
  read_through_other_threads(pid, "exe", unread, stat_at);
  return file;
}

// The real and effective uid from the "Uid:" line of /proc/<pid>/status.
void parse_user_ids(std::string_view status, ProcessEntry& entry) {
  size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return;
  std::string_view line = status.substr(at + (at == 0 ? 4 : 5));
  line = line.substr(0, line.find('\n'));
  std::optional<uint32_t>* slots[] = {&entry.real_uid, &entry.effective_uid};
  for (auto* slot : slots) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return;
    line.remove_prefix(begin);
    size_t end = line.find_first_of(" \t");
    auto value = parse_decimal<uint32_t>(line.substr(0, end));
    if (!value) return;
    *slot = *value;
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
}

std::vector<std::string> split_args(std::string_view cmdline) {
  std::vector<std::string> args;
  // Each argument ends in a NUL; a process that rewrote its arguments may leave the last one
  // unterminated, and that still counts as an argument.
  while (!cmdline.empty()) {
    size_t nul = cmdline.find('\0');
    args.emplace_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return args;
}

// What one reading needs from the system once, however many entries it reads.
struct Clock {
  uint64_t boot = 0;
  std::optional<uint64_t> start_boot;  // only when it differs from `boot`
  uint64_t ticks_per_second = 0;
};

std::optional<Clock> table_clock() {
  auto boot = current_boot_time();
  long tck = ::sysconf(_SC_CLK_TCK);
  if (!boot || tck <= 0) return std::nullopt;
  auto start_boot = start_boot_time();
  if (start_boot == boot) start_boot.reset();
  return Clock{*boot, start_boot, static_cast<uint64_t>(tck)};
}

// How a reading treats a read that failed for another reason than the process being gone.
enum class Failures {
  // As an answer: a stat that cannot be read is a process gone, details that cannot be read are
  // details it does not show (the owner check then falls back on the others).
  Passed,
  // As the error of the reading.
  Reported,
};

// The process's command line into `scratch`, through its other threads where its own shows none
// while they run on: 0, or the errno of a read that failed for another reason than the process
// being gone (which leaves it empty).
int read_command_line(int dir_fd, const char* path, uint32_t pid, bool other_threads, std::string& scratch) {
  const int read = read_proc_file(dir_fd, path, scratch);
  if (read != 0) return proc_read_gone(read) ? 0 : read;
  if (scratch.empty() && other_threads) return read_command_line_of_other_threads(pid, scratch);
  return 0;
}

// The details of `entry` as `query` asks, with `path` and `leaf` naming the process's directory
// under /proc. Every detail asked is read; one that cannot be read is left empty, and the first
// read that failed for another reason than the process being gone is the answer.
std::optional<Error> read_details(ProcessEntry& entry, ProcessQuery query, StatFields& stat, char* path, char* leaf,
                                  size_t room, std::string& scratch) {
  std::optional<Error> failed;
  const auto note = [&](int error) {
    if (!failed && error != 0 && !proc_read_gone(error)) failed = unreadable(error, path);
  };
  const bool other_threads = has_other_threads(stat);
  if (query.details) {
    entry.name = std::move(stat.name);
    if (query.executable) {
      std::snprintf(leaf, room, "exe");
      // Another user's executable link is no business of ours: the link is absent then, and the
      // owner check falls back on what the process says of itself.
      if (query.executable_file) entry.executable_file = read_executable_file(entry.pid, path, other_threads);
      int unread = 0;
      entry.executable = read_executable(entry.pid, path, other_threads, unread);
    }
    if (!query.arguments_only_without_executable || !entry.executable) {
      std::snprintf(leaf, room, "cmdline");
      note(read_command_line(AT_FDCWD, path, entry.pid, other_threads, scratch));
      entry.args = split_args(scratch);
    }
  }
  if (query.user_ids) {
    std::snprintf(leaf, room, "status");
    const int read = read_proc_file(AT_FDCWD, path, scratch);
    note(read);
    if (read == 0) parse_user_ids(scratch, entry);
  }
  return failed;
}

// One entry, or none when the process is gone. A read that failed otherwise, or a stat that
// cannot be understood, is passed over or reported as `failures` says.
Result<std::optional<ProcessEntry>> read_entry(uint32_t pid, ProcessQuery query, const Clock& clock,
                                               std::string& scratch, Failures failures) {
  char path[48];
  int base = std::snprintf(path, sizeof path, "/proc/%u/", pid);
  char* leaf = path + base;
  size_t room = sizeof path - static_cast<size_t>(base);
  const bool reported = failures == Failures::Reported;

  std::snprintf(leaf, room, "stat");
  if (const int read = read_proc_file(AT_FDCWD, path, scratch); read != 0) {
    if (proc_read_gone(read) || !reported) return std::nullopt;
    return fail(unreadable(read, path));
  }
  auto stat = parse_proc_stat(scratch);
  if (!stat) {
    if (!reported) return std::nullopt;
    return fail(Error::io(IoKind::InvalidData, fmt::format("cannot understand {}", path)));
  }
  // A thread id is no process, though /proc answers for it as for one.
  if (stat->thread) return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.zombie = thread_group_ended(*stat);
  entry.start_ticks = stat->start_ticks;
  const uint64_t after_boot = stat->start_ticks / clock.ticks_per_second;
  entry.start_time = clock.boot + after_boot;
  if (clock.start_boot) entry.start_time_by_start_boot = *clock.start_boot + after_boot;

  auto failed = read_details(entry, query, *stat, path, leaf, room, scratch);
  if (failed && reported) return fail(std::move(*failed));
  return entry;
}

// Calls `each` with every pid listed in /proc (as a number that may name a process) and the
// descriptor of /proc, for reading that process's files relative to it, until `each` answers
// true. 0, or the errno of a listing that failed.
template <class Each>
int for_each_listed_pid(Each&& each) {
  return for_each_listed_id("/proc", std::forward<Each>(each));
}

Result<std::vector<ProcessEntry>> read_listed(std::span<const uint32_t> pids, ProcessQuery query, Failures failures) {
  std::vector<ProcessEntry> out;
  std::optional<Clock> clock;
  std::string scratch;
  for (uint32_t pid : pids) {
    if (!pid_addressable(pid)) continue;
    if (!clock) {
      clock = table_clock();
      if (!clock) {
        if (failures == Failures::Reported) return fail(Error::plain("cannot read the boot time"));
        return out;
      }
    }
    auto entry = read_entry(pid, query, *clock, scratch, failures);
    if (!entry) return fail(std::move(entry.error()));
    if (*entry) out.push_back(std::move(**entry));
  }
  return out;
}

}  // namespace

bool thread_group_ended(const StatFields& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

bool started_at(const ProcessEntry& entry, uint64_t recorded_start_time) {
  return recorded_start_time == entry.start_time || recorded_start_time == entry.start_time_by_start_boot;
}

std::optional<StatFields> parse_proc_stat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

  StatFields fields;
  fields.name = std::string(text.substr(open + 1, close - open - 1));

  // After the name come the fields from the third on, separated by single spaces: the state is
  // the third field, the number of threads the twentieth, the start time the twenty-second and
  // the exit signal the thirty-eighth.
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  while (!rest.empty() && field < 38) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      fields.state = token[0];
    } else if (field == 20) {
      auto threads = parse_decimal<uint32_t>(token);
      if (!threads) return std::nullopt;
      fields.threads = *threads;
    } else if (field == 22) {
      auto ticks = parse_decimal<uint64_t>(token);
      if (!ticks) return std::nullopt;
      fields.start_ticks = *ticks;
    } else if (field == 38) {
      fields.thread = token == "-1";
    }
  }
  if (field < 22) return std::nullopt;
  return fields;
}

bool proc_read_gone(int error) { return error == ENOENT || error == ESRCH; }

std::vector<ProcessEntry> read_processes(std::span<const uint32_t> pids, ProcessQuery query) {
  return *read_listed(pids, query, Failures::Passed);
}

std::optional<ProcessEntry> read_process(uint32_t pid, ProcessQuery query) {
  auto entries = read_processes(std::span<const uint32_t>(&pid, 1), query);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

Result<std::vector<ProcessEntry>> read_processes_checked(std::span<const uint32_t> pids, ProcessQuery query) {
  return read_listed(pids, query, Failures::Reported);
}

Result<std::optional<ProcessEntry>> read_process_checked(uint32_t pid, ProcessQuery query) {
  auto entries = read_processes_checked(std::span<const uint32_t>(&pid, 1), query);
  if (!entries) return fail(std::move(entries.error()));
  if (entries->empty()) return std::nullopt;
  return std::move(entries->front());
}

Result<std::optional<Path>> read_executable_link(uint32_t pid) {
  if (!pid_addressable(pid)) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char task[32];
  std::snprintf(task, sizeof task, "/proc/%u/task", pid);
  struct stat st;
  const bool other_threads = ::stat(task, &st) == 0 && st.st_nlink > 3;
  int error = 0;
  auto link = read_executable(pid, path, other_threads, error);
  if (link) return link;
  if (proc_read_gone(error)) return std::nullopt;
  return fail(unreadable(error, path));
}

std::vector<ProcessEntry> read_all_processes() {
  std::vector<ProcessEntry> out;
  auto clock = table_clock();
  if (!clock) return out;
  std::string scratch;
  const ProcessQuery query{.details = true};
  for_each_listed_pid([&](uint32_t pid, int) {
    if (auto entry = read_entry(pid, query, *clock, scratch, Failures::Passed); entry && *entry) {
      out.push_back(std::move(**entry));
    }
    return false;
  });
  return out;
}

namespace {

// Does the command line (NUL-separated, as read) hold one of the texts?
bool mentions_any(std::string_view cmdline, std::span<const std::string_view> texts) {
  for (std::string_view text : texts) {
    if (cmdline.find(text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<ProcessEntry>> read_all_command_lines(CommandLineQuery query) {
  std::vector<ProcessEntry> out;
  std::string scratch;
  const bool filtered = !query.names && !query.mentioning.empty() &&
                        std::none_of(query.mentioning.begin(), query.mentioning.end(),
                                     [](std::string_view text) { return text.empty(); });
  std::optional<Error> failed;
  const int listing = for_each_listed_pid([&](uint32_t pid, int dir_fd) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "%u/cmdline", pid);
    ProcessEntry entry;
    entry.pid = pid;
    // A process that has gone since the listing leaves nothing to read; one whose command line
    // cannot be read for another reason could be anything, so the scan cannot say what runs.
    const int read = read_proc_file(dir_fd, leaf, scratch);
    if (read != 0 && !proc_read_gone(read)) {
      failed = unreadable(read, fmt::format("/proc/{}", leaf));
      return true;
    }
    if (read == 0 && scratch.empty() && has_other_threads(dir_fd, pid)) {
      if (const int others = read_command_line_of_other_threads(pid, scratch); others != 0) {
        failed = unreadable(others, fmt::format("/proc/{}/task", pid));
        return true;
      }
    }
    if (filtered && (read != 0 || !mentions_any(scratch, query.mentioning))) return false;
    if (read == 0) entry.args = split_args(scratch);
    bool kept = read == 0;
    if (query.names) {
      // The names serve a diagnostic only: one that cannot be read is left out of it.
      std::snprintf(leaf, sizeof leaf, "%u/stat", pid);
      auto stat = read_proc_file(dir_fd, leaf, scratch) == 0 ? parse_proc_stat(scratch) : std::nullopt;
      if (stat) entry.name = std::move(stat->name);
      kept = kept || stat.has_value();
    }
    if (kept) out.push_back(std::move(entry));
    return false;
  });
  if (failed) return fail(std::move(*failed));
  if (listing != 0) return fail(unreadable(listing, "/proc"));
  return out;
}

}  // namespace tolva_qemu::helpers
