#pragma once
// The clearing of a dead host runtime instance after its retirement: its record and endpoint
// files go, under the lock, and only while the record still names that instance and nothing of
// it lives.
//
// It works on the directory the guardian watched (HostRuntime::held), through its descriptor:
// it never makes a runtime directory that has gone, never changes the mode of one that the path
// no longer leads to (a directory moved there, a mount put over it), and where the path no
// longer leads to the watched directory it deletes nothing and says so (the NotFound error of
// reach_runtime_directory, or "runtime directory {path} is gone: nothing cleared"). The
// directory's mode becomes 0700 and the lock's 0600 by fchmod on their checked descriptors;
// runtime.lock is made when missing, opened without following a link and used only when it is a
// trusted regular file. The record goes only while it is still the file read (unlinkat on the
// directory), and an endpoint file only when it is a socket (fstatat without following a link)
// in a trusted directory, removed through that directory's descriptor.
//
// On a read-only file system it does everything but the writes: the lock is taken through a
// read-only descriptor, the mode changes are left out, and a record that had to go and could not
// is the outcome's `record_kept`.

#include <optional>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/host_runtime/inspection.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

struct ClearingOutcome {
  // Set when the record was the retired instance's, nothing of it lived, and its deletion failed
  // ("runtime record {path} not deleted: {the OS's reason}"): the dead record is still in place.
  std::optional<Error> record_kept;
};

// Errors are the clearing's failures before it could decide (the directory, the lock, the
// record's read); nothing is deleted then.
Result<ClearingOutcome> clear_host_runtime(const HostRuntime& runtime, const RuntimeRecord& retired);

}  // namespace tolva_qemu::host_runtime
