// The built guardian's diagnostics, end to end: what an operator finds in the journal (a real
// datagram socket bound at the journal's own path) or on standard error after a retirement,
// and that without TOLVA_GUARDIAN_LOG (or with a value it does not know) the run is exactly
// as silent as it always was. Runs in a private pid and mount namespace: the journal's
// directory is an empty tmpfs here, so the host's journal is never reached and the test alone
// decides whether a journal socket exists.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/guardian_retirement.h"
#include "support/journal_socket.h"
#include "support/test_support.h"
#include "testing/vault_fixture.h"
#include "tolva_qemu/base/log_output.h"

namespace {

using namespace std::chrono_literals;
using tolva_test::GuardianOptions;
using tolva_test::GuardianResult;
using tolva_test::JournalRecord;
using tolva_test::VaultFixture;
using tolva_test::VaultOptions;

constexpr auto kGuardianTimeout = 60s;
const std::string kJournalSocket(tolva_qemu::log::kJournalSocket);

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty tmpfs over the journal's directory (or over the nearest directory above it that
// exists), for the whole test program; only this namespace sees it.
class PrivateJournalDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* dir : {"/run/systemd/journal", "/run/systemd", "/run"}) {
      if (!is_directory(dir)) continue;
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        FAIL() << "cannot mount a tmpfs on " << dir << ": " << std::strerror(errno);
      }
      mounted_ = dir;
      break;
    }
    std::filesystem::create_directories("/run/systemd/journal");
    ASSERT_FALSE(std::filesystem::exists(kJournalSocket));
  }
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

 private:
  std::string mounted_;
};

const auto* const kJournalDirectory = ::testing::AddGlobalTestEnvironment(new PrivateJournalDirectory);

// The journal's end of the socket, read all the time as journald reads it: the kernel queues
// only a few datagrams per socket, and a guardian facing a full queue drops its events.
class Journal {
 public:
  Journal() : socket_(kJournalSocket), reader_([this] { read(); }) {}
  ~Journal() {
    stop_ = true;
    reader_.join();
  }
  // Everything received until now, once nothing more has arrived for a short while.
  std::vector<std::string> datagrams() {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex_);
    return std::exchange(datagrams_, {});
  }

 private:
  void read() {
    while (!stop_) {
      if (auto d = socket_.receive(20ms)) {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(std::move(*d));
      }
    }
  }

  tolva_test::JournalSocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
  std::thread reader_;
};

std::vector<JournalRecord> records_of(const std::vector<std::string>& datagrams) {
  std::vector<JournalRecord> out;
  for (const auto& d : datagrams) {
    auto record = tolva_test::parse_journal_record(d);
    EXPECT_TRUE(record) << "not a native journal record: " << d;
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

std::string value_of(const JournalRecord& r, std::string_view name) {
  const std::string* v = r.get(name);
  return v ? *v : "<absent " + std::string(name) + ">";
}

// Every record as "TARGET PRIORITY MESSAGE", one per line, for failure messages.
std::string dump(const std::vector<JournalRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    out += value_of(r, "TOLVA_TARGET") + " " + value_of(r, "PRIORITY") + " " + value_of(r, "MESSAGE") + "\n";
  }
  return out;
}

// The first record after `from` whose MESSAGE holds this text, or nullptr.
const JournalRecord* find_message(const std::vector<JournalRecord>& records, std::string_view message,
                                  size_t& from) {
  for (size_t i = from; i < records.size(); ++i) {
    if (value_of(records[i], "MESSAGE").find(message) != std::string::npos) {
      from = i + 1;
      return &records[i];
    }
  }
  return nullptr;
}

// The first record after `from` that reports a signal to `pid`, or nullptr.
const JournalRecord* find_signal(const std::vector<JournalRecord>& records, pid_t pid, std::string_view signal,
                                 size_t& from) {
  for (size_t i = from; i < records.size(); ++i) {
    if (value_of(records[i], "TOLVA_PID") == std::to_string(pid) && value_of(records[i], "TOLVA_SIGNAL") == signal) {
      from = i + 1;
      return &records[i];
    }
  }
  return nullptr;
}

GuardianOptions with_setting(std::optional<std::string> setting) {
  GuardianOptions options;
  if (setting) options.env.emplace_back("TOLVA_GUARDIAN_LOG", *setting);
  return options;
}

// A vault of one node with a Unix monitor: enough for every event of a retirement.
VaultOptions one_node() {
  VaultOptions options;
  options.nodes = tolva_test::nodes_of(1, 0);
  return options;
}

// A vault with no node and no core: an owner to outlive and a document to rewrite, quickly.
VaultOptions bare() {
  VaultOptions options;
  options.nodes = {};
  options.core.start = false;
  return options;
}

TEST(DiagnosticsE2e, TheJournalHoldsTheWholeRetirementAsNativeRecords) {
  Journal journal;
  VaultFixture vault(one_node());

  auto result = retire(vault, with_setting("debug"));

  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "") << "with a journal, nothing goes to stderr";
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_FALSE(std::filesystem::exists(vault.runtime_json()));
  const auto records = records_of(journal.datagrams());
  ASSERT_FALSE(records.empty());

  for (const auto& r : records) {
    EXPECT_EQ(value_of(r, "SYSLOG_IDENTIFIER"), "tolva-vault-guardian");
    EXPECT_TRUE(r.get("MESSAGE"));
    const std::string priority = value_of(r, "PRIORITY");
    EXPECT_TRUE(priority == "3" || priority == "4" || priority == "6" || priority == "7") << priority;
    const std::string target = value_of(r, "TOLVA_TARGET");
    EXPECT_TRUE(target == "tolva_vault_guardian" || target.starts_with("tolva_qemu")) << target;
    for (const auto& [name, value] : r.fields) {
      EXPECT_FALSE(name.empty() || name.front() == '_' || name.size() > 64) << name;
      EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos) << name;
    }
  }

  // The retirement, step by step, as an operator reads it back.
  size_t at = 0;
  const JournalRecord* started =
      find_message(records, " started for runtime directory " + vault.runtime_dir() + ".", at);
  ASSERT_TRUE(started) << dump(records);
  EXPECT_EQ(value_of(*started, "TOLVA_RUNTIME_DIR"), vault.runtime_dir());
  EXPECT_EQ(value_of(*started, "TOLVA_NONCE_LEN"), std::to_string(vault.nonce().size()));
  EXPECT_EQ(value_of(*started, "TOLVA_MOUNT_GENERATION"), "captured");
  EXPECT_EQ(value_of(*started, "PRIORITY"), "6");

  size_t pass_at = at;
  const std::string cluster = vault.record().cluster_name;
  const std::string owner = std::to_string(vault.owner_pid());
  const JournalRecord* pass = find_message(records, cluster + ": Owner " + owner + " alive.", pass_at);
  ASSERT_TRUE(pass) << "each supervision pass is a debug event";
  EXPECT_EQ(value_of(*pass, "PRIORITY"), "7");
  EXPECT_EQ(value_of(*pass, "TOLVA_PID"), std::to_string(vault.owner_pid()));

  const JournalRecord* gone =
      find_message(records, cluster + ": Owner " + owner + " of runtime directory " + vault.runtime_dir() + " is gone",
                   at);
  ASSERT_TRUE(gone);
  EXPECT_EQ(value_of(*gone, "TOLVA_PID"), std::to_string(vault.owner_pid()));
  EXPECT_EQ(value_of(*gone, "TOLVA_START_TIME"), std::to_string(vault.owner_start_time()));
  EXPECT_EQ(value_of(*gone, "TOLVA_CLUSTER"), vault.record().cluster_name);
  EXPECT_GE(std::stoll(value_of(*gone, "TOLVA_WATCHED_MS")), 500);

  // The cleanup's own reports come through under the library's root target.
  const std::string swtpm_killed =
      cluster + ": Killed 1 swtpm PID(s): [" + std::to_string(*vault.nodes()[0].swtpm_pid) + "]";
  EXPECT_TRUE(std::any_of(records.begin() + static_cast<std::ptrdiff_t>(at), records.end(), [&](const JournalRecord& r) {
    return value_of(r, "TOLVA_TARGET") == "tolva_qemu" && value_of(r, "MESSAGE") == swtpm_killed;
  })) << dump(records);

  // Each kill of the cleanup, and the core's SIGTERM after it, is a record of the process layer.
  struct Signal {
    pid_t pid;
    const char* kind;
    const char* signal;
  };
  ASSERT_TRUE(vault.nodes()[0].swtpm_pid && vault.nodes()[0].vmnet_helper_pid && vault.core_pid());
  const Signal signals[] = {{*vault.nodes()[0].swtpm_pid, "swtpm", "SIGKILL"},
                            {*vault.nodes()[0].vmnet_helper_pid, "vmnet-helper", "SIGKILL"},
                            {*vault.core_pid(), "core", "SIGTERM"}};
  size_t signal_at = at;
  for (const auto& expected : signals) {
    SCOPED_TRACE(expected.kind);
    const JournalRecord* sent = find_signal(records, expected.pid, expected.signal, signal_at);
    ASSERT_TRUE(sent) << dump(records);
    EXPECT_TRUE(value_of(*sent, "MESSAGE").starts_with(cluster + ": Sent signal " + expected.signal + " to " +
                                                        expected.kind + " " + std::to_string(expected.pid)))
        << value_of(*sent, "MESSAGE");
    EXPECT_EQ(value_of(*sent, "TOLVA_TARGET"), "tolva_qemu::helpers");
    EXPECT_EQ(value_of(*sent, "PRIORITY"), "6");
    EXPECT_EQ(value_of(*sent, "TOLVA_KIND"), expected.kind);
    EXPECT_EQ(value_of(*sent, "TOLVA_OUTCOME"), "Killed");
    EXPECT_FALSE(sent->get("TOLVA_ERROR"));
  }

  const JournalRecord* saved =
      find_message(records, cluster + ": Cluster state " + vault.cluster_state_path() + " saved", at);
  ASSERT_TRUE(saved);
  EXPECT_EQ(value_of(*saved, "TOLVA_PATH"), vault.cluster_state_path());
  EXPECT_EQ(value_of(*saved, "TOLVA_TARGET"), "tolva_qemu::helpers");

  const JournalRecord* finished = find_message(records, cluster + ": Retirement finished in ", at);
  ASSERT_TRUE(finished);
  EXPECT_GE(std::stoll(value_of(*finished, "TOLVA_DURATION_MS")), 0);

  const JournalRecord* cleared =
      find_message(records, cluster + ": Runtime record " + vault.runtime_json() + " cleared", at);
  ASSERT_TRUE(cleared) << dump(records);
  EXPECT_EQ(value_of(*cleared, "TOLVA_PATH"), vault.runtime_json());
  EXPECT_EQ(value_of(*cleared, "TOLVA_TARGET"), "tolva_qemu::host_runtime");

  ASSERT_EQ(value_of(records.back(), "MESSAGE"), cluster + ": Guardian exiting with status 0.");
  EXPECT_EQ(value_of(records.back(), "TOLVA_STATUS"), "0");
}

// One stream line: "<UTC timestamp> <level> <target>: <message> <fields>".
struct StreamLine {
  std::string timestamp;
  std::string level;
  std::string rest;  // "<target>: <message> <fields>"
};

std::vector<StreamLine> stream_lines(const std::string& text) {
  std::vector<StreamLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "an unfinished line";
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // 2025-06-24T10:00:01.123456Z, then the level right-aligned in five columns.
    EXPECT_GT(line.size(), 34u) << line;
    if (line.size() <= 34) continue;
    StreamLine l{line.substr(0, 27), line.substr(28, 5), line.substr(34)};
    l.level.erase(0, l.level.find_first_not_of(' '));
    out.push_back(l);
  }
  return out;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", read as UTC.
std::optional<std::time_t> utc_seconds(const std::string& ts) {
  std::tm tm{};
  const char* end = ::strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || std::string(end).size() != 8 || end[0] != '.' || end[7] != 'Z') return std::nullopt;
  return ::timegm(&tm);
}

TEST(DiagnosticsE2e, WithoutAJournalEachEventIsOneLineOnStandardError) {
  ASSERT_FALSE(std::filesystem::exists(kJournalSocket));
  VaultFixture vault(bare());

  const std::time_t before = std::time(nullptr);
  auto result = retire(vault, with_setting("info"));
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(result.exit_code, std::optional<int>(0));
  EXPECT_EQ(result.stdout_text, "");
  const auto lines = stream_lines(result.stderr_text);
  ASSERT_GE(lines.size(), 5u) << result.stderr_text;
  for (const auto& l : lines) {
    auto seconds = utc_seconds(l.timestamp);
    ASSERT_TRUE(seconds) << l.timestamp;
    EXPECT_GE(*seconds, before - 1) << "not UTC: " << l.timestamp;
    EXPECT_LE(*seconds, after + 1) << "not UTC: " << l.timestamp;
    EXPECT_TRUE(l.level == "INFO" || l.level == "WARN" || l.level == "ERROR") << l.level << " at level info";
  }
  EXPECT_EQ(lines.front().rest, "tolva_vault_guardian: Guardian 0.1.0 started for runtime directory " +
                                    vault.runtime_dir() + ". runtime_dir=" + vault.runtime_dir() +
                                    " nonce_len=" + std::to_string(vault.nonce().size()) +
                                    " mount_generation=captured version=0.1.0");
  const std::string owner = std::to_string(vault.owner_pid());
  const std::string owner_gone =
      "tolva_vault_guardian: Owner " + owner + " of runtime directory " + vault.runtime_dir() + " is gone, seen after ";
  const std::string owner_fields = " pid=" + owner + " start_time=" + std::to_string(vault.owner_start_time()) +
                                   " cluster=" + vault.record().cluster_name + " watched_ms=";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const StreamLine& l) {
    return l.rest.starts_with(owner_gone) && l.rest.find(owner_fields) != std::string::npos;
  })) << result.stderr_text;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const StreamLine& l) {
    return l.rest == "tolva_qemu::helpers: Cluster state " + vault.cluster_state_path() +
                         " saved, the nodes' processes cleared. path=" + vault.cluster_state_path();
  })) << result.stderr_text;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const StreamLine& l) {
    return l.rest == "tolva_qemu::host_runtime: Runtime record " + vault.runtime_json() +
                         " cleared, with its endpoints. path=" + vault.runtime_json();
  })) << result.stderr_text;
  EXPECT_EQ(lines.back().rest, "tolva_vault_guardian: Guardian exiting with status 0. status=0");
}

// The journal's socket file is there, but journald is gone (it died, or was stopped for good):
// the first send is refused, and that event and every later one go to standard error instead,
// as if there had been no journal at all.
TEST(DiagnosticsE2e, AJournalSocketWithNobodyBehindItSendsTheRunToStandardError) {
  tolva_test::leave_dead_socket(kJournalSocket);
  VaultFixture vault(bare());

  auto result = retire(vault, with_setting("info"));
  ::unlink(kJournalSocket.c_str());

  EXPECT_EQ(result.exit_code, std::optional<int>(0));
  const auto lines = stream_lines(result.stderr_text);
  ASSERT_GE(lines.size(), 5u) << result.stderr_text;
  EXPECT_TRUE(lines.front().rest.starts_with("tolva_vault_guardian: Guardian 0.1.0 started for runtime directory " +
                                             vault.runtime_dir()))
      << result.stderr_text;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const StreamLine& l) {
    return l.rest == "tolva_qemu::host_runtime: Runtime record " + vault.runtime_json() +
                         " cleared, with its endpoints. path=" + vault.runtime_json();
  })) << result.stderr_text;
  EXPECT_EQ(lines.back().rest, "tolva_vault_guardian: Guardian exiting with status 0. status=0");
}

// A guardian of an ordinary user cannot signal the root-owned core, and the administrator step
// (a stand-in osascript that refuses, as a cancelled dialog does) fails: the lines say which
// process refused which signal, with the OS's reason, and how the privileged kill ended, beside
// the one error line.
TEST(DiagnosticsE2e, ARefusedCoreShowsItsRefusalsAndThePrivilegedStep) {
  ASSERT_FALSE(std::filesystem::exists(kJournalSocket));
  constexpr uid_t kUser = 4242;
  VaultOptions options = bare();
  options.core.start = true;
  options.owner_uid = kUser;
  VaultFixture vault(options);
  ASSERT_TRUE(vault.core_pid());
  const pid_t core = *vault.core_pid();
  vault.write_script("osascript", "#!/bin/sh\nexit 1\n");
  GuardianOptions guardian = with_setting("info");
  guardian.uid = kUser;
  guardian.gid = kUser;
  guardian.path_prefix = vault.bin_dir();

  auto result = retire(vault, guardian);

  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  const auto lines = stream_lines(result.stderr_text);
  std::vector<std::string> kills;
  for (const auto& l : lines) {
    if (l.rest.starts_with("tolva_qemu::helpers: Signal") || l.rest.starts_with("tolva_qemu::helpers: Escalated")) {
      kills.push_back(l.level + " " + l.rest);
    }
  }
  const std::string pid = std::to_string(core);
  const auto refused = [&](const std::string& signal) {
    return "WARN tolva_qemu::helpers: Signal " + signal + " to core " + pid +
           " refused: Operation not permitted; it needs administrator rights. pid=" + pid + " kind=core signal=" +
           signal + " outcome=PermissionDenied error=\"Operation not permitted\"";
  };
  // The core cannot be held still either: it is stopped as before.
  EXPECT_EQ(kills, (std::vector<std::string>{
                       refused("SIGSTOP"), refused("SIGTERM"), refused("SIGKILL"),
                       "WARN tolva_qemu::helpers: Escalated to a privileged kill of core " + pid + " (\"kill -9 " +
                           pid + "\"): the command exited non-zero (the processes may already be gone). pids=[" +
                           pid + "] kind=core command=\"kill -9 " + pid + "\" outcome=NonZero"}))
      << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("\ntolva-vault-guardian: privileged termination failed for recorded pids " +
                                    pid + "\n"),
            std::string::npos)
      << result.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(vault.runtime_json())) << "a failed retirement leaves the record";
}

// The guardian run directly, with the standard streams the test gives it.
struct DirectRun {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// The guardian run directly with `args` and the streams given (kClosedStream: none).
std::unique_ptr<tolva_test::GuardianRun> spawn_guardian(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& setting, int stdout_fd,
                                                        int stderr_fd) {
  GuardianOptions options = with_setting(setting);
  options.args = args;
  options.stdout_fd = stdout_fd;
  options.stderr_fd = stderr_fd;
  return tolva_test::start_guardian(TOLVA_GUARDIAN_BINARY, options);
}

DirectRun run_direct(const std::vector<std::string>& args, const std::optional<std::string>& setting) {
  GuardianOptions options = with_setting(setting);
  options.args = args;
  const GuardianResult result = tolva_test::finish(*tolva_test::start_guardian(TOLVA_GUARDIAN_BINARY, options),
                                                   kGuardianTimeout);
  return {result.wait_status, result.stdout_text, result.stderr_text};
}

// No setting, and every value the guardian does not know: no subscriber at all, so a journal
// that is right there gets nothing, and the streams get what they always got.
TEST(DiagnosticsE2e, WithoutAKnownSettingTheRunIsAsSilentAsEver) {
  Journal journal;
  // Every other spelling is refused by the same comparison (see the level-setting unit test).
  const std::vector<std::optional<std::string>> settings = {std::nullopt, "", "verbose", " info", "tolva_qemu=debug"};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting ? "TOLVA_GUARDIAN_LOG=\"" + *setting + "\"" : "no TOLVA_GUARDIAN_LOG");

    VaultFixture vault(bare());
    auto retired = retire(vault, with_setting(setting));
    EXPECT_EQ(retired.exit_code, std::optional<int>(0));
    EXPECT_EQ(retired.stdout_text, "");
    EXPECT_EQ(retired.stderr_text, "");
    EXPECT_FALSE(std::filesystem::exists(vault.runtime_json()));

    // A failure prints its one line, exactly, and nothing more.
    tolva_test::TempDir runtime;
    tolva_test::write_text(runtime.file("runtime.json"), "");
    auto failed = run_direct({runtime.path(), "nonce"}, setting);
    EXPECT_TRUE(WIFEXITED(failed.wait_status) && WEXITSTATUS(failed.wait_status) == 1);
    EXPECT_EQ(failed.err, "tolva-vault-guardian: EOF while parsing a value at line 1 column 0\n");
    EXPECT_EQ(failed.out, "");

    EXPECT_EQ(journal.datagrams().size(), 0u) << "a journal record without a setting";
  }
}

// The level names in any case, and "warning" for "warn", as an operator may well write them.
TEST(DiagnosticsE2e, TheSettingTakesTheLevelNamesInAnyCaseAndWarning) {
  ASSERT_FALSE(std::filesystem::exists(kJournalSocket));
  tolva_test::TempDir dir;
  tolva_test::write_text(dir.file("not-a-directory"), "");
  for (const std::string setting : {"INFO", "Warning"}) {
    SCOPED_TRACE(setting);
    auto failed = run_direct({dir.file("not-a-directory"), "nonce"}, setting);
    EXPECT_TRUE(WIFEXITED(failed.wait_status) && WEXITSTATUS(failed.wait_status) == 1);
    // The one error line, and around it the events of the level asked for.
    std::string err = failed.err;
    const std::string error_line =
        "tolva-vault-guardian: " + dir.file("not-a-directory") + ": open: Not a directory\n";
    const size_t at = err.find(error_line);
    ASSERT_NE(at, std::string::npos) << err;
    err.erase(at, error_line.size());
    std::vector<std::string> events;
    for (const auto& l : stream_lines(err)) events.push_back(l.level + " " + l.rest);
    std::vector<std::string> expected = {"ERROR tolva_vault_guardian: Guardian exiting with status 1: "};
    if (setting == "INFO") {
      expected.insert(expected.begin(), "INFO tolva_vault_guardian: Guardian 0.1.0 started for runtime directory ");
    }
    ASSERT_EQ(events.size(), expected.size()) << failed.err;
    for (size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i].starts_with(expected[i])) << failed.err;
  }
}

// A stream that cannot take the lines (closed at start, or a pipe nobody reads that is full
// from the first line on) loses them; the guardian still retires the vault and ends as always.
TEST(DiagnosticsE2e, AStderrThatCannotTakeTheLinesNeverStopsTheRetirement) {
  ASSERT_FALSE(std::filesystem::exists(kJournalSocket));
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "stderr closed" : "stderr a full pipe nobody reads");
    VaultFixture vault(bare());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const std::string filler(4096, 'x');
    ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), 4096);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    auto guardian = spawn_guardian({vault.runtime_dir(), vault.nonce()}, "trace", devnull,
                                   closed ? tolva_test::kClosedStream : fds[1]);
    std::this_thread::sleep_for(1500ms);
    vault.kill_owner();
    const int status = tolva_test::finish(*guardian, kGuardianTimeout).wait_status;
    ::close(devnull);
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(vault.runtime_json()));
  }
}

}  // namespace
