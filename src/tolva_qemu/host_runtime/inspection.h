#pragma once
// The inspection of a host runtime (runtime.lock + runtime.json) made on every pass: is there an
// instance, and does anything of it live? The lock is taken only when free and never held
// between calls. An owned lock whose record names no live owner is waited for (a successor may
// be about to publish) until the deadline, unless every process that holds it is one the record
// vouches for (the dead owner's lock, kept by descriptors its children inherited): that instance
// is dead, and is answered as for a free lock.

#include <chrono>
#include <variant>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

inline constexpr std::string_view kLockFileName = "runtime.lock";
inline constexpr std::string_view kRecordFileName = "runtime.json";

// Names one host runtime by its directory.
struct HostRuntime {
  Path runtime_dir;
  Path lock_path() const;
  Path record_path() const;
};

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

}  // namespace tolva_qemu::host_runtime
