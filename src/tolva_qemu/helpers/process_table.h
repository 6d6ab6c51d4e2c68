#pragma once
// The process table as /proc shows it. Every call reads afresh and keeps nothing; each reads
// only what it is asked for. Pid 0 and pids above 2147483647 name no process here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"

namespace tolva_qemu::helpers {

// True for pids that the OS's pid_t can hold as a single process (1 ..= 2147483647). A signal
// for any other value would address a process group or every process, so none is ever sent.
constexpr bool pid_addressable(uint32_t pid) { return pid != 0 && pid <= 2147483647u; }

// A file as the kernel names it: the device and inode that fstat reports for it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ProcessEntry {
  uint32_t pid = 0;
  // The whole thread group has ended (thread_group_ended below): gone, even while unreaped. A
  // process whose first thread alone has ended is not one.
  bool zombie = false;
  uint64_t start_ticks = 0;     // field 22 of stat: clock ticks after boot, the kernel's own count
  // Whole seconds since the epoch: boot time + start_ticks / CLK_TCK, with the boot time read now.
  uint64_t start_time = 0;
  // The same with the boot time read when the guardian started, where that differs (the wall
  // clock was stepped since): a process recorded before the step still has this start time.
  std::optional<uint64_t> start_time_by_start_boot;
  std::string name;             // kernel's short command name (bytes)
  std::vector<std::string> args;       // argument vector, raw bytes
  std::optional<Path> executable;      // /proc/<pid>/exe target; absent when unreadable
  // The file the process runs, as stat of /proc/<pid>/exe finds it: the kernel resolves the
  // link to that very file, wherever it has been moved to since, or after it was removed. Only
  // when asked (ProcessQuery::executable_file); absent when unreadable.
  std::optional<FileIdentity> executable_file;
  std::optional<uint32_t> real_uid;
  std::optional<uint32_t> effective_uid;
};

// Does a recorded start time name this entry's process? It must equal the start computed with
// the boot time of now or with the one of the guardian's start.
bool started_at(const ProcessEntry& entry, uint64_t recorded_start_time);

struct ProcessQuery {
  bool details = false;   // name, arguments and executable, as far as the two below allow
  bool user_ids = false;  // real and effective uid
  bool executable = true;  // with details: the executable link
  // With details and executable: also the executable's file. It is read before the link: an
  // exec between the two readings then leaves the file of the program that ran before beside
  // the path of the one that runs now, never the other way round, so a file read with a path
  // that names the owner was the owner's own.
  bool executable_file = false;
  // With details: the arguments only when the executable link cannot be read (all that the owner
  // check needs of them).
  bool arguments_only_without_executable = false;
};

// Does the errno of a failed /proc read say that the process (or thread) is gone: its entry has
// left the table (ENOENT), or the kernel no longer finds it behind a file opened before (ESRCH)?
// Any other failure (no descriptor or memory to spare, a permission) says nothing about the
// process: such a read is no answer. (An entry that /proc hides from us, as hidepid does for
// other users' processes, reads as ENOENT too: only the kernel itself, asked by pid, tells it from
// a process gone; see pid_exists in process_handle.h.)
bool proc_read_gone(int error);

// Entries of the given pids, in the given order; pids with no live process yield no entry. A
// process whose first thread has ended while others run on still has its executable and
// arguments: they are read through one of the others. A read that fails for another reason
// than the process being gone is passed over: a stat that cannot be read yields no entry, a
// detail that cannot be read is left empty. A thread id (of any thread but the first of its
// group) names no process and yields no entry either, although /proc answers for it as for a
// process of its own (its own start time, the process's name and command line) and kill() of it
// would signal the whole thread group.
std::vector<ProcessEntry> read_processes(std::span<const uint32_t> pids, ProcessQuery query);
std::optional<ProcessEntry> read_process(uint32_t pid, ProcessQuery query);
// The same for callers that must not take a failed read for a process gone or for details it
// does not have: such a read is the error (it names the file), and nothing is answered. The
// executable link is the exception, absent when unreadable as above (another user's process
// shows none to us): see read_executable_link.
Result<std::vector<ProcessEntry>> read_processes_checked(std::span<const uint32_t> pids, ProcessQuery query);
Result<std::optional<ProcessEntry>> read_process_checked(uint32_t pid, ProcessQuery query);
// The target of the process's executable link (through its other threads where its first has
// ended): nothing when the process is gone or has none to show (a kernel thread, a process whose
// every thread has let go of its memory); an error when it cannot be read otherwise (another
// user's process, unless we are root).
Result<std::optional<Path>> read_executable_link(uint32_t pid);
// Every process, with details; what cannot be read is passed over as in read_processes.
std::vector<ProcessEntry> read_all_processes();
// What a command-line scan of every process reads and keeps.
struct CommandLineQuery {
  bool names = false;  // also each process's name (from its stat)
  // Without names: only the processes with one of these texts (without NUL bytes) inside one of
  // their arguments are kept; the others are passed over without being taken apart. None, or an
  // empty one among them, keeps every process.
  std::vector<std::string_view> mentioning;
};
// Every process's pid and arguments, and its name only when asked; nothing else is read (state
// and start times stay unset). A process whose first thread has ended while others run on shows
// its arguments through those, as in every reading here. A process that has gone since the
// listing has no arguments; so has one whose every thread has let go of its memory, as the last
// threads of a killed process do a moment before the last has ended (well under a millisecond as
// a rule, longer while it closes many files). A listing of /proc or a read of a command line
// that fails for another reason than the process being gone fails the scan: what it would have
// shown is unknown. A name that cannot be read is left empty (names serve diagnostics only).
Result<std::vector<ProcessEntry>> read_all_command_lines(CommandLineQuery query);

// Parses the text of /proc/<pid>/stat (the command name may hold spaces and ')'): the state
// letter (field 3), the number of threads (field 20), the start time in clock ticks after boot
// (field 22) and whether it is a thread other than its group's first (field 38, the exit signal:
// -1 for such a thread alone, whose end signals no parent).
struct StatFields {
  std::string name;
  char state = '?';  // the first thread's: Z as soon as that one has ended
  uint32_t threads = 0;
  uint64_t start_ticks = 0;
  bool thread = false;
};
std::optional<StatFields> parse_proc_stat(std::string_view text);

// The one rule for a process that is gone although it is still in the table: its whole thread
// group has ended. The state letter is the first thread's alone: it shows Z as soon as that
// thread has ended (a main that returned through pthread_exit, or the first of the threads that
// a SIGKILL ends), while the others run on and kill(pid, 0) still succeeds. So the rule also
// reads how many threads the kernel still counts for the process: 1 for a zombie whose group has
// ended (the unreaped first thread itself), one more for each thread still running (0 once it is
// being reaped). A first thread being reaped shows X (dead) for a moment before its entry goes:
// its group ended before it could be reaped, so X is read as Z is. The kernel makes the
// process's pidfd poll readable when the first thread has ended (Z or X) and that count comes
// down to it alone, so the rule is exact. Of the places that show the count (stat's
// field 20, the "Threads:" line of status, the entries of the task directory) stat is the one
// every reading of an entry makes anyway, for the state and the start time: the rule costs no
// call of its own. Where a pidfd is held, its poll asks the same of the kernel directly
// (process_handle.h).
bool thread_group_ended(const StatFields& stat);

}  // namespace tolva_qemu::helpers
