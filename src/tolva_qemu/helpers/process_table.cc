#include "tolva_qemu/helpers/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/helpers/boot_time.h"

namespace tolva_qemu::helpers {
namespace {

// The whole content of a /proc file into `out` (replacing it). False when it cannot be opened or
// read. The files read here (stat, status, cmdline) are produced whole by the kernel for each
// read, so a read that returns less than it was given room for has reached their end: one read
// is all it takes, unless a file fills the room (a long command line).
bool read_proc_file(int dir_fd, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
}

std::optional<Path> read_link(const char* path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // The target may have been cut at the buffer's end: try again with room to spare.
    buf.resize(buf.size() * 2);
  }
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

// One entry, or none when the process is gone (or its stat cannot be read or understood).
std::optional<ProcessEntry> read_entry(uint32_t pid, ProcessQuery query, const Clock& clock,
                                       std::string& scratch) {
  char path[48];
  int base = std::snprintf(path, sizeof path, "/proc/%u/", pid);
  char* leaf = path + base;
  size_t room = sizeof path - static_cast<size_t>(base);

  std::snprintf(leaf, room, "stat");
  if (!read_proc_file(AT_FDCWD, path, scratch)) return std::nullopt;
  auto stat = parse_proc_stat(scratch);
  if (!stat) return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.zombie = stat->state == 'Z';
  entry.start_ticks = stat->start_ticks;
  const uint64_t after_boot = stat->start_ticks / clock.ticks_per_second;
  entry.start_time = clock.boot + after_boot;
  if (clock.start_boot) entry.start_time_by_start_boot = *clock.start_boot + after_boot;

  if (query.details) {
    entry.name = std::move(stat->name);
    if (query.executable) {
      std::snprintf(leaf, room, "exe");
      entry.executable = read_link(path);
    }
    if (!query.arguments_only_without_executable || !entry.executable) {
      std::snprintf(leaf, room, "cmdline");
      if (read_proc_file(AT_FDCWD, path, scratch)) entry.args = split_args(scratch);
    }
  }
  if (query.user_ids) {
    std::snprintf(leaf, room, "status");
    if (read_proc_file(AT_FDCWD, path, scratch)) parse_user_ids(scratch, entry);
  }
  return entry;
}

// Calls `each` with every pid listed in /proc (as a number that may name a process) and the
// descriptor of /proc, for reading that process's files relative to it.
template <class Each>
void for_each_listed_pid(Each&& each) {
  int dir_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (dirent* d = ::readdir(dir)) {
    auto pid = parse_decimal<uint32_t>(std::string_view(d->d_name));
    if (!pid || !pid_addressable(*pid)) continue;
    each(*pid, dir_fd);
  }
  ::closedir(dir);
}

}  // namespace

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
  // the third field and the start time the twenty-second.
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  while (!rest.empty() && field < 22) {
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
    } else if (field == 22) {
      auto ticks = parse_decimal<uint64_t>(token);
      if (!ticks) return std::nullopt;
      fields.start_ticks = *ticks;
    }
  }
  if (field < 22) return std::nullopt;
  return fields;
}

std::vector<ProcessEntry> read_processes(std::span<const uint32_t> pids, ProcessQuery query) {
  std::vector<ProcessEntry> out;
  std::optional<Clock> clock;
  std::string scratch;
  for (uint32_t pid : pids) {
    if (!pid_addressable(pid)) continue;
    if (!clock) {
      clock = table_clock();
      if (!clock) return out;
    }
    if (auto entry = read_entry(pid, query, *clock, scratch)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<ProcessEntry> read_process(uint32_t pid, ProcessQuery query) {
  auto entries = read_processes(std::span<const uint32_t>(&pid, 1), query);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

std::vector<ProcessEntry> read_all_processes() {
  std::vector<ProcessEntry> out;
  auto clock = table_clock();
  if (!clock) return out;
  std::string scratch;
  const ProcessQuery query{.details = true};
  for_each_listed_pid([&](uint32_t pid, int) {
    if (auto entry = read_entry(pid, query, *clock, scratch)) out.push_back(std::move(*entry));
  });
  return out;
}

std::vector<ProcessEntry> read_all_command_lines(CommandLineQuery query) {
  std::vector<ProcessEntry> out;
  std::string scratch;
  const bool filtered = !query.names && !query.mentioning.empty();
  for_each_listed_pid([&](uint32_t pid, int dir_fd) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "%u/cmdline", pid);
    ProcessEntry entry;
    entry.pid = pid;
    // A process that has gone since the listing leaves nothing to read.
    bool read = read_proc_file(dir_fd, leaf, scratch);
    if (filtered && (!read || scratch.find(query.mentioning) == std::string::npos)) return;
    if (read) entry.args = split_args(scratch);
    if (query.names) {
      std::snprintf(leaf, sizeof leaf, "%u/stat", pid);
      auto stat = read_proc_file(dir_fd, leaf, scratch) ? parse_proc_stat(scratch) : std::nullopt;
      if (stat) entry.name = std::move(stat->name);
      read = read || stat;
    }
    if (read) out.push_back(std::move(entry));
  });
  return out;
}

}  // namespace tolva_qemu::helpers
