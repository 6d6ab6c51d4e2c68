#pragma once
// The inspection of a host runtime (runtime.lock + runtime.json) made on every pass: is there an
// instance, and does anything of it live? The lock is taken only when free and never held
// between calls. An owned lock whose record names no live owner is waited for (a successor may
// be about to publish) until the deadline, unless every process that holds it is one the record
// vouches for (the dead owner's lock, kept by descriptors its children inherited): that instance
// is dead, and is answered as for a free lock.
//
// Everything is reached through the runtime directory (runtime_directory.h): held since start,
// its lock and record opened relative to it, each used only when it is a trusted file. A file
// that is not (another user's, writable by others, a link) is the refusal error, which is never
// retried: the loop ends with status 1 before anything is signalled. A runtime.lock that may not
// be opened for writing (a read-only file system) is locked through a read-only descriptor.
// Where the path no longer leads to the held directory, the attempt fails with the NotFound
// error of reach_runtime_directory, which the loop retries as a passing failure: it cannot tell
// what the path shows now, and a confirmed owner's death is still noticed meanwhile.

#include <chrono>
#include <optional>
#include <vector>
#include <variant>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/host_runtime/runtime_directory.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

struct NoRuntime {
  bool operator==(const NoRuntime&) const = default;
};
struct InUse {
  RuntimeRecord record;
  // The owner check has just confirmed the record's owner as the same live process (the lock
  // was owned and the record names its holder). Otherwise only something of the instance lives,
  // and the owner itself is unconfirmed.
  bool owner_confirmed = false;
  bool operator==(const InUse&) const = default;
};
struct Stale {
  RuntimeRecord record;
  bool operator==(const Stale&) const = default;
};
using HostRuntimeInspection = std::variant<NoRuntime, InUse, Stale>;

// The record carried by InUse or Stale, or nullptr for NoRuntime.
const RuntimeRecord* inspected_record(const HostRuntimeInspection& inspection);

struct KnownOwner;  // record_liveness.h

// `known` is the owner as the caller's supervision knows it (null when it knows none): the
// owner check made while the lock is owned recognises that owner by its noted executable file
// too (see is_owner_alive).
Result<HostRuntimeInspection> inspect_host_runtime(const HostRuntime& runtime,
                                                   std::chrono::nanoseconds deadline,
                                                   const KnownOwner* known = nullptr);

// One non-blocking try for the exclusive lock on an open runtime.lock: taken (true), owned by
// another process (false), or the operating system's error.
Result<bool> try_runtime_lock(int fd);

// The recorded processes that hold the flock on the file the descriptor `lock_fd` has open, when
// every holder is a child the record vouches for (pid and start time; never the guardian itself):
// a lock kept past its owner through descriptors the instance's own processes inherited. Nothing
// when any holder is not one of them, when none holds it, or when the holders cannot be told.
std::optional<std::vector<RuntimeChildProcess>> lock_held_only_by_its_own(const RuntimeRecord& record, int lock_fd);

}  // namespace tolva_qemu::host_runtime
