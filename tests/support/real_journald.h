#pragma once
// Debian's own systemd-journald, run by a test as its child, so that what the guardian sends is
// read back the way an operator reads it (journalctl). It runs in the test's private mount
// namespace (tolva_isolated_test gives one) over a tmpfs of its own on /run: its socket is
// /run/systemd/journal/socket, its journal is volatile (/run/log/journal), and it reads no kernel
// log and forwards nothing, so the host's journal, if there is one, never sees a record. Its
// settings are a drop-in under /run/systemd/journald.conf.d (rate limit off).
//
//   tolva_test::RealJournald journald;            // returns once journald said READY=1
//   ... run the guardian with TOLVA_GUARDIAN_LOG set ...
//   for (const auto& r : journald.records({"-t", "tolva-vault-guardian"})) r.get("MESSAGE");
//   std::cout << journald.journalctl({"-o", "verbose"});
//
// Everything throws std::runtime_error when it cannot be done.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/files.h"
#include "testing/process_launcher.h"

namespace tolva_test {

// One journal entry as `journalctl -o json --all` shows it. A field sent more than once has
// several values; a value that is not printable text (shown as an array of bytes) is those bytes.
struct JournalEntry {
  std::map<std::string, std::vector<std::string>> fields;
  // The first value of the field, or nullptr.
  const std::string* get(std::string_view name) const;
};

// Parses one line of `journalctl -o json` output.
JournalEntry parse_journal_json(std::string_view line);

class RealJournald {
 public:
  static constexpr const char* kBinary = "/lib/systemd/systemd-journald";
  // Whether journald is installed here.
  static bool available();

  // Mounts the tmpfs, starts journald and waits until it is ready.
  RealJournald();
  // Stops journald (if still running) and unmounts its /run, uncovering what was there.
  ~RealJournald();
  RealJournald(const RealJournald&) = delete;
  RealJournald& operator=(const RealJournald&) = delete;

  pid_t pid() const { return journald_.pid(); }
  // SIGSTOP and SIGCONT: a journald that is there but reads nothing, and its return.
  void pause();
  void resume();
  // SIGTERM, and reaped: the socket file stays, with nobody behind it.
  void stop();

  // `journalctl --directory=<its journal> --no-pager ARGS...`, after journald has written out
  // what it received (when it still runs and is not paused); its standard output.
  std::string journalctl(const std::vector<std::string>& args) const;
  // The entries that `journalctl -o json --all ARGS...` shows, oldest first.
  std::vector<JournalEntry> records(const std::vector<std::string>& args = {}) const;
  // journald's own messages (its standard error), for a failure message.
  std::string own_log() const;

 private:
  TempDir dir_;  // the notification socket and journald's log, outside its /run
  int log_fd_ = -1;
  Child journald_;
  bool paused_ = false;
  bool mounted_ = false;
};

}  // namespace tolva_test
