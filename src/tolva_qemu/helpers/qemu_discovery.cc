#include "tolva_qemu/helpers/qemu_discovery.h"
