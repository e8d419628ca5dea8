#include "source/os/log.h"

int qelt_trace_level = 3;
