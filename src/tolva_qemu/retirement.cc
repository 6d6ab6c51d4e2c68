#include "tolva_qemu/retirement.h"
