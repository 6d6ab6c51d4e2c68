#include "tolva_qemu/helpers/termination.h"
