#pragma once
// A real vault in a temporary directory, laid out the way the Tolva application leaves one:
//
//   ROOT/runtime/            runtime.lock (flocked by a live owner), runtime.json, control.sock,
//                            ack.sock (sockets the owner left, nobody listening)
//   ROOT/state/              the record's state_dir
//   ROOT/state/clusters/SLOT cluster-state.json, node monitors, swtpm sockets and state, disks,
//                            logs, QEMU pid files
//   ROOT/state/tier0-vault/tolva-core.pid
//   ROOT/bin/                vmnet-helper (a copy of sleep), other stand-ins, scripts
//
// Every process is a child of the fixture (of the process that built it): real QEMU nodes with a
// Unix or TCP human monitor, an swtpm per node, a vmnet-helper stand-in per node, a standalone
// core stand-in, and on request processes that are not the vault's (sibling clusters' QEMU, a
// recycled pid). The destructor kills (SIGKILL) and reaps every one of them, whatever state the
// test left, and removes the tree. No fixed path or port is used.
//
// Failures while building throw std::runtime_error (the fixture does not depend on gtest, so the
// demo tool can use it too); whatever was started before the failure is cleaned up.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/guardian.h"
#include "testing/process_launcher.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_test {

// How a node's QEMU monitor listens.
enum class MonitorKind { Unix, Tcp };

// One VM node: its QEMU, its swtpm and its vmnet-helper stand-in.
struct NodeSpec {
  MonitorKind monitor = MonitorKind::Unix;
  bool start_qemu = true;
  bool start_swtpm = true;
  bool start_vmnet_helper = true;
  // The node's three processes appear in the record's child_processes (with correct start
  // times). When false they are only named by the cluster-state document.
  bool listed = true;
  // Run the node's processes under this uid (and the same gid), e.g. to make SIGKILL fail with
  // EPERM for a non-root guardian. Setting any uid gives the tree to a user (see
  // VaultOptions::tree_uid).
  std::optional<uid_t> qemu_uid;
  std::optional<uid_t> swtpm_uid;
  std::optional<uid_t> vmnet_helper_uid;
  // SIGSTOP the QEMU once its monitor accepts: connections then hang, so a quit attempt can
  // only end by its time limit. (SIGKILL still ends it.)
  bool stop_qemu = false;
  // What the node's QEMU shows of itself: argv[0] in place of the program (as `exec -a` gives
  // it), and the arguments after its monitor in place of "-name NAME -pidfile DIR/NAME.qemu.pid",
  // with every "{dir}" in them standing for the cluster directory as the QEMU spells it.
  std::optional<std::string> qemu_argv0;
  std::optional<std::vector<std::string>> qemu_args;
};

// One state directory, spelled in one of the ways that name it: as it is (ROOT/state), through
// a symbolic link to it (ROOT/state-link), or with a "//" or "/./" inside (ROOT//state,
// ROOT/./state).
enum class Spelling { Plain, ThroughLink, DoubleSlash, DotComponent };

// n Unix-monitor nodes followed by m TCP-monitor nodes, everything else default.
std::vector<NodeSpec> nodes_of(int unix_nodes, int tcp_nodes);

// A document as a retirement that stopped every node leaves it: no node names a process any
// more (pid, pid_start_time, swtpm_pid and vmnet_helper_pid absent), everything else unchanged.
tolva_qemu::cluster_state::ClusterState without_node_processes(tolva_qemu::cluster_state::ClusterState state);

// One of a node's processes.
enum class NodeProcess { Qemu, Swtpm, VmnetHelper };
struct Supervised {
  size_t node = 0;
  NodeProcess process = NodeProcess::Swtpm;
};

// The standalone core stand-in: /usr/bin/sleep with argv[0] "tolva-core-standin" (so the
// marker is only in its command line), or, when binary_name is set, a copy of sleep named so in
// ROOT/bin (the marker then shows in its executable and process name too).
struct CoreSpec {
  bool start = true;
  bool listed = true;    // in child_processes as standalone_core
  bool pid_file = true;  // its pid in state/tier0-vault/tolva-core.pid
  std::optional<std::string> binary_name;
  bool ignores_sigterm = false;  // SIGTERM ignored, so only the hard stop ends it
  // A core that supervises these node processes, as the real one does: tolva_test_core
  // (testing/core_main.cc, argv[0] "tolva-core-standin", or a copy named binary_name) in place
  // of sleep. The moment one of them ends it starts it again with the same command line, each
  // time it ends (see VaultFixture::restarted_by_core). SIGTERM ends it unless ignores_sigterm.
  std::vector<Supervised> supervises;
};

// Processes that are not the vault's and must survive the retirement.
struct ForeignSpec {
  // A QEMU of the sibling cluster directories clusters/SLOT-old/ and clusters/SLOTb/ (their
  // command lines contain the cluster directory's text as a prefix, not as a directory).
  bool sibling_old_qemu = false;
  bool sibling_prefix_qemu = false;
  // A live sleep listed in child_processes (with recycled_kind) under a start time one hour
  // before its own: the record's entry names a process that no longer exists, whose pid now
  // belongs to someone else.
  bool recycled_child = false;
  tolva_qemu::host_runtime::RuntimeChildKind recycled_kind = tolva_qemu::host_runtime::RuntimeChildKind::Qemu;
  // Also let the first node's document `pid` name the recycled process instead of the node's
  // QEMU (which still runs and is found through its cluster directory): the cleanup must not
  // kill the recycled process although the document names it.
  bool recycled_is_node_pid = false;
};

// The cluster-state document.
struct DocumentSpec {
  bool write = true;
  // Its `format` (nullopt leaves the key out, which reads as 0).
  std::optional<uint32_t> format = 2;
  // The legacy layout: "vault_device_id" holding the slot name instead of "slot".
  bool legacy_layout = false;
};

// Processes that share the owner's open runtime.lock, and with it the owner's lock, the way the
// children of an application that forks them, or starts them without close-on-exec, share it:
// each holds the lock for as long as it lives, also after the owner has died. The fixture opens
// the file, the owner takes the lock on that very descriptor (tolva_test_owner --inherited), and
// the fixture lets its own copy go once the last of them has started.
struct InheritedLockSpec {
  bool helper = false;      // a sleep of the vault's, listed in child_processes with kind unknown
  bool first_qemu = false;  // node 0's QEMU (listed with the node, as any node's)
  bool foreign = false;     // a sleep the record does not list: not the vault's
  bool guardian = false;    // the guardian of start_guardian (the fixture keeps its copy until then)
  bool any() const { return helper || first_qemu || foreign || guardian; }
};

struct VaultOptions {
  std::vector<NodeSpec> nodes = nodes_of(1, 1);

  // The cluster's name (the record's cluster_name, the document's name) and its slot (the
  // directory under clusters/). They differ by default so the slot has to be found by name;
  // give both the same value where the slot must be found without reading any document
  // (e.g. with a legacy layout, whose document cannot be decoded).
  std::string cluster_name = "tolva-local";
  std::string slot = "vault-7f3a";

  CoreSpec core;
  // Another guardian of the vault: a sleep listed with kind guardian.
  bool other_guardian = false;
  bool other_guardian_ignores_sigterm = false;
  ForeignSpec foreign;
  DocumentSpec document;
  InheritedLockSpec inherited_lock;

  // The record's process_scope: the cluster directory by default (spelled as record_state_dir
  // below spells the state directory); `process_scope` replaces the text; publish_process_scope = false publishes none (no key, as for every absent optional).
  bool publish_process_scope = true;
  std::optional<std::string> process_scope;

  // How the record's state_dir (and the default process_scope under it) spells the state
  // directory, and how the nodes' QEMU command lines (and the monitor sockets the document names)
  // spell it. Every other path of the tree is spelled plainly.
  Spelling record_state_dir = Spelling::Plain;
  Spelling qemu_state_dir = Spelling::Plain;

  // The owner's uid (the lock holder), for scenarios where the owner is not root.
  std::optional<uid_t> owner_uid;

  // The owner runs from an install directory of its own, ROOT/app (a copy of tolva_test_owner
  // there, which the record names), so that a test can move it under the live owner as an
  // updater does: rename it and put a new copy in its place.
  bool owner_installed = false;

  // The owner leads a session of its own on a new pty: the terminal is its controlling terminal
  // and its standard input, and its process group is the terminal's foreground group, as for an
  // application run from a terminal window. start_guardian() then has the owner start the
  // guardian, the way the application does: in that session and group, on that terminal.
  bool owner_on_terminal = false;

  // Every directory of the tree 0777 and every file 0666 (and the temp root traversable), so
  // that anyone can create, rewrite and delete what the vault holds: a tree the guardian must not
  // obey.
  bool open_tree = false;

  // The tree given to this uid (and the same gid): its directories and files owned by it (modes
  // 0755 and 0644, the temp root too), as the application's user leaves its own vault, so that
  // vault processes or a guardian of that user can create, rewrite and delete what the vault
  // holds, and a guardian of that user (or root's) obeys it. Without open_tree, any uid option
  // above implies it: owner_uid, else the first node uid set.
  std::optional<uid_t> tree_uid;

  // The runtime directory (ROOT/runtime) on a tmpfs of its own, mounted before anything is put
  // there, so that a test can remount it read-only under a running guardian (in the caller's
  // mount namespace, which must be a private one, as every isolated test's is).
  bool runtime_dir_on_tmpfs = false;

  // The state directory (ROOT/state) on a tmpfs of its own, mounted before anything is put
  // there, so that a test can unmount it under a running retirement or fill it. The mount is made
  // in the caller's mount namespace, which must be a private one (as every isolated test's is).
  bool state_dir_on_tmpfs = false;
  // Its size ("8m"), for a tmpfs that fill_state_dir() is to fill; the kernel's default otherwise.
  std::optional<std::string> state_dir_tmpfs_size;

  // Polled by every wait of the fixture; when it answers true the wait throws Interrupted.
  Cancelled cancelled;
};

// A new instance of the application, started while the old one is being retired: a second
// owner takes runtime.lock (waiting while the guardian probes it), publishes its record with a
// nonce of its own, and then starts what it is asked to in the old vault's places. Its processes
// are children of the fixture like the others.
struct SuccessorSpec {
  // Its own QEMU in the old cluster directory (node successor-0, Unix monitor there).
  bool qemu = true;
  // Its own cluster-state.json (its one node), written over the old one by a rename.
  bool document = true;
  // Its own swtpm listening at the swtpm socket path of this old node (the old socket file is
  // removed first, as a starting application clears a stale one).
  std::optional<size_t> swtpm_at_node;
  // Its own core stand-in, whose pid it writes into the core pid file (rewritten in place).
  bool core = false;
};

struct SuccessorInfo {
  pid_t owner_pid = -1;
  std::string nonce;
  std::optional<pid_t> qemu_pid;
  tolva_qemu::Path qemu_monitor;
  std::optional<pid_t> swtpm_pid;
  std::optional<pid_t> core_pid;
  // What it published, as it published it last.
  std::string record_text;
  std::string document_text;  // when it wrote one
};

// Everything known about one node after it started.
struct NodeInfo {
  std::string name;  // node-<i>
  MonitorKind monitor = MonitorKind::Unix;
  std::optional<pid_t> qemu_pid;
  uint64_t qemu_start_time = 0;
  std::optional<pid_t> swtpm_pid;
  uint64_t swtpm_start_time = 0;
  std::optional<pid_t> vmnet_helper_pid;
  uint64_t vmnet_helper_start_time = 0;
  tolva_qemu::Path monitor_socket;  // Unix nodes (deleted by the cleanup)
  uint16_t monitor_port = 0;        // TCP nodes
  tolva_qemu::Path qemu_pid_file;
  tolva_qemu::Path swtpm_socket;
  tolva_qemu::Path swtpm_state_dir;
  tolva_qemu::Path log_file;
  tolva_qemu::Path disk;
  tolva_qemu::Path pflash;
};

class VaultFixture {
 public:
  // Builds the tree, starts every process and publishes runtime.json and cluster-state.json
  // once every monitor accepts connections and every swtpm socket exists.
  explicit VaultFixture(VaultOptions options = {});
  ~VaultFixture();
  VaultFixture(const VaultFixture&) = delete;
  VaultFixture& operator=(const VaultFixture&) = delete;

  const VaultOptions& options() const { return options_; }

  // Paths.
  const tolva_qemu::Path& root() const { return root_; }
  tolva_qemu::Path runtime_dir() const;
  tolva_qemu::Path runtime_json() const;
  tolva_qemu::Path runtime_lock() const;
  tolva_qemu::Path control_endpoint() const;
  tolva_qemu::Path ack_endpoint() const;
  tolva_qemu::Path state_dir() const;
  tolva_qemu::Path cluster_dir() const;  // state/clusters/SLOT
  // The same in another spelling (the symbolic link ROOT/state-link exists whenever an option
  // asks for it).
  tolva_qemu::Path state_dir_as(Spelling spelling) const;
  tolva_qemu::Path cluster_dir_as(Spelling spelling) const;
  tolva_qemu::Path cluster_state_path() const;
  tolva_qemu::Path core_pid_file() const;  // state/tier0-vault/tolva-core.pid
  tolva_qemu::Path bin_dir() const;
  tolva_qemu::Path owner_binary() const;  // canonical path, as in the record's executable
  tolva_qemu::Path owner_install_dir() const;  // ROOT/app (with owner_installed)
  const std::string& nonce() const { return nonce_; }

  // Processes.
  pid_t owner_pid() const { return owner_pid_; }
  uint64_t owner_start_time() const { return owner_start_time_; }
  const std::vector<NodeInfo>& nodes() const { return nodes_; }
  std::optional<pid_t> core_pid() const { return core_pid_; }
  uint64_t core_start_time() const { return core_start_time_; }
  std::optional<pid_t> other_guardian_pid() const { return other_guardian_pid_; }
  std::optional<pid_t> recycled_pid() const { return recycled_pid_; }
  std::optional<pid_t> sibling_old_qemu_pid() const { return sibling_old_pid_; }
  std::optional<pid_t> sibling_prefix_qemu_pid() const { return sibling_prefix_pid_; }
  // The sleeps that share the owner's lock (InheritedLockSpec).
  std::optional<pid_t> lock_helper_pid() const { return lock_helper_pid_; }
  std::optional<pid_t> foreign_lock_holder_pid() const { return foreign_lock_holder_pid_; }
  // Every process the retirement must end (QEMU, swtpm, helpers, core, other guardian, the lock
  // helper), and every process that is not the vault's and must outlive it.
  std::vector<pid_t> vault_pids() const;
  std::vector<pid_t> foreign_pids() const;

  // The documents as published. expected_retired_state() is what cluster-state.json must hold
  // after a retirement: every node's pid, pid_start_time, swtpm_pid and vmnet_helper_pid
  // absent, format 2, everything else unchanged.
  const tolva_qemu::host_runtime::RuntimeRecord& record() const { return record_; }
  const std::string& record_text() const { return record_text_; }
  const tolva_qemu::cluster_state::ClusterState& expected_state() const { return state_; }
  tolva_qemu::cluster_state::ClusterState expected_retired_state() const;
  const std::string& document_text() const { return document_text_; }

  // Replaces runtime.json (temp file + rename) with this record, or with raw text; the
  // accessors above then describe it. E.g. to list the guardian's own pid after starting it.
  void publish_record(const tolva_qemu::host_runtime::RuntimeRecord& record);
  void publish_record_text(const std::string& text);
  // Replaces cluster-state.json with this state in the file form, with the state's own `format`.
  void write_state(const tolva_qemu::cluster_state::ClusterState& state);

  // SIGKILL to the owner; the time of the kill (taken just before kill()). The owner is reaped
  // as soon as it is gone.
  SteadyTime kill_owner();

  // Starts a new instance of the application on this vault's runtime and state directory (see
  // SuccessorSpec); returns once everything it was asked to start runs and is published. The
  // accessors above keep describing the old instance.
  SuccessorInfo start_successor(const SuccessorSpec& spec = {});

  // Remounts the runtime directory's tmpfs (VaultOptions::runtime_dir_on_tmpfs) read-only, as a
  // file system does after an error (ext4's errors=remount-ro): the same mount, now refusing
  // every write.
  void remount_runtime_dir_read_only();
  // Fills the state directory's tmpfs (VaultOptions::state_dir_on_tmpfs, with a size) with one
  // file until the file system answers ENOSPC: from then on no file there can grow.
  void fill_state_dir();

  // The processes the supervising core stand-in started (CoreSpec::supervises), in order; the
  // fixture kills those that are still the ones it started, as it kills its own children.
  std::vector<pid_t> restarted_by_core() const;

  // Detaches the state directory's tmpfs (VaultOptions::state_dir_on_tmpfs) from its mount
  // point at once (MNT_DETACH): whoever still holds a descriptor inside keeps it, and the path
  // shows the empty directory underneath from now on.
  void unmount_state_dir_lazily();

  // The terminal's master side with owner_on_terminal (-1 otherwise): what is written to it is
  // what the terminal sends (Ctrl-C is "\x03"), and close_terminal() closes it, as a terminal
  // window closing does.
  int terminal_master() const { return terminal_master_.get(); }
  void close_terminal() { terminal_master_.reset(); }

  // Starts another child of the fixture, killed and reaped like the others: argv[0] is the
  // program path, `exec_name` (when set) is the argv[0] the child sees.
  pid_t spawn(const std::vector<std::string>& argv, std::optional<uid_t> uid = {},
              std::optional<std::string> exec_name = {});

  // Starts the guardian binary on the vault: by default with its runtime directory and nonce.
  // With InheritedLockSpec::guardian, the first guardian started inherits the owner's open
  // runtime.lock, and the fixture's own copy is closed then.
  // Under another uid it runs a copy from the vault's opened-up bin directory, since that uid
  // may not reach the build tree (a clone in a 0700 directory). With owner_on_terminal the owner
  // starts it, under the owner's uid with the terminal as its standard input; its streams are
  // captured, and of the options only env, path_prefix and args apply (any other throws).
  std::unique_ptr<GuardianRun> start_guardian(const tolva_qemu::Path& binary,
                                              GuardianOptions options = {});

  // Waits until `pid` is gone: a child of the fixture is reaped (a zombie counts as gone and is
  // reaped here); another pid is gone when /proc shows no live process. True when gone.
  bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);
  // Non-blocking form of wait_gone.
  bool gone(pid_t pid);
  // When the fixture saw `pid` gone (by gone()/wait_gone()), if it did.
  std::optional<SteadyTime> gone_at(pid_t pid) const;
  // The raw wait status of a child of the fixture that was seen gone, if it was.
  std::optional<int> wait_status(pid_t pid) const;

  // Writes an executable script (mode 0755) into ROOT/bin and returns its path: e.g. a stand-in
  // `osascript` that records its arguments.
  tolva_qemu::Path write_script(const std::string& name, const std::string& text);

 private:
  void build();
  void start_owner();
  pid_t start_second_owner();
  std::string owner_line(const std::string& what) { return owner_line(owner_answers_.get(), what); }
  std::string owner_line(int answers, const std::string& what);
  tolva_qemu::Path owner_requests() const { return root_ + "/owner.requests"; }
  std::unique_ptr<GuardianRun> start_guardian_by_owner(const tolva_qemu::Path& binary, const GuardianOptions& options);
  void start_node(size_t index, const tolva_qemu::Path& helper_bin);
  void start_core(const tolva_qemu::Path& sleep_bin);
  void write_documents(uint64_t other_guardian_start, uint64_t recycled_listed_start);
  void cleanup() noexcept;
  tolva_qemu::Path core_restarts_log() const { return root_ + "/core-restarts.log"; }
  void kill_restarted_by_core() noexcept;
  bool open_tree() const { return options_.open_tree; }
  // Whether processes of other users take part (the tree opened or given to one).
  bool other_users() const { return open_tree() || tree_uid().has_value(); }
  std::optional<uid_t> tree_uid() const;
  void share_tree();
  std::optional<mode_t> file_mode() const;
  void check_cancelled() const;
  void wait_for(const std::function<bool()>& ready, const std::string& what);
  pid_t adopt(Child child);
  pid_t start(const LaunchSpec& spec);
  Child* find(pid_t pid);
  const Child* find(pid_t pid) const;
  pid_t start_qemu(const tolva_qemu::Path& dir, const std::string& name, MonitorKind kind,
                   std::optional<uid_t> uid, tolva_qemu::Path& monitor_socket,
                   uint16_t& monitor_port, std::vector<int> inherited_fds = {}, const NodeSpec* look = nullptr);

  VaultOptions options_;
  std::unique_ptr<TempDir> tree_;
  tolva_qemu::Path root_;
  std::string nonce_;
  std::deque<Child> children_;  // every process the fixture started, in order
  pid_t owner_pid_ = -1;
  tolva_qemu::UniqueFd owner_answers_;  // the owner's standard output: "ready", "started PID"
  tolva_qemu::UniqueFd terminal_master_;
  int guardians_by_owner_ = 0;
  uint64_t owner_start_time_ = 0;
  std::vector<NodeInfo> nodes_;
  std::optional<pid_t> core_pid_;
  uint64_t core_start_time_ = 0;
  std::optional<pid_t> other_guardian_pid_;
  std::optional<pid_t> recycled_pid_;
  std::optional<pid_t> sibling_old_pid_;
  std::optional<pid_t> sibling_prefix_pid_;
  // The owner's open runtime.lock while processes that share it are still to be started.
  tolva_qemu::UniqueFd shared_lock_;
  std::optional<pid_t> lock_helper_pid_;
  uint64_t lock_helper_start_time_ = 0;
  std::optional<pid_t> foreign_lock_holder_pid_;
  tolva_qemu::host_runtime::RuntimeRecord record_;
  std::string record_text_;
  tolva_qemu::cluster_state::ClusterState state_;
  std::string document_text_;
  bool state_mounted_ = false;
  bool runtime_mounted_ = false;
};

}  // namespace tolva_test
