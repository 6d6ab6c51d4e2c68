#include "tolva_qemu/host_runtime/runtime_record.h"
