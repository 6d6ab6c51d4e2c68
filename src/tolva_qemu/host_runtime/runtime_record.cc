/*
 * Converts between the JSON text of a runtime record and a RuntimeRecord. Field tables tie each
 * JSON key to a struct member, a value codec and a rule for its absence; decoding and encoding
 * both go through RecordCodec, so one set of tables defines the stored form. Both readers pass
 * their bytes to parse_runtime_record and differ in how they reach the file: one by path, the
 * other through an open directory descriptor with a trust test. An absent file is an empty
 * optional inside a successful Result, so callers have two levels to test.
 */
#include "tolva_qemu/host_runtime/runtime_record.h"

#include <array>
#include <cerrno>

#include "tolva_qemu/base/fs.h"
#include "tolva_qemu/base/json.h"
#include "tolva_qemu/base/text.h"
#include "tolva_qemu/base/trust.h"

namespace tolva_qemu::host_runtime {

namespace {

using json::Emit;
using json::field;
using json::Need;

// The codec names no enumerators, so position is the only link: names[0] "development" stands for
// Development, the enumerator of value 0. Reordering the enum in the header without this list
// would change what stored records mean.
struct ProfileCodec : json::Enum<RuntimeProfile, ProfileCodec> {
  static constexpr std::string_view type_name = "RuntimeProfile";
  static constexpr std::array<std::string_view, 2> names = {"development", "production"};
};

struct OwnerCodec : json::Enum<RuntimeOwner, OwnerCodec> {
  static constexpr std::string_view type_name = "RuntimeOwner";
  static constexpr std::array<std::string_view, 3> names = {"desktop", "cli", "tui"};
};

struct KindCodec : json::Enum<RuntimeChildKind, KindCodec> {
  static constexpr std::string_view type_name = "RuntimeChildKind";
  // Same order as RuntimeChildKind: "vmnet_helper" is names[3] and VmnetHelper has value 3.
  static constexpr std::array<std::string_view, 6> names = {"unknown", "qemu",           "swtpm",
                                                            "vmnet_helper", "standalone_core", "guardian"};
};

struct MountCodec : json::Record<MountGeneration, MountCodec> {
  static constexpr std::string_view name = "MountGeneration";
  // Only declared here, because the record's table names MountCodec and ChildCodec as value
  // codecs; the tables therefore follow the codecs, and the definitions follow the tables.
  static std::span<const json::Field<MountGeneration>> fields();
};

struct ChildCodec : json::Record<RuntimeChildProcess, ChildCodec> {
  static constexpr std::string_view name = "RuntimeChildProcess";
  static std::span<const json::Field<RuntimeChildProcess>> fields();
};

struct RecordCodec : json::Record<RuntimeRecord, RecordCodec> {
  static constexpr std::string_view name = "RuntimeRecord";
  static std::span<const json::Field<RuntimeRecord>> fields();
};

// Declaration order is the array form's order and decides which missing field is named first.
constexpr json::Field<MountGeneration> kMountFields[] = {
    field<json::U64, &MountGeneration::dev_id>("dev_id", Need::Required),
    field<json::Optional<json::PathText>, &MountGeneration::mount_point>("mount_point", Need::Optional,
                                                                         Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &MountGeneration::mount_source>("mount_source", Need::Optional,
                                                                      Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &MountGeneration::volume_uuid>("volume_uuid", Need::Optional,
                                                                     Emit::OmitWhenAbsent),
};

// The start time is required beside the pid because the system reuses pids: only the pair names
// one process.
constexpr json::Field<RuntimeChildProcess> kChildFields[] = {
    field<json::U32, &RuntimeChildProcess::pid>("pid", Need::Required),
    field<json::U64, &RuntimeChildProcess::process_start_time>("process_start_time", Need::Required),
    field<KindCodec, &RuntimeChildProcess::kind>("kind", Need::Optional),  // absent: Unknown
};

// A member added to RuntimeRecord needs an entry here to be both read and written; without one it
// keeps its default after parsing, though operator== still compares it. The OmitWhenAbsent entries
// are backed by std::optional members, whereas child_processes is a plain vector, so an absent key
// and an empty list decode to equal records.
constexpr json::Field<RuntimeRecord> kRecordFields[] = {
    field<json::U8, &RuntimeRecord::version>("version", Need::Required),
    field<ProfileCodec, &RuntimeRecord::profile>("profile", Need::Required),
    field<OwnerCodec, &RuntimeRecord::owner>("owner", Need::Required),
    field<json::U32, &RuntimeRecord::pid>("pid", Need::Required),
    field<json::U64, &RuntimeRecord::process_start_time>("process_start_time", Need::Required),
    field<json::PathText, &RuntimeRecord::executable>("executable", Need::Required),
    field<json::Text, &RuntimeRecord::cluster_name>("cluster_name", Need::Required),
    field<json::PathText, &RuntimeRecord::state_dir>("state_dir", Need::Required),
    field<json::Optional<json::Text>, &RuntimeRecord::bound_volume_uuid>("bound_volume_uuid", Need::Optional,
                                                                         Emit::OmitWhenAbsent),
    field<json::Optional<MountCodec>, &RuntimeRecord::state_dir_mount>("state_dir_mount", Need::Optional,
                                                                       Emit::OmitWhenAbsent),
    field<json::Optional<MountCodec>, &RuntimeRecord::executable_mount>("executable_mount", Need::Optional,
                                                                        Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &RuntimeRecord::executable_sha256>("executable_sha256", Need::Optional,
                                                                         Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &RuntimeRecord::process_scope>("process_scope", Need::Optional,
                                                                     Emit::OmitWhenAbsent),
    // Absent: no children. `null` is refused: a list is either there or not.
    field<json::List<ChildCodec>, &RuntimeRecord::child_processes>("child_processes", Need::Optional),
    field<json::Text, &RuntimeRecord::nonce>("nonce", Need::Required),
    field<json::PathText, &RuntimeRecord::control_endpoint>("control_endpoint", Need::Required),
    field<json::PathText, &RuntimeRecord::acknowledgement_endpoint>("acknowledgement_endpoint", Need::Required),
    field<json::U64, &RuntimeRecord::acquired_at_unix_ms>("acquired_at_unix_ms", Need::Required),
};

// The spans point into constexpr arrays at namespace scope, so they stay valid for the whole run.
std::span<const json::Field<MountGeneration>> MountCodec::fields() { return kMountFields; }
std::span<const json::Field<RuntimeChildProcess>> ChildCodec::fields() { return kChildFields; }
std::span<const json::Field<RuntimeRecord>> RecordCodec::fields() { return kRecordFields; }

}  // namespace

Result<RuntimeRecord> parse_runtime_record(std::string_view text) {
  auto record = json::decode<RecordCodec>(text);
  // Rewrapped so that callers can tell bad content from a file that could not be read.
  if (!record) return fail(Error::undecodable(record.error().text()));
  return std::move(*record);
}

Result<std::optional<RuntimeRecord>> read_runtime_record(const Path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // Only ENOENT means no record. EACCES, for instance, stays an error, so an unreadable record
    // is not mistaken for a missing one.
    if (text.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(text.error()));
  }
  auto record = parse_runtime_record(*text);
  if (!record) return fail(std::move(record.error()));
  return std::move(*record);
}

Result<std::optional<RuntimeRecord>> read_runtime_record_at(int dir_fd, const Path& shown, FileIdentity* identity) {
  // The fixed name is looked up under dir_fd, so the read stays in the directory the caller opened
  // even if its path now leads elsewhere.
  auto read = read_trusted_file_at(dir_fd, kRecordFileName, "runtime record", shown);
  if (!read) {
    if (read.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(read.error()));
  }
  // Tested before parsing, so bad bytes give this message and not a decoder message with a line
  // and column.
  if (!is_valid_utf8(read->bytes)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  auto record = parse_runtime_record(read->bytes);
  if (!record) return fail(std::move(record.error()));
  // Set only after the record has parsed: on a missing file or any error the caller's value is
  // left as it was. It comes from the metadata returned with the bytes, not from a second lookup
  // that could meet a replaced file.
  if (identity != nullptr) *identity = identity_of(read->st);
  return std::move(*record);
}

Result<std::string> encode_runtime_record(const RuntimeRecord& record) {
  return json::encode<RecordCodec>(record, json::Writer::Style::Indented);
}

}  // namespace tolva_qemu::host_runtime
