#pragma once
// The clearing of a dead host runtime instance after its retirement: its record and endpoint
// files go, under the lock, and only while the record still names that instance and nothing of
// it lives.

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/host_runtime/inspection.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace tolva_qemu::host_runtime {

Status clear_host_runtime(const HostRuntime& runtime, const RuntimeRecord& retired);

}  // namespace tolva_qemu::host_runtime
