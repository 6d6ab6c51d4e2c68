#include "tolva_qemu/host_runtime/storage_root.h"
