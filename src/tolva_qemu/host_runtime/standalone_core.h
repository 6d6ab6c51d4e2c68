#pragma once
// The standalone core beside the runtime record: a core that the owner started but never
// recorded announces itself only through its pid file, tier0-vault/tolva-core.pid under the
// state directory. Its reading, the check that the pid it names is still that core, and its
// removal once the core is gone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/process_handle.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

// A pid file holds one decimal number.
inline constexpr std::size_t kPidFileReadLimit = std::size_t{4} << 10;  // 4 KiB

// The standalone core's pid file as the retirement found it at its start, before any successor
// could write there: the directory tier0-vault opened on its resolved path, and the file's entry
// (not following a link, held from then on) with what a read of it answered. At the end the file
// goes only while it is still that file saying the same; a successor's core that wrote its own
// pid there since (a new file, or the same one rewritten) keeps it.
//
// The file is obeyed only when it is trusted, in a trusted tier0-vault under a trusted state
// directory (base/trust.h): otherwise it is not used at all, neither read for a core nor removed,
// and one warning says why.
class CorePidFile {
 public:
  explicit CorePidFile(const Path& state_dir);

  // The file's text, when it was a small regular file holding UTF-8.
  std::optional<std::string> text() const;
  // When the file was last written (its modification time, in whole seconds since the epoch).
  int64_t written_at() const { return seen_ ? seen_->read.written_at : 0; }
  const Path& shown() const { return shown_; }

  // Removes the file when it is still the one seen at the start and a read answers the same.
  void remove_if_unchanged() const;

 private:
  // What one read answered: the bytes and when the file was written, or the error (a FIFO or an
  // oversized file in the file's place answers the same refusal each time; a read that failed for
  // another reason may answer otherwise later, and the file then stays). `refused`: the file is
  // there but not trusted. Two reads answer the same when they got the same bytes (or error),
  // whenever the file was written.
  struct Answer {
    bool ok = false;
    std::string text;
    int64_t written_at = 0;
    bool refused = false;
    bool operator==(const Answer& other) const { return ok == other.ok && text == other.text; }
  };
  struct Seen {
    PinnedEntry entry;  // held, so that no other file can take its identity meanwhile
    Answer read;
  };

  Answer read() const;
  void not_used(const Error& why) const;

  Path shown_;
  UniqueFd dir_;
  std::optional<Seen> seen_;
};

// A core the pid file names, as the record would have listed it, and a handle on that very
// process.
struct DiscoveredCore {
  RuntimeChildProcess target;
  helpers::ProcessHandle process;
};

// The core the pid file names, when the process with that pid looks like the core (its
// executable, name or first argument says "tolva-core"), is not `own_pid`, and is no younger than
// the file. The look is taken on a handle, which then holds that very process.
std::optional<DiscoveredCore> discover_standalone_core(const CorePidFile& pid_file, uint32_t own_pid);

}  // namespace tolva_qemu::host_runtime
