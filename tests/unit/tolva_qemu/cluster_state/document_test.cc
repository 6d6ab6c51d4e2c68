/*
 * Checks how a cluster state document passes between JSON text and a ClusterState record. One
 * large literal is read, compared field by field and written back byte for byte, while smaller
 * documents are spliced together around a single node to vary one member at a time. The reading
 * tests compare whole records or exact error messages, columns included, so the spacing of the
 * spliced text is part of what they expect. The writing tests pin which absent values are written
 * as null, which are left out, and that the written format number is 2 whatever the record holds.
 * A last table covers TCP address parsing alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolva_qemu/cluster_state/document.h"

using namespace tolva_qemu;
using namespace tolva_qemu::cluster_state;

namespace {

// Every field present, both endpoint shapes, every optional of a node set.
constexpr std::string_view kFullPretty = R"({
  "format": 2,
  "slot": "slot-a",
  "name": "vault",
  "vault_device_serial": "SER-1",
  "guest_vault_device_id": "gvd",
  "guest_ca_fingerprint": "sha256:ab",
  "backend": "talosctl",
  "nodes": [
    {
      "name": "cp-1",
      "role": "controlplane",
      "pid": 4000,
      "pid_start_time": 1700000001,
      "mac": "52:54:00:00:00:01",
      "ip": "10.5.0.2",
      "monitor_endpoint": "/state/clusters/slot-a/cp-1/monitor.sock",
      "guest_agent_endpoint": {
        "tcp": "[::1]:7001"
      },
      "bootstrap_endpoint": {
        "dial_host": "10.5.0.2",
        "dial_port": 50000,
        "tls_authority": "cp-1.vault"
      },
      "core_endpoint": {
        "dial_host": "127.0.0.1",
        "dial_port": 65535
      },
      "windows_job_name": "job-1",
      "disk_paths": [
        "/state/clusters/slot-a/cp-1/disk.qcow2",
        "/state/clusters/slot-a/cp-1/data \"2\".qcow2"
      ],
      "pflash_paths": [],
      "log_file": "/state/clusters/slot-a/cp-1/console.log",
      "swtpm_pid": 4001,
      "swtpm_state_dir": "/state/clusters/slot-a/cp-1/tpm",
      "swtpm_socket": "/state/clusters/slot-a/cp-1/tpm.sock",
      "vmnet_helper_pid": 4002
    },
    {
      "name": "w-1",
      "role": "worker",
      "pid": null,
      "mac": "52:54:00:00:00:02",
      "ip": null,
      "monitor_endpoint": {
        "tcp": "127.0.0.1:4444"
      },
      "disk_paths": [],
      "pflash_paths": [],
      "log_file": "/state/w-1.log",
      "swtpm_pid": null,
      "swtpm_state_dir": null,
      "swtpm_socket": null,
      "vmnet_helper_pid": null
    }
  ],
  "schematic_id": "abc123",
  "talos_version": "v1.7.0",
  "created_at": "2026-01-02T03:04:05Z",
  "owner": "desktop",
  "bootstrap_status": "in_progress",
  "vault_device_ca_cert_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  "subnet_octet": 255
})";

// The compact form of the same document.
std::string compact(std::string_view pretty) {
  // Only spaces and newlines outside strings are dropped, so the input must be indented without
  // tabs. Inside a string everything is kept, such as the newlines written as \n in the
  // certificate.
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the escaped quote in data \"2\".qcow2 does not end the
      // string and the space before it survives. The extra step of i relies on a backslash never
      // being the last character, which holds for valid JSON.
      if (c == '\\') out += pretty[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      // Both the opening and the closing quote are copied; only the flag differs.
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

ClusterState full_state() {
  // The error text is evaluated only when the check fails, because the streamed part of a gtest
  // assertion is skipped on success.
  auto s = parse_cluster_state(kFullPretty);
  EXPECT_TRUE(s) << s.error().chain();
  return *s;
}

std::string decode_error_chain(std::string_view text) {
  // A document that unexpectedly parses yields "ok", which matches none of the expected messages,
  // so the comparison in the caller fails visibly.
  auto s = parse_cluster_state(text);
  return s ? "ok" : s.error().chain();
}

// A minimal document with one node; `node` and `top` are spliced in as extra members.
std::string minimal(std::string_view node_extra = R"("monitor_endpoint": "/m.sock")",
                    std::string_view top_extra = "") {
  // The fixed text before node_extra is 102 characters long, so node_extra starts at column 103
  // and the value after "monitor_endpoint": starts at column 123. Changing a space or a name here
  // shifts the columns expected in ReadingErrors. A top_extra must bring its own leading comma,
  // while node_extra must not, and must supply the monitor endpoint for the document to be
  // accepted.
  return std::string(R"({"slot": "s", "name": "n", "backend": "native", "nodes": [{"name": "a", "role": "worker", "mac": "m", )") +
         std::string(node_extra) + R"(, "disk_paths": [], "pflash_paths": [], "log_file": "/l"}], "schematic_id": "x",)" +
         R"( "talos_version": "v", "created_at": "c")" + std::string(top_extra) + "}";
}

}  // namespace

TEST(ClusterStateDocument, FullDocumentReadsAndWritesBackInBothForms) {
  ClusterState s = full_state();
  EXPECT_EQ(s.format, 2u);
  EXPECT_EQ(s.slot, "slot-a");
  EXPECT_EQ(s.backend, Backend::Talosctl);
  EXPECT_EQ(s.owner, ClusterOwner::Desktop);
  EXPECT_EQ(s.bootstrap_status, BootstrapStatus::InProgress);
  // 255 is the highest value the field takes; 256 is refused in ReadingErrors.
  EXPECT_EQ(s.subnet_octet, 255);
  ASSERT_EQ(s.nodes.size(), 2u);
  const NodeState& cp = s.nodes[0];
  EXPECT_EQ(cp.pid, 4000u);
  EXPECT_EQ(cp.pid_start_time, 1700000001u);
  EXPECT_EQ(cp.monitor_endpoint.path(), "/state/clusters/slot-a/cp-1/monitor.sock");
  // An assertion rather than an expectation, because the next line dereferences the optional and
  // asks for its TCP form.
  ASSERT_TRUE(cp.guest_agent_endpoint && !cp.guest_agent_endpoint->is_path());
  EXPECT_EQ(cp.guest_agent_endpoint->tcp().to_string(), "[::1]:7001");
  EXPECT_EQ(cp.bootstrap_endpoint, (ServiceEndpoint{"10.5.0.2", 50000, "cp-1.vault"}));
  // The second endpoint has no tls_authority member, which reads as nullopt and is left out again
  // on writing.
  EXPECT_EQ(cp.core_endpoint, (ServiceEndpoint{"127.0.0.1", 65535, std::nullopt}));
  EXPECT_EQ(cp.disk_paths[1], "/state/clusters/slot-a/cp-1/data \"2\".qcow2");
  EXPECT_EQ(cp.swtpm_socket, "/state/clusters/slot-a/cp-1/tpm.sock");
  EXPECT_EQ(cp.vmnet_helper_pid, 4002u);
  // The monitor endpoint takes two shapes: a plain string is a path, as on the first node, and an
  // object with a tcp member is an address.
  EXPECT_EQ(s.nodes[1].monitor_endpoint.tcp().to_string(), "127.0.0.1:4444");
  EXPECT_EQ(s.vault_device_ca_cert_pem, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

  // An exact text comparison, so member order, the two-space indent, the empty arrays on one line
  // and the escapes are all fixed by it.
  EXPECT_EQ(*encode_cluster_state_pretty(s), kFullPretty);
  EXPECT_EQ(*encode_cluster_state_compact(s), compact(kFullPretty));
  // The compact form reads back to the same record.
  EXPECT_EQ(*parse_cluster_state(compact(kFullPretty)), s);
}

// Absent values fall into two groups on writing. A node's pid, ip, swtpm members and
// vmnet_helper_pid appear as null, while members such as pid_start_time, guest_agent_endpoint,
// owner and subnet_octet are omitted altogether.
TEST(ClusterStateDocument, MinimalDocumentNullAndOmittedRules) {
  auto s = parse_cluster_state(minimal());
  ASSERT_TRUE(s) << s.error().chain();
  // A document without a format member reads as 0, and the text expected below still says 2.
  EXPECT_EQ(s->format, 0u);
  EXPECT_FALSE(s->owner || s->bootstrap_status || s->subnet_octet || s->vault_device_serial);
  EXPECT_FALSE(s->nodes[0].pid || s->nodes[0].ip || s->nodes[0].guest_agent_endpoint);
  const std::string_view expected =
      R"({"format":2,"slot":"s","name":"n","backend":"native","nodes":[{"name":"a","role":"worker","pid":null,)"
      R"("mac":"m","ip":null,"monitor_endpoint":"/m.sock","disk_paths":[],"pflash_paths":[],"log_file":"/l",)"
      R"("swtpm_pid":null,"swtpm_state_dir":null,"swtpm_socket":null,"vmnet_helper_pid":null}],)"
      R"("schematic_id":"x","talos_version":"v","created_at":"c"})";
  EXPECT_EQ(*encode_cluster_state_compact(*s), expected);
  // The caller's record keeps the number it was read with.
  EXPECT_EQ(s->format, 0u);

  // A record holding 7 is also written as format 2, and an empty node list stays on one line as []
  // even in the indented form.
  ClusterState empty = *s;
  empty.nodes.clear();
  empty.format = 7;
  EXPECT_EQ(*encode_cluster_state_pretty(empty),
            "{\n  \"format\": 2,\n  \"slot\": \"s\",\n  \"name\": \"n\",\n  \"backend\": \"native\",\n  \"nodes\": [],\n"
            "  \"schematic_id\": \"x\",\n  \"talos_version\": \"v\",\n  \"created_at\": \"c\"\n}");
}

// Each text must give the record of the minimal document, apart from the change its case applies.
// The array forms list values in member order and may stop early when only optional members
// remain: the node array ends at log_file, its 14th value, and the document array ends at
// created_at, its 11th.
TEST(ClusterStateDocument, ReadsEquivalentForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(ClusterState&)> expect;  // applied to the minimal document's record
  } cases[] = {
      {"format 7 is kept", minimal(R"("monitor_endpoint": "/m.sock")", R"(, "format": 7)"),
       [](ClusterState& s) { s.format = 7; }},
      {"monitor_socket is the monitor endpoint", minimal(R"("monitor_socket": "/m.sock")"), [](ClusterState&) {}},
      {"null optionals are absent",
       minimal(R"("monitor_endpoint": "/m.sock", "pid": null, "pid_start_time": null, "guest_agent_endpoint": null)",
               R"(, "subnet_octet": null, "owner": null)"),
       [](ClusterState&) {}},
      {"unknown members are skipped", minimal(R"("monitor_endpoint": "/m.sock", "future": {"x": [1, 2.5e3]})",
                                              R"(, "later": [null, true, {"a": "b"}])"),
       [](ClusterState&) {}},
      {"tcp endpoint as one-element array", minimal(R"("monitor_endpoint": ["10.0.0.1:5"])"),
       [](ClusterState& s) { s.nodes[0].monitor_endpoint.value = *TcpAddress::parse("10.0.0.1:5"); }},
      {"tcp endpoint ipv6 in canonical form", minimal(R"("monitor_endpoint": {"tcp": "[0:0::1]:05"})"),
       [](ClusterState& s) { s.nodes[0].monitor_endpoint.value = *TcpAddress::parse("[::1]:5"); }},
      {"enum one-entry object form", minimal(R"("monitor_endpoint": "/m.sock")", R"(, "owner": {"cli": null})"),
       [](ClusterState& s) { s.owner = ClusterOwner::Cli; }},
      {"node in array form with null optionals",
       R"({"slot": "s", "name": "n", "backend": "native", "nodes": [["a", "worker", null, null, "m", null, "/m.sock",)"
       R"( null, null, null, null, [], [], "/l"]], "schematic_id": "x", "talos_version": "v", "created_at": "c"})",
       [](ClusterState&) {}},
      {"whole document in array form",
       R"([0, "s", "n", null, null, null, "native", [["a", "worker", null, null, "m", null, "/m.sock", null, null,)"
       R"( null, null, [], [], "/l"]], "x", "v", "c"])",
       [](ClusterState&) {}},
  };
  const ClusterState base = *parse_cluster_state(minimal());
  for (const auto& c : cases) {
    // A fresh copy for each case, so that a change made by one does not carry over into the next.
    ClusterState want = base;
    c.expect(want);
    auto s = parse_cluster_state(c.text);
    ASSERT_TRUE(s) << c.name << ": " << s.error().chain();
    EXPECT_EQ(*s, want) << c.name;
  }
}

// Columns count from 1 and point at the character where reading stopped. A refused endpoint is
// reported at the end of its value: {"tcp": "localhost:5"} begins at column 123 and its closing
// brace is at 144. A repeated member is reported at the closing quote of the second key, and
// monitor_socket counts as a repeat of monitor_endpoint.
TEST(ClusterStateDocument, ReadingErrors) {
  // One message covers every endpoint that is well-formed JSON but matches neither shape, so only
  // the column differs between those cases.
  const std::string untagged = "data did not match any variant of untagged enum ControlEndpoint";
  struct Case {
    std::string text, chain;
  } cases[] = {
      {minimal(R"("monitor_endpoint": "/a", "monitor_socket": "/b")"),
       "duplicate field `monitor_endpoint` at line 1 column 144"},
      {minimal(R"("monitor_endpoint": 5)"), untagged + " at line 1 column 123"},
      {minimal(R"("monitor_endpoint": {"tcp": "localhost:5"})"), untagged + " at line 1 column 144"},
      {minimal(R"("monitor_endpoint": {"tcp": "1.2.3.4"})"), untagged + " at line 1 column 140"},
      {minimal(R"("monitor_endpoint": {"tcp": "1.2.3.4:65536"})"), untagged + " at line 1 column 146"},
      {minimal(R"("monitor_endpoint": {"tcp": "01.2.3.4:5"})"), untagged + " at line 1 column 143"},
      {minimal(R"("monitor_endpoint": {"tcp": "::1:5"})"), untagged + " at line 1 column 138"},
      {minimal(R"("monitor_endpoint": ["1.2.3.4:5", "x"])"), untagged + " at line 1 column 140"},
      {minimal(R"("monitor_endpoint": null)"), untagged + " at line 1 column 126"},
      // A syntax error inside the endpoint keeps its own message.
      {minimal(R"("monitor_endpoint": {"tcp": "1.2.3.4:5",})"), "trailing comma at line 1 column 143"},
      {minimal(R"("monitor_endpoint": "/m")", R"(, "subnet_octet": 256)"),
       "invalid value: integer `256`, expected u8 at line 1 column 267"},
      {minimal(R"("monitor_endpoint": "/m")", R"(, "format": null)"),
       "invalid type: null, expected u32 at line 1 column 262"},
      {minimal(R"("monitor_endpoint": "/m", "role": "leader")"), "duplicate field `role` at line 1 column 134"},
      {R"({"slot": "s", "name": "n", "backend": "qemu"})",
       "unknown variant `qemu`, expected `native` or `talosctl` at line 1 column 44"},
      {R"({"slot": "s", "name": "n", "backend": "native", "nodes": [], "owner": "web", "schematic_id": "x"})",
       "unknown variant `web`, expected one of `tui`, `desktop`, `cli` at line 1 column 75"},
      {R"({"slot": "s", "name": "n", "backend": "native", "nodes": [], "bootstrap_status": "done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `complete`, `failed` at line 1 column 87"},
      {R"([0, "s", "n", null, null, null, "native", [], "x", "v"])",
       "invalid length 10, expected struct ClusterState with 15 elements at line 1 column 55"},
      {R"([0, "s", "n", null, null, null, "native", [], "x", "v", "c", null, null, null, null, 1])",
       "trailing characters at line 1 column 86"},
      {minimal(R"("monitor_endpoint": "/m", "bootstrap_endpoint": ["h"])"),
       "invalid length 1, expected struct ServiceEndpoint with 3 elements at line 1 column 155"},
      {R"({"slot": "s", "name": "n", "backend": "native", "nodes": [["a", "worker", null, null, "m", null, "/m", null,)"
       R"( null, null, null, [], []]]})",
       "invalid length 13, expected struct NodeState with 18 elements at line 1 column 134"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {minimal() + "\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    auto s = parse_cluster_state(c.text);
    ASSERT_FALSE(s) << c.text;
    // Two separate messages are expected, the outer context first and the decoder's own text
    // second, rather than one joined string.
    EXPECT_EQ(s.error().messages(), (std::vector<std::string>{"Failed to parse cluster state", c.chain})) << c.text;
    EXPECT_EQ(s.error().kind(), IoKind::None);
  }
}

// When decoding fails and the text contains "vault_device_id" with its quotes, a longer
// explanation replaces the usual context. The search is over the raw text, not over parsed
// members, which is why a string value triggers it too.
TEST(ClusterStateDocument, LegacyLayoutRule) {
  const std::string legacy_prefix =
      "this cluster state predates the vault_device_id \u2192 slot rename, where 'vault_device_id' held the storage "
      "slot name rather than the vault's identity. There is no migration. If a desktop app manages this slot, "
      "starting it rewrites this file from its own record, so do not destroy it; otherwise remove the slot with "
      "`tolva-dev qemu destroy --name <slot> --force`. `tolva-dev qemu list` says which applies. Underlying "
      "error: ";
  // A missing member is noticed only once the object closes, so the error column, 109, is the
  // length of this text.
  const std::string no_slot = R"({"name": "n", "backend": "native", "nodes": [], "schematic_id": "x", "talos_version": "v", "created_at": "c"})";
  EXPECT_EQ(decode_error_chain(no_slot), "Failed to parse cluster state: missing field `slot` at line 1 column 109");

  // substr(1) drops the opening brace, which the new prefix supplies. The result is 22 characters
  // longer, moving the column from 109 to 131.
  std::string with_legacy = R"({"vault_device_id": 1, )" + no_slot.substr(1);
  auto legacy = parse_cluster_state(with_legacy);
  ASSERT_FALSE(legacy);
  // The explanation and the decoder's text form a single message here, unlike the two messages of
  // an ordinary failure.
  EXPECT_EQ(legacy.error().messages(),
            std::vector<std::string>{legacy_prefix + "missing field `slot` at line 1 column 131"});
  // Also when the quoted key text is a string value.
  std::string in_value = R"({"note": "vault_device_id", )" + no_slot.substr(1);
  // Comparing the first 40 characters is enough to tell the two kinds of message apart, without
  // depending on the column.
  EXPECT_EQ(decode_error_chain(in_value).substr(0, 40), legacy_prefix.substr(0, 40));
  // The quotes are part of the sequence: the bare word does not count.
  std::string bare = R"({"note": "old vault_device_id name", )" + no_slot.substr(1);
  // 29 characters is exactly the length of the expected text.
  EXPECT_EQ(decode_error_chain(bare).substr(0, 29), "Failed to parse cluster state");
  // A document that decodes is never searched.
  EXPECT_TRUE(parse_cluster_state(minimal(R"("monitor_endpoint": "/m")", R"(, "vault_device_id": "old")")));
  // Without the legacy rule: only the decoder's message.
  auto plain = decode_cluster_state_ignoring_legacy_layout(with_legacy);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().messages(), std::vector<std::string>{"missing field `slot` at line 1 column 131"});
}

// The byte 0xFF never occurs in valid UTF-8, so the path has no JSON form and both encoders must
// return an error instead of altered text.
TEST(ClusterStateDocument, WritingRefusesNonUtf8PathsAndKeepsTheRecord) {
  ClusterState s = full_state();
  s.format = 9;
  s.nodes[0].log_file = "/state/\xFF.log";
  for (auto encoded : {encode_cluster_state_pretty(s), encode_cluster_state_compact(s)}) {
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().messages(), std::vector<std::string>{"path contains invalid UTF-8 characters"});
  }
  // The encoders write format 2 without storing it in the caller's record, on failure as well as
  // on success.
  EXPECT_EQ(s.format, 9u);
}

// Accepted input is compared in its canonical form: IPv6 is lower-cased and compressed, and
// leading zeros of a port are dropped, so 0080 becomes 80. Port 0 is valid, but a sign, a missing
// port, a port above 65535, a host name, a zone such as %eth0 and IPv6 without brackets are
// refused. The case with an embedded NUL passes its length, 11, explicitly, since the view would
// otherwise end at 1.2.3.4.
TEST(TcpAddress, ParsesAddressesNotNames) {
  struct Case {
    std::string_view in, canonical;  // empty canonical: refused
  } cases[] = {
      {"127.0.0.1:4444", "127.0.0.1:4444"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:5", "[::1]:5"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"localhost:5", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+5", ""},
      {"1.2.3.4:70000", ""},
      {"1.2.3:5", ""},
      {"::1:5", ""},
      {"[::1]", ""},
      {"[fe80::1%eth0]:5", ""},
      {std::string_view("1.2.3.4\0x:5", 11), ""},
  };
  for (const auto& c : cases) {
    auto a = TcpAddress::parse(c.in);
    // A refusal becomes an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(a ? a->to_string() : "", c.canonical) << c.in;
  }
}
