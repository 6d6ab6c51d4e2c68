#include "supervision.h"
