#include "tolva_qemu/cluster_state/document.h"
