#include "tolva_qemu/helpers/cluster_cleanup.h"
