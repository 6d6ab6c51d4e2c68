#include "tolva_qemu/host_runtime/host_runtime_lock.h"
