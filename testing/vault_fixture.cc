/*
 * Builds a disposable vault of real processes, files and mounts in a temporary directory, and
 * takes it down again. The constructor lays out the tree, starts the owner, then the nodes, the
 * core and the bystanders, and at the end writes the cluster state and the runtime record from the
 * pids and start times it gathered. Owners, nodes and helpers go through adopt() into children_,
 * where find(), gone() and the exit queries look them up by pid. A test then acts on the result:
 * it kills the owner, starts a successor or runs a guardian against the record's nonce.
 */
#include "testing/vault_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "testing/qemu.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/uuid.h"
#include "tolva_qemu/helpers/process_table.h"

namespace tolva_test {

namespace hr = tolva_qemu::host_runtime;
namespace cs = tolva_qemu::cluster_state;
using tolva_qemu::Path;
using namespace std::chrono_literals;

namespace {

// Ends a setup step by exception. During construction the constructor's handler catches it and
// runs cleanup() before passing it on, so callers need not undo anything themselves.
[[noreturn]] void setup_failed(const std::string& what) {
  throw std::runtime_error("vault fixture: " + what);
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

// The limit of one wait, not of the whole setup: each wait_for(), owner_line() and remount loop
// counts its own 20 seconds from its start.
constexpr auto kReadyTimeout = 20s;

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
  // The replacement below cuts off exactly head.size() characters, so it is right only while the
  // text begins with this head.
  if (!text.starts_with(head)) setup_failed("cluster state not headed by format and slot: " + text.substr(0, 60));
  std::string variant = "{\n";
  if (format) variant += fmt::format("  \"format\": {},\n", *format);
  // With format 1 and the current layout the variant starts with the lines "format": 1 and
  // "slot":, while with no format and the legacy layout it has the single line "vault_device_id":.
  // The slot's value follows unchanged from the library's text.
  variant += legacy_layout ? "  \"vault_device_id\": " : "  \"slot\": ";
  return text.replace(0, head.size(), variant);
}

// ---------------------------------------------------------------------------------------------
// The tree and what the record says about it.

void make_dir(const Path& p) {
  // An existing directory counts as success. One level is made at a time, so a caller has to
  // create parents first.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    setup_failed(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
  }
}

// Every directory and regular file below `root` (and `root` itself) opened to all, or given to
// `owner`: with no owner, directories 0777 and files 0666, so other uids can create, replace and
// delete what the vault holds; with one, everything that user's, directories 0755 and files 0644,
// as a user's own vault. Executables stay executable either way.
void share(const Path& root, std::optional<uid_t> owner) {
  const auto give = [&](const std::filesystem::path& path, bool dir, bool exec) {
    if (owner) (void)!::lchown(path.c_str(), *owner, static_cast<gid_t>(*owner));
    // With an owner the mask 0755 takes the write bits from group and others: 0777 becomes 0755
    // and 0666 becomes 0644.
    const mode_t open = dir || exec ? 0777 : 0666;
    ::chmod(path.c_str(), owner ? (open & 0755) : open);
  };
  give(root, true, true);
  std::error_code ec;
  // The error_code forms end the walk on an error instead of throwing. The iterator does not
  // follow directory symlinks by default, so the state-link beside the state directory is not
  // walked as a second copy of it.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    // Processes may create and remove files while the second pass over the tree runs; an entry
    // whose status cannot be read is passed over.
    if (e2) continue;
    if (st.type() == std::filesystem::file_type::directory) {
      give(it->path(), true, true);
    } else if (st.type() == std::filesystem::file_type::regular) {
      // The executable bit is read from the file before its mode is replaced, so a copied program
      // or a script stays runnable and a plain file does not become so.
      give(it->path(), false, (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none);
    } else if (owner && st.type() == std::filesystem::file_type::socket) {
      (void)!::lchown(it->path().c_str(), *owner, static_cast<gid_t>(*owner));
    }
  }
}

// A socket file at `path` that nobody listens on, as a process that served it and ended leaves it.
void leave_socket(const Path& path) {
  // Binding creates the file and closing the descriptor does not remove it, so the name outlives
  // this function. There is no listen(), and a connect to it is refused.
  tolva_qemu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL, which the zeroed address supplies: with
  // the 108 bytes of Linux the longest path is 107 characters.
  if (path.size() >= sizeof addr.sun_path) setup_failed("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    setup_failed(fmt::format("bind {}: {}", path, std::strerror(errno)));
  }
}

// The mount generation of `path` as the application publishes it: the device number from stat,
// the mount point and source of the mount that holds it from /proc/self/mountinfo.
hr::MountGeneration mount_generation_of(const Path& path) {
  hr::MountGeneration m;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) m.dev_id = static_cast<uint64_t>(st.st_dev);
  char real[PATH_MAX];
  // mountinfo shows mount points without symlinks, so the path is resolved before it is compared
  // with them. A path that cannot be resolved is compared as given.
  Path canonical = ::realpath(path.c_str(), real) ? Path(real) : path;

  // mountinfo writes blanks and backslashes in paths as a backslash and three octal digits. For
  // \040 the sum is 0*64 + 4*8 + 0 = 32, a space; i then skips the three digits.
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
    // Six fixed fields, the dash that ends the optional fields, and three fields after it make
    // ten, the shortest complete line.
    if (f.size() < 10) continue;
    std::string mount_point = unescape(f[4]);
    // The number of optional fields varies, from none upwards, so the dash is searched for from
    // index 6, the first place it can stand.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    if (!tolva_qemu::path_starts_with(canonical, mount_point)) continue;
    // The longest mount point above the path is the one that holds it: for /tmp/x, /tmp wins over
    // /. Equal lengths let the later line win, which is the mount stacked on top of an earlier one
    // at the same place.
    if (mount_point.size() >= best) {
      best = mount_point.size();
      m.mount_point = mount_point;
      // The field after the dash is the file system type, and the one after that the source.
      m.mount_source = unescape(f[dash + 2]);
    }
  }
  return m;
}

// Lets the sha256sum program do the hashing and takes the 64 hex digits its line starts with. When
// it fails the result is empty, and the record is then written without a hash instead of the setup
// failing.
std::optional<std::string> sha256_of(const Path& path) {
  Finished f = run({"sha256sum", path});
  if (f.exit_code() != 0 || f.out.size() < 64) return std::nullopt;
  return f.out.substr(0, 64);
}

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// False while nothing exists at the path, so it can be polled until a starting swtpm has bound its
// socket.
bool is_socket(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Unix nodes come first: nodes_of(1, 2) gives node-0 a Unix monitor and node-1 and node-2 TCP
// ones. The order matters further on, as the first node becomes the control plane and is the one
// that can inherit the lock.
std::vector<NodeSpec> nodes_of(int unix_nodes, int tcp_nodes) {
  std::vector<NodeSpec> out;
  for (int i = 0; i < unix_nodes + tcp_nodes; ++i) {
    NodeSpec n;
    n.monitor = i < unix_nodes ? MonitorKind::Unix : MonitorKind::Tcp;
    out.push_back(n);
  }
  return out;
}

// A destructor does not run for an object whose constructor threw, so what build() had started by
// then is taken down here.
VaultFixture::VaultFixture(VaultOptions options) : options_(std::move(options)) {
  try {
    build();
  } catch (...) {
    cleanup();
    throw;
  }
}

VaultFixture::~VaultFixture() { cleanup(); }

// Every child is killed first and then each reaped, so they end together; the tree goes last.
// A supervising core goes before anything else (it would start again what ends), and what it
// started goes with the children.
void VaultFixture::cleanup() noexcept {
  if (Child* core = core_pid_ ? find(*core_pid_) : nullptr) core->kill_and_reap();
  // The signal goes to all of them without waiting; the reaping happens when clear() destroys the
  // Child objects.
  for (auto& c : children_) c.kill();
  // root_ is still empty when build() failed before the tree existed, and then no core can have
  // run.
  if (!root_.empty()) kill_restarted_by_core();
  children_.clear();
  // Detaching works even while something still has a file open there. It has to come before the
  // tree goes, because a directory that is a mount point cannot be removed. The flags are true
  // only for mounts still in place.
  if (state_mounted_) ::umount2(state_dir().c_str(), MNT_DETACH);
  if (runtime_mounted_) ::umount2(runtime_dir().c_str(), MNT_DETACH);
  tree_.reset();
}

Path VaultFixture::runtime_dir() const { return root_ + "/runtime"; }
Path VaultFixture::runtime_json() const { return runtime_dir() + "/runtime.json"; }
Path VaultFixture::runtime_lock() const { return runtime_dir() + "/runtime.lock"; }
Path VaultFixture::control_endpoint() const { return runtime_dir() + "/control.sock"; }
Path VaultFixture::ack_endpoint() const { return runtime_dir() + "/ack.sock"; }
Path VaultFixture::state_dir() const { return root_ + "/state"; }
Path VaultFixture::cluster_dir() const { return state_dir() + "/clusters/" + options_.slot; }
// The same directory under another spelling, for code that compares paths as text: with root /r
// these are /r/state, /r/state-link, /r//state and /r/./state. The link exists only when the
// options ask for it, since build() creates it on demand.
Path VaultFixture::state_dir_as(Spelling spelling) const {
  switch (spelling) {
    case Spelling::Plain: break;
    case Spelling::ThroughLink: return root_ + "/state-link";
    case Spelling::DoubleSlash: return root_ + "//state";
    case Spelling::DotComponent: return root_ + "/./state";
  }
  return state_dir();
}
Path VaultFixture::cluster_dir_as(Spelling spelling) const {
  return state_dir_as(spelling) + "/clusters/" + options_.slot;
}
Path VaultFixture::cluster_state_path() const { return cluster_dir() + "/cluster-state.json"; }
Path VaultFixture::core_pid_file() const { return state_dir() + "/tier0-vault/tolva-core.pid"; }
Path VaultFixture::bin_dir() const { return root_ + "/bin"; }

Path VaultFixture::owner_install_dir() const { return root_ + "/app"; }

Path VaultFixture::owner_binary() const {
  // Under another uid the build tree may not be reachable (a clone in a 0700 directory), so
  // the owner then runs from a copy in the vault's own bin directory, which that uid may enter.
  Path program = other_users() ? bin_dir() + "/tolva_test_owner" : Path(TOLVA_TEST_OWNER_BINARY);
  // The installed copy takes precedence over the one in bin_dir(), also when other uids are
  // involved.
  if (options_.owner_installed) program = owner_install_dir() + "/tolva_test_owner";
  char real[PATH_MAX];
  // The resolved path is the form in which /proc shows a process's executable, and the record
  // publishes it as such. If the program does not exist, the unresolved path is returned.
  if (!::realpath(program.c_str(), real)) return program;
  return real;
}

// Decides whom share() gives the tree to. An open tree has no owner; otherwise the explicit uid
// counts, then the vault owner's, then the first uid set on a node, in the order QEMU, swtpm,
// vmnet helper. No uid at all makes share() open the tree to everyone.
std::optional<uid_t> VaultFixture::tree_uid() const {
  if (open_tree()) return std::nullopt;
  if (options_.tree_uid) return options_.tree_uid;
  if (options_.owner_uid) return options_.owner_uid;
  for (const auto& n : options_.nodes) {
    for (const auto& uid : {n.qemu_uid, n.swtpm_uid, n.vmnet_helper_uid}) {
      if (uid) return uid;
    }
  }
  return std::nullopt;
}

// build() calls this twice: before the processes start, so that other uids can create their
// sockets and pid files, and after the documents are written, for what was added in between.
void VaultFixture::share_tree() {
  if (other_users()) share(root_, tree_uid());
}

// The mode for documents that are written or replaced, also after build() made its last pass with
// share_tree(). It matches what share() gives plain files.
std::optional<mode_t> VaultFixture::file_mode() const { return open_tree() ? 0666 : 0644; }

void VaultFixture::check_cancelled() const {
  // An unset std::function throws when called, hence the first test. The exception leaves through
  // whatever wait or loop called this.
  if (options_.cancelled && options_.cancelled()) throw Interrupted();
}

// From here on the child belongs to the fixture, and callers keep only the pid. They come back to
// the Child through find().
pid_t VaultFixture::adopt(Child child) {
  children_.push_back(std::move(child));
  return children_.back().pid();
}

pid_t VaultFixture::start(const LaunchSpec& spec) { return adopt(Child::start(spec)); }

// Null for a process the fixture did not start itself, such as one the core restarted. The pointer
// leads into children_ and is dead once cleanup() has emptied it.
Child* VaultFixture::find(pid_t pid) {
  for (auto& c : children_) {
    if (c.pid() == pid) return &c;
  }
  return nullptr;
}

const Child* VaultFixture::find(pid_t pid) const { return const_cast<VaultFixture*>(this)->find(pid); }

pid_t VaultFixture::spawn(const std::vector<std::string>& argv, std::optional<uid_t> uid,
                          std::optional<std::string> exec_name) {
  return start(LaunchSpec{.argv = argv, .exec_name = std::move(exec_name), .uid = uid});
}

// Polls every 5 ms. The condition is tested first, so one that already holds returns at once. A
// callback may throw to end the wait early, as those below do when the process they wait for has
// exited, instead of using up the full time.
void VaultFixture::wait_for(const std::function<bool()>& ready, const std::string& what) {
  const auto deadline = now() + kReadyTimeout;
  while (!ready()) {
    check_cancelled();
    if (now() >= deadline) setup_failed("timed out waiting for " + what);
    std::this_thread::sleep_for(5ms);
  }
}

pid_t VaultFixture::start_qemu(const Path& dir, const std::string& name, MonitorKind kind,
                               std::optional<uid_t> uid, Path& monitor_socket,
                               uint16_t& monitor_port, std::vector<int> inherited_fds, const NodeSpec* look) {
  // -name and -pidfile carry the cluster directory into the command line for TCP nodes too,
  // the way the application starts its nodes.
  std::vector<std::string> extra{"-name", name, "-pidfile", dir + "/" + name + ".qemu.pid"};
  // A node's own arguments replace the default ones entirely, -name and -pidfile included; {dir}
  // in them stands for the cluster directory as this call was given it.
  if (look && look->qemu_args) {
    extra = *look->qemu_args;
    for (auto& arg : extra) {
      // The search goes on behind the inserted text, so a directory name containing {dir} could
      // not make it loop forever. With dir /v, path={dir}/x is matched at 5, becomes path=/v/x,
      // and the next search starts at 7.
      for (size_t at = arg.find("{dir}"); at != std::string::npos; at = arg.find("{dir}", at + dir.size())) {
        arg.replace(at, 5, dir);
      }
    }
  }
  const QemuOptions options{.extra = std::move(extra),
                            .argv0 = look ? look->qemu_argv0 : std::nullopt,
                            .uid = uid,
                            .inherited_fds = std::move(inherited_fds),
                            .cancelled = options_.cancelled};
  try {
    if (kind == MonitorKind::Unix) {
      monitor_socket = dir + "/" + name + ".monitor";
      return adopt(std::move(start_qemu_unix(monitor_socket, options).child));
    }
    QemuChild q = start_qemu_tcp(options);
    // The port is read back from the endpoint because start_qemu_tcp() picks it, possibly after
    // several tries. The socket address holds it in network byte order.
    monitor_port = ntohs(q.endpoint.tcp().v4.sin_port);
    return adopt(std::move(q.child));
  } catch (const Interrupted&) {
    // Interrupted is itself a runtime_error, so this handler has to stand before the next one,
    // which would turn a cancellation into a setup failure.
    throw;
  } catch (const std::runtime_error& e) {
    setup_failed("QEMU for " + name + ": " + e.what());
  }
}

void VaultFixture::build() {
  tree_ = std::make_unique<TempDir>("tolva-vault");
  root_ = tree_->path();

  // One nonce identifies this vault: it goes into the record, and it is the default second
  // argument of a guardian. Part of it also forms the guest vault device id.
  auto nonce = tolva_qemu::random_uuid_simple();
  if (!nonce) setup_failed("nonce: " + nonce.error().chain());
  nonce_ = *nonce;

  make_dir(state_dir());
  make_dir(runtime_dir());
  // The mount comes before anything is written to the directory, since files made earlier would be
  // hidden beneath it. The same holds for the state directory below.
  if (options_.runtime_dir_on_tmpfs) {
    if (::mount("tmpfs", runtime_dir().c_str(), "tmpfs", 0, "mode=0755") != 0) {
      setup_failed(fmt::format("mount a tmpfs on {}: {}", runtime_dir(), std::strerror(errno)));
    }
    // Set only after the mount went through, so cleanup() does not try to unmount what was never
    // mounted.
    runtime_mounted_ = true;
  }
  if ((options_.record_state_dir == Spelling::ThroughLink || options_.qemu_state_dir == Spelling::ThroughLink) &&
      ::symlink(state_dir().c_str(), state_dir_as(Spelling::ThroughLink).c_str()) != 0) {
    setup_failed(fmt::format("symlink {}: {}", state_dir_as(Spelling::ThroughLink), std::strerror(errno)));
  }
  if (options_.state_dir_on_tmpfs) {
    std::string mount_options = "mode=0755";
    if (options_.state_dir_tmpfs_size) mount_options += ",size=" + *options_.state_dir_tmpfs_size;
    if (::mount("tmpfs", state_dir().c_str(), "tmpfs", 0, mount_options.c_str()) != 0) {
      setup_failed(fmt::format("mount a tmpfs on {}: {}", state_dir(), std::strerror(errno)));
    }
    state_mounted_ = true;
  }
  // The order is that of the nesting: clusters has to exist before the cluster directory inside
  // it.
  for (const Path& d : {state_dir() + "/clusters", cluster_dir(), state_dir() + "/tier0-vault",
                        bin_dir()}) {
    make_dir(d);
  }
  // For a slot named s these are clusters/s-old and clusters/sb. Both begin with the cluster
  // directory's path as text, yet neither lies below it, so a comparison without a component
  // boundary would confuse them.
  if (options_.foreign.sibling_old_qemu) make_dir(cluster_dir() + "-old");
  if (options_.foreign.sibling_prefix_qemu) make_dir(cluster_dir() + "b");
  // The lock file has to exist before the shared descriptor is opened below, because that open
  // does not create it.
  write_text(runtime_lock(), "", 0644);
  for (const Path& f : {control_endpoint(), ack_endpoint()}) leave_socket(f);
  static const Path sleep_bin = find_program("sleep");
  const Path helper_bin = bin_dir() + "/vmnet-helper";
  // The helper is sleep under another file name, so that its command line and its executable show
  // vmnet-helper.
  copy_program(sleep_bin, helper_bin);
  if (other_users()) copy_program(TOLVA_TEST_OWNER_BINARY, bin_dir() + "/tolva_test_owner");
  if (options_.owner_installed) copy_program(TOLVA_TEST_OWNER_BINARY, owner_install_dir() + "/tolva_test_owner");
  for (size_t i = 0; i < options_.nodes.size(); ++i) {
    const std::string name = fmt::format("node-{}", i);
    write_text(cluster_dir() + "/" + name + ".qcow2", "", 0644);
    write_text(cluster_dir() + "/" + name + ".vars.fd", "", 0644);
    write_text(cluster_dir() + "/" + name + ".log", "", 0644);
    make_dir(cluster_dir() + "/" + name + ".tpm");
  }
  share_tree();

  if (options_.inherited_lock.any()) {
    // A flock belongs to the open file description, so the processes that inherit this descriptor
    // share a single lock. Close-on-exec keeps it from children that do not list it in
    // inherited_fds.
    shared_lock_.reset(::open(runtime_lock().c_str(), O_RDWR | O_CLOEXEC));
    if (!shared_lock_) setup_failed(fmt::format("open {}: {}", runtime_lock(), std::strerror(errno)));
  }
  start_owner();
  for (size_t i = 0; i < options_.nodes.size(); ++i) start_node(i, helper_bin);

  // The standalone core and the rest.
  if (options_.core.start) start_core(sleep_bin);
  if (options_.other_guardian) {
    other_guardian_pid_ = start(LaunchSpec{.argv = {sleep_bin, "infinity"},
                                           .exec_name = "tolva-vault-guardian-standin",
                                           .ignore_sigterm = options_.other_guardian_ignores_sigterm});
  }
  if (options_.foreign.recycled_child) recycled_pid_ = spawn({sleep_bin, "infinity"});
  // Both hold the same lock and differ in the record alone: the helper is listed there as a child
  // of kind Unknown, while the foreign holder is not listed and is counted in foreign_pids().
  for (auto [wanted, out] : {std::pair{options_.inherited_lock.helper, &lock_helper_pid_},
                             std::pair{options_.inherited_lock.foreign, &foreign_lock_holder_pid_}}) {
    if (wanted) *out = start(LaunchSpec{.argv = {sleep_bin, "infinity"}, .inherited_fds = {shared_lock_.get()}});
  }
  // Only the processes meant to share the lock hold it from now on (a guardian still to come).
  if (!options_.inherited_lock.guardian) shared_lock_.reset();
  for (auto [wanted, dir, out] :
       {std::tuple{options_.foreign.sibling_old_qemu, cluster_dir() + "-old", &sibling_old_pid_},
        std::tuple{options_.foreign.sibling_prefix_qemu, cluster_dir() + "b", &sibling_prefix_pid_}}) {
    // The siblings use the same node name as the vault's first node, so just the directory in
    // their command lines tells them apart.
    if (!wanted) continue;
    Path sock;
    uint16_t port = 0;
    *out = start_qemu(dir, "node-0", MonitorKind::Unix, std::nullopt, sock, port);
  }

  // Start times, read once everything runs (a start time never changes over a process's life).
  for (auto& n : nodes_) {
    if (n.qemu_pid) n.qemu_start_time = process_start_time(*n.qemu_pid);
    if (n.swtpm_pid) n.swtpm_start_time = process_start_time(*n.swtpm_pid);
    if (n.vmnet_helper_pid) n.vmnet_helper_start_time = process_start_time(*n.vmnet_helper_pid);
  }
  if (core_pid_) core_start_time_ = process_start_time(*core_pid_);
  if (lock_helper_pid_) lock_helper_start_time_ = process_start_time(*lock_helper_pid_);
  const uint64_t other_guardian_start = other_guardian_pid_ ? process_start_time(*other_guardian_pid_) : 0;
  // The recycled entry names a process that started an hour before the one now holding its pid.
  const uint64_t recycled_listed_start = recycled_pid_ ? process_start_time(*recycled_pid_) - 3600 : 0;

  // Nodes whose QEMU should quit on request are only stopped once everything is known.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Stopping has to wait until here also because start_qemu() waits for the monitor, which a
    // stopped QEMU could not answer.
    if (options_.nodes[i].stop_qemu && nodes_[i].qemu_pid) ::kill(*nodes_[i].qemu_pid, SIGSTOP);
  }

  write_documents(other_guardian_start, recycled_listed_start);
  share_tree();
}

// The core stand-in, once the nodes it may supervise run.
void VaultFixture::start_core(const Path& sleep_bin) {
  const CoreSpec& spec = options_.core;
  const bool supervising = !spec.supervises.empty();
  Path program = supervising ? Path(TOLVA_TEST_CORE_BINARY) : sleep_bin;
  std::optional<std::string> exec_name = "tolva-core-standin";
  // The core is recognisable in one of two ways: by default through its argv[0] alone, or with
  // binary_name through a copy of the program under that name. In the second case the made-up
  // argv[0] is dropped, so the command line shows the copy's path.
  if (spec.binary_name) {
    const Path copy = bin_dir() + "/" + *spec.binary_name;
    copy_program(program, copy);
    program = copy;
    exec_name.reset();
  }
  std::vector<std::string> argv = {program, "infinity"};
  if (supervising) {
    // The supervising program takes its log first and then the pids to watch.
    argv = {program, core_restarts_log()};
    for (const auto& s : spec.supervises) {
      // The nodes have to be running by now, as their pids come from nodes_. An index beyond them
      // throws out_of_range, and a process the node does not have is reported below.
      const NodeInfo& n = nodes_.at(s.node);
      const auto& pid = s.process == NodeProcess::Qemu    ? n.qemu_pid
                        : s.process == NodeProcess::Swtpm ? n.swtpm_pid
                                                          : n.vmnet_helper_pid;
      if (!pid) setup_failed(fmt::format("the core is to supervise a process that {} does not run", n.name));
      argv.push_back(std::to_string(*pid));
    }
  }
  core_pid_ = start(LaunchSpec{.argv = argv, .exec_name = exec_name, .ignore_sigterm = spec.ignores_sigterm});
  if (!supervising) return;
  // It creates its log once it watches every process it was given.
  Child* core = find(*core_pid_);
  wait_for([&] {
    if (core->poll()) setup_failed("the core stand-in exited at start");
    return tolva_qemu::path_exists(core_restarts_log());
  }, "the core stand-in to watch its nodes");
}

// The log holds pairs of a pid and a start tick. Reading stops at the first incomplete pair, so a
// pid whose tick is not written yet is left out; a log that does not exist gives an empty list.
std::vector<pid_t> VaultFixture::restarted_by_core() const {
  std::vector<pid_t> pids;
  std::ifstream in(core_restarts_log());
  pid_t pid = 0;
  uint64_t ticks = 0;
  while (in >> pid >> ticks) pids.push_back(pid);
  return pids;
}

// Each one only while it is still the process the core started (same start tick): its pid may
// belong to another process by now.
void VaultFixture::kill_restarted_by_core() noexcept {
  std::ifstream in(core_restarts_log());
  pid_t pid = 0;
  uint64_t ticks = 0;
  while (in >> pid >> ticks) {
    auto entry = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
    // Skips a pid that is free, already ended or reused. A reused pid shows in the start tick,
    // which differs from the logged one.
    if (!entry || entry->zombie || entry->start_ticks != ticks) continue;
    ::kill(pid, SIGKILL);
    // The reaping that follows does not block, so the process has to have ended by then. The wait
    // is bounded to 5 seconds for each process, as this runs during cleanup.
    wait_until_gone(pid, 5000);
    // Adopted by this process once the core is gone (a namespace's init, or a subreaper).
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

// The owner holds the lock before anything is published, as the application does.
void VaultFixture::start_owner() {
  LaunchSpec spec{.argv = {owner_binary(), runtime_lock()}, .uid = options_.owner_uid};
  // With a shared lock the owner locks the descriptor the fixture opened for it and others.
  if (shared_lock_) {
    // The number is valid in the owner too, because inherited_fds keeps descriptors under the same
    // numbers.
    spec.argv = {owner_binary(), "--inherited", std::to_string(shared_lock_.get())};
    spec.inherited_fds = {shared_lock_.get()};
  }
  if (options_.owner_on_terminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of this process; it is meant
    // for the owner's new session.
    terminal_master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The steps run in order and stop at the first failure, leaving errno for the message.
    // ptsname() returns a static buffer, so the name is copied into the spec before anything else
    // can call it.
    const char* slave = terminal_master_ && ::grantpt(terminal_master_.get()) == 0 &&
                                ::unlockpt(terminal_master_.get()) == 0
                            ? ::ptsname(terminal_master_.get())
                            : nullptr;
    if (!slave) setup_failed(std::string("pty: ") + std::strerror(errno));
    spec.terminal = slave;
    const Path requests = owner_requests();
    // The FIFO is readable by its owner only, so with another uid it is handed to that uid. The
    // group stays as it is, which is what -1 means to chown.
    if (::mkfifo(requests.c_str(), 0600) != 0 ||
        (options_.owner_uid && ::chown(requests.c_str(), *options_.owner_uid, static_cast<gid_t>(-1)) != 0)) {
      setup_failed("mkfifo " + requests + ": " + std::strerror(errno));
    }
    // With this argument the owner serves guardian requests and no longer reacts to SIGUSR1 with
    // an exec.
    spec.argv.push_back(requests);
    // The owner's double fork leaves the guardians it starts to whoever adopts orphans: this
    // process, which then waits for them as for its own children.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) setup_failed(std::string("subreaper: ") + std::strerror(errno));
  }
  int answers[2];
  if (::pipe2(answers, O_CLOEXEC) != 0) setup_failed(std::string("pipe: ") + std::strerror(errno));
  // The reading end is kept for the fixture's lifetime, since the answers to guardian requests
  // arrive on it too. The writing end is closed here after the start, so that the owner's death
  // shows as end of file rather than as silence.
  owner_answers_.reset(answers[0]);
  spec.stdout_fd = answers[1];
  try {
    owner_pid_ = start(spec);
  } catch (...) {
    ::close(answers[1]);
    throw;
  }
  ::close(answers[1]);
  // The owner writes this line only after its flock succeeded, so the lock is held once the
  // comparison passes.
  if (owner_line("the owner to lock " + runtime_lock()) != "ready") {
    setup_failed("the owner did not take the lock on " + runtime_lock());
  }
  owner_start_time_ = process_start_time(owner_pid_);
}

// One line the owner wrote, without its newline; what it wrote so far when it ended first.
std::string VaultFixture::owner_line(int answers, const std::string& what) {
  std::string got;
  const auto deadline = now() + kReadyTimeout;
  for (;;) {
    check_cancelled();
    if (now() >= deadline) setup_failed("timed out waiting for " + what);
    pollfd pfd{answers, POLLIN, 0};
    // A wait of at most 50 ms lets the loop notice a cancellation or the deadline while the owner
    // is silent.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char c;
    // Single bytes are read so that nothing past the newline is taken from the pipe; a following
    // line stays there for the next call.
    const ssize_t n = ::read(answers, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return got;
    got += c;
  }
}

// A second owner, the application started again: it takes runtime.lock once it is free.
pid_t VaultFixture::start_second_owner() {
  // The new owner blocks in flock until every holder of the shared lock is gone. A caller
  // therefore has to end the first owner, and processes that inherited its lock, before this, or
  // the wait for "ready" times out.
  int answers[2];
  if (::pipe2(answers, O_CLOEXEC) != 0) setup_failed(std::string("pipe: ") + std::strerror(errno));
  // Closed on return: started without a request FIFO, this owner writes nothing more to its
  // standard output after "ready".
  tolva_qemu::UniqueFd reader(answers[0]);
  pid_t pid = -1;
  try {
    pid = start(LaunchSpec{.argv = {owner_binary(), runtime_lock()}, .uid = options_.owner_uid, .stdout_fd = answers[1]});
  } catch (...) {
    ::close(answers[1]);
    throw;
  }
  ::close(answers[1]);
  if (owner_line(reader.get(), "the second owner to lock " + runtime_lock()) != "ready") {
    setup_failed("the second owner did not take the lock on " + runtime_lock());
  }
  return pid;
}

void VaultFixture::start_node(size_t index, const Path& helper_bin) {
  const NodeSpec& spec = options_.nodes[index];
  NodeInfo n;
  n.name = fmt::format("node-{}", index);
  n.monitor = spec.monitor;
  n.qemu_pid_file = cluster_dir() + "/" + n.name + ".qemu.pid";
  n.swtpm_socket = cluster_dir() + "/" + n.name + ".swtpm.sock";
  n.swtpm_state_dir = cluster_dir() + "/" + n.name + ".tpm";
  n.log_file = cluster_dir() + "/" + n.name + ".log";
  n.disk = cluster_dir() + "/" + n.name + ".qcow2";
  n.pflash = cluster_dir() + "/" + n.name + ".vars.fd";
  if (spec.monitor == MonitorKind::Unix) n.monitor_socket = cluster_dir() + "/" + n.name + ".monitor";
  if (spec.start_qemu) {
    std::vector<int> inherited;
    if (index == 0 && options_.inherited_lock.first_qemu) inherited.push_back(shared_lock_.get());
    // QEMU gets the directory in the spelling chosen for it, while the other paths of the node
    // stay plain. start_qemu() also overwrites monitor_socket with a path in that spelling, and
    // the cluster state then publishes it.
    n.qemu_pid = start_qemu(cluster_dir_as(options_.qemu_state_dir), n.name, spec.monitor, spec.qemu_uid,
                            n.monitor_socket, n.monitor_port, std::move(inherited), &spec);
  } else if (spec.monitor == MonitorKind::Tcp) {
    // A port that was free a moment ago, for a node whose QEMU is not running.
    bind_loopback(n.monitor_port, false);
  }
  if (spec.start_swtpm) {
    static const Path swtpm = find_program("swtpm");
    n.swtpm_pid = spawn({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + n.swtpm_state_dir, "--ctrl",
                         "type=unixio,path=" + n.swtpm_socket},
                        spec.swtpm_uid);
    Child* swtpm_child = find(*n.swtpm_pid);
    const Path sock = n.swtpm_socket;
    // The child is polled before the socket is looked at, so an swtpm that dies at start is
    // reported at once.
    wait_for([&] {
      if (swtpm_child->poll()) setup_failed("swtpm for " + n.name + " exited at start");
      return is_socket(sock);
    }, "the swtpm socket " + sock);
  }
  if (spec.start_vmnet_helper) n.vmnet_helper_pid = spawn({helper_bin, "infinity"}, spec.vmnet_helper_uid);
  // Nodes are appended in the order of the options, so nodes_[i] belongs to options_.nodes[i].
  // build() and write_documents() rely on the two having the same index.
  nodes_.push_back(std::move(n));
}

void VaultFixture::write_documents(uint64_t other_guardian_start, uint64_t recycled_listed_start) {
  // The cluster-state document.
  state_ = cs::ClusterState{};
  // A document without a format number is held as 0 here. The written text takes its format from
  // the options instead, so it leaves the line out.
  state_.format = options_.document.format.value_or(0);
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
    // Replaces the first node's own pid, so the document names a live process whose start time
    // does not match. This is the same pair the record lists for the recycled pid.
    if (i == 0 && options_.foreign.recycled_is_node_pid && recycled_pid_) {
      node.pid = static_cast<uint32_t>(*recycled_pid_);
      node.pid_start_time = recycled_listed_start;
    }
    node.mac = fmt::format("52:54:00:7f:3a:{:02x}", i + 1);
    node.ip = fmt::format("10.42.{}.{}", state_.subnet_octet.value(), i + 2);
    if (n.monitor == MonitorKind::Unix) {
      node.monitor_endpoint.value = n.monitor_socket;
    } else {
      node.monitor_endpoint.value = loopback_address(n.monitor_port);
    }
    node.guest_agent_endpoint = cs::ControlEndpoint{cluster_dir() + "/" + n.name + ".qga.sock"};
    node.bootstrap_endpoint = cs::ServiceEndpoint{*node.ip, 50000, "talos-" + n.name};
    node.core_endpoint = cs::ServiceEndpoint{*node.ip, 7443, std::nullopt};
    node.disk_paths = {n.disk};
    node.pflash_paths = {n.pflash};
    node.log_file = n.log_file;
    if (n.swtpm_pid) {
      // Unlike QEMU's pid, those of swtpm and the vmnet helper are entered here without a start
      // time; their start times appear in the record alone.
      node.swtpm_pid = static_cast<uint32_t>(*n.swtpm_pid);
      node.swtpm_state_dir = n.swtpm_state_dir;
      node.swtpm_socket = n.swtpm_socket;
    }
    if (n.vmnet_helper_pid) node.vmnet_helper_pid = static_cast<uint32_t>(*n.vmnet_helper_pid);
    state_.nodes.push_back(std::move(node));
  }
  // state_ is filled in even when no document is written, so expected_retired_state() and
  // start_successor() can build on it.
  if (options_.document.write) {
    document_text_ = state_text(state_, options_.document.format, options_.document.legacy_layout);
    publish_text(cluster_state_path(), document_text_, file_mode());
  }
  if (core_pid_ && options_.core.pid_file) {
    write_text(core_pid_file(), fmt::format("{}\n", *core_pid_), file_mode());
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
  r.state_dir = state_dir_as(options_.record_state_dir);
  auto volume = tolva_qemu::random_uuid_simple();
  std::string uuid = volume ? *volume : std::string(32, '0');
  // Cuts the 32 hex digits into the usual groups of 8, 4, 4, 4 and 12.
  uuid = fmt::format("{}-{}-{}-{}-{}", uuid.substr(0, 8), uuid.substr(8, 4), uuid.substr(12, 4),
                     uuid.substr(16, 4), uuid.substr(20));
  r.bound_volume_uuid = uuid;
  // The mount is looked up under the plain path, whatever spelling the record's state_dir uses.
  // Its volume_uuid is set to the bound one, so the two agree.
  r.state_dir_mount = mount_generation_of(state_dir());
  r.state_dir_mount->volume_uuid = uuid;
  r.executable_mount = mount_generation_of(r.executable);
  r.executable_sha256 = sha256_of(r.executable);
  // Without an explicit scope it is the cluster directory in the same spelling as the record's
  // state_dir.
  if (options_.publish_process_scope) {
    r.process_scope = options_.process_scope.value_or(cluster_dir_as(options_.record_state_dir));
  }
  auto child = [&](pid_t pid, uint64_t start, hr::RuntimeChildKind kind) {
    r.child_processes.push_back({static_cast<uint32_t>(pid), start, kind});
  };
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // An unlisted node still runs and still stands in the cluster state; only the record does not
    // mention its processes.
    if (!options_.nodes[i].listed) continue;
    const NodeInfo& n = nodes_[i];
    if (n.qemu_pid) child(*n.qemu_pid, n.qemu_start_time, hr::RuntimeChildKind::Qemu);
    if (n.swtpm_pid) child(*n.swtpm_pid, n.swtpm_start_time, hr::RuntimeChildKind::Swtpm);
    if (n.vmnet_helper_pid) {
      child(*n.vmnet_helper_pid, n.vmnet_helper_start_time, hr::RuntimeChildKind::VmnetHelper);
    }
  }
  if (core_pid_ && options_.core.listed) {
    child(*core_pid_, core_start_time_, hr::RuntimeChildKind::StandaloneCore);
  }
  if (other_guardian_pid_) child(*other_guardian_pid_, other_guardian_start, hr::RuntimeChildKind::Guardian);
  if (recycled_pid_) child(*recycled_pid_, recycled_listed_start, options_.foreign.recycled_kind);
  if (lock_helper_pid_) child(*lock_helper_pid_, lock_helper_start_time_, hr::RuntimeChildKind::Unknown);
  r.nonce = nonce_;
  r.control_endpoint = control_endpoint();
  r.acknowledgement_endpoint = ack_endpoint();
  r.acquired_at_unix_ms = unix_ms_now();
  // The record goes out last, when the processes it lists run and the cluster state is in place.
  // This also sets record_, which start_successor() copies.
  publish_record(r);
}

// What belongs to the vault, listed in the record or not. The owner is not among them, nor are
// processes that the core restarted.
std::vector<pid_t> VaultFixture::vault_pids() const {
  std::vector<pid_t> out;
  for (const auto& n : nodes_) {
    for (const auto& p : {n.qemu_pid, n.swtpm_pid, n.vmnet_helper_pid}) {
      if (p) out.push_back(*p);
    }
  }
  if (core_pid_) out.push_back(*core_pid_);
  if (other_guardian_pid_) out.push_back(*other_guardian_pid_);
  if (lock_helper_pid_) out.push_back(*lock_helper_pid_);
  return out;
}

std::vector<pid_t> VaultFixture::foreign_pids() const {
  std::vector<pid_t> out;
  for (const auto& p : {recycled_pid_, sibling_old_pid_, sibling_prefix_pid_, foreign_lock_holder_pid_}) {
    if (p) out.push_back(*p);
  }
  return out;
}

// Clears the pids and the QEMU start time but leaves endpoints, sockets and file paths as they
// are.
cs::ClusterState without_node_processes(cs::ClusterState state) {
  for (auto& n : state.nodes) {
    n.pid.reset();
    n.pid_start_time.reset();
    n.swtpm_pid.reset();
    n.vmnet_helper_pid.reset();
  }
  return state;
}

// Follows state_, so after write_state() it describes the retired form of the newly written
// document. The format becomes the current one, even if the document on disk had an older number
// or none.
cs::ClusterState VaultFixture::expected_retired_state() const {
  cs::ClusterState s = without_node_processes(state_);
  s.format = cs::CLUSTER_STATE_FORMAT;
  return s;
}

void VaultFixture::publish_record(const hr::RuntimeRecord& record) {
  auto text = hr::encode_runtime_record(record);
  if (!text) setup_failed("encode runtime record: " + text.error().chain());
  publish_record_text(*text);
  // Updated after the write, so a failed publication leaves the previous record in place here.
  record_ = record;
}

// Takes text as it is, valid or not. record_ keeps the last record that was published in decoded
// form, so the two can differ after a direct call.
void VaultFixture::publish_record_text(const std::string& text) {
  publish_text(runtime_json(), text, file_mode());
  record_text_ = text;
}

void VaultFixture::write_state(const cs::ClusterState& state) {
  document_text_ = state_text(state, state.format, false);
  publish_text(cluster_state_path(), document_text_, file_mode());
  state_ = state;
}

SteadyTime VaultFixture::kill_owner() {
  Child* owner = find(owner_pid_);
  // Taken before the signal, so a delay measured from it cannot come out too short by the time the
  // kill and the reaping took.
  const SteadyTime at = now();
  // Reaped at once, so the dead owner never lingers as a zombie.
  if (owner) owner->kill_and_reap();
  return at;
}

SuccessorInfo VaultFixture::start_successor(const SuccessorSpec& spec) {
  SuccessorInfo s;
  // Lock first, then the record that names the new instance, then its processes: the order in
  // which the application starts.
  s.owner_pid = start_second_owner();
  auto nonce = tolva_qemu::random_uuid_simple();
  if (!nonce) setup_failed("nonce: " + nonce.error().chain());
  s.nonce = *nonce;
  // The copy keeps the directories, mounts and endpoints of the first instance. Pid, start time,
  // nonce, children and the time of acquisition are replaced, which makes it another instance on
  // the same vault.
  hr::RuntimeRecord r = record_;
  r.pid = static_cast<uint32_t>(s.owner_pid);
  r.process_start_time = process_start_time(s.owner_pid);
  r.nonce = s.nonce;
  r.child_processes.clear();
  r.acquired_at_unix_ms = unix_ms_now();
  // Called twice, first with no children and again once they run. It leaves record_ and
  // record_text_ alone, so these go on describing the first instance, and the successor's text is
  // returned in its info.
  const auto publish = [&] {
    auto text = hr::encode_runtime_record(r);
    if (!text) setup_failed("encode runtime record: " + text.error().chain());
    publish_text(runtime_json(), *text, file_mode());
    s.record_text = *text;
  };
  publish();

  cs::NodeState node = state_.nodes.empty() ? cs::NodeState{} : state_.nodes.front();
  node.name = "successor-0";
  node.pid.reset();
  node.pid_start_time.reset();
  node.swtpm_pid.reset();
  node.vmnet_helper_pid.reset();
  node.swtpm_socket.reset();
  if (spec.qemu) {
    uint16_t port = 0;
    s.qemu_pid = start_qemu(cluster_dir(), node.name, MonitorKind::Unix, std::nullopt, s.qemu_monitor, port);
    const uint64_t start = process_start_time(*s.qemu_pid);
    r.child_processes.push_back({static_cast<uint32_t>(*s.qemu_pid), start, hr::RuntimeChildKind::Qemu});
    node.pid = static_cast<uint32_t>(*s.qemu_pid);
    node.pid_start_time = start;
    node.monitor_endpoint.value = s.qemu_monitor;
  }
  if (spec.swtpm_at_node) {
    // The successor's swtpm takes over the socket path of an earlier node. The old file is removed
    // first: a bind to an existing name fails, and the wait below would otherwise be satisfied by
    // the leftover socket.
    const Path sock = nodes_.at(*spec.swtpm_at_node).swtpm_socket;
    const Path state = cluster_dir() + "/successor-0.tpm";
    make_dir(state);
    ::unlink(sock.c_str());
    static const Path swtpm = find_program("swtpm");
    s.swtpm_pid = spawn({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state, "--ctrl", "type=unixio,path=" + sock});
    Child* child = find(*s.swtpm_pid);
    wait_for([&] {
      if (child->poll()) setup_failed("the successor's swtpm exited at start");
      return is_socket(sock);
    }, "the successor's swtpm socket " + sock);
    const uint64_t start = process_start_time(*s.swtpm_pid);
    r.child_processes.push_back({static_cast<uint32_t>(*s.swtpm_pid), start, hr::RuntimeChildKind::Swtpm});
    node.swtpm_pid = static_cast<uint32_t>(*s.swtpm_pid);
    node.swtpm_socket = sock;
  }
  if (spec.core) {
    static const Path sleep_bin = find_program("sleep");
    s.core_pid = start(LaunchSpec{.argv = {sleep_bin, "infinity"}, .exec_name = "tolva-core-standin"});
    const uint64_t start = process_start_time(*s.core_pid);
    r.child_processes.push_back({static_cast<uint32_t>(*s.core_pid), start, hr::RuntimeChildKind::StandaloneCore});
    // Replaces the pid file of the first core, if there was one, so it names the successor's from
    // now on.
    write_text(core_pid_file(), fmt::format("{}\n", *s.core_pid), file_mode());
  }
  if (spec.document) {
    cs::ClusterState state = state_;
    state.format = cs::CLUSTER_STATE_FORMAT;
    // The successor's document has this one node in place of all earlier ones, while state_ keeps
    // the old list.
    state.nodes = {node};
    s.document_text = state_text(state, state.format, false);
    publish_text(cluster_state_path(), s.document_text, file_mode());
  }
  publish();
  return s;
}

void VaultFixture::remount_runtime_dir_read_only() {
  if (!runtime_mounted_) setup_failed("the runtime directory is not on a tmpfs of its own");
  // A file open for writing there (runtime.lock, while a guardian looks at it) makes the kernel
  // refuse for that moment.
  const auto deadline = now() + kReadyTimeout;
  while (::mount(nullptr, runtime_dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // Only EBUSY is worth another try; other errors end the attempt at once.
    if (errno != EBUSY || now() >= deadline) {
      setup_failed(fmt::format("remount {} read-only: {}", runtime_dir(), std::strerror(errno)));
    }
    std::this_thread::sleep_for(1ms);
  }
}

void VaultFixture::fill_state_dir() {
  // A tmpfs without a given size could grow to a large share of the machine's memory before a
  // write failed.
  if (!state_mounted_ || !options_.state_dir_tmpfs_size) setup_failed("the state directory is no tmpfs of a size");
  const Path filler = state_dir() + "/filler";
  tolva_qemu::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) setup_failed(fmt::format("open {}: {}", filler, std::strerror(errno)));
  const std::string block(64 * 1024, '\0');
  // Smaller and smaller writes take up the last part of the last page too.
  for (size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd.get(), block.data(), size);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) setup_failed(fmt::format("write {}: {}", filler, std::strerror(errno)));
    // After a full write the same size is tried again. When space runs out it is halved, from
    // 65536 down to 1 and then 0, which ends the loop. The filler file stays, and with it the
    // space it takes.
    size /= 2;
  }
}

void VaultFixture::unmount_state_dir_lazily() {
  if (!state_mounted_) setup_failed("the state directory is not on a tmpfs of its own");
  // The mount vanishes from the path at once, and the empty directory below it shows again, while
  // processes with files open there keep using them.
  if (::umount2(state_dir().c_str(), MNT_DETACH) != 0) {
    setup_failed(fmt::format("unmount {}: {}", state_dir(), std::strerror(errno)));
  }
  // Keeps cleanup() from unmounting a second time.
  state_mounted_ = false;
}

// A child of the fixture is reaped by the question itself, which also records its status and the
// time. For another process its state is only looked at, and a pid of 0 or less counts as gone.
bool VaultFixture::gone(pid_t pid) {
  if (Child* c = find(pid)) return c->poll();
  return pid <= 0 || child_ended(pid);
}

bool VaultFixture::wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = now() + timeout;
  for (;;) {
    // Asked before the deadline is looked at, so a timeout of zero still gives one true answer.
    if (gone(pid)) return true;
    if (now() >= deadline) return false;
    check_cancelled();
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<SteadyTime> VaultFixture::gone_at(pid_t pid) const {
  const Child* c = find(pid);
  return c ? c->gone_at() : std::nullopt;
}

// Empty until the child was reaped, which gone(), wait_gone() or kill_owner() does; this call does
// not reap.
std::optional<int> VaultFixture::wait_status(pid_t pid) const {
  const Child* c = find(pid);
  if (!c || !c->reaped()) return std::nullopt;
  return c->status();
}

Path VaultFixture::write_script(const std::string& name, const std::string& text) {
  const Path p = bin_dir() + "/" + name;
  write_text(p, text, 0755);
  return p;
}

std::unique_ptr<GuardianRun> VaultFixture::start_guardian(const Path& binary, GuardianOptions options) {
  if (options_.owner_on_terminal) return start_guardian_by_owner(binary, options);
  Path program = binary;
  // The build tree may be out of reach for the other uid, so the guardian is copied into bin_dir()
  // under its own name. A copy that is already executable there is used again.
  if (options.uid && other_users()) {
    program = bin_dir() + "/" + std::string(tolva_qemu::path_file_name(binary).value_or("guardian"));
    if (::access(program.c_str(), X_OK) != 0) copy_program(binary, program);
  }
  if (!options.args) options.args = std::vector<std::string>{runtime_dir(), nonce_};
  if (shared_lock_) options.inherited_fds.push_back(shared_lock_.get());
  auto guardian = tolva_test::start_guardian(program, options);
  // The guardian has its own copy of the descriptor by now. If the fixture kept this one, the lock
  // would stay held after the processes meant to share it had ended. A second guardian gets no
  // shared lock.
  shared_lock_.reset();
  return guardian;
}

// The request goes through the owner's FIFO (see tolva_test_owner), the streams to two files of
// the tree that the run then reads back.
std::unique_ptr<GuardianRun> VaultFixture::start_guardian_by_owner(const Path& binary, const GuardianOptions& options) {
  // The request carries the stream paths, the arguments and the environment and nothing else, so
  // other options are refused rather than silently dropped.
  if (options.uid || options.gid || options.cwd || options.stdout_fd || options.stderr_fd ||
      options.address_space_limit || options.descriptor_limit || options.stdin_mode != GuardianOptions::Stdin::DevNull) {
    setup_failed("a guardian started by the owner takes only env, path_prefix and args");
  }
  const Path streams = fmt::format("{}/guardian-{}", root_, guardians_by_owner_++);
  tolva_qemu::UniqueFd out, err;
  for (auto [fd, path] : {std::pair{&out, streams + ".stdout"}, std::pair{&err, streams + ".stderr"}}) {
    fd->reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The guardian's side opens these files by path under the owner's uid, so with mode 0600 they
    // have to belong to it. The descriptors here are for reading the output back.
    if (!*fd || (options_.owner_uid && ::fchown(fd->get(), *options_.owner_uid, static_cast<gid_t>(-1)) != 0)) {
      setup_failed("open " + path + ": " + std::strerror(errno));
    }
  }
  // The NULs are added as characters, because a string literal "\0" would append nothing. An empty
  // field ends a list, so neither an argument nor an environment entry may be empty.
  std::string request = streams + ".stdout" + '\0' + streams + ".stderr" + '\0' + binary + '\0';
  for (const auto& a : options.args.value_or(std::vector<std::string>{runtime_dir(), nonce_})) request += a + '\0';
  request += '\0';
  for (const auto& e : guardian_environment(options)) request += e + '\0';
  request += '\0';

  const Path requests = owner_requests();
  tolva_qemu::UniqueFd fifo;
  // The owner opens its FIFO again after every request: until then nobody reads it (ENXIO).
  wait_for([&] {
    // Without O_NONBLOCK the open would block until a reader appears, and neither a cancellation
    // nor the owner's death would be noticed.
    fifo.reset(::open(requests.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo && errno != ENXIO) setup_failed("open " + requests + ": " + std::strerror(errno));
    if (!fifo && gone(owner_pid_)) setup_failed("the owner is gone; it cannot start a guardian");
    return fifo.valid();
  }, "the owner to read " + requests);
  const SteadyTime started_at = now();
  // Back to blocking writes, so that a request larger than the pipe's buffer is still written
  // whole.
  if (::fcntl(fifo.get(), F_SETFL, 0) != 0 || !tolva_qemu::write_all(fifo.get(), request)) {
    setup_failed("write " + requests + ": " + std::strerror(errno));
  }
  // The owner reads to the end of file, so it starts on the request only when the writing end is
  // closed.
  fifo.reset();
  const std::string answer = owner_line("the owner to start the guardian");
  if (!answer.starts_with("started ")) setup_failed("the owner did not start the guardian: " + answer);
  // The prefix "started " is 8 characters long, so from "started 4711" the number 4711 remains.
  const pid_t pid = static_cast<pid_t>(std::stol(answer.substr(8)));
  // The descriptors are released because the guardian's run takes them over from here.
  return adopt_guardian(pid, started_at, out.release(), err.release());
}

}  // namespace tolva_test
