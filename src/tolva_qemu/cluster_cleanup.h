#pragma once
// Retiring one cluster's processes: "quit" to every node's QEMU monitor, then SIGKILL to what
// is left (QEMU, swtpm, vmnet-helper), escalating where refused, then the nodes' process fields
// and sockets cleared from the cluster-state document and the document saved.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/cluster_state/store.h"
#include "tolva_qemu/helpers/os.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/helpers/qemu_discovery.h"
#include "tolva_qemu/host_runtime/runtime_record.h"
#include "tolva_qemu/host_runtime/succession.h"
#include "tolva_qemu/progress.h"

namespace tolva_qemu {

struct CleanupContext {
  Path base_dir;
  std::optional<Path> state_dir;  // takes precedence over base_dir
  cluster_state::ConfigStorePtr config_store;  // null: none
  ProgressSinkPtr sink;
  // How signals, escalations and waits reach the OS: the OS itself unless a test puts another
  // Os here. Never null.
  helpers::OsPtr os = helpers::real_os();
  // The instance being retired, when its runtime and the moment of its owner's death are known:
  // before each kill step the runtime is looked at again, and once another instance has taken
  // it over, a process that started after that moment is left to it (host_runtime::SuccessorCheck).
  // None: every process that passes the other checks is signalled.
  std::optional<host_runtime::RetiredInstance> retired;
  // Handles the caller took on targets while each was still the recorded process (the
  // retirement pins every target before anything is signalled). Where the cleanup would take a
  // handle on such a target, it uses this one: the process it holds still runs, or that target is
  // gone. A target without one is looked up when the cleanup needs it.
  std::vector<helpers::ProcessHandle> target_pins;

  const Path& effective_state_dir() const { return state_dir ? *state_dir : base_dir; }
};

// Where a cluster lives: the slot its document names (else its name) and the text that ties a
// QEMU process to it, the cluster's directory (state directory / clusters / slot), in each of its
// spellings (as the state directory is written, and resolved). The cleanup searches by that
// scope, and so does whoever waits for the cleanup's processes to go; it is looked up (and
// resolved) once and handed to both. The scope is an error when the slot is not one directory
// name: such a cluster has no directory of its own, and no process is searched for on its behalf.
//
// Without a config store the cluster's files are used only through directories found trusted
// (base/trust.h): the state directory (and every directory above it), clusters/ and the cluster
// directory, each opened once without following a link. The slot is the directory whose document
// is this cluster's own (it names the cluster, and that directory as its slot; see
// cluster_state::check_own_document), else the cluster's name. A document that names the cluster
// but is not its own is passed over with a warning. Where one of these directories is there but
// not trusted, or the directory of the cluster's name holds a document that is not its own, the
// scope is the error saying so: nothing of the cluster's files is used, and the retirement rests
// on the record's own targets and scope.
struct ClusterLocation {
  std::string name;
  std::string slot;
  Result<helpers::QemuScope> scope;
  // The cluster directory, held from here on: its document is loaded (when it is this cluster's
  // own) and saved only through it. None when it does not exist, when the scope is an error, or
  // with a config store.
  std::optional<cluster_state::HeldClusterDirectory> dir;
};

// What a cleanup leaves to whoever waits for the vault's processes to go: the node QEMUs that
// still ran when the nodes were cleared (the document's pid and pid_start_time still name a
// process, or a process has the pid that cannot be verified). Their nodes keep their process
// fields and socket files in the document, and the vault is not retired while they run. Kind Qemu.
//
// And the save's error, when the document could not be saved: it comes after every kill step, so
// the cluster's processes were handled and the rest of the vault is still to be stopped before
// the retirement fails with it. The cleanup's own error (a document that cannot be loaded) comes
// before anything was signalled.
struct CleanupOutcome {
  std::vector<host_runtime::RuntimeChildProcess> running_nodes;
  std::optional<Error> save_error = std::nullopt;
};

// Which node of the cluster's document each process is (by the pid the document gives it), so
// that every event of a kill names the node; and whether the node QEMUs were asked to quit first,
// so that one that is still there to be killed is reported at warn level: it did not quit on its
// own. Empty without a document.
struct NodeNames {
  struct Entry {
    uint32_t pid;
    std::string node;
  };
  std::vector<Entry> entries;
  bool asked_to_quit = false;

  // The node whose process has this pid, or empty.
  std::string node_of(uint32_t pid) const;
  // node_of for each process, in order.
  std::vector<std::string> nodes_of(std::span<const helpers::ProcessHandle> processes) const;
};

// Finds the cluster's slot among the documents (and the config store) of the state directory.
ClusterLocation locate_cluster(const CleanupContext& context, const std::string& cluster_name);

// Asks every node's QEMU to quit (all nodes at once, each attempt waited for at most 2 s from
// its start, so at most 2 s in all), waits up to 750 ms for the QEMUs that may have been asked
// to go, takes a handle on each node process the targets vouch for (pid and start time), kills
// what is left of those plus every QEMU, swtpm and vmnet-helper process found under the
// cluster's directory (whoever started it, and when; only a successor's is left alone, see
// below), then clears the nodes' process fields and socket files and saves the document. Refused
// kills are reported, not returned; the result is the load error, if any (nothing has been
// signalled then), else the outcome: the node QEMUs left running and the save's error, if the
// save failed.
//
// What still runs is never erased: a node whose pid and pid_start_time still name a running
// process (or whose pid a process holds that cannot be verified, see helpers::Presence) keeps
// its process fields and socket files, is reported at warn level, and is handed back in the
// outcome. Keeping it adds no authority to signal it.
//
// What it read is acted on only while it is still the truth. The document is saved only into
// the directory it was loaded from and only over the very file loaded (see
// cluster_state::save_held_cluster_state): one rewritten or replaced since is left as found,
// reported at warn level, and the cleanup succeeds; a directory no longer at its path is a save
// error. A node's socket file (monitor socket path, swtpm_socket) is deleted only when it is
// still the socket that stood there at load (same identity, compared on its directory opened
// then, not following links); another file at that path is left and reported. And the kill
// steps leave a successor's processes alone (CleanupContext::retired).
//
// "quit" goes only to a monitor served by a process that would be killed anyway: a node QEMU
// the targets vouch for, or a QEMU found under the cluster's directory (by the kill step's own
// rule, applied to the processes that hold the connection; the whole process table is searched
// before the attempts only when no target vouches for any node). A cluster whose slot is
// not one directory name (no scope in its location) is reported at warn level and left to the
// caller's own checks: no document is loaded or saved and nothing is signalled.
//
// The quit attempts all run on one thread of their own. If it cannot be started the
// std::system_error of std::thread propagates out of this call, before anything was killed or
// saved: the caller's blocking-task boundary turns it into a failed task.
Result<CleanupOutcome> cleanup_cluster_processes(const CleanupContext& context, const ClusterLocation& cluster,
                                                 std::span<const host_runtime::RuntimeChildProcess> targets);

// SIGKILL to the recorded QEMU processes that still run and to every QEMU process whose command
// line names the cluster's directory (none, reported at warn level, when the cluster has no
// directory), each through the handle taken when its identity was confirmed (the record's start
// time, or the scope match). When one is refused, one privileged "kill -9" names the refused
// process and those not tried after it, as far as they still run. When anything was signalled,
// waits up to 1 s afterwards for those processes to be gone. A search that could not read the
// process table is reported at warn level, and the recorded processes are killed all the same;
// whoever waits for the vault searches again.
//
// With `nodes.asked_to_quit`, each QEMU about to be killed is first reported at warn level: it
// was asked to quit (or its monitor could not be asked) and still runs.
void kill_cluster_qemu(const CleanupContext& context, const ClusterLocation& cluster,
                       std::span<const helpers::ProcessHandle> recorded, const NodeNames& nodes = {});

// SIGKILL to each process that still runs; refusals are reported, never escalated.
void kill_swtpm_processes(const CleanupContext& context, std::span<const helpers::ProcessHandle> processes,
                          const NodeNames& nodes = {});

// SIGKILL to each process that still runs; when one is refused, one privileged "kill -9" of the
// refused one and those not tried after it, as far as they still run. Called only with a
// non-empty list.
void kill_vmnet_helpers(const CleanupContext& context, std::span<const helpers::ProcessHandle> processes,
                        const NodeNames& nodes = {});

}  // namespace tolva_qemu
