#pragma once
// Runs a check in a forked child with a time limit and a memory bound, for code that reads what
// might be a FIFO or an endless device: a read that never returns fails the test when the time
// is up, and one that keeps growing ends the child, never the machine or the CI run.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tolva_qemu/base/error.h"

namespace tolva_test {

struct BoundedRun {
  bool timed_out = false;        // still running when the time was up (then killed)
  bool over_memory = false;      // killed by the watchdog for growing past the bound
  int wait_status = 0;           // raw, as waitpid gave it
  std::string output;            // what the body returned, when it returned
  bool ok() const;               // the body returned and the child exited 0
  std::string describe() const;  // for failure messages
  // What the body returned when ok(), else the description of what went wrong: one value to
  // compare with the expected answer.
  std::string answer() const { return ok() ? output : "no answer: " + describe(); }
};

struct Bounds {
  std::chrono::milliseconds time = std::chrono::seconds(10);
  // How far the child may grow beyond what it had when it started: its address space (where
  // a sanitizer does not reserve it all up front) and, watched from outside, its resident size.
  std::size_t memory = std::size_t{256} << 20;
};

// The body runs in the child; its result travels back through a pipe. An exception the body
// throws ends the child with status 3 and its text as the output.
BoundedRun run_bounded(const std::function<std::string()>& body, Bounds bounds = {});

// A limit on the address space of this process: its current size plus `extra`. For a child
// about to run a check or exec a program.
void limit_address_space(std::size_t extra);

// What can stand where a small file is expected: a FIFO nobody writes to (an open for reading
// waits for a writer) and a symbolic link to /dev/zero (endless).
enum class HostileFile { Fifo, DevZeroLink };
inline const std::vector<HostileFile> kHostileFiles = {HostileFile::Fifo, HostileFile::DevZeroLink};
const char* hostile_file_name(HostileFile kind);
// Puts one at `path`, replacing whatever was there.
void place_hostile_file(HostileFile kind, const std::string& path);

// An error on one line, with what callers decide by: "invalid-data: a: b" (plus " (os N)" when
// the OS gave a code).
std::string error_line(const tolva_qemu::Error& error);

}  // namespace tolva_test
