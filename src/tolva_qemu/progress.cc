#include "tolva_qemu/progress.h"
