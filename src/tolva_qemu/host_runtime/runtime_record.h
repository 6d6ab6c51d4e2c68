#pragma once
// The host runtime record: what the owner of a vault publishes in runtime.json (who owns the
// instance, which processes it started, where its state lives, the nonce naming it), and the
// reader for that file. The guardian only ever reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/helpers/process_kind.h"

namespace tolva_qemu::host_runtime {

// The record's name in the runtime directory.
inline constexpr std::string_view kRecordFileName = "runtime.json";

enum class RuntimeProfile { Development, Production };
enum class RuntimeOwner { Desktop, Cli, Tui };
enum class RuntimeChildKind { Unknown, Qemu, Swtpm, VmnetHelper, StandaloneCore, Guardian };

// The variant name shown in messages: "Unknown", "Qemu", "Swtpm", "VmnetHelper",
// "StandaloneCore", "Guardian" (not the snake_case form stored in runtime.json).
constexpr std::string_view kind_name(RuntimeChildKind kind) {
  switch (kind) {
    case RuntimeChildKind::Unknown: return "Unknown";
    case RuntimeChildKind::Qemu: return "Qemu";
    case RuntimeChildKind::Swtpm: return "Swtpm";
    case RuntimeChildKind::VmnetHelper: return "VmnetHelper";
    case RuntimeChildKind::StandaloneCore: return "StandaloneCore";
    case RuntimeChildKind::Guardian: return "Guardian";
  }
  return "Unknown";
}

// The kind as the events name it (TOLVA_KIND): "QEMU", "swtpm", "vmnet-helper", "core",
// "guardian", "unknown" (helpers/process_kind.h).
constexpr std::string_view event_kind(RuntimeChildKind kind) {
  switch (kind) {
    case RuntimeChildKind::Unknown: return helpers::kKindUnknown;
    case RuntimeChildKind::Qemu: return helpers::kKindQemu;
    case RuntimeChildKind::Swtpm: return helpers::kKindSwtpm;
    case RuntimeChildKind::VmnetHelper: return helpers::kKindVmnetHelper;
    case RuntimeChildKind::StandaloneCore: return helpers::kKindCore;
    case RuntimeChildKind::Guardian: return helpers::kKindGuardian;
  }
  return helpers::kKindUnknown;
}

struct MountGeneration {
  uint64_t dev_id = 0;
  std::optional<Path> mount_point;
  std::optional<std::string> mount_source;
  std::optional<std::string> volume_uuid;

  bool operator==(const MountGeneration&) const = default;  // field-wise, bytes
};

struct RuntimeChildProcess {
  uint32_t pid = 0;
  uint64_t process_start_time = 0;
  RuntimeChildKind kind = RuntimeChildKind::Unknown;

  bool operator==(const RuntimeChildProcess&) const = default;
};

struct RuntimeRecord {
  uint8_t version = 0;
  RuntimeProfile profile = RuntimeProfile::Development;
  RuntimeOwner owner = RuntimeOwner::Desktop;
  uint32_t pid = 0;
  uint64_t process_start_time = 0;
  Path executable;
  std::string cluster_name;
  Path state_dir;
  std::optional<std::string> bound_volume_uuid;
  std::optional<MountGeneration> state_dir_mount;
  std::optional<MountGeneration> executable_mount;
  std::optional<std::string> executable_sha256;
  std::optional<std::string> process_scope;
  std::vector<RuntimeChildProcess> child_processes;
  std::string nonce;
  Path control_endpoint;
  Path acknowledgement_endpoint;
  uint64_t acquired_at_unix_ms = 0;

  bool operator==(const RuntimeRecord&) const = default;
};

// Parses the text of a runtime.json. JSON problems are undecodable I/O errors of kind
// InvalidData (Error::undecodable) whose message is "<decoder message> at line L column C".
Result<RuntimeRecord> parse_runtime_record(std::string_view text);

// Reads runtime.json afresh. A missing file is no record (not an error); any other read failure
// is returned unchanged; content that is not UTF-8 is an undecodable InvalidData "stream did not
// contain valid UTF-8"; JSON problems as in parse_runtime_record. Only these two are marked
// undecodable: what read_file refuses (no regular file, too large) is not.
Result<std::optional<RuntimeRecord>> read_runtime_record(const Path& path);

// The same read of the entry runtime.json of an opened runtime directory, as the guardian makes
// it: the file itself (a link in its place is refused, not followed), and only when it is a
// trusted file (base/trust.h: its refusal, naming the file, owner and mode). `shown` names the
// file in messages; `identity`, when given, receives the identity of the file read.
Result<std::optional<RuntimeRecord>> read_runtime_record_at(int dir_fd, const Path& shown,
                                                            FileIdentity* identity = nullptr);

// The indented JSON form of a record, as an owner publishes it (tests and tools write records
// with it; the guardian never does). Fails only on a path that is not valid UTF-8.
Result<std::string> encode_runtime_record(const RuntimeRecord& record);

}  // namespace tolva_qemu::host_runtime
