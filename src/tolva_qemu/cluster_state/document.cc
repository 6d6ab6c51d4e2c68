/*
 * Maps the cluster-state structs to JSON and back by means of codecs: each record has a constexpr
 * table that ties a key to a member, a value codec, and whether the key may be missing and is
 * written when empty. Decoding and encoding both walk the same tables, so a change to one entry
 * alters what is accepted and what is stored at once. Text comes in through the two decode
 * functions, which differ only in how they word a failure. It goes out through two encoders that
 * share one helper, where the format number is stamped. Nothing here touches files or the config
 * store, and no state is kept between calls.
 */
#include "tolva_qemu/cluster_state/document.h"

#include <fmt/format.h>

#include <array>

#include "tolva_qemu/base/json.h"

namespace tolva_qemu::cluster_state {

namespace {

using json::Emit;
using json::field;
using json::Need;

// ---- Socket addresses ----------------------------------------------------------------------

struct SocketAddressCodec {
  using type = TcpAddress;
  // The output is assigned only after the text has parsed, so a failed read leaves the caller's
  // value as it was. A string that is not an address is a decode error of its own, distinct from a
  // value that is not a string.
  static json::DecodeStatus read(json::Decoder& d, TcpAddress& out) {
    std::string text;
    if (auto s = d.read_string(text, "socket address"); !s) return s;
    auto addr = TcpAddress::parse(text);
    if (!addr) return json::fail(d.error("invalid socket address syntax"));
    out = *addr;
    return {};
  }
  static void write(json::Writer& w, const TcpAddress& v) { w.string(v.to_string()); }
};

// The Tcp shape of a ControlEndpoint: {"tcp": "<address>"} (or its one-element array form).
struct TcpShape {
  TcpAddress tcp;
};
struct TcpShapeCodec : json::Record<TcpShape, TcpShapeCodec> {
  static constexpr std::string_view name = "Tcp";
  static std::span<const json::Field<TcpShape>> fields();
};
// The table comes after the codec's declaration, and fields() after the table. The returned span
// refers to this namespace-scope array, so it stays valid for the whole run; a table local to the
// function would leave it dangling.
constexpr json::Field<TcpShape> kTcpShapeFields[] = {
    field<SocketAddressCodec, &TcpShape::tcp>("tcp", Need::Required),
};
std::span<const json::Field<TcpShape>> TcpShapeCodec::fields() { return kTcpShapeFields; }

// No tag says which variant a ControlEndpoint is: a string is a Path; anything else must have
// the Tcp shape. The whole value is read (and its syntax checked) before the shapes are tried,
// so a syntax error keeps its own message and a shape mismatch gets one message for both.
struct ControlEndpointCodec {
  using type = ControlEndpoint;
  // The first character settles the variant. Any string becomes a Path, even one that looks like
  // host:port, and is never tried as an address. An address is recognised only inside the Tcp
  // shape.
  static json::DecodeStatus read(json::Decoder& d, ControlEndpoint& out) {
    auto c = d.peek();
    if (c == '"') {
      Path path;
      if (auto s = d.read_string(path, "path string"); !s) return s;
      out.value = std::move(path);
      return {};
    }
    // The start is remembered because the value is read twice: skip_value moves the outer decoder
    // past it, then a second decoder works on just that slice. A value from offset 20 up to 45 is
    // replayed as substr(20, 25). On success the outer decoder already stands behind the value and
    // needs no further step.
    size_t start = d.offset();
    if (auto s = d.skip_value(); !s) return s;
    TcpShape shape;
    json::Decoder replay(d.text().substr(start, d.offset() - start));
    // Both conditions count: the shape must decode and the slice must be used up. The inner error
    // is dropped, so {"tcp": "nonsense"} ends in the message below and not in the one about socket
    // address syntax.
    if (TcpShapeCodec::read(replay, shape) && replay.finish()) {
      out.value = shape.tcp;
      return {};
    }
    d.peek();
    return json::fail(d.error("data did not match any variant of untagged enum ControlEndpoint"));
  }
  // A path is written as a bare string and an address under the Tcp shape, the very distinction
  // read decides by. Writing an address as a bare string would bring it back as a Path.
  static void write(json::Writer& w, const ControlEndpoint& v) {
    if (v.is_path()) {
      w.path(v.path());
    } else {
      TcpShapeCodec::write(w, TcpShape{v.tcp()});
    }
  }
};

// ---- Enumerations --------------------------------------------------------------------------

struct BackendCodec : json::Enum<Backend, BackendCodec> {
  static constexpr std::string_view type_name = "Backend";
  // Only position ties a name to its enumerator, here and in the enumerations below:
  // Backend::Native is 0 and pairs with "native". Reordering either side without the other would
  // silently change the meaning of stored documents.
  static constexpr std::array<std::string_view, 2> names = {"native", "talosctl"};
};
struct OwnerCodec : json::Enum<ClusterOwner, OwnerCodec> {
  static constexpr std::string_view type_name = "ClusterOwner";
  static constexpr std::array<std::string_view, 3> names = {"tui", "desktop", "cli"};
};
struct BootstrapStatusCodec : json::Enum<BootstrapStatus, BootstrapStatusCodec> {
  static constexpr std::string_view type_name = "BootstrapStatus";
  static constexpr std::array<std::string_view, 4> names = {"pending", "in_progress", "complete", "failed"};
};
struct RoleCodec : json::Enum<NodeRole, RoleCodec> {
  static constexpr std::string_view type_name = "NodeRole";
  static constexpr std::array<std::string_view, 2> names = {"controlplane", "worker"};
};

// ---- Records -------------------------------------------------------------------------------
// Declaration order is reading order for the array form and writing order for both forms.
// Emit::Always on an optional writes null when it is absent; OmitWhenAbsent leaves it out.

struct ServiceEndpointCodec : json::Record<ServiceEndpoint, ServiceEndpointCodec> {
  static constexpr std::string_view name = "ServiceEndpoint";
  static std::span<const json::Field<ServiceEndpoint>> fields();
};
constexpr json::Field<ServiceEndpoint> kServiceEndpointFields[] = {
    field<json::Text, &ServiceEndpoint::dial_host>("dial_host", Need::Required),
    field<json::U16, &ServiceEndpoint::dial_port>("dial_port", Need::Required),
    field<json::Optional<json::Text>, &ServiceEndpoint::tls_authority>("tls_authority", Need::Optional,
                                                                       Emit::OmitWhenAbsent),
};
std::span<const json::Field<ServiceEndpoint>> ServiceEndpointCodec::fields() { return kServiceEndpointFields; }

struct NodeStateCodec : json::Record<NodeState, NodeStateCodec> {
  static constexpr std::string_view name = "NodeState";
  static std::span<const json::Field<NodeState>> fields();
};
// A field inserted in the middle shifts the later elements of the array form; pid_start_time is
// the fourth element, for example, and mac the fifth. An older monitor_socket string needs no
// conversion, since the endpoint codec reads any string as a Path. The older key is the argument
// after the emit mode, which is why Emit::Always is spelled out there.
constexpr json::Field<NodeState> kNodeStateFields[] = {
    field<json::Text, &NodeState::name>("name", Need::Required),
    field<RoleCodec, &NodeState::role>("role", Need::Required),
    field<json::Optional<json::U32>, &NodeState::pid>("pid", Need::Optional),
    field<json::Optional<json::U64>, &NodeState::pid_start_time>("pid_start_time", Need::Optional,
                                                                 Emit::OmitWhenAbsent),
    field<json::Text, &NodeState::mac>("mac", Need::Required),
    field<json::Optional<json::Text>, &NodeState::ip>("ip", Need::Optional),
    // Documents written before the endpoint could be TCP call it monitor_socket.
    field<ControlEndpointCodec, &NodeState::monitor_endpoint>("monitor_endpoint", Need::Required, Emit::Always,
                                                              "monitor_socket"),
    field<json::Optional<ControlEndpointCodec>, &NodeState::guest_agent_endpoint>(
        "guest_agent_endpoint", Need::Optional, Emit::OmitWhenAbsent),
    field<json::Optional<ServiceEndpointCodec>, &NodeState::bootstrap_endpoint>("bootstrap_endpoint", Need::Optional,
                                                                                Emit::OmitWhenAbsent),
    field<json::Optional<ServiceEndpointCodec>, &NodeState::core_endpoint>("core_endpoint", Need::Optional,
                                                                           Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &NodeState::windows_job_name>("windows_job_name", Need::Optional,
                                                                    Emit::OmitWhenAbsent),
    field<json::List<json::PathText>, &NodeState::disk_paths>("disk_paths", Need::Required),
    field<json::List<json::PathText>, &NodeState::pflash_paths>("pflash_paths", Need::Required),
    field<json::PathText, &NodeState::log_file>("log_file", Need::Required),
    field<json::Optional<json::U32>, &NodeState::swtpm_pid>("swtpm_pid", Need::Optional),
    field<json::Optional<json::PathText>, &NodeState::swtpm_state_dir>("swtpm_state_dir", Need::Optional),
    field<json::Optional<json::PathText>, &NodeState::swtpm_socket>("swtpm_socket", Need::Optional),
    field<json::Optional<json::U32>, &NodeState::vmnet_helper_pid>("vmnet_helper_pid", Need::Optional),
};
std::span<const json::Field<NodeState>> NodeStateCodec::fields() { return kNodeStateFields; }

struct ClusterStateCodec : json::Record<ClusterState, ClusterStateCodec> {
  static constexpr std::string_view name = "ClusterState";
  static std::span<const json::Field<ClusterState>> fields();
};
// The slot is required, so a document that has only the older vault_device_id fails to decode;
// parse_cluster_state relies on that failure to explain the old layout. A missing format leaves
// the struct's default of 0 in place.
constexpr json::Field<ClusterState> kClusterStateFields[] = {
    // Absent: format 0 (the documents from before the number existed). null is refused.
    field<json::U32, &ClusterState::format>("format", Need::Optional),
    field<json::Text, &ClusterState::slot>("slot", Need::Required),
    field<json::Text, &ClusterState::name>("name", Need::Required),
    field<json::Optional<json::Text>, &ClusterState::vault_device_serial>("vault_device_serial", Need::Optional,
                                                                          Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &ClusterState::guest_vault_device_id>("guest_vault_device_id", Need::Optional,
                                                                            Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &ClusterState::guest_ca_fingerprint>("guest_ca_fingerprint", Need::Optional,
                                                                           Emit::OmitWhenAbsent),
    field<BackendCodec, &ClusterState::backend>("backend", Need::Required),
    field<json::List<NodeStateCodec>, &ClusterState::nodes>("nodes", Need::Required),
    field<json::Text, &ClusterState::schematic_id>("schematic_id", Need::Required),
    field<json::Text, &ClusterState::talos_version>("talos_version", Need::Required),
    field<json::Text, &ClusterState::created_at>("created_at", Need::Required),
    field<json::Optional<OwnerCodec>, &ClusterState::owner>("owner", Need::Optional, Emit::OmitWhenAbsent),
    field<json::Optional<BootstrapStatusCodec>, &ClusterState::bootstrap_status>("bootstrap_status", Need::Optional,
                                                                                 Emit::OmitWhenAbsent),
    field<json::Optional<json::Text>, &ClusterState::vault_device_ca_cert_pem>(
        "vault_device_ca_cert_pem", Need::Optional, Emit::OmitWhenAbsent),
    field<json::Optional<json::U8>, &ClusterState::subnet_octet>("subnet_octet", Need::Optional,
                                                                 Emit::OmitWhenAbsent),
};
std::span<const json::Field<ClusterState>> ClusterStateCodec::fields() { return kClusterStateFields; }

// Before the rename, `vault_device_id` held the slot name; such a document cannot decode, and
// the person reading the error needs to know why and what (not) to do about it.
constexpr std::string_view kLegacyLayout =
    "this cluster state predates the vault_device_id → slot rename, where 'vault_device_id' held the "
    "storage slot name rather than the vault's identity. There is no migration. If a desktop app manages "
    "this slot, starting it rewrites this file from its own record, so do not destroy it; otherwise remove "
    "the slot with `tolva-dev qemu destroy --name <slot> --force`. `tolva-dev qemu list` says which "
    "applies. Underlying error: ";

// Works on a copy so that the caller's state keeps the format it was read with: a state read as 0
// is stored as 2 but stays 0 in memory. The stamp would also lower a higher number, so the savers
// run check_format_guard on the existing document before they encode. They also encode before
// writing, so a failure here leaves the stored document untouched.
Result<std::string> encode(const ClusterState& state, json::Writer::Style style) {
  ClusterState copy = state;
  copy.format = CLUSTER_STATE_FORMAT;
  return json::encode<ClusterStateCodec>(copy, style);
}

}  // namespace

// The decoder's text is passed on with nothing added. find_cluster_slot drops the error and goes
// on to the next slot, so the long legacy advice would serve nobody there.
Result<ClusterState> decode_cluster_state_ignoring_legacy_layout(std::string_view text) {
  auto state = json::decode<ClusterStateCodec>(text);
  if (!state) return fail(Error::plain(state.error().text()));
  return std::move(*state);
}

// Decoding comes first, and the text is searched only once that has failed: a document that
// decodes is accepted whatever strings it contains.
Result<ClusterState> parse_cluster_state(std::string_view text) {
  auto state = json::decode<ClusterStateCodec>(text);
  if (state) return std::move(*state);
  // The search covers the raw text, at any depth, and the opening quote is part of the pattern:
  // "guest_vault_device_id" does not match, because there the quote precedes guest. The decoder's
  // error is appended, so the actual cause stays visible.
  if (text.find("\"vault_device_id\"") != std::string_view::npos)
    return fail(Error::plain(std::string(kLegacyLayout) + state.error().text()));
  return fail(Error::plain(state.error().text()).context("Failed to parse cluster state"));
}

Result<std::string> encode_cluster_state_pretty(const ClusterState& state) {
  return encode(state, json::Writer::Style::Indented);
}

// With a config store attached, save_cluster_state puts this form in the store first and then
// mirrors the indented form to the file; both carry the same fields and format number.
Result<std::string> encode_cluster_state_compact(const ClusterState& state) {
  return encode(state, json::Writer::Style::Compact);
}

}  // namespace tolva_qemu::cluster_state
