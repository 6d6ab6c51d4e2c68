// Feeds arbitrary bytes to the cluster-state reader and the format guard. Whatever decodes must
// encode in both forms and decode back to the same record (with the format it is written as).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/cluster_state/store.h"

using namespace tolva_qemu::cluster_state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_format_guard(text, "fuzz");
  auto state = parse_cluster_state(text);
  if (!state) return 0;
  auto pretty = encode_cluster_state_pretty(*state);
  auto compact = encode_cluster_state_compact(*state);
  // Decoded paths are UTF-8, so writing cannot fail.
  if (!pretty || !compact) std::abort();
  ClusterState written = *state;
  written.format = CLUSTER_STATE_FORMAT;
  for (const auto* encoded : {&*pretty, &*compact}) {
    auto again = parse_cluster_state(*encoded);
    if (!again || !(*again == written)) std::abort();
    if (!check_format_guard(*encoded, "fuzz")) std::abort();
  }
  return 0;
}
