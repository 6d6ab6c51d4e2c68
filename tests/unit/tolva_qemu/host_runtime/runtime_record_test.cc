/*
 * Pins how a runtime record is read from JSON text and from disk, down to the wording and position
 * of refusals. One record is described twice, by full_members as JSON text and by full_record as
 * the struct it must read as. record_text joins the text members, one per line, with a test's
 * replacements, removals and additions. The parser tests compare the parsed result with
 * full_record after the same change, or with an expected error. The file tests put such text, or
 * something that is no ordinary file, at a temporary path and read it through read_runtime_record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/test_support.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

using namespace tolva_qemu;
using namespace tolva_qemu::host_runtime;

namespace {

// The members of a complete record, in declaration order, as JSON text.
std::vector<std::pair<std::string, std::string>> full_members() {
  return {
      {"version", "1"},
      {"profile", R"("production")"},
      {"owner", R"("cli")"},
      {"pid", "4242"},
      {"process_start_time", "1700000000"},
      {"executable", R"("/opt/tolva/bin/tolva")"},
      {"cluster_name", R"("vault-a")"},
      {"state_dir", R"("/var/lib/tolva")"},
      {"bound_volume_uuid", R"("0f0e")"},
      {"state_dir_mount", R"({"dev_id": 2049, "mount_point": "/var", "mount_source": "/dev/sda1", "volume_uuid": null})"},
      {"executable_mount", R"([2050])"},
      {"executable_sha256", R"("abc123")"},
      {"process_scope", R"("/var/lib/tolva/clusters/vault-a")"},
      {"child_processes", R"([{"pid": 10, "process_start_time": 11, "kind": "qemu"}, [12, 13], {"pid": 14, "process_start_time": 15}])"},
      {"nonce", R"("n-1")"},
      {"control_endpoint", R"("/run/tolva/control.sock")"},
      {"acknowledgement_endpoint", R"("/run/tolva/ack.sock")"},
      {"acquired_at_unix_ms", "1700000000123"},
  };
}

RuntimeRecord full_record() {
  RuntimeRecord r;
  r.version = 1;
  r.profile = RuntimeProfile::Production;
  r.owner = RuntimeOwner::Cli;
  r.pid = 4242;
  r.process_start_time = 1700000000;
  r.executable = "/opt/tolva/bin/tolva";
  r.cluster_name = "vault-a";
  r.state_dir = "/var/lib/tolva";
  r.bound_volume_uuid = "0f0e";
  r.state_dir_mount = MountGeneration{2049, "/var", "/dev/sda1", std::nullopt};
  // The text gives this mount as the array [2050]. A short array is accepted when the missing tail
  // is optional, so the three other members come out empty.
  r.executable_mount = MountGeneration{2050, std::nullopt, std::nullopt, std::nullopt};
  r.executable_sha256 = "abc123";
  r.process_scope = "/var/lib/tolva/clusters/vault-a";
  // The text writes these three in different forms: an object with a kind, a two-element array and
  // an object without a kind. A kind left out reads as Unknown in both forms.
  r.child_processes = {{10, 11, RuntimeChildKind::Qemu}, {12, 13, RuntimeChildKind::Unknown},
                       {14, 15, RuntimeChildKind::Unknown}};
  r.nonce = "n-1";
  r.control_endpoint = "/run/tolva/control.sock";
  r.acknowledgement_endpoint = "/run/tolva/ack.sock";
  r.acquired_at_unix_ms = 1700000000123;
  return r;
}

// The full record with some members replaced (or removed, for an empty value) and some added.
std::string record_text(const std::map<std::string, std::string>& changes = {},
                        const std::vector<std::string>& extra = {}) {
  std::string out = "{";
  for (auto [key, value] : full_members()) {
    // A replacement keeps the member's place, so the other lines do not move. Keys that
    // full_members does not list have no effect here; a new key has to come through extra.
    if (auto it = changes.find(key); it != changes.end()) value = it->second;
    if (value.empty()) continue;
    // Size 1 means that only the opening brace is there, so the first member kept gets no comma
    // even when version is removed. The line feed and the single space count in the expected
    // columns.
    if (out.size() > 1) out += ",\n ";
    out += "\"" + key + "\": " + value;
  }
  for (const auto& e : extra) out += ",\n " + e;
  return out + "}";
}

}  // namespace

TEST(RuntimeRecord, ReadsEveryFieldInObjectAndArrayForm) {
  auto r = parse_runtime_record(record_text());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, full_record());

  std::string array = "[";
  for (const auto& [key, value] : full_members()) array += (array.size() > 1 ? ", " : "") + value;
  array += "]";
  auto a = parse_runtime_record(array);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(*a, full_record());

  // What the encoder writes reads back unchanged.
  auto encoded = encode_runtime_record(full_record());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*parse_runtime_record(*encoded), full_record());
}

TEST(RuntimeRecord, DefaultsAndEquivalentForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(RuntimeRecord&)> expect;  // applied to the full record
  } cases[] = {
      {"no child_processes is an empty list", record_text({{"child_processes", ""}}),
       [](RuntimeRecord& r) { r.child_processes.clear(); }},
      {"null and absent process_scope are the same", record_text({{"process_scope", "null"}}),
       [](RuntimeRecord& r) { r.process_scope.reset(); }},
      {"absent process_scope", record_text({{"process_scope", ""}}), [](RuntimeRecord& r) { r.process_scope.reset(); }},
      {"every optional absent",
       record_text({{"bound_volume_uuid", ""}, {"state_dir_mount", ""}, {"executable_mount", ""},
                    {"executable_sha256", ""}, {"process_scope", ""}}),
       [](RuntimeRecord& r) {
         r.bound_volume_uuid.reset();
         r.state_dir_mount.reset();
         r.executable_mount.reset();
         r.executable_sha256.reset();
         r.process_scope.reset();
       }},
      {"an unknown key holding a nested object is skipped",
       record_text({}, {R"("future": {"a": [1, {"b": null}], "c": "\u00e9"})"}), [](RuntimeRecord&) {}},
      {"version 2 is read (the owner check rejects it later)", record_text({{"version", "2"}}),
       [](RuntimeRecord& r) { r.version = 2; }},
      {"enum in one-entry object form", record_text({{"owner", R"({"tui": null})"}}),
       [](RuntimeRecord& r) { r.owner = RuntimeOwner::Tui; }},
      {"child kinds by name",
       record_text({{"child_processes",
                     R"([[1, 2, "swtpm"], [3, 4, "vmnet_helper"], [5, 6, "standalone_core"], [7, 8, "guardian"], [9, 10, "unknown"]])"}}),
       [](RuntimeRecord& r) {
         r.child_processes = {{1, 2, RuntimeChildKind::Swtpm},
                              {3, 4, RuntimeChildKind::VmnetHelper},
                              {5, 6, RuntimeChildKind::StandaloneCore},
                              {7, 8, RuntimeChildKind::Guardian},
                              {9, 10, RuntimeChildKind::Unknown}};
       }},
      {"escapes in paths are decoded", record_text({{"executable", R"("/opt/t\u00f6lva/\"x\"")"}}),
       [](RuntimeRecord& r) { r.executable = "/opt/t\xC3\xB6lva/\"x\""; }},
      {"largest pid and u64 values", record_text({{"pid", "4294967295"}, {"acquired_at_unix_ms", "18446744073709551615"}}),
       [](RuntimeRecord& r) {
         // The top of each range; a pid of 4294967296 is refused in the next test. The 64-bit
         // value must arrive exactly, which it could not by way of a double.
         r.pid = 4294967295u;
         r.acquired_at_unix_ms = UINT64_MAX;
       }},
  };
  for (const auto& c : cases) {
    RuntimeRecord want = full_record();
    c.expect(want);
    auto r = parse_runtime_record(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    EXPECT_EQ(*r, want) << c.name;
  }
}

// The column tells where reading stopped. A bad number is reported at its last character: in
// {"version": 256 that is column 15. A duplicate key is reported at its closing quote, before the
// value is read, and a missing field at the closing brace, when no more keys can follow.
TEST(RuntimeRecord, RefusalsAreInvalidDataWithPositions) {
  // Left without its closing bracket, so that the same eighteen elements can be closed as a valid
  // record or given a nineteenth. The five nulls stand at the optional members.
  std::string all18 = "[1, \"production\", \"cli\", 1, 2, \"/e\", \"c\", \"/s\", null, null, null, null, null, [], \"n\", \"/c\", \"/a\", 3";
  struct Case {
    // Where two members are missing, the message names the one declared first: without version and
    // nonce it is version.
    std::string text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {record_text({{"version", "256"}}), "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {record_text({{"pid", "-1"}}), "invalid value: integer `-1`, expected u32 at line 4 column 10"},
      {record_text({{"pid", "4294967296"}}), "invalid value: integer `4294967296`, expected u32 at line 4 column 18"},
      {record_text({{"pid", "12.0"}}), "invalid type: floating point `12.0`, expected u32 at line 4 column 12"},
      {record_text({{"child_processes", "null"}}), "invalid type: null, expected a sequence at line 14 column 24"},
      {record_text({{"version", ""}, {"nonce", ""}}), "missing field `version` at line 16 column 38"},
      {record_text({{"nonce", ""}}), "missing field `nonce` at line 17 column 38"},
      {record_text({}, {R"("pid": 7)"}), "duplicate field `pid` at line 19 column 6"},
      {record_text() + "\n{}", "trailing characters at line 19 column 1"},
      {record_text({{"owner", R"("web")"}}),
       "unknown variant `web`, expected one of `desktop`, `cli`, `tui` at line 3 column 15"},
      {record_text({{"profile", R"("debug")"}}),
       "unknown variant `debug`, expected `development` or `production` at line 2 column 19"},
      {record_text({{"child_processes", R"([{"pid": 1, "process_start_time": 2, "kind": "vm"}])"}}),
       "unknown variant `vm`, expected one of `unknown`, `qemu`, `swtpm`, `vmnet_helper`, `standalone_core`, "
       "`guardian` at line 14 column 69"},
      {record_text({{"child_processes", "[[1]]"}}),
       "invalid length 1, expected struct RuntimeChildProcess with 3 elements at line 14 column 24"},
      {record_text({{"state_dir_mount", "[]"}}),
       "invalid length 0, expected struct MountGeneration with 4 elements at line 10 column 22"},
      {record_text({{"state_dir_mount", R"("x")"}}),
       "invalid type: string \"x\", expected struct MountGeneration at line 10 column 23"},
      {"[1, \"production\", \"cli\", 1, 2, \"/e\", \"c\", \"/s\", null, null, null, null, null, []]",
       "invalid length 14, expected struct RuntimeRecord with 18 elements at line 1 column 81"},
      {all18 + ", 4]", "trailing characters at line 1 column 103"},
      {"7", "invalid type: integer `7`, expected struct RuntimeRecord at line 1 column 1"},
      {record_text({{"executable", "7"}}), "invalid type: integer `7`, expected path string at line 6 column 16"},
      {record_text({{"nonce", "false"}}), "invalid type: boolean `false`, expected a string at line 15 column 15"},
  };
  for (const auto& c : cases) {
    auto r = parse_runtime_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().messages(), std::vector<std::string>{c.message}) << c.text;
  }
  // The counterpart of the refusal above: eighteen elements read, so the nineteenth alone caused
  // the error.
  EXPECT_TRUE(parse_runtime_record(all18 + "]"));
}

TEST(RuntimeRecord, ReadsTheFileAfresh) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("runtime.json");

  // A missing file is a successful read that finds no record, so the outer result and the inner
  // optional are checked separately. An empty file, further down, is an error instead.
  auto missing = read_runtime_record(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  tolva_test::write_text(path, record_text());
  auto present = read_runtime_record(path);
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, full_record());

  tolva_test::write_text(path, "");
  auto empty = read_runtime_record(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");

  // The byte 0xFF cannot occur in UTF-8. The refusal concerns the encoding and not the JSON, so
  // its message has no line or column.
  tolva_test::write_text(path, record_text({{"cluster_name", "\"\xFF\""}}));
  auto binary = read_runtime_record(path);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(binary.error().messages(), std::vector<std::string>{"stream did not contain valid UTF-8"});

  // A directory in the file's place is refused unread.
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto dir_error = read_runtime_record(path);
  ASSERT_FALSE(dir_error);
  EXPECT_EQ(dir_error.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(dir_error.error().messages(), std::vector<std::string>{path + " is not a regular file"});
}

// Whatever stands in the record's place, the read ends at once and holds at most 16 MiB: a FIFO
// or a device is refused unread, a larger file after the first 16 MiB.
TEST(RuntimeRecord, ReadNeverHangsOrGrowsWithoutBound) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("runtime.json");
  // Turns each outcome into one line of text, so that a record, a missing file and an error can be
  // told apart in run.answer().
  auto read_line = [&] {
    auto r = read_runtime_record(path);
    if (!r) return tolva_test::error_line(r.error());
    return std::string(r->has_value() ? "a record" : "no record");
  };
  for (auto kind : tolva_test::kHostileFiles) {
    SCOPED_TRACE(tolva_test::hostile_file_name(kind));
    tolva_test::place_hostile_file(kind, path);
    auto run = tolva_test::run_bounded(read_line);
    EXPECT_EQ(run.answer(), "invalid-data: " + path + " is not a regular file");
  }

  // A real record followed by white space up to the limit still reads; one byte more does not.
  std::string padded = record_text();
  // 16 << 20 is 16777216 bytes, the limit itself. Spaces after the closing brace are legal JSON,
  // so only the size can cause a refusal.
  padded.resize(std::size_t{16} << 20, ' ');
  ::unlink(path.c_str());
  // What the loop above last put at this path had to be unlinked first: opening a FIFO for
  // writing, for one, would wait for a reader.
  tolva_test::write_text(path, padded);
  auto at_limit = tolva_test::run_bounded(read_line);
  EXPECT_EQ(at_limit.answer(), "a record");
  tolva_test::write_text(path, padded + " ");
  auto past_limit = tolva_test::run_bounded(read_line);
  EXPECT_EQ(past_limit.answer(), "invalid-data: " + path + " is larger than 16777216 bytes");
}
