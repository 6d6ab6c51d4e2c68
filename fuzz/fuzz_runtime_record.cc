// Feeds arbitrary bytes to the runtime.json reader. Whatever decodes must encode and decode back
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolva_qemu/host_runtime/runtime_record.h"

using namespace tolva_qemu::host_runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = parse_runtime_record(text);
  if (!record) {
    if (record.error().kind() != tolva_qemu::IoKind::InvalidData) std::abort();
    return 0;
  }
  auto encoded = encode_runtime_record(*record);
  if (!encoded) std::abort();
  auto again = parse_runtime_record(*encoded);
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
