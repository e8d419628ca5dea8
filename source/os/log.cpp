/*
 * Defines the one trace level that gates the levelled log macros.
 */
#include "source/os/log.h"

std::atomic<int> qelt_trace_level{QELT_LOG_DEFAULT_LEVEL};
