// Times the scoped QEMU search against `pgrep -f qemu-system` on the same process table, with a
// crowd of extra processes in it. pgrep's own start-up (measured first, on the near-empty table of
// a fresh pid namespace) is taken off its time, so the ratio compares the two scans alone. Beside
// them, the floor of any scan by command line: the bare system calls that read every process's
// command line once (list /proc, open, one read, close), with nothing else done. And the other
// way to find a socket's holder among processes not known beforehand, against the scoped search:
// every process's descriptors listed and compared with the socket. Meant to run as the first
// process of a private pid namespace (discovery_bench.sh does that), so that everything it
// starts ends with it.
//
//   discovery_bench [EXTRA_PROCESSES=2000] [ROUNDS=20]

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process_launcher.h"
#include "tolva_qemu/helpers/process_table.h"
#include "tolva_qemu/helpers/qemu_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;

// pgrep's output is not wanted; its complaints are.
int run_pgrep() {
  return tolva_test::Child::start({.argv = {"pgrep", "-f", "qemu-system"}, .stderr_fd = STDERR_FILENO}).wait();
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double time_ms(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every process's command line read once, into one buffer, and nothing else: the calls a scan
// by command line cannot do without. The number of bytes read.
size_t bare_command_line_reads() {
  size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  const int dir_fd = ::dirfd(dir);
  char path[sizeof(dirent::d_name) + 16];
  char buf[4096];
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/cmdline", d->d_name);
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  ::closedir(dir);
  return bytes;
}

// The other way to name a socket's holder without knowing who it is: every process's descriptor
// listing read, each descriptor's link compared with the socket's name ("socket:[inode]"). Every
// process is looked at, since any number of them may hold it. The number of holders found.
size_t holders_by_descriptor_scan(uint64_t inode) {
  size_t holders = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  char path[sizeof(dirent::d_name) + 16];
  char target[64];
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/fd", d->d_name);
    const int fd_dir = ::openat(::dirfd(dir), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) continue;
    DIR* fds = ::fdopendir(fd_dir);
    if (!fds) {
      ::close(fd_dir);
      continue;
    }
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(fd_dir, f->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
        ++holders;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(dir);
  return holders;
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

  std::vector<double> pgrep_empty;
  const size_t empty_table = tolva_qemu::helpers::read_all_processes().size();
  for (int r = 0; r < rounds; ++r) pgrep_empty.push_back(time_ms(run_pgrep));

  // Two QEMU look-alikes of one cluster (sleep under QEMU's name, its path holding the scope).
  char tmpl[] = "/tmp/tolva-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string scope = dir + "/clusters/a";
  std::filesystem::create_directories(scope);
  const std::string qemu = scope + "/qemu-system-x86_64";
  std::filesystem::copy_file("/bin/sleep", qemu);
  std::filesystem::permissions(qemu, std::filesystem::perms::owner_all);

  std::vector<tolva_test::Child> children;
  for (int i = 0; i < 2; ++i) children.push_back(tolva_test::Child::spawn({qemu, "600"}));
  try {
    for (int i = 0; i < extra; ++i) children.push_back(tolva_test::Child::spawn({"/bin/sleep", "600"}));
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "stopped adding processes: %s\n", e.what());
  }
  const size_t table = tolva_qemu::helpers::read_all_processes().size();

  // A socket of this process, as a monitor's accepted socket is QEMU's: whose is it?
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  struct stat socket_stat{};
  ::fstat(pair[1], &socket_stat);
  const auto socket_inode = static_cast<uint64_t>(socket_stat.st_ino);

  // Resolved once, as a retirement does.
  const auto spelled = tolva_qemu::helpers::qemu_scope(scope);
  std::vector<double> ours, pgrep, bare, by_descriptors;
  size_t found = 0, holders = 0;
  int pgrep_status = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(time_ms([&] {
      found = tolva_qemu::helpers::find_cluster_qemu_pids_scoped(spelled).value_or(std::vector<uint32_t>{}).size();
    }));
    pgrep.push_back(time_ms([&] { pgrep_status = run_pgrep(); }));
    bare.push_back(time_ms([] { bare_command_line_reads(); }));
    by_descriptors.push_back(time_ms([&] { holders = holders_by_descriptor_scan(socket_inode); }));
  }
  ::close(pair[0]);
  ::close(pair[1]);

  std::printf("processes in table: %zu (extra sleeps: %zu), rounds: %d\n", table, children.size() - 2, rounds);
  std::printf("find_cluster_qemu_pids_scoped: median %.2f ms, min %.2f ms (found %zu)\n", median_ms(ours),
              *std::min_element(ours.begin(), ours.end()), found);
  std::printf("pgrep -f qemu-system:          median %.2f ms, min %.2f ms (exit %d)\n", median_ms(pgrep),
              *std::min_element(pgrep.begin(), pgrep.end()), WEXITSTATUS(pgrep_status));
  const double startup = median_ms(pgrep_empty);
  const double pgrep_scan = median_ms(pgrep) - startup;
  std::printf("pgrep start-up (%zu in table):   median %.2f ms\n", empty_table, startup);
  std::printf("pgrep scan alone:              %.2f ms (crowded median minus start-up)\n", pgrep_scan);
  std::printf("scoped search / pgrep scan:    %.3f\n", pgrep_scan > 0 ? median_ms(ours) / pgrep_scan : 0.0);
  std::printf("bare command-line reads:       median %.2f ms (the floor of any scan by command line)\n",
              median_ms(bare));
  std::printf("bare reads / pgrep scan:       %.3f\n", pgrep_scan > 0 ? median_ms(bare) / pgrep_scan : 0.0);
  std::printf("scoped search / bare reads:    %.2f\n", median_ms(bare) > 0 ? median_ms(ours) / median_ms(bare) : 0.0);
  std::printf("a socket's holders by every process's descriptors: median %.2f ms (found %zu)\n",
              median_ms(by_descriptors), holders);
  std::printf("descriptor scan / scoped search: %.2f\n",
              median_ms(ours) > 0 ? median_ms(by_descriptors) / median_ms(ours) : 0.0);

  // All killed first, then each reaped, so they end together.
  for (auto& c : children) c.kill();
  children.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
