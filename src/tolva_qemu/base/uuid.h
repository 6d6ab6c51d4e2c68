#pragma once
// Random version-4 UUIDs from the kernel's random source.

#include <string>

#include "tolva_qemu/base/error.h"

namespace tolva_qemu {

// A fresh random version-4 UUID in its simple form: 32 lowercase hex digits, no hyphens.
Result<std::string> random_uuid_simple();

}  // namespace tolva_qemu
