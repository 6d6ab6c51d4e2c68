#include "tolva_qemu/helpers/process_identity.h"
