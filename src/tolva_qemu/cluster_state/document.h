#pragma once
// The cluster-state document: one local cluster of QEMU VMs (the vault), its slot, name and
// backend, and for every node the processes, sockets, files and endpoints that belong to it.
// Pure values and their JSON forms: indented for the file, compact for the config store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolva_qemu/base/error.h"
#include "tolva_qemu/base/path.h"
#include "tolva_qemu/vm/endpoint.h"

namespace tolva_qemu::cluster_state {

inline constexpr uint32_t CLUSTER_STATE_FORMAT = 2;

enum class Backend { Native, Talosctl };
enum class ClusterOwner { Tui, Desktop, Cli };
enum class BootstrapStatus { Pending, InProgress, Complete, Failed };
enum class NodeRole { Controlplane, Worker };

// Node endpoints are the monitor client's address type; the document only stores them.
using vm::ControlEndpoint;
using vm::TcpAddress;

struct ServiceEndpoint {
  std::string dial_host;
  uint16_t dial_port = 0;
  std::optional<std::string> tls_authority;

  bool operator==(const ServiceEndpoint&) const = default;
};

struct NodeState {
  std::string name;
  NodeRole role = NodeRole::Controlplane;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> pid_start_time;
  std::string mac;
  std::optional<std::string> ip;
  ControlEndpoint monitor_endpoint;
  std::optional<ControlEndpoint> guest_agent_endpoint;
  std::optional<ServiceEndpoint> bootstrap_endpoint;
  std::optional<ServiceEndpoint> core_endpoint;
  std::optional<std::string> windows_job_name;
  std::vector<Path> disk_paths;
  std::vector<Path> pflash_paths;
  Path log_file;
  std::optional<uint32_t> swtpm_pid;
  std::optional<Path> swtpm_state_dir;
  std::optional<Path> swtpm_socket;
  std::optional<uint32_t> vmnet_helper_pid;

  bool operator==(const NodeState&) const = default;
};

struct ClusterState {
  uint32_t format = 0;  // as read; always written as CLUSTER_STATE_FORMAT
  std::string slot;
  std::string name;
  std::optional<std::string> vault_device_serial;
  std::optional<std::string> guest_vault_device_id;
  std::optional<std::string> guest_ca_fingerprint;
  Backend backend = Backend::Native;
  std::vector<NodeState> nodes;
  std::string schematic_id;
  std::string talos_version;
  std::string created_at;
  std::optional<ClusterOwner> owner;
  std::optional<BootstrapStatus> bootstrap_status;
  std::optional<std::string> vault_device_ca_cert_pem;
  std::optional<uint8_t> subnet_octet;

  bool operator==(const ClusterState&) const = default;
};

// Decodes one document. On failure: the legacy-layout message when the text holds
// "vault_device_id" (with quotes), else "Failed to parse cluster state" over the decoder error.
Result<ClusterState> parse_cluster_state(std::string_view text);

// Decodes without the legacy-layout rule (the config-store scan of find_cluster_slot).
Result<ClusterState> decode_cluster_state_ignoring_legacy_layout(std::string_view text);

// File form: indented by two spaces, no line feed after the final brace. Format written as 2.
Result<std::string> encode_cluster_state_pretty(const ClusterState& state);
// Config-store form: no whitespace at all.
Result<std::string> encode_cluster_state_compact(const ClusterState& state);

}  // namespace tolva_qemu::cluster_state
