#include "tolva_qemu/vm/monitor.h"
