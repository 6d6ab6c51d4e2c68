/*
 * Starts a real journald on a private /run and reads back what it stored. The constructor mounts a
 * tmpfs there, writes the settings, launches the daemon and waits for its readiness message.
 * Queries then run journalctl on the journal directory, and its JSON lines are decoded into
 * entries with a list of values per field. Pausing, resuming and stopping act on the daemon by
 * signals, and the paused state decides whether a query may sync first. Failures in setup, queries
 * and decoding are thrown.
 */
#include "support/real_journald.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/journal_socket.h"
#include "tolva_qemu/base/json.h"

namespace tolva_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRun = "/run";
constexpr const char* kJournalDir = "/run/log/journal";
// The failure text in the constructor names this figure as well, so change both together.
constexpr auto kReadyTimeout = 10s;

// Volatile storage only, nothing read from the kernel or forwarded to anyone, no rate limit (a
// test sends bursts), a small cap on the memory it may use.
constexpr const char* kSettings =
    "[Journal]\n"
    "Storage=volatile\n"
    "ReadKMsg=no\n"
    "ForwardToSyslog=no\n"
    "ForwardToKMsg=no\n"
    "ForwardToConsole=no\n"
    "ForwardToWall=no\n"
    "RateLimitIntervalSec=0\n"
    "RuntimeMaxUse=64M\n";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("real journald: " + what); }

namespace json = tolva_qemu::json;

[[noreturn]] void unreadable(const json::DecodeError& error, std::string_view line) {
  fail("cannot read journalctl's JSON: " + error.text() + ": " + std::string(line.substr(0, 200)));
}

void check(const json::DecodeStatus& status, std::string_view line) {
  if (!status) unreadable(status.error(), line);
}

// Unwraps a decoded value or throws with the offending line, so that it can stand directly in a
// loop condition.
template <class T>
T checked(json::Decoded<T> result, std::string_view line) {
  if (!result) unreadable(result.error(), line);
  return *result;
}

// The rest of an array of byte values, its '[' consumed: one value in bytes.
std::string read_bytes(json::Decoder& d, std::string_view line) {
  std::string value;
  for (bool first = true; checked(d.next_element(first), line);) {
    uint64_t byte = 0;
    check(d.read_unsigned(byte, 255, "u8"), line);
    value += static_cast<char>(byte);
  }
  return value;
}

// One value: a string, or an array of byte values.
std::string read_value(json::Decoder& d, std::string_view line) {
  if (d.peek() == '[') {
    d.eat();
    return read_bytes(d, line);
  }
  std::string value;
  check(d.read_string(value, "a string or an array of bytes"), line);
  return value;
}

// Every value of a field: several for an array of values, else one; none for a value too large
// to show (null, which --all avoids).
std::vector<std::string> read_values(json::Decoder& d, std::string_view line) {
  if (checked(d.read_null(), line)) return {};
  if (d.peek() != '[') return {read_value(d, line)};
  d.eat();
  const auto next = d.peek();
  // The first element tells the two kinds of array apart: [104,105] is one value, "hi", while
  // ["a",[104,105]] is two, "a" and "hi".
  if (next != '"' && next != '[') return {read_bytes(d, line)};
  std::vector<std::string> values;
  for (bool first = true; checked(d.next_element(first), line);) values.push_back(read_value(d, line));
  return values;
}

}  // namespace

// A field that was null has an empty list and gives nullptr, just like a missing one; of several
// values the first is returned.
const std::string* JournalEntry::get(std::string_view name) const {
  auto it = fields.find(std::string(name));
  return it == fields.end() || it->second.empty() ? nullptr : &it->second.front();
}

JournalEntry parse_journal_json(std::string_view line) {
  json::Decoder d(line);
  if (d.peek() != '{') fail("not a JSON object: " + std::string(line.substr(0, 200)));
  d.eat();
  JournalEntry entry;
  std::string key;
  for (bool first = true; checked(d.next_key(first, key), line);) {
    check(d.colon(), line);
    entry.fields[key] = read_values(d, line);
  }
  check(d.finish(), line);
  return entry;
}

bool RealJournald::available() { return ::access(kBinary, X_OK) == 0; }

RealJournald::RealJournald() : dir_("tolva-journald") {
  // Must come before the mount: elsewhere the tmpfs would cover the /run that other processes use.
  if (!in_private_pid_namespace()) fail("runs only in a test's private pid and mount namespace");
  if (::mount("tmpfs", kRun, "tmpfs", 0, "mode=0755") != 0) {
    fail(std::string("mount a tmpfs on /run: ") + std::strerror(errno));
  }
  mounted_ = true;
  // Made after the mount, since directories made earlier would be hidden beneath it.
  std::filesystem::create_directories("/run/systemd/journal");
  std::filesystem::create_directories("/run/systemd/journald.conf.d");
  std::filesystem::create_directories(kJournalDir);
  write_text("/run/systemd/journald.conf.d/zz-tolva-test.conf", kSettings);

  // Bound before journald starts, so its readiness message finds a receiver.
  JournalSocket notify(dir_.file("notify"));
  // Takes both output streams and can still be read after journald has ended, which the failure
  // messages below rely on.
  log_fd_ = memory_file("journald-log");
  LaunchSpec spec;
  spec.argv = {kBinary};
  spec.stdout_fd = log_fd_;
  spec.stderr_fd = log_fd_;
  spec.env = {"SYSTEMD_LOG_TARGET=console", "SYSTEMD_LOG_LEVEL=info", "NOTIFY_SOCKET=" + notify.path()};
  journald_ = Child::start(spec);

  const auto give_up_at = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < give_up_at) {
    // Waits in short slices, so that a journald that dies early is noticed within about 100 ms and
    // not at the full timeout.
    auto message = notify.receive(100ms);
    if (message && message->find("READY=1") != std::string::npos) return;
    if (journald_.poll()) fail("journald ended before it was ready: " + own_log());
  }
  fail("journald not ready within 10 s: " + own_log());
}

RealJournald::~RealJournald() {
  // An exception leaving a destructor would end the program, so a failed stop is dropped and the
  // cleanup below still runs. journald is stopped before its /run is detached.
  try {
    stop();
  } catch (...) {
  }
  if (mounted_) ::umount2(kRun, MNT_DETACH);
  if (log_fd_ >= 0) ::close(log_fd_);
}

void RealJournald::pause() {
  // Once the process is reaped its pid may belong to another one, so that is checked before the
  // signal is sent.
  if (journald_.reaped() || ::kill(journald_.pid(), SIGSTOP) != 0) fail("cannot stop journald");
  paused_ = true;
}

void RealJournald::resume() {
  if (journald_.reaped() || ::kill(journald_.pid(), SIGCONT) != 0) fail("cannot continue journald");
  paused_ = false;
}

void RealJournald::stop() {
  if (journald_.reaped()) return;
  // A stopped process does not act on SIGTERM until it is continued, and the wait below would
  // hang.
  if (paused_) resume();
  ::kill(journald_.pid(), SIGTERM);
  journald_.wait();
}

std::string RealJournald::journalctl(const std::vector<std::string>& args) const {
  // The sync needs an answer from a running journald, so a paused or ended one is skipped; while
  // paused, the result shows just what had reached the files.
  if (!journald_.reaped() && !paused_) {
    const Finished synced = run({"journalctl", "--sync"});
    if (synced.exit_code() != 0) fail("journalctl --sync: " + synced.err);
  }
  LaunchSpec spec;
  spec.argv = {"journalctl", std::string("--directory=") + kJournalDir, "--no-pager"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const Finished shown = run(spec);
  if (shown.exit_code() != 0) fail("journalctl exited with " + std::to_string(shown.exit_code()) + ": " + shown.err);
  return shown.out;
}

std::vector<JournalEntry> RealJournald::records(const std::vector<std::string>& args) const {
  // This output form puts one JSON object on each line, which the loop below depends on.
  std::vector<std::string> all = {"--output=json", "--all"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string text = journalctl(all);
  std::vector<JournalEntry> entries;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts: in "{}\n{}" the second object runs from 3 to 5,
    // and the next start, 6, ends the loop. Empty lines are passed over.
    if (end == std::string::npos) end = text.size();
    if (end > at) entries.push_back(parse_journal_json(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  return entries;
}

std::string RealJournald::own_log() const { return log_fd_ >= 0 ? read_from_start(log_fd_) : std::string(); }

}  // namespace tolva_test
