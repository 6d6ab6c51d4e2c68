#include "tolva_qemu/cluster_state/store.h"
