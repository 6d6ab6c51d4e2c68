#pragma once
// Files and directories for tests, the demo and the benchmarks: a temporary directory removed
// afterwards, whole-file reads and writes, a replacement by rename, copies of programs and the
// look-up of a program on PATH. Every failure throws std::runtime_error naming the path.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolva_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolva-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes `path` and everything below it, whatever permissions a test left on the way.
void remove_tree(const std::string& path) noexcept;

// Writes `text` as the whole content of `path` (created when missing). With a `mode` the file
// gets exactly that mode, whatever the umask and whatever it had before.
void write_text(const std::string& path, const std::string& text, std::optional<mode_t> mode = {});
// The whole content of `path`; empty when it cannot be read.
std::string read_text(const std::string& path);

// Replaces `path` the way the application publishes a document: a temporary file in the same
// directory renamed over it, so that a reader never sees a half-written one.
void publish_text(const std::string& path, const std::string& text, std::optional<mode_t> mode = {});

// Is there an entry at `path`? A link counts as itself, wherever it leads.
bool exists(const std::string& path);

// Whether some process holds the exclusive flock of `path`: taking it at once is refused with
// EWOULDBLOCK. And whether this process can take it at once (and drops it again): a missing file
// is neither held nor free.
bool lock_is_held(const std::string& path);
bool lock_is_free(const std::string& path);

// The canonical form of an existing path (symbolic links resolved).
std::string canonical(const std::string& path);

// A copy of the executable `from` at `to` (mode 0755, its directory created when missing): the
// kernel names a process after its file, so a copy is a program of another name.
void copy_program(const std::string& from, const std::string& to);

// The path of `name` on PATH.
std::string find_program(const std::string& name);

// An anonymous file in memory (close-on-exec) to capture a child's stream in, and everything
// written to a descriptor from its start (read with pread, so the offset stays as it is).
int memory_file(const char* name);
std::string read_from_start(int fd);

}  // namespace tolva_test
