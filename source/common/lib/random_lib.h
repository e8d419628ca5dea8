// Random numbers for ids and jitter.
#pragma once

#include "kernel/types.h"

// A non-negative 32-bit integer (0 to 2147483647) from the kernel's random generator.
s32 random_get_next_int();
