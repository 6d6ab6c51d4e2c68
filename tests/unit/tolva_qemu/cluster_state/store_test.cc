/*
 * Checks how cluster states are saved, loaded and looked up, using real temporary directories and
 * a config store held in memory. A typical case builds a state with sample_state, passes it
 * through the library, then compares the bytes on disk with pretty() and the names left in the
 * directory with listing(). Messages are mostly compared whole, so their wording, their order in
 * the chain and the OS code are part of what is pinned. Cases that need a mount, another user or
 * protection from a hang run in a forked child, which returns a text report for the parent to
 * compare. A child that exits with status 77 turns the test into a skip.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "support/bounded_child.h"
#include "support/test_support.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/cluster_state/store.h"

using namespace tolva_qemu;
using namespace tolva_qemu::cluster_state;
using tolva_test::LogCapture;
using tolva_test::read_text;
using tolva_test::TempDir;
using tolva_test::write_text;

namespace {

// A config store held in memory: entries keyed by slot and key, listed in insertion order.
class MemoryStore : public ConfigStore {
 public:
  // The failure switches are tried before the lookup: get_error fails reads of all slots,
  // failing_slots those of the named ones. A missing entry is a success that holds an empty
  // optional, so callers can tell absent from failed.
  Result<std::optional<std::string>> config_store_get(const std::string& slot, std::string_view key) override {
    if (get_error) return fail(*get_error);
    if (failing_slots.contains(slot)) return fail(Error::plain("entry unavailable"));
    auto it = entries.find({slot, std::string(key)});
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  // put_error returns before the counter moves, so a refused write changes neither puts nor the
  // entries.
  Status config_store_put(const std::string& slot, std::string_view key, const std::string& text) override {
    if (put_error) return fail(*put_error);
    ++puts;
    set(slot, std::string(key), text);
    return {};
  }
  // Lists slots whatever key they were set under, so a listed slot may have nothing under
  // kConfigStoreKey. The search tests rely on this with a slot that holds only "settings".
  Result<std::vector<std::string>> config_store_list() override {
    if (list_error) return fail(*list_error);
    return order;
  }

  // Tests call this directly to seed entries, which leaves puts at its old value. A slot joins the
  // order on its first set; setting it again replaces the text and keeps its place.
  void set(const std::string& slot, const std::string& key, const std::string& text) {
    if (std::find(order.begin(), order.end(), slot) == order.end()) order.push_back(slot);
    entries[{slot, key}] = text;
  }
  // Reads the map itself, so an armed get_error or failing slot does not hide what was stored. The
  // pointer stays valid while the entry is in the map.
  const std::string* entry(const std::string& slot) const {
    auto it = entries.find({slot, std::string(kConfigStoreKey)});
    return it == entries.end() ? nullptr : &it->second;
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  // The map iterates in sorted order, so the order of first insertion has to be kept beside it for
  // config_store_list to return.
  std::vector<std::string> order;
  std::set<std::string> failing_slots;
  // An armed error stays in force until the test clears it, and each matching call fails with it.
  std::optional<Error> get_error, put_error, list_error;
  int puts = 0;
};

// Every value is fixed, the creation time included, so two calls with the same arguments encode to
// the same text. Tests depend on that when they call pretty(sample_state(...)) again instead of
// keeping the first result. The format is left at its default.
ClusterState sample_state(const std::string& slot, const std::string& name) {
  NodeState node;
  node.name = "node-0";
  node.role = NodeRole::Controlplane;
  node.pid = 4242;
  node.pid_start_time = 1700000000;
  node.mac = "52:54:00:12:34:56";
  node.monitor_endpoint = ControlEndpoint{Path("/run/tolva/node-0.monitor")};
  node.disk_paths = {"/var/tolva/node-0.qcow2"};
  node.log_file = "/var/tolva/node-0.log";
  node.swtpm_socket = Path("/run/tolva/node-0.swtpm");

  ClusterState state;
  state.slot = slot;
  state.name = name;
  state.backend = Backend::Native;
  state.nodes = {node};
  state.schematic_id = "abc123";
  state.talos_version = "v1.7.0";
  state.created_at = "2026-01-01T00:00:00Z";
  return state;
}

// An encoding failure is recorded as a non-fatal one and gives an empty string, since a fatal
// assertion cannot be used in a function that returns a value.
std::string pretty(const ClusterState& state) {
  auto text = encode_cluster_state_pretty(state);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Entry names as the directory listing yields them, "." and ".." left out.
std::vector<std::string> listing(const std::string& dir) {
  // A directory that cannot be opened looks the same as an empty one, which the moved-directory
  // cases make use of. The names come in the order readdir gives, unsorted, so a comparison with
  // several names needs a set or the same order computed again.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Names in `dir` that look like leftovers of a write.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : listing(dir)) {
    // Looser than the exact form of the temporary names, so a leftover is still noticed if the
    // middle part of the name changes.
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The label is the document's path for a file and "cluster state for slot 's'" for a store entry.
// The number passed in is the format found in the existing document; the 2 in the text is the
// format this build writes.
std::string refusal(const std::string& label, int format) {
  return label + " was written by a newer Tolva (cluster-state format " + std::to_string(format) +
         "); this build writes format 2 and will not overwrite it. Use the newer build.";
}

std::vector<log::Event> store_warnings(const LogCapture& capture) {
  std::vector<log::Event> out;
  for (auto& e : capture.events()) {
    // Filtering by target and level keeps unrelated events out, so tests can compare the exact
    // number and order of warnings.
    if (e.target == log::kTargetClusterState && e.level == log::Level::Warn) out.push_back(e);
  }
  return out;
}

std::string field_or_empty(const log::Event& e, std::string_view name) {
  const std::string* v = e.field(name);
  // The marker keeps an absent field apart from an empty one and lets a comparison fail with
  // readable text instead of following a null pointer.
  return v ? *v : std::string("<missing>");
}

// Runs `body` in a forked child and hands back the text it produced; nothing when the body
// finds this host unable to give it what it needs and exits with status 77.
std::optional<std::string> in_child(const std::function<std::string()>& body) {
  const tolva_test::BoundedRun run = tolva_test::run_bounded(body);
  // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first. A child
  // killed by a signal goes on to the expectation below and fails the test, while its output is
  // still returned for the caller to compare.
  if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 77) return std::nullopt;
  EXPECT_TRUE(run.ok()) << run.describe();
  return run.output;
}

// In a child: gives it a mount namespace of its own, so the mounts it makes vanish with it.
void enter_private_mount_namespace_or_skip() {
  // _exit leaves at once, without running exit handlers or flushing stdio buffers that the fork
  // copied from the parent.
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
  // A new namespace can still share mount events with the one it was copied from. Marking the
  // whole tree private, recursively, keeps the mounts made here from showing up on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
}

// Makes `dir` read-only for everyone, root included, by binding it onto itself read-only.
bool bind_read_only(const std::string& dir) {
  // This takes two calls because a first bind mount ignores the read-only flag; the remount then
  // sets it for this one mount. The && stops at the first failure, and the caller then skips the
  // test.
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

mode_t current_umask() {
  // The mask can be read only by setting it, so the old value is put back at once. It belongs to
  // the whole process: no other thread should create files between the two calls.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

// "/state" and "/state/" lead to the same kind of path, with a single separator before "clusters".
// The slot "..vault" is an ordinary name: two leading dots do not matter, only the exact name ".."
// is refused.
TEST(ClusterStatePaths, PlainJoiningWithTheSlotAsGiven) {
  EXPECT_EQ(cluster_state_path("/state", "vault-1").value(), "/state/clusters/vault-1/cluster-state.json");
  EXPECT_EQ(cluster_state_path("/state/", "..vault").value(), "/state/clusters/..vault/cluster-state.json");
  // No document carries the name: the name itself is the slot.
  TempDir tmp;
  EXPECT_EQ(cluster_dir(nullptr, tmp.path(), "unknown").value(), tmp.path() + "/clusters/unknown");
  // The byte 0xFF is never valid in UTF-8, so the string form carries the replacement character EF
  // BF BD in its place. The result is text to show and no longer names that directory.
  EXPECT_EQ(cluster_dir_string(nullptr, tmp.path() + "/st\xff", "n").value(),
            tmp.path() + "/st\xEF\xBF\xBD/clusters/n");
}

// A slot that is not one directory name would make the path the clusters directory itself, a
// place above it, or (absolute) anywhere: no path is built from it.
TEST(ClusterStatePaths, ASlotThatIsNotOneDirectoryNameGivesNoPath) {
  TempDir tmp;
  // The length 2 is given explicitly because construction from a plain C string would stop at the
  // NUL and yield "x", which is a usable slot.
  const std::string unusable[] = {"", "/", ".", "..", "a/b", "/etc", "../other", std::string("x\0", 2)};
  for (const auto& slot : unusable) {
    SCOPED_TRACE(debug_quoted(slot));
    const std::string message = "cluster slot " + debug_quoted(slot) + " is not a single directory name";
    // Both functions are checked because callers can start from either: the directory and the
    // document path must be refused with the same text and kind.
    for (const auto& result : {cluster_slot_dir(tmp.path(), slot), cluster_state_path(tmp.path(), slot)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), message);
      EXPECT_EQ(result.error().kind(), IoKind::InvalidData);
    }
    if (slot.find('\0') == std::string::npos) {
      // The name itself is the slot when no document carries it.
      auto dir = cluster_dir_string(nullptr, tmp.path(), slot);
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().chain(), message);
    }
  }
}

// Loading and saving through such a slot reach no file: a document above the clusters directory
// or at an absolute path is neither read nor written.
TEST(ClusterStateFiles, ASlotThatIsNotOneDirectoryNameLoadsNothingAndSavesNothing) {
  TempDir tmp;
  const std::string state_dir = tmp.file("state");
  std::filesystem::create_directories(state_dir + "/clusters");
  // What "..", "" and an absolute slot would otherwise reach.
  const std::string above = state_dir + "/cluster-state.json";
  // For ".." the join clusters/../cluster-state.json lands in the state directory itself, and for
  // an empty slot clusters//cluster-state.json lands directly in "clusters". An absolute slot
  // would replace everything before it if the join lets an absolute right-hand side win.
  const std::string in_root = state_dir + "/clusters/cluster-state.json";
  const std::string absolute_dir = tmp.file("elsewhere");
  std::filesystem::create_directories(absolute_dir);
  const std::string absolute = absolute_dir + "/cluster-state.json";
  for (const auto& path : {above, in_root, absolute}) write_text(path, pretty(sample_state("s", "vault")));

  for (const std::string& slot : {std::string(".."), std::string(""), absolute_dir, std::string("/")}) {
    SCOPED_TRACE(debug_quoted(slot));
    // The two directions differ on purpose of the contract: a load through an unusable slot
    // succeeds with no state, as if no document existed, whereas a save must fail because
    // otherwise the state would be lost unnoticed.
    auto loaded = load_cluster_state_file(state_dir, slot);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
    EXPECT_FALSE(loaded->has_value());
    auto saved = write_cluster_state_file(state_dir, sample_state(slot, "other"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().chain(), "cluster slot " + debug_quoted(slot) + " is not a single directory name");
    // Without a store the file is the sole copy, so the refusal has to come back from this entry
    // point too.
    EXPECT_FALSE(save_cluster_state(nullptr, state_dir, sample_state(slot, "other")).has_value());
  }
  // Contents are compared, not mere existence: a save that got through would have left the name
  // "other" in one of these files.
  for (const auto& path : {above, in_root, absolute}) EXPECT_EQ(read_text(path), pretty(sample_state("s", "vault")));
  // This is where the slot "/" would have put its document.
  EXPECT_FALSE(std::filesystem::exists("/cluster-state.json"));
}

// The result has two layers: the outer one says whether the load failed, the inner optional
// whether there is a document. A lookup that cannot succeed counts as "no document", so callers
// see a success with an empty optional.
TEST(LoadClusterStateFile, NoDocumentIsNoState) {
  TempDir tmp;
  // Nothing at all.
  auto none = load_cluster_state_file(tmp.path(), "s");
  ASSERT_TRUE(none.has_value()) << none.error().chain();
  EXPECT_FALSE(none->has_value());
  // The document cannot even be looked up: "clusters" is a file, so the lookup fails with
  // ENOTDIR (which, unlike permission bits, holds for root too).
  write_text(tmp.file("clusters"), "x");
  auto blocked = load_cluster_state_file(tmp.path(), "s");
  ASSERT_TRUE(blocked.has_value()) << blocked.error().chain();
  EXPECT_FALSE(blocked->has_value());
}

TEST(LoadClusterStateFile, DocumentBehindADirectoryWithoutSearchPermissionIsNoState) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  ASSERT_TRUE(write_cluster_state_file(tmp.path(), sample_state("s", "vault")).has_value());
  // The temporary directory was opened to 0755 so that the unprivileged child can get as far as
  // "clusters". Mode 0700 on that directory, owned by root, is then what stops the lookup.
  ASSERT_EQ(::chmod((tmp.path() + "/clusters").c_str(), 0700), 0);
  // Root searches any directory, so the lookup runs as an unprivileged user in a child.
  auto report = in_child([&]() -> std::string {
    // The group is dropped before the user, because after setuid the process has no right left to
    // change its group. A run that does not start as root ends here with 77.
    if (::geteuid() != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    auto r = load_cluster_state_file(tmp.path(), "s");
    // The child reports three distinct outcomes, so a load that fails cannot be mistaken for one
    // that finds nothing.
    if (!r) return "error: " + r.error().chain();
    return r->has_value() ? "state" : "nothing";
  });
  if (!report) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(*report, "nothing");
}

// A document that is there but cannot be read is an error, unlike a missing one. If it counted as
// missing, a caller could take a damaged state for a cluster that was never created.
TEST(LoadClusterStateFile, UnreadableFileIsAReadFailure) {
  struct Case {
    const char* what;
    std::function<void(const std::string& doc)> make;
    // Empty means "<path> is not a regular file". That text holds the path of a temporary
    // directory made later in the loop, so it cannot be written into the table.
    std::string cause;
    IoKind kind;
    int os_code;
  };
  // In the second case 0xC3 opens a two-byte UTF-8 sequence, but the following 0x28 is not a
  // continuation byte.
  const std::vector<Case> cases = {
      {"a directory in the file's place", [](const std::string& doc) { std::filesystem::create_directory(doc); },
       "", IoKind::InvalidData, 0},
      {"content that is not UTF-8", [](const std::string& doc) { write_text(doc, "{\"name\": \"\xc3\x28\"}"); },
       "stream did not contain valid UTF-8", IoKind::InvalidData, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/clusters/s");
    c.make(cluster_state_path(tmp.path(), "s").value());
    auto r = load_cluster_state_file(tmp.path(), "s");
    ASSERT_FALSE(r.has_value());
    const std::string cause = c.cause.empty() ? cluster_state_path(tmp.path(), "s").value() + " is not a regular file" : c.cause;
    EXPECT_EQ(r.error().messages(), (std::vector<std::string>{"Failed to read cluster state", cause}));
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().os_code(), c.os_code);
  }
}

TEST(LoadClusterStateFile, UndecodableFileNamesItsPath) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/clusters/s");
  const std::string doc = cluster_state_path(tmp.path(), "s").value();
  write_text(doc, "{not json");
  auto r = load_cluster_state_file(tmp.path(), "s");
  ASSERT_FALSE(r.has_value());
  const auto& m = r.error().messages();
  // Fatal, because the three messages are indexed below. They run from the outermost context, the
  // path, to the parser's own detail.
  ASSERT_GE(m.size(), 3u) << r.error().chain();
  EXPECT_EQ(m[0], "cluster state at " + doc);
  EXPECT_EQ(m[1], "Failed to parse cluster state");
  EXPECT_NE(m[2].find(" at line 1 column "), std::string::npos) << m[2];
}

TEST(WriteClusterStateFile, WritesTheIndentedDocumentAtomicallyAndReadsItBack) {
  TempDir tmp;
  // None of these directories exist, so the save has to create the whole chain down to the slot.
  const std::string state_dir = tmp.path() + "/not/yet/there";
  ClusterState state = sample_state("slot-1", "vault");
  // The 0 shows that the number held in memory does not survive the trip: the loaded state is
  // expected with CLUSTER_STATE_FORMAT.
  state.format = 0;
  ASSERT_TRUE(write_cluster_state_file(state_dir, state).has_value());

  const std::string dir = state_dir + "/clusters/slot-1";
  // Watch the directory to see the temporary files of the next writes by name.
  tolva_qemu::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // The watch can be added only after the first save has made the directory, so it sees just the
  // two later saves. A rename raises a move event and not IN_CREATE, so the document appearing
  // under its final name is not counted.
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE), 0);
  const std::string text = read_text(dir + "/cluster-state.json");
  EXPECT_EQ(text, pretty(state));
  ASSERT_FALSE(text.empty());
  // The document ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(listing(dir), std::vector<std::string>{"cluster-state.json"});

  // The modes are those of an ordinary creation under the current mask. With a mask of 022 the
  // file must be 0644 and the directory 0755, so a temporary file made with narrower rights must
  // not pass them on to the document.
  const mode_t mask = current_umask();
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/cluster-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);

  auto loaded = load_cluster_state_file(state_dir, "slot-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  ASSERT_TRUE(loaded->has_value());
  ClusterState expected = state;
  expected.format = CLUSTER_STATE_FORMAT;
  EXPECT_EQ(**loaded, expected);

  // Later saves replace the document, each through a temporary file of its own.
  state.name = "renamed";
  ASSERT_TRUE(write_cluster_state_file(state_dir, state).has_value());
  ASSERT_TRUE(write_cluster_state_file(state_dir, state).has_value());
  EXPECT_EQ(read_text(dir + "/cluster-state.json"), pretty(state));
  EXPECT_TRUE(temp_files(dir).empty());

  std::vector<std::string> created;
  // The bytes are read as inotify_event records, so the buffer needs that type's alignment.
  alignas(inotify_event) char buf[4096];
  // Both saves have returned, so their events are already queued. If there were none, the
  // non-blocking read would give -1, the loop would not run and the count below would fail,
  // instead of the test hanging.
  ssize_t n = ::read(watch.get(), buf, sizeof buf);
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    if (ev->len > 0) created.emplace_back(ev->name);
    // Records vary in length: len counts the name with its NUL padding. A 56-character name is
    // padded to 64 bytes, which with the 16-byte header makes a step of 80, so two records take
    // 160 bytes of the buffer.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ASSERT_EQ(created.size(), 2u);
  // ".cluster-state.json." + 32 lowercase hex digits + ".tmp"
  const std::string prefix = ".cluster-state.json.", suffix = ".tmp";
  for (const auto& name : created) {
    // The prefix has 20 characters and the suffix 4, so a full name has 20 + 32 + 4 = 56.
    ASSERT_EQ(name.size(), prefix.size() + 32 + suffix.size()) << name;
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    const std::string hex = name.substr(prefix.size(), 32);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  // Distinct names keep two writers of the same document from writing into one temporary file.
  EXPECT_NE(created[0], created[1]);
}

TEST(WriteClusterStateFile, OnlyANewerIntegerFormatIsProtected) {
  struct Case {
    const char* existing;
    bool refused;
  };
  // A document blocks a save only when its format is an integer above 2. The value 3.0 is larger
  // as well but is not written as an integer, so it is overwritten like a missing, negative or
  // older one.
  const std::vector<Case> cases = {
      {R"({"format": 3, "name": "old"})", true},
      {R"({"format": 2, "name": "old"})", false},
      {R"({"format": 1, "name": "old"})", false},
      {R"({"format": 0, "name": "old"})", false},
      {R"({"format": -1, "name": "old"})", false},
      {R"({"format": 3.0, "name": "old"})", false},
      {R"({"name": "old"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/clusters/s");
    const std::string doc = cluster_state_path(tmp.path(), "s").value();
    write_text(doc, c.existing);
    const ClusterState state = sample_state("s", "vault");
    auto r = write_cluster_state_file(tmp.path(), state);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().messages(), std::vector<std::string>{refusal(doc, 3)});
      // The refusal comes before the document is touched, so its text stays byte for byte, and the
      // check after the branches shows that no temporary file was left either.
      EXPECT_EQ(read_text(doc), c.existing);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      EXPECT_EQ(read_text(doc), pretty(state));
    }
    EXPECT_TRUE(temp_files(tmp.path() + "/clusters/s").empty());
  }
}

// A FIFO or a link to an endless device in the document's place: the load ends at once with the
// read failure instead of waiting for a writer or reading forever. The format guard of a save
// reads it too; one it cannot read is no objection, so the save replaces it (the link, not its
// target).
TEST(ClusterStateFiles, HostileFileInTheDocumentsPlaceFailsTheLoadAndIsReplacedByASave) {
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/clusters/s");
    const std::string doc = cluster_state_path(tmp.path(), "s").value();
    tolva_test::place_hostile_file(kind, doc);
    const ClusterState state = sample_state("s", "vault");
    // Both calls run in the bounded child, so one that blocks on the FIFO or reads the device
    // forever ends as a failed test rather than a stuck one. The load and the save are reported on
    // separate lines of one answer.
    auto run = tolva_test::run_bounded([&] {
      auto loaded = load_cluster_state_file(tmp.path(), "s");
      auto saved = write_cluster_state_file(tmp.path(), state);
      return (loaded ? std::string("loaded") : tolva_test::error_line(loaded.error())) + "\n" +
             (saved ? std::string("saved") : tolva_test::error_line(saved.error()));
    });
    EXPECT_EQ(run.answer(), "invalid-data: Failed to read cluster state: " + doc + " is not a regular file\nsaved");
    struct stat st{};
    // lstat looks at the name itself. A save that wrote through the link would leave the link in
    // place, and plain stat would not show that.
    ASSERT_EQ(::lstat(doc.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(doc), pretty(state));
    // The device behind the link must still be a character device, which shows that the link was
    // replaced and not its target.
    ASSERT_EQ(::stat("/dev/zero", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(temp_files(tmp.path() + "/clusters/s").empty());
  }
}

// A writer killed between creating its temporary file and the rename leaves it behind; the next
// save removes such leftovers once they are an hour old, and nothing else.
TEST(WriteClusterStateFile, RemovesOnlyItsOwnTemporaryFilesOlderThanAnHour) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  const std::string other_slot = tmp.path() + "/clusters/t";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(other_slot);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string temp = ".cluster-state.json." + hex + ".tmp";
  const std::string hex2 = "fedcba9876543210fedcba9876543210";

  auto age = [](const std::string& path, std::chrono::seconds by) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Access and modification times are both moved back. AT_SYMLINK_NOFOLLOW at the call below
    // ages a link itself; without it the link's target would be aged and the link would stay new.
    const timespec times[2] = {{now.tv_sec - by.count(), 0}, {now.tv_sec - by.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Entry {
    std::string name;
    std::chrono::seconds old;
    bool removed;
  };
  // Each kept entry misses the removable form in one respect: too young, capital hex digits, 31
  // digits, 33 digits, no leading dot, another document's prefix, or extra characters at the end.
  // The one of 59 minutes sits just under the limit and leaves a minute for a slow run.
  const std::vector<Entry> entries = {
      {temp, hours(2), true},
      {".cluster-state.json." + hex2 + ".tmp", std::chrono::seconds(0), false},  // a live writer's
      {".cluster-state.json.00000000000000000000000000000000.tmp", minutes(59), false},
      {".cluster-state.json.0123456789ABCDEF0123456789ABCDEF.tmp", hours(2), false},
      {".cluster-state.json." + hex.substr(1) + ".tmp", hours(2), false},
      {".cluster-state.json." + hex + "0.tmp", hours(2), false},
      {"cluster-state.json." + hex + ".tmp", hours(2), false},
      {".runtime.json." + hex + ".tmp", hours(2), false},
      {".cluster-state.json." + hex + ".tmpx", hours(2), false},
      {".cluster-state.json." + hex + ".tmp~", hours(2), false},
  };
  for (const auto& e : entries) {
    write_text(dir + "/" + e.name, "leftover");
    // A fatal assertion inside the lambda returns from the lambda only, so the wrapper is needed
    // to stop the test when ageing fails.
    ASSERT_NO_FATAL_FAILURE(age(dir + "/" + e.name, e.old));
  }
  // Of the temporary form, old, but not a file a writer leaves: a link (whose target is older
  // still) and a directory.
  const std::string link_name = ".cluster-state.json." + std::string(32, 'a') + ".tmp";
  const std::string dir_name = ".cluster-state.json." + std::string(32, 'b') + ".tmp";
  write_text(tmp.file("link-target"), "not ours");
  ASSERT_NO_FATAL_FAILURE(age(tmp.file("link-target"), hours(3)));
  // The link matches the form and both it and its target are old enough, so the one thing that can
  // spare it is its file type.
  ASSERT_EQ(::symlink(tmp.file("link-target").c_str(), (dir + "/" + link_name).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(age(dir + "/" + link_name, hours(2)));
  std::filesystem::create_directory(dir + "/" + dir_name);
  ASSERT_NO_FATAL_FAILURE(age(dir + "/" + dir_name, hours(2)));
  // Another slot's directory is not this document's.
  write_text(other_slot + "/" + temp, "leftover");
  ASSERT_NO_FATAL_FAILURE(age(other_slot + "/" + temp, hours(2)));

  ASSERT_TRUE(write_cluster_state_file(tmp.path(), sample_state("s", "vault")).has_value());

  // Compared as sets because readdir promises no order. The new document is part of the expected
  // names, the one removable entry is not.
  std::set<std::string> expected = {"cluster-state.json", link_name, dir_name};
  for (const auto& e : entries) {
    if (!e.removed) expected.insert(e.name);
  }
  const auto left = listing(dir);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
  EXPECT_EQ(read_text(tmp.file("link-target")), "not ours");
  // This file would have been removed in the saved slot's directory: cleaning covers just the
  // directory the save writes to.
  EXPECT_EQ(listing(other_slot), std::vector<std::string>{temp});
  EXPECT_EQ(read_text(dir + "/cluster-state.json"), pretty(sample_state("s", "vault")));
}

// A leftover that cannot be removed (immutable, which holds for root too) stays; the save itself
// has succeeded and says so.
TEST(WriteClusterStateFile, ALeftoverThatCannotBeRemovedDoesNotFailTheSave) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  std::filesystem::create_directories(dir);
  const std::string stale = dir + "/.cluster-state.json.0123456789abcdef0123456789abcdef.tmp";
  write_text(stale, "leftover");
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // The times are set before the immutable flag, since an immutable file refuses a change of its
  // times. The value lies far more than an hour in the past, so the save treats the file as a
  // stale leftover.
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  tolva_qemu::UniqueFd fd(::open(stale.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags on this file system";
  // The flags as found are kept, so the restore puts back exactly those and does not merely clear
  // one bit.
  const int mutable_flags = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot make a file immutable here";
  // Restores the flags on every way out, a failed assertion included; otherwise the temporary
  // directory could not be deleted. It is declared after fd and tmp, so it is destroyed first,
  // while the descriptor is open and the directory is still there.
  struct Restore {
    int fd, flags;
    ~Restore() { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
  } restore{fd.get(), mutable_flags};

  auto r = write_cluster_state_file(tmp.path(), sample_state("s", "vault"));
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(read_text(dir + "/cluster-state.json"), pretty(sample_state("s", "vault")));
  EXPECT_EQ(read_text(stale), "leftover");
}

TEST(WriteClusterStateFile, ClusterDirectoryThatCannotBeMadeIsTheBareError) {
  TempDir tmp;
  write_text(tmp.file("clusters"), "in the way");
  auto r = write_cluster_state_file(tmp.path(), sample_state("s", "vault"));
  ASSERT_FALSE(r.has_value());
  // The system's text stands alone, with no "Failed to write cluster state" in front: that context
  // belongs to failures of writing the document, not to those of making its directory.
  EXPECT_EQ(r.error().messages(), std::vector<std::string>{std::strerror(ENOTDIR)});
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
}

TEST(ClusterStateFiles, ASlotWithANulByteNamesNoFileAtAll) {
  // A slot decoded from "x/cluster-state.json\u0000" would, cut short at the NUL by the OS,
  // name the document of slot x: neither loading nor saving may reach it.
  TempDir tmp;
  ASSERT_TRUE(write_cluster_state_file(tmp.path(), sample_state("x", "vault")).has_value());
  const std::string before = read_text(cluster_state_path(tmp.path(), "x").value());
  // "x/cluster-state.json" has 20 characters, so 21 takes in the NUL as well. A path built from it
  // would read clusters/x/cluster-state.json, then the NUL, then the rest, which the system would
  // not see.
  const std::string nul_slot = std::string("x/cluster-state.json\0", 21);

  auto loaded = load_cluster_state_file(tmp.path(), nul_slot);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  EXPECT_FALSE(loaded->has_value());

  auto saved = write_cluster_state_file(tmp.path(), sample_state(nul_slot, "other"));
  ASSERT_FALSE(saved.has_value());
  // The message shows the NUL as the two characters \0, so the text of the error has no raw NUL in
  // it.
  EXPECT_EQ(saved.error().chain(), "cluster slot \"x/cluster-state.json\\0\" is not a single directory name");
  EXPECT_EQ(read_text(cluster_state_path(tmp.path(), "x").value()), before);
  EXPECT_EQ(listing(tmp.path() + "/clusters/x"), std::vector<std::string>{"cluster-state.json"});
}

TEST(WriteClusterStateFile, FailedRenameRemovesTheTemporaryFileAndKeepsTheOld) {
  TempDir tmp;
  // A non-empty directory where the document goes: reading it fails (so no guard objection),
  // and the rename over it fails.
  const std::string doc = cluster_state_path(tmp.path(), "s").value();
  std::filesystem::create_directories(doc);
  write_text(doc + "/keep", "old");
  auto r = write_cluster_state_file(tmp.path(), sample_state("s", "vault"));
  ASSERT_FALSE(r.has_value());
  // Two messages: the context and the system's cause. The OS code must still be reachable through
  // the wrapped error.
  ASSERT_EQ(r.error().messages().size(), 2u) << r.error().chain();
  EXPECT_EQ(r.error().message(), "Failed to write cluster state");
  EXPECT_TRUE(r.error().is_io());
  // Which code comes back depends on what the system objects to first, the target being a
  // directory or its having contents, so both are accepted.
  EXPECT_TRUE(r.error().os_code() == EISDIR || r.error().os_code() == ENOTEMPTY) << r.error().chain();
  EXPECT_EQ(listing(tmp.path() + "/clusters/s"), std::vector<std::string>{"cluster-state.json"});
  EXPECT_EQ(read_text(doc + "/keep"), "old");
}

TEST(WriteClusterStateFile, ReadOnlyDirectoryFailsThePlainSaveAndOnlyWarnsAfterTheStore) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  std::filesystem::create_directories(dir);
  const std::string doc = dir + "/cluster-state.json";
  const std::string old = pretty(sample_state("s", "old"));
  write_text(doc, old);

  // The old document was written before the bind mount, since nothing can be written to the
  // directory afterwards. The two saves differ just in the store: without one the file is the
  // state, with one it is a mirror whose failure becomes a warning.
  auto report = in_child([&]() -> std::string {
    enter_private_mount_namespace_or_skip();
    if (!bind_read_only(dir)) ::_exit(77);
    std::string out;
    auto plain = save_cluster_state(nullptr, tmp.path(), sample_state("s", "vault"));
    out += "plain=" + (plain ? std::string("ok") : plain.error().chain()) + "\n";
    if (!plain) out += "plain_code=" + std::to_string(plain.error().os_code()) + "\n";

    auto store = std::make_shared<MemoryStore>();
    // The capture begins after the plain save, so the warnings in the report come from the
    // mirrored save alone.
    LogCapture capture;
    auto mirrored = save_cluster_state(store, tmp.path(), sample_state("s", "vault"));
    out += "store=" + (mirrored ? std::string("ok") : mirrored.error().chain()) + "\n";
    out += "entry=" + std::string(store->entry("s") ? "yes" : "no") + "\n";
    for (const auto& e : store_warnings(capture)) {
      out += "warn=" + field_or_empty(e, "message") + "|" + field_or_empty(e, "slot") + "|" +
             field_or_empty(e, "error") + "\n";
    }
    return out;
  });
  if (!report) GTEST_SKIP() << "no private mount namespace here (needs root)";

  const std::string erofs = std::strerror(EROFS);
  // The report is compared as a whole, so a second warning or a missing one would fail too.
  EXPECT_EQ(*report, "plain=Failed to write cluster state: " + erofs + "\n" +
                         "plain_code=" + std::to_string(EROFS) + "\n" +
                         "store=ok\n"
                         "entry=yes\n"
                         "warn=failed to mirror cluster-state.json for tolva-dev; SharedDb write succeeded|s|"
                         "Failed to write cluster state: " + erofs + "\n");
  // The bind mount showed the child this same directory, so a change made through it would be
  // visible here in the parent.
  EXPECT_EQ(read_text(doc), old);
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST(WriteClusterStateFile, FullDiskFailsTheSaveAndLeavesTheOldDocumentAlone) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  std::filesystem::create_directories(dir);
  const std::string doc = dir + "/cluster-state.json";
  const std::string old = pretty(sample_state("s", "old"));

  auto report = in_child([&]() -> std::string {
    enter_private_mount_namespace_or_skip();
    // The small size lets the disk be filled quickly and without touching the host's file system.
    // The mount lies over the slot's directory, so the document has to be written after it.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
    write_text(doc, old);
    // Fill what is left.
    tolva_qemu::UniqueFd filler(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'x');
    // Whole blocks go in until a write fails, then single bytes use up whatever a block no longer
    // fits into. Without the second loop a small document might still find room.
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    while (::write(filler.get(), block.data(), 1) > 0) {
    }
    filler.reset();
    auto r = save_cluster_state(nullptr, tmp.path(), sample_state("s", "vault"));
    std::string out = r ? std::string("saved") : tolva_test::error_line(r.error());
    // The document is read in the child because the tmpfs goes away with the child's namespace.
    out += "\n" + read_text(doc) + "\n";
    for (const auto& name : temp_files(dir)) out += "temp " + name + "\n";
    return out;
  });
  if (!report) GTEST_SKIP() << "no private mount namespace here (needs root)";
  // The expected text has no "temp" line, so the failed save must have removed its own partly
  // written file.
  EXPECT_EQ(*report, "other: Failed to write cluster state: " + std::string(std::strerror(ENOSPC)) + " (os " +
                         std::to_string(ENOSPC) + ")\n" + old + "\n");
}

// The retirement's save: only over the document it loaded, and only where it loaded it.
class HeldSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    write_text(doc, old_text);
  }
  // Loads without a store, so the result comes from the file. It returns a value, which rules out
  // a fatal assertion; a failed load is thrown instead and so cannot be used by mistake.
  LoadedClusterState load() {
    auto loaded = load_held_cluster_state(nullptr, tmp.path(), "s");
    if (!loaded || !*loaded) throw std::runtime_error("the document did not load");
    return std::move(**loaded);
  }
  // Folds the three outcomes into one string. "left as found" is a successful result and not an
  // error: the save noticed that the document had changed and stepped back.
  static std::string said(const Result<cluster_state::HeldSave>& r) {
    if (!r) return r.error().chain();
    return *r == cluster_state::HeldSave::Saved ? "saved" : "left as found";
  }

  // Members are initialised in the order of declaration: dir needs tmp, and doc needs dir. Moving
  // them around would build the paths from members that do not exist yet.
  TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  const std::string doc = dir + "/cluster-state.json";
  const std::string old_text = pretty(sample_state("s", "old"));
  const ClusterState next = sample_state("s", "next");
};

TEST_F(HeldSaveTest, AnUnchangedDocumentIsReplaced) {
  const LoadedClusterState loaded = load();
  // file is set when the state was loaded from a document. It holds the exact bytes read, which is
  // part of what the later save can compare against.
  ASSERT_TRUE(loaded.file);
  EXPECT_EQ(loaded.file->bytes, old_text);
  EXPECT_EQ(loaded.state.name, "old");

  EXPECT_EQ(said(save_held_cluster_state(nullptr, tmp.path(), loaded, next)), "saved");
  EXPECT_EQ(read_text(doc), pretty(next));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"cluster-state.json"});
}

// Another writer's document, whatever it did to the one loaded, stays as it left it, and the save
// leaves nothing behind.
TEST_F(HeldSaveTest, ADocumentChangedSinceTheLoadStays) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> after;  // the document then; none: no document
  };
  const std::string theirs = pretty(sample_state("s", "theirs"));
  // The second and the last case leave the same bytes at the path and change only which file they
  // belong to. Comparing contents alone would miss them, so the save must also notice a different
  // file.
  const Case cases[] = {
      {"replaced by a rename", [&] { tolva_test::publish_text(doc, theirs); }, theirs},
      {"replaced by a rename with the very same bytes", [&] { tolva_test::publish_text(doc, old_text); }, old_text},
      {"rewritten in place", [&] { write_text(doc, theirs); }, theirs},
      {"removed", [&] { std::filesystem::remove(doc); }, std::nullopt},
      {"replaced by a link to a copy",
       [&] {
         write_text(tmp.file("copy"), old_text);
         std::filesystem::remove(doc);
         std::filesystem::create_symlink(tmp.file("copy"), doc);
       },
       old_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left; removing a document that is already gone is no error.
    // Writing without this step would go through a link if one stood there.
    std::filesystem::remove(doc);
    write_text(doc, old_text);
    const LoadedClusterState loaded = load();
    c.change();
    EXPECT_EQ(said(save_held_cluster_state(nullptr, tmp.path(), loaded, next)), "left as found");
    if (c.after) {
      EXPECT_EQ(read_text(doc), *c.after);
      EXPECT_EQ(listing(dir), std::vector<std::string>{"cluster-state.json"});
    } else {
      EXPECT_FALSE(std::filesystem::exists(doc));
      // A document that was removed is not made again, and no temporary file stays behind.
      EXPECT_TRUE(listing(dir).empty());
    }
  }
}

// A directory that is no longer at its path gets nothing, at the path or in the directory held;
// no directory is made.
TEST_F(HeldSaveTest, ADirectoryNoLongerAtItsPathGetsNothing) {
  // The message shows the resolved path. It is computed here because canonical needs the directory
  // to exist, and the cases below move it away.
  const std::string message = "Failed to write cluster state: the directory " +
                              std::filesystem::canonical(dir).string() +
                              " it was loaded from is no longer at that path (unmounted, moved or replaced)";
  struct Case {
    const char* what;
    std::function<void()> change;
    // Empty in all three cases, because listing gives nothing both for a missing directory and for
    // a new empty one.
    std::vector<std::string> at_path;  // what the path then shows
  };
  const std::string moved = tmp.path() + "/moved";
  const Case cases[] = {
      {"moved away", [&] { std::filesystem::rename(dir, moved); }, {}},
      {"replaced by another", [&] { std::filesystem::rename(dir, moved); std::filesystem::create_directory(dir); }, {}},
      {"its parent moved away", [&] { std::filesystem::rename(tmp.path() + "/clusters", moved); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case moves the directories, so both places are cleared and the document is set up anew
    // before the next load.
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(tmp.path() + "/clusters");
    std::filesystem::create_directories(dir);
    write_text(doc, old_text);
    const LoadedClusterState loaded = load();
    c.change();
    auto saved = save_held_cluster_state(nullptr, tmp.path(), loaded, next);
    EXPECT_EQ(said(saved), message);
    // error() may be asked for only when the save failed; the other branch gives a kind that
    // cannot match.
    EXPECT_EQ(saved ? IoKind::None : saved.error().kind(), IoKind::NotFound);
    EXPECT_EQ(listing(dir), c.at_path);
    // When the parent was moved, the directory that was loaded from is now moved/s; in the other
    // two cases it is "moved" itself. The document's place tells which.
    const std::string held = std::filesystem::exists(moved + "/cluster-state.json") ? moved : moved + "/s";
    EXPECT_EQ(listing(held), std::vector<std::string>{"cluster-state.json"});
    EXPECT_EQ(read_text(held + "/cluster-state.json"), old_text);
  }

  // A volume unmounted under the save: the directory underneath stays empty.
  std::filesystem::remove_all(moved);
  std::filesystem::remove_all(tmp.path() + "/clusters");
  std::filesystem::create_directories(dir);
  auto report = in_child([&]() -> std::string {
    enter_private_mount_namespace_or_skip();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
    write_text(doc, old_text);
    const LoadedClusterState loaded = load();
    // A plain unmount fails with EBUSY while something in the mount is still open, as a directory
    // held since the load would be. MNT_DETACH takes the mount off the path at once regardless.
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) ::_exit(77);
    std::string out = said(save_held_cluster_state(nullptr, tmp.path(), loaded, next)) + "\n";
    for (const auto& name : listing(dir)) out += "underneath: " + name + "\n";
    return out;
  });
  if (!report) GTEST_SKIP() << "no private mount namespace here (needs root)";
  // No "underneath" line may follow: a save that trusted the path alone would have written into
  // the directory that the mount had covered.
  EXPECT_EQ(*report, message + "\n");
}

TEST_F(HeldSaveTest, TheNewerFormatIsStillRefusedAndAConfigStoreSavesAsAlways) {
  std::string newer = old_text;
  // The searched text is 11 characters long and so is its replacement, so nothing but the digit
  // changes.
  newer.replace(newer.find("\"format\": 2"), 11, "\"format\": 3");
  write_text(doc, newer);
  // A newer format can still be loaded; it is the save that refuses to overwrite it.
  const LoadedClusterState loaded = load();
  EXPECT_EQ(said(save_held_cluster_state(nullptr, tmp.path(), loaded, next)), refusal(doc, 3));
  EXPECT_EQ(read_text(doc), newer);

  write_text(doc, old_text);
  auto store = std::make_shared<MemoryStore>();
  // The entry is named "stored" and the file "old", so the name that comes back tells which of
  // them was loaded.
  store->set("s", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("s", "stored")));
  auto from_store = load_held_cluster_state(store, tmp.path(), "s");
  ASSERT_TRUE(from_store && *from_store);
  // A state from the store has no document to be held to, so the save below goes through the store
  // and then replaces the file without comparing it with anything loaded.
  EXPECT_FALSE((*from_store)->file);
  EXPECT_EQ((*from_store)->state.name, "stored");
  EXPECT_EQ(said(save_held_cluster_state(store, tmp.path(), **from_store, next)), "saved");
  EXPECT_EQ(*store->entry("s"), *encode_cluster_state_compact(next));
  EXPECT_EQ(read_text(doc), pretty(next)) << "mirrored";
}

TEST(LoadClusterState, TheStoreEntryComesFirst) {
  TempDir tmp;
  // The file and the entry describe the same slot under different names, so the name alone shows
  // which source answered.
  ASSERT_TRUE(write_cluster_state_file(tmp.path(), sample_state("s", "from-file")).has_value());
  auto store = std::make_shared<MemoryStore>();

  // No entry: the file answers.
  auto from_file = load_cluster_state(store, tmp.path(), "s");
  ASSERT_TRUE(from_file.has_value() && from_file->has_value());
  EXPECT_EQ((*from_file)->name, "from-file");

  // An entry: the file is not consulted.
  store->set("s", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("s", "from-store")));
  auto from_store = load_cluster_state(store, tmp.path(), "s");
  ASSERT_TRUE(from_store.has_value() && from_store->has_value());
  EXPECT_EQ((*from_store)->name, "from-store");

  // An undecodable entry says where it came from.
  store->set("s", std::string(kConfigStoreKey), "{");
  // The file still holds a good document here, yet it is not used in place of the broken entry:
  // falling back could bring an outdated state to life without anyone noticing.
  auto bad = load_cluster_state(store, tmp.path(), "s");
  ASSERT_FALSE(bad.has_value());
  ASSERT_GE(bad.error().messages().size(), 2u);
  EXPECT_EQ(bad.error().messages()[0], "cluster state for slot 's' in the config store");
  EXPECT_EQ(bad.error().messages()[1], "Failed to parse cluster state");

  // A failing store is passed up unchanged.
  store->get_error = Error::io(IoKind::Other, "store offline", 5);
  auto failed = load_cluster_state(store, tmp.path(), "s");
  ASSERT_FALSE(failed.has_value());
  // One message, with no context put in front of it, and the OS code kept.
  EXPECT_EQ(failed.error().messages(), std::vector<std::string>{"store offline"});
  EXPECT_EQ(failed.error().os_code(), 5);
}

TEST(SaveClusterState, StoresTheCompactFormAndMirrorsTheFile) {
  TempDir tmp;
  auto store = std::make_shared<MemoryStore>();
  ClusterState state = sample_state("s", "vault");
  state.format = 1;
  ASSERT_TRUE(save_cluster_state(store, tmp.path(), state).has_value());
  ASSERT_NE(store->entry("s"), nullptr);
  EXPECT_EQ(*store->entry("s"), *encode_cluster_state_compact(state));
  // This shows the compact form only because no value in sample_state contains a space. Adding one
  // there would break this check without the encoding having changed.
  EXPECT_EQ(store->entry("s")->find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(read_text(cluster_state_path(tmp.path(), "s").value()), pretty(state));
}

TEST(SaveClusterState, StoreFailuresAndRefusalWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(MemoryStore&)> arrange;
    std::vector<std::string> messages;
    // Counts the writes the store accepted. It stays 0 for the failing write as well, because
    // put_error returns before the counter, and seeding an entry with set does not raise it.
    int puts;
  };
  const std::vector<Case> cases = {
      {"entry written by a newer build",
       [](MemoryStore& s) { s.set("s", std::string(kConfigStoreKey), R"({"format":5,"slot":"s"})"); },
       {refusal("cluster state for slot 's'", 5)}, 0},
      {"store read fails", [](MemoryStore& s) { s.get_error = Error::plain("get refused"); }, {"get refused"}, 0},
      {"store write fails", [](MemoryStore& s) { s.put_error = Error::plain("put refused"); }, {"put refused"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto store = std::make_shared<MemoryStore>();
    c.arrange(*store);
    auto r = save_cluster_state(store, tmp.path(), sample_state("s", "vault"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().messages(), c.messages);
    EXPECT_EQ(store->puts, c.puts);
    // Not even the directory is made: the store is dealt with first, and the file is reached only
    // after that has succeeded.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/clusters"));
  }
}

TEST(SaveClusterState, MirrorRefusedByANewerFileStillSucceedsWithAWarning) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/clusters/s");
  const std::string doc = cluster_state_path(tmp.path(), "s").value();
  const std::string newer = R"({"format": 4, "slot": "s"})";
  write_text(doc, newer);
  auto store = std::make_shared<MemoryStore>();
  LogCapture capture;
  const ClusterState state = sample_state("s", "vault");
  // The format guard applies to each copy by itself. The store has no entry and accepts the write,
  // while the file's format 4 blocks just the mirror.
  ASSERT_TRUE(save_cluster_state(store, tmp.path(), state).has_value());
  ASSERT_NE(store->entry("s"), nullptr);
  EXPECT_EQ(*store->entry("s"), *encode_cluster_state_compact(state));
  EXPECT_EQ(read_text(doc), newer);
  auto warnings = store_warnings(capture);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(field_or_empty(warnings[0], "message"),
            "failed to mirror cluster-state.json for tolva-dev; SharedDb write succeeded");
  EXPECT_EQ(field_or_empty(warnings[0], "slot"), "s");
  // The error in the warning names the file's path, not the slot, which tells the reader which of
  // the two copies was refused.
  EXPECT_EQ(field_or_empty(warnings[0], "error"), refusal(doc, 4));
}

// The directory's name and the document's text are given separately, so a test can record a slot
// that differs from the directory it lies in. "clusters" does not exist until the first
// put_document.
class FindClusterSlot : public ::testing::Test {
 protected:
  std::string clusters() const { return tmp_.path() + "/clusters"; }
  void put_document(const std::string& dir_name, const std::string& text) {
    std::filesystem::create_directories(clusters() + "/" + dir_name);
    write_text(clusters() + "/" + dir_name + "/cluster-state.json", text);
  }
  TempDir tmp_;
};

TEST_F(FindClusterSlot, ScansEveryDocumentInListingOrderAndReturnsTheRecordedSlot) {
  // Two documents share a name; each records a slot other than its directory's name.
  put_document("a", pretty(sample_state("b", "dup")));
  put_document("c", pretty(sample_state("d", "dup")));
  // Three documents that parse_cluster_state rejects: cut-off JSON, a slot that is a number, and
  // one with vault_device_id where the slot should be. The last two carry the wanted name and
  // still must not win.
  put_document("broken", "{\"slot\": ");
  put_document("wrong-type", R"({"slot": 5, "name": "dup"})");
  put_document("legacy", R"({"vault_device_id": "old-slot", "name": "dup"})");
  put_document("not-utf8", "{\"name\": \"\xff\"}");
  std::filesystem::create_directories(clusters() + "/empty");
  write_text(clusters() + "/stray-file", "x");

  std::string winner;
  std::vector<std::pair<std::string, std::string>> expected_warnings;  // path, error chain
  // The order of a directory is not fixed, so the winner and the warnings are worked out from the
  // same listing the scan sees. If it yields c, broken, a, then the winner is "d" and the match in
  // "a" comes too late.
  for (const auto& name : listing(clusters())) {
    if (winner.empty() && name == "a") winner = "b";
    if (winner.empty() && name == "c") winner = "d";
    const std::string path = clusters() + "/" + name + "/cluster-state.json";
    if (name == "broken" || name == "wrong-type" || name == "legacy") {
      // The expected text is taken from the parser itself, so this test pins that the error is
      // passed on, not how it is worded.
      expected_warnings.emplace_back(path, parse_cluster_state(read_text(path)).error().chain());
    }
  }

  LogCapture capture;
  EXPECT_EQ(find_cluster_slot(nullptr, tmp_.path(), "dup"), winner);
  // Undecodable documents are reported even when a match was listed before them; unreadable
  // ones and entries without a document are passed over in silence.
  std::vector<std::pair<std::string, std::string>> warned;
  for (const auto& e : store_warnings(capture)) {
    EXPECT_EQ(field_or_empty(e, "message"), "skipping a cluster state this build cannot read");
    warned.emplace_back(field_or_empty(e, "path"), field_or_empty(e, "error"));
  }
  // A separate count, so that an expected list that came out short by mistake cannot agree with an
  // equally short result.
  EXPECT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned, expected_warnings);

  // The path is built from the recorded slot, not from the directory the document was found in: a
  // match in "a" gives clusters/b, which need not exist.
  EXPECT_EQ(cluster_dir(nullptr, tmp_.path(), "dup").value(), clusters() + "/" + winner);
  // Names are compared with their case.
  EXPECT_EQ(find_cluster_slot(nullptr, tmp_.path(), "Dup"), std::nullopt);
}

TEST_F(FindClusterSlot, AStoreEntryWinsOverTheDirectory) {
  put_document("a", pretty(sample_state("b", "dup")));
  // A scan of the directory would warn about this document, so the absence of warnings further
  // down proves that no scan took place.
  put_document("broken", "{");
  auto store = std::make_shared<MemoryStore>();
  // These entries are passed over for different reasons: a read that fails, no text under the
  // wanted key, a document that does not decode, and another name. "first" and "second" both
  // match, so the store's listing order decides between them.
  store->set("unreachable", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("u", "dup")));
  store->failing_slots.insert("unreachable");
  store->set("other-key", "settings", "{}");
  store->set("garbled", std::string(kConfigStoreKey), R"({"vault_device_id": "x", "name": "dup"})");
  store->set("elsewhere", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("e", "other")));
  store->set("first", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("from-store", "dup")));
  store->set("second", std::string(kConfigStoreKey), *encode_cluster_state_compact(sample_state("later", "dup")));

  LogCapture capture;
  // The answer is the slot recorded in the document, "from-store", and not "first", the slot the
  // store keeps it under.
  EXPECT_EQ(find_cluster_slot(store, tmp_.path(), "dup"), "from-store");
  // A store match ends the search before the directory is scanned, and skipped store entries
  // are silent.
  EXPECT_TRUE(store_warnings(capture).empty());

  // A name only the store knows is found there; a name it lacks falls through to the directory,
  // and so does every name when the store cannot list.
  EXPECT_EQ(find_cluster_slot(store, tmp_.path(), "other"), "e");
  put_document("z", pretty(sample_state("zz", "on-disk-only")));
  EXPECT_EQ(find_cluster_slot(store, tmp_.path(), "on-disk-only"), "zz");
  store->list_error = Error::plain("list refused");
  // The failed listing is not passed on; the search acts as if the store had nothing, and the
  // document in "a" answers with its slot.
  EXPECT_EQ(find_cluster_slot(store, tmp_.path(), "dup"), "b");
}

// Another slot's document that is a FIFO, a link to /dev/zero or larger than a document can be:
// the scan reports it like an undecodable document and goes on, never waiting or growing.
TEST_F(FindClusterSlot, HostileDocumentsOfOtherSlotsAreReportedAndSkipped) {
  put_document("good", pretty(sample_state("g", "wanted")));
  std::filesystem::create_directories(clusters() + "/fifo");
  tolva_test::place_hostile_file(tolva_test::HostileFile::Fifo, clusters() + "/fifo/cluster-state.json");
  std::filesystem::create_directories(clusters() + "/zero");
  tolva_test::place_hostile_file(tolva_test::HostileFile::DevZeroLink, clusters() + "/zero/cluster-state.json");
  put_document("huge", "");
  // Extends the empty file to 16777217 bytes, one more than the limit of 16777216. The extension
  // is a hole, so it should take hardly any disk space.
  ASSERT_EQ(::truncate((clusters() + "/huge/cluster-state.json").c_str(), (off_t{16} << 20) + 1), 0);

  // The first line is the slot found, followed by the skipped documents in listing order.
  std::string expected = "g\n";
  for (const auto& name : listing(clusters())) {
    const std::string path = clusters() + "/" + name + "/cluster-state.json";
    // The path appears twice because the warning has it as a field of its own and the error text
    // starts with it again.
    if (name == "fifo" || name == "zero") expected += path + ": " + path + " is not a regular file\n";
    if (name == "huge") expected += path + ": " + path + " is larger than 16777216 bytes\n";
  }
  auto run = tolva_test::run_bounded([&] {
    LogCapture capture;
    std::string out = find_cluster_slot(nullptr, tmp_.path(), "wanted").value_or("nothing") + "\n";
    for (const auto& e : store_warnings(capture)) {
      // A warning with another message is marked, so it spoils the comparison instead of passing
      // as an expected one.
      if (field_or_empty(e, "message") != "skipping a cluster state this build cannot read") out += "unexpected: ";
      out += field_or_empty(e, "path") + ": " + field_or_empty(e, "error") + "\n";
    }
    return out;
  });
  EXPECT_EQ(run.answer(), expected);
}

TEST_F(FindClusterSlot, NoClustersDirectoryFindsNothing) {
  // The search has no error to return for a missing directory, and a plain file in its place gives
  // the same empty answer.
  EXPECT_EQ(find_cluster_slot(nullptr, tmp_.path(), "dup"), std::nullopt);
  write_text(clusters(), "not a directory");
  EXPECT_EQ(find_cluster_slot(nullptr, tmp_.path(), "dup"), std::nullopt);
}
