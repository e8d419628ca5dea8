#include "source/os/log.h"

int qelt_trace_level = QELT_LOG_DEFAULT_LEVEL;
