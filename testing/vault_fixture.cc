#include "support/vault_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "tolva_qemu/base/uuid.h"
#include "tolva_qemu/helpers/process_table.h"

extern char** environ;

namespace tolva_test {

namespace hr = tolva_qemu::host_runtime;
namespace cs = tolva_qemu::cluster_state;
using tolva_qemu::Path;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void setup_failed(const std::string& what) {
  throw std::runtime_error("vault fixture: " + what);
}

std::string os_text(int err) { return std::strerror(err); }

SteadyTime now() { return std::chrono::steady_clock::now(); }

// ---------------------------------------------------------------------------------------------
// Documents, in the library's file forms.

// The state's file form, or one of the variants this build never writes but older and newer
// builds leave behind: another `format` number or none (documents from before the number
// existed), and the legacy layout whose `vault_device_id` held the slot name. A variant is the
// library's text with its first two member lines changed, so the rest stays what the library
// writes; the exact head is checked, so a change of the library's form fails loudly here.
std::string state_text(const cs::ClusterState& state, std::optional<uint32_t> format, bool legacy_layout) {
  auto encoded = cs::encode_cluster_state_pretty(state);
  if (!encoded) setup_failed("encode cluster state: " + encoded.error().chain());
  std::string text = std::move(*encoded);
  const std::string head = fmt::format("{{\n  \"format\": {},\n  \"slot\": ", cs::CLUSTER_STATE_FORMAT);
  if (!text.starts_with(head)) setup_failed("cluster state not headed by format and slot: " + text.substr(0, 60));
  std::string variant = "{\n";
  if (format) variant += fmt::format("  \"format\": {},\n", *format);
  variant += legacy_layout ? "  \"vault_device_id\": " : "  \"slot\": ";
  return text.replace(0, head.size(), variant);
}

// ---------------------------------------------------------------------------------------------
// Files and directories.

void make_dir(const Path& p) {
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    setup_failed(fmt::format("mkdir {}: {}", p, os_text(errno)));
  }
}

void write_file(const Path& p, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) setup_failed(fmt::format("create {}: {}", p, os_text(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      setup_failed(fmt::format("write {}: {}", p, os_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::chmod(p.c_str(), mode);
}

// Replaces `p` the way the application does: a temporary file in the same directory, renamed
// over the target, so a reader never sees a half-written document.
void replace_file(const Path& p, const std::string& text, mode_t mode) {
  const Path tmp = p + ".fixture-tmp";
  write_file(tmp, text, mode);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    setup_failed(fmt::format("rename {}: {}", p, os_text(errno)));
  }
}

void copy_executable(const Path& from, const Path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) setup_failed(fmt::format("copy {} to {}: {}", from, to, ec.message()));
  ::chmod(to.c_str(), 0755);
}

// The program's path as found on PATH.
Path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    Path candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  setup_failed(name + " not found on PATH");
}

// Every directory 0777 and every regular file 0666 below `root`, so other uids can create,
// replace and delete what the vault holds.
void open_up(const Path& root) {
  ::chmod(root.c_str(), 0777);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (st.type() == std::filesystem::file_type::directory) {
      ::chmod(it->path().c_str(), 0777);
    } else if (st.type() == std::filesystem::file_type::regular) {
      // Executables stay executable.
      ::chmod(it->path().c_str(), (st.permissions() & std::filesystem::perms::owner_exec) !=
                                          std::filesystem::perms::none
                                      ? 0777
                                      : 0666);
    }
  }
}

// The mount generation of `path` as the application publishes it: the device number from stat,
// the mount point and source of the mount that holds it from /proc/self/mountinfo.
hr::MountGeneration mount_generation_of(const Path& path) {
  hr::MountGeneration m;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) m.dev_id = static_cast<uint64_t>(st.st_dev);
  char real[PATH_MAX];
  Path canonical = ::realpath(path.c_str(), real) ? Path(real) : path;

  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size()) {
        int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
        out += static_cast<char>(v);
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  size_t best = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string w;
    while (ls >> w) f.push_back(w);
    if (f.size() < 10) continue;
    std::string mount_point = unescape(f[4]);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    if (!tolva_qemu::path_starts_with(canonical, mount_point)) continue;
    if (mount_point.size() >= best) {
      best = mount_point.size();
      m.mount_point = mount_point;
      m.mount_source = unescape(f[dash + 2]);
    }
  }
  return m;
}

std::optional<std::string> sha256_of(const Path& path) {
  std::string cmd = "sha256sum '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "re");
  if (!p) return std::nullopt;
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  if (out.size() < 64) return std::nullopt;
  return out.substr(0, 64);
}

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// ---------------------------------------------------------------------------------------------
// Processes. fork + exec rather than posix_spawn, because some children run under another uid
// or on a terminal of their own. Everything the child needs is prepared before the fork; the
// child calls only async-signal-safe functions.

struct SpawnSpec {
  Path program;
  std::vector<std::string> argv;  // argv[0] as the child sees it
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool ignore_sigterm = false;
  const std::vector<std::string>* env = nullptr;  // nullptr: this process's environment
  std::optional<Path> controlling_tty;            // new session with this terminal as stdin
  std::optional<uint64_t> address_space_limit;    // RLIMIT_AS, bytes
};

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

pid_t spawn_process(const SpawnSpec& spec) {
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  const char* tty = spec.controlling_tty ? spec.controlling_tty->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) setup_failed("pipe: " + os_text(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    setup_failed("fork: " + os_text(err));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    if (spec.ignore_sigterm) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGTERM, &ign, nullptr);
    }
    int in = spec.stdin_fd;
    if (tty) {
      if (::setsid() < 0) child_fail(report[1], errno);
      in = ::open(tty, O_RDWR);
      if (in < 0) child_fail(report[1], errno);
      if (::ioctl(in, TIOCSCTTY, 0) != 0) child_fail(report[1], errno);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    // Lift every source above the standard numbers first, so no dup2 overwrites another source.
    int src[3] = {in >= 0 ? in : null_fd, spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd,
                  spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd};
    for (int& fd : src) {
      if (fd < 0) child_fail(report[1], EBADF);
      fd = ::fcntl(fd, F_DUPFD, 3);
      if (fd < 0) child_fail(report[1], errno);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(src[i], i) < 0) child_fail(report[1], errno);
    }
    // Nothing of the parent leaks into a vault process (least of all a lock or a pipe end).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (spec.uid) {
      gid_t g = spec.gid ? *spec.gid : static_cast<gid_t>(*spec.uid);
      if (::setgroups(0, nullptr) != 0) child_fail(report[1], errno);
      if (::setresgid(g, g, g) != 0) child_fail(report[1], errno);
      if (::setresuid(*spec.uid, *spec.uid, *spec.uid) != 0) child_fail(report[1], errno);
    } else if (spec.gid) {
      if (::setresgid(*spec.gid, *spec.gid, *spec.gid) != 0) child_fail(report[1], errno);
    }
    if (spec.address_space_limit) {
      const rlimit lim{static_cast<rlim_t>(*spec.address_space_limit), static_cast<rlim_t>(*spec.address_space_limit)};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) child_fail(report[1], errno);
    }
    ::execve(spec.program.c_str(), argv.data(), env);
    child_fail(report[1], errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    setup_failed(fmt::format("cannot start {}: {}", spec.program, os_text(err)));
  }
  return pid;
}

uint64_t start_time_of(pid_t pid) {
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  if (!e) setup_failed(fmt::format("pid {} vanished before its start time was read", pid));
  return e->start_time;
}

bool connects_unix(const Path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool connects_tcp(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port that was free a moment ago: bound to port 0, read back, released. QEMU may still lose
// it to someone else before it binds; the caller retries with another one then.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) setup_failed("socket: " + os_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    setup_failed("bind port 0: " + os_text(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool is_socket(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

cs::TcpAddress loopback(uint16_t port) {
  cs::TcpAddress a;
  a.is_v6 = false;
  a.v4.sin_family = AF_INET;
  a.v4.sin_port = htons(port);
  a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string read_fd_whole(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

constexpr auto kReadyTimeout = 20s;

}  // namespace

std::vector<NodeSpec> nodes_of(int unix_nodes, int tcp_nodes) {
  std::vector<NodeSpec> out;
  for (int i = 0; i < unix_nodes + tcp_nodes; ++i) {
    NodeSpec n;
    n.monitor = i < unix_nodes ? MonitorKind::Unix : MonitorKind::Tcp;
    out.push_back(n);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The fixture's children: each is killed and reaped exactly once, and only while unreaped (so a
// pid that the kernel may have handed on is never signalled).

struct VaultFixture::Children {
  struct Proc {
    pid_t pid = -1;
    bool reaped = false;
    std::optional<SteadyTime> gone_at;
  };
  std::vector<Proc> procs;

  Proc* find(pid_t pid) {
    for (auto& p : procs) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }
  void add(pid_t pid) {
    Proc p;
    p.pid = pid;
    procs.push_back(p);
  }
  // Non-blocking reap; true when the child is gone.
  bool poll(Proc& p) {
    if (p.reaped) return true;
    int status;
    pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid || (r < 0 && errno == ECHILD)) {
      p.reaped = true;
      p.gone_at = now();
    }
    return p.reaped;
  }
  void kill_and_reap(Proc& p) {
    if (p.reaped || p.pid <= 0) return;
    ::kill(p.pid, SIGKILL);
    int status;
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
    }
    p.reaped = true;
    if (!p.gone_at) p.gone_at = now();
  }
  void kill_all() noexcept {
    for (auto& p : procs) {
      if (!p.reaped && p.pid > 0) ::kill(p.pid, SIGKILL);
    }
    for (auto& p : procs) kill_and_reap(p);
  }
};

VaultFixture::VaultFixture(VaultOptions options)
    : options_(std::move(options)), children_(std::make_unique<Children>()) {
  try {
    build();
  } catch (...) {
    cleanup();
    throw;
  }
}

VaultFixture::~VaultFixture() { cleanup(); }

void VaultFixture::cleanup() noexcept {
  if (children_) children_->kill_all();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
}

Path VaultFixture::runtime_dir() const { return root_ + "/runtime"; }
Path VaultFixture::runtime_json() const { return runtime_dir() + "/runtime.json"; }
Path VaultFixture::runtime_lock() const { return runtime_dir() + "/runtime.lock"; }
Path VaultFixture::control_endpoint() const { return runtime_dir() + "/control.sock"; }
Path VaultFixture::ack_endpoint() const { return runtime_dir() + "/ack.sock"; }
Path VaultFixture::state_dir() const { return root_ + "/state"; }
Path VaultFixture::cluster_dir() const { return state_dir() + "/clusters/" + options_.slot; }
Path VaultFixture::cluster_state_path() const { return cluster_dir() + "/cluster-state.json"; }
Path VaultFixture::core_pid_file() const { return state_dir() + "/tier0-vault/tolva-core.pid"; }
Path VaultFixture::bin_dir() const { return root_ + "/bin"; }

Path VaultFixture::owner_binary() const {
  // Under another uid the build tree may not be reachable (a clone in a 0700 directory), so
  // the owner then runs from a copy in the vault's own, opened-up bin directory.
  const Path program = options_.open_tree || any_uid_option() ? bin_dir() + "/tolva_test_owner"
                                                              : Path(TOLVA_TEST_OWNER_BINARY);
  char real[PATH_MAX];
  if (!::realpath(program.c_str(), real)) return program;
  return real;
}

bool VaultFixture::any_uid_option() const {
  if (options_.owner_uid) return true;
  for (const auto& n : options_.nodes) {
    if (n.qemu_uid || n.swtpm_uid || n.vmnet_helper_uid) return true;
  }
  return false;
}

pid_t VaultFixture::spawn(const std::vector<std::string>& argv, std::optional<uid_t> uid,
                          std::optional<std::string> exec_name) {
  if (argv.empty()) setup_failed("spawn with an empty command line");
  SpawnSpec spec;
  spec.program = argv[0];
  spec.argv = argv;
  if (exec_name) spec.argv[0] = *exec_name;
  spec.uid = uid;
  pid_t pid = spawn_process(spec);
  children_->add(pid);
  return pid;
}

void VaultFixture::wait_for(const std::function<bool()>& ready, const std::string& what) {
  const auto deadline = now() + kReadyTimeout;
  while (!ready()) {
    if (options_.cancelled && options_.cancelled()) throw Interrupted();
    if (now() >= deadline) setup_failed("timed out waiting for " + what);
    std::this_thread::sleep_for(5ms);
  }
}

bool VaultFixture::child_running(pid_t pid) {
  auto* p = children_->find(pid);
  return p && !children_->poll(*p);
}

pid_t VaultFixture::start_qemu(const Path& dir, const std::string& name, MonitorKind kind,
                               std::optional<uid_t> uid, Path& monitor_socket,
                               uint16_t& monitor_port) {
  static const Path qemu = find_program("qemu-system-x86_64");
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string monitor;
    if (kind == MonitorKind::Unix) {
      monitor_socket = dir + "/" + name + ".monitor";
      if (monitor_socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
        setup_failed("monitor socket path too long for a Unix socket: " + monitor_socket);
      }
      monitor = "unix:" + monitor_socket + ",server=on,wait=off";
    } else {
      monitor_port = free_port();
      monitor = fmt::format("tcp:127.0.0.1:{},server=on,wait=off", monitor_port);
    }
    // -name and -pidfile carry the cluster directory into the command line for TCP nodes too,
    // the way the application starts its nodes.
    pid_t pid = spawn({qemu, "-M", "none", "-nodefaults", "-display", "none", "-name", name,
                       "-monitor", monitor, "-pidfile", dir + "/" + name + ".qemu.pid"},
                      uid);
    const auto deadline = now() + kReadyTimeout;
    for (;;) {
      if (options_.cancelled && options_.cancelled()) throw Interrupted();
      bool up = kind == MonitorKind::Unix ? connects_unix(monitor_socket) : connects_tcp(monitor_port);
      // A connection counts only while our QEMU lives: another process may hold the port.
      if (!child_running(pid)) break;
      if (up) return pid;
      if (now() >= deadline) setup_failed("timed out waiting for the monitor of " + name);
      std::this_thread::sleep_for(5ms);
    }
    if (kind == MonitorKind::Unix) setup_failed("QEMU for " + name + " exited at start");
    // Lost the port to someone else: try another one.
  }
  setup_failed("QEMU for " + name + " could not bind a monitor port");
}

void VaultFixture::build() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolva-vault-XXXXXX";
  if (!::mkdtemp(tmpl.data())) setup_failed("mkdtemp: " + os_text(errno));
  root_ = tmpl;
  const bool open_tree = options_.open_tree || any_uid_option();

  auto nonce = tolva_qemu::random_uuid_simple();
  if (!nonce) setup_failed("nonce: " + nonce.error().chain());
  nonce_ = *nonce;

  for (const Path& d : {runtime_dir(), state_dir(), state_dir() + "/clusters", cluster_dir(),
                        state_dir() + "/tier0-vault", bin_dir()}) {
    make_dir(d);
  }
  if (options_.sibling_old_qemu) make_dir(cluster_dir() + "-old");
  if (options_.sibling_prefix_qemu) make_dir(cluster_dir() + "b");
  write_file(runtime_lock(), "");
  write_file(control_endpoint(), "");
  write_file(ack_endpoint(), "");
  static const Path sleep_bin = find_program("sleep");
  const Path helper_bin = bin_dir() + "/vmnet-helper";
  copy_executable(sleep_bin, helper_bin);
  if (open_tree) copy_executable(TOLVA_TEST_OWNER_BINARY, bin_dir() + "/tolva_test_owner");
  for (size_t i = 0; i < options_.nodes.size(); ++i) {
    const std::string name = fmt::format("node-{}", i);
    write_file(cluster_dir() + "/" + name + ".qcow2", "");
    write_file(cluster_dir() + "/" + name + ".vars.fd", "");
    write_file(cluster_dir() + "/" + name + ".log", "");
    make_dir(cluster_dir() + "/" + name + ".tpm");
  }
  if (open_tree) open_up(root_);

  // The owner: holds the lock before anything is published, as the application does.
  {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) setup_failed("pipe: " + os_text(errno));
    SpawnSpec spec;
    spec.program = owner_binary();
    spec.argv = {spec.program, runtime_lock()};
    spec.uid = options_.owner_uid;
    spec.stdout_fd = ready[1];
    pid_t pid;
    try {
      pid = spawn_process(spec);
    } catch (...) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw;
    }
    children_->add(pid);
    owner_pid_ = pid;
    ::close(ready[1]);
    std::string got;
    const auto deadline = now() + kReadyTimeout;
    while (got.find('\n') == std::string::npos) {
      if (options_.cancelled && options_.cancelled()) {
        ::close(ready[0]);
        throw Interrupted();
      }
      if (now() >= deadline) {
        ::close(ready[0]);
        setup_failed("timed out waiting for the owner to lock " + runtime_lock());
      }
      pollfd pfd{ready[0], POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (got != "ready\n") setup_failed("the owner did not take the lock on " + runtime_lock());
    owner_start_time_ = start_time_of(owner_pid_);
  }

  // The nodes.
  for (size_t i = 0; i < options_.nodes.size(); ++i) {
    const NodeSpec& spec = options_.nodes[i];
    NodeInfo n;
    n.name = fmt::format("node-{}", i);
    n.monitor = spec.monitor;
    n.qemu_pid_file = cluster_dir() + "/" + n.name + ".qemu.pid";
    n.swtpm_socket = cluster_dir() + "/" + n.name + ".swtpm.sock";
    n.swtpm_state_dir = cluster_dir() + "/" + n.name + ".tpm";
    n.log_file = cluster_dir() + "/" + n.name + ".log";
    n.disk = cluster_dir() + "/" + n.name + ".qcow2";
    n.pflash = cluster_dir() + "/" + n.name + ".vars.fd";
    if (spec.monitor == MonitorKind::Unix) n.monitor_socket = cluster_dir() + "/" + n.name + ".monitor";
    if (spec.start_qemu) {
      n.qemu_pid = start_qemu(cluster_dir(), n.name, spec.monitor, spec.qemu_uid, n.monitor_socket,
                              n.monitor_port);
    } else if (spec.monitor == MonitorKind::Tcp) {
      n.monitor_port = free_port();
    }
    if (spec.start_swtpm) {
      static const Path swtpm = find_program("swtpm");
      n.swtpm_pid = spawn({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + n.swtpm_state_dir,
                           "--ctrl", "type=unixio,path=" + n.swtpm_socket},
                          spec.swtpm_uid);
      const pid_t pid = *n.swtpm_pid;
      const Path sock = n.swtpm_socket;
      wait_for([&] {
        if (!child_running(pid)) setup_failed("swtpm for " + n.name + " exited at start");
        return is_socket(sock);
      }, "the swtpm socket " + sock);
    }
    if (spec.start_vmnet_helper) {
      n.vmnet_helper_pid = spawn({helper_bin, "infinity"}, spec.vmnet_helper_uid);
    }
    nodes_.push_back(std::move(n));
  }

  // The standalone core and the rest.
  if (options_.start_core) {
    Path program = sleep_bin;
    std::optional<std::string> exec_name = "tolva-core-standin";
    if (options_.core_binary_name) {
      program = bin_dir() + "/" + *options_.core_binary_name;
      copy_executable(sleep_bin, program);
      exec_name.reset();
    }
    SpawnSpec spec;
    spec.program = program;
    spec.argv = {exec_name.value_or(program), "infinity"};
    spec.ignore_sigterm = options_.core_ignores_sigterm;
    core_pid_ = spawn_process(spec);
    children_->add(*core_pid_);
  }
  if (options_.other_guardian) {
    SpawnSpec spec;
    spec.program = sleep_bin;
    spec.argv = {"tolva-vault-guardian-standin", "infinity"};
    spec.ignore_sigterm = options_.other_guardian_ignores_sigterm;
    other_guardian_pid_ = spawn_process(spec);
    children_->add(*other_guardian_pid_);
  }
  if (options_.recycled_child) recycled_pid_ = spawn({sleep_bin, "infinity"});
  for (auto [wanted, dir, out] :
       {std::tuple{options_.sibling_old_qemu, cluster_dir() + "-old", &sibling_old_pid_},
        std::tuple{options_.sibling_prefix_qemu, cluster_dir() + "b", &sibling_prefix_pid_}}) {
    if (!wanted) continue;
    Path sock;
    uint16_t port = 0;
    *out = start_qemu(dir, "node-0", MonitorKind::Unix, std::nullopt, sock, port);
  }

  // Start times, read once everything runs (a start time never changes over a process's life).
  for (auto& n : nodes_) {
    if (n.qemu_pid) n.qemu_start_time = start_time_of(*n.qemu_pid);
    if (n.swtpm_pid) n.swtpm_start_time = start_time_of(*n.swtpm_pid);
    if (n.vmnet_helper_pid) n.vmnet_helper_start_time = start_time_of(*n.vmnet_helper_pid);
  }
  if (core_pid_) core_start_time_ = start_time_of(*core_pid_);
  const uint64_t other_guardian_start = other_guardian_pid_ ? start_time_of(*other_guardian_pid_) : 0;
  // The recycled entry names a process that started an hour before the one now holding its pid.
  const uint64_t recycled_listed_start = recycled_pid_ ? start_time_of(*recycled_pid_) - 3600 : 0;

  // Nodes whose QEMU should quit on request are only stopped once everything is known.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (options_.nodes[i].stop_qemu && nodes_[i].qemu_pid) ::kill(*nodes_[i].qemu_pid, SIGSTOP);
  }

  // The cluster-state document.
  state_ = cs::ClusterState{};
  state_.format = options_.document_format.value_or(0);
  state_.slot = options_.slot;
  state_.name = options_.cluster_name;
  state_.vault_device_serial = "TVD-0001-7F3A";
  state_.guest_vault_device_id = "gvd-" + nonce_.substr(0, 12);
  state_.guest_ca_fingerprint = "sha256:" + std::string(64, 'a');
  state_.backend = cs::Backend::Native;
  state_.schematic_id = "376567988ad370138ad8b2698212367b8edcb69b5fd68c80be1f2ec7d603b4ba";
  state_.talos_version = "v1.9.1";
  state_.created_at = "2026-12-18T09:30:00Z";
  state_.owner = cs::ClusterOwner::Desktop;
  state_.bootstrap_status = cs::BootstrapStatus::Complete;
  state_.vault_device_ca_cert_pem =
      "-----BEGIN CERTIFICATE-----\nMIIBfixtureonlynotarealcertificate\n-----END CERTIFICATE-----\n";
  state_.subnet_octet = 42;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const NodeInfo& n = nodes_[i];
    cs::NodeState node;
    node.name = n.name;
    node.role = i == 0 ? cs::NodeRole::Controlplane : cs::NodeRole::Worker;
    if (n.qemu_pid) {
      node.pid = static_cast<uint32_t>(*n.qemu_pid);
      node.pid_start_time = n.qemu_start_time;
    }
    if (i == 0 && options_.recycled_is_node_pid && recycled_pid_) {
      node.pid = static_cast<uint32_t>(*recycled_pid_);
      node.pid_start_time = recycled_listed_start;
    }
    node.mac = fmt::format("52:54:00:7f:3a:{:02x}", i + 1);
    node.ip = fmt::format("10.42.{}.{}", state_.subnet_octet.value(), i + 2);
    if (n.monitor == MonitorKind::Unix) {
      node.monitor_endpoint.value = n.monitor_socket;
    } else {
      node.monitor_endpoint.value = loopback(n.monitor_port);
    }
    node.guest_agent_endpoint = cs::ControlEndpoint{cluster_dir() + "/" + n.name + ".qga.sock"};
    node.bootstrap_endpoint = cs::ServiceEndpoint{*node.ip, 50000, "talos-" + n.name};
    node.core_endpoint = cs::ServiceEndpoint{*node.ip, 7443, std::nullopt};
    node.disk_paths = {n.disk};
    node.pflash_paths = {n.pflash};
    node.log_file = n.log_file;
    if (n.swtpm_pid) {
      node.swtpm_pid = static_cast<uint32_t>(*n.swtpm_pid);
      node.swtpm_state_dir = n.swtpm_state_dir;
      node.swtpm_socket = n.swtpm_socket;
    }
    if (n.vmnet_helper_pid) node.vmnet_helper_pid = static_cast<uint32_t>(*n.vmnet_helper_pid);
    state_.nodes.push_back(std::move(node));
  }
  if (options_.write_document) {
    document_text_ = state_text(state_, options_.document_format, options_.legacy_layout);
    replace_file(cluster_state_path(), document_text_, open_tree ? 0666 : 0644);
  }
  if (core_pid_ && options_.core_pid_file) {
    write_file(core_pid_file(), fmt::format("{}\n", *core_pid_), open_tree ? 0666 : 0644);
  }

  // The record.
  hr::RuntimeRecord r;
  r.version = 1;
  r.profile = hr::RuntimeProfile::Development;
  r.owner = hr::RuntimeOwner::Desktop;
  r.pid = static_cast<uint32_t>(owner_pid_);
  r.process_start_time = owner_start_time_;
  r.executable = owner_binary();
  r.cluster_name = options_.cluster_name;
  r.state_dir = state_dir();
  auto volume = tolva_qemu::random_uuid_simple();
  std::string uuid = volume ? *volume : std::string(32, '0');
  uuid = fmt::format("{}-{}-{}-{}-{}", uuid.substr(0, 8), uuid.substr(8, 4), uuid.substr(12, 4),
                     uuid.substr(16, 4), uuid.substr(20));
  r.bound_volume_uuid = uuid;
  r.state_dir_mount = mount_generation_of(state_dir());
  r.state_dir_mount->volume_uuid = uuid;
  r.executable_mount = mount_generation_of(r.executable);
  r.executable_sha256 = sha256_of(r.executable);
  if (options_.publish_process_scope) r.process_scope = options_.process_scope.value_or(cluster_dir());
  auto child = [&](pid_t pid, uint64_t start, hr::RuntimeChildKind kind) {
    r.child_processes.push_back({static_cast<uint32_t>(pid), start, kind});
  };
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!options_.nodes[i].listed) continue;
    const NodeInfo& n = nodes_[i];
    if (n.qemu_pid) child(*n.qemu_pid, n.qemu_start_time, hr::RuntimeChildKind::Qemu);
    if (n.swtpm_pid) child(*n.swtpm_pid, n.swtpm_start_time, hr::RuntimeChildKind::Swtpm);
    if (n.vmnet_helper_pid) {
      child(*n.vmnet_helper_pid, n.vmnet_helper_start_time, hr::RuntimeChildKind::VmnetHelper);
    }
  }
  if (core_pid_ && options_.core_listed) {
    child(*core_pid_, core_start_time_, hr::RuntimeChildKind::StandaloneCore);
  }
  if (other_guardian_pid_) child(*other_guardian_pid_, other_guardian_start, hr::RuntimeChildKind::Guardian);
  if (recycled_pid_) child(*recycled_pid_, recycled_listed_start, options_.recycled_kind);
  r.nonce = nonce_;
  r.control_endpoint = control_endpoint();
  r.acknowledgement_endpoint = ack_endpoint();
  r.acquired_at_unix_ms = unix_ms_now();
  publish_record(r);
  if (open_tree) open_up(root_);
}

std::vector<pid_t> VaultFixture::vault_pids() const {
  std::vector<pid_t> out;
  for (const auto& n : nodes_) {
    for (const auto& p : {n.qemu_pid, n.swtpm_pid, n.vmnet_helper_pid}) {
      if (p) out.push_back(*p);
    }
  }
  if (core_pid_) out.push_back(*core_pid_);
  if (other_guardian_pid_) out.push_back(*other_guardian_pid_);
  return out;
}

std::vector<pid_t> VaultFixture::foreign_pids() const {
  std::vector<pid_t> out;
  for (const auto& p : {recycled_pid_, sibling_old_pid_, sibling_prefix_pid_}) {
    if (p) out.push_back(*p);
  }
  return out;
}

cs::ClusterState VaultFixture::expected_retired_state() const {
  cs::ClusterState s = state_;
  s.format = cs::CLUSTER_STATE_FORMAT;
  for (auto& n : s.nodes) {
    n.pid.reset();
    n.pid_start_time.reset();
    n.swtpm_pid.reset();
    n.vmnet_helper_pid.reset();
  }
  return s;
}

void VaultFixture::publish_record(const hr::RuntimeRecord& record) {
  auto text = hr::encode_runtime_record(record);
  if (!text) setup_failed("encode runtime record: " + text.error().chain());
  publish_record_text(*text);
  record_ = record;
}

void VaultFixture::publish_record_text(const std::string& text) {
  const bool open_tree = options_.open_tree || any_uid_option();
  replace_file(runtime_json(), text, open_tree ? 0666 : 0644);
  record_text_ = text;
}

void VaultFixture::write_state(const cs::ClusterState& state) {
  const bool open_tree = options_.open_tree || any_uid_option();
  document_text_ = state_text(state, state.format, false);
  replace_file(cluster_state_path(), document_text_, open_tree ? 0666 : 0644);
  state_ = state;
}

SteadyTime VaultFixture::kill_owner() {
  auto* p = children_->find(owner_pid_);
  const SteadyTime at = now();
  if (p && !p->reaped) {
    // Reaped at once, so the dead owner never lingers as a zombie.
    children_->kill_and_reap(*p);
  }
  return at;
}

bool VaultFixture::gone(pid_t pid) {
  if (auto* p = children_->find(pid)) return children_->poll(*p);
  if (pid <= 0) return true;
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  return !e || e->zombie;
}

bool VaultFixture::wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = now() + timeout;
  for (;;) {
    if (gone(pid)) return true;
    if (now() >= deadline) return false;
    if (options_.cancelled && options_.cancelled()) throw Interrupted();
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<SteadyTime> VaultFixture::gone_at(pid_t pid) const {
  for (const auto& p : children_->procs) {
    if (p.pid == pid) return p.gone_at;
  }
  return std::nullopt;
}

Path VaultFixture::write_script(const std::string& name, const std::string& text) {
  const Path p = bin_dir() + "/" + name;
  write_file(p, text, 0755);
  return p;
}

// ---------------------------------------------------------------------------------------------
// The guardian.

struct GuardianRun::State {
  pid_t pid = -1;
  SteadyTime started_at;
  int out_fd = -1;
  int err_fd = -1;
  int pty_master = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // reaped: from then on the pid is not ours and gets no signal
  GuardianResult result;
  std::thread reaper;

  ~State() {
    for (int fd : {out_fd, err_fd, pty_master}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

GuardianRun::GuardianRun(std::unique_ptr<State> state) : state_(std::move(state)) {
  State* s = state_.get();
  s->reaper = std::thread([s] {
    // Wait without reaping first, so the time of exit is taken at once and the pid stays ours
    // (unreaped) until `done` is set under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const SteadyTime exited = now();
    std::lock_guard lock(s->mu);
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->result.wait_status = status;
    if (WIFEXITED(status)) s->result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s->result.signal = WTERMSIG(status);
    s->result.exited_at = exited;
    s->result.stdout_text = read_fd_whole(s->out_fd);
    s->result.stderr_text = read_fd_whole(s->err_fd);
    s->done = true;
    s->cv.notify_all();
  });
}

GuardianRun::~GuardianRun() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done && state_->pid > 0) ::kill(state_->pid, SIGKILL);
  }
  state_->reaper.join();
}

pid_t GuardianRun::pid() const { return state_->pid; }
SteadyTime GuardianRun::started_at() const { return state_->started_at; }
int GuardianRun::pty_master() const { return state_->pty_master; }

bool GuardianRun::running() const {
  std::lock_guard lock(state_->mu);
  return !state_->done;
}

std::optional<GuardianResult> GuardianRun::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return std::nullopt;
  return state_->result;
}

GuardianResult GuardianRun::kill_and_wait() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done && state_->pid > 0) ::kill(state_->pid, SIGKILL);
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->result;
}

std::unique_ptr<GuardianRun> VaultFixture::start_guardian(const Path& binary, GuardianOptions options) {
  static int runs = 0;
  const std::string stem = fmt::format("{}/guardian-{}", root_, ++runs);
  auto state = std::make_unique<GuardianRun::State>();
  state->out_fd = ::open((stem + ".stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  state->err_fd = ::open((stem + ".stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state->out_fd < 0 || state->err_fd < 0) setup_failed("guardian output files: " + os_text(errno));

  SpawnSpec spec;
  spec.program = binary;
  if (options.uid && (options_.open_tree || any_uid_option())) {
    // Another uid may not reach the build tree (a clone in a 0700 directory); it runs a copy
    // from the vault's opened-up bin directory.
    spec.program = bin_dir() + "/" + std::string(tolva_qemu::path_file_name(binary).value_or("guardian"));
    if (::access(spec.program.c_str(), X_OK) != 0) copy_executable(binary, spec.program);
  }
  spec.argv = {spec.program};
  if (options.args) {
    spec.argv.insert(spec.argv.end(), options.args->begin(), options.args->end());
  } else {
    spec.argv.push_back(runtime_dir());
    spec.argv.push_back(nonce_);
  }
  spec.uid = options.uid;
  spec.gid = options.gid;
  spec.stdout_fd = state->out_fd;
  spec.stderr_fd = state->err_fd;
  if (options.stdin_mode == GuardianOptions::Stdin::Pty) {
    state->pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (state->pty_master < 0 || ::grantpt(state->pty_master) != 0 || ::unlockpt(state->pty_master) != 0) {
      setup_failed("pty: " + os_text(errno));
    }
    const char* slave = ::ptsname(state->pty_master);
    if (!slave) setup_failed("ptsname: " + os_text(errno));
    spec.controlling_tty = slave;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Diagnostics of the guardian are on only where a test (or the demo) asks for them, so a
  // setting in the caller's environment cannot change what a test sees.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TOLVA_GUARDIAN_LOG="); });
  auto set_env = [&](const std::string& key, const std::string& value) {
    for (auto& e : env) {
      if (e.compare(0, key.size() + 1, key + "=") == 0) {
        e = key + "=" + value;
        return;
      }
    }
    env.push_back(key + "=" + value);
  };
  if (options.path_prefix) {
    const char* path = std::getenv("PATH");
    set_env("PATH", *options.path_prefix + ":" + (path ? path : "/usr/bin:/bin"));
  }
  for (const auto& [k, v] : options.env) set_env(k, v);
  spec.env = &env;
  spec.address_space_limit = options.address_space_limit;

  state->started_at = now();
  state->pid = spawn_process(spec);
  return std::make_unique<GuardianRun>(std::move(state));
}

}  // namespace tolva_test
