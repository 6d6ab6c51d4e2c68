#include "tolva_qemu/helpers/process_table.h"
