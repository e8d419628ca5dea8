// The module's allocation convention: sleeping requests never fail (they log and retry as
// must-not-fail), so callers do not test them; only the atomic variant can return none.
#pragma once

#include "kernel/slab.h"
#include "kernel/types.h"

// Memory that is not zeroed; never none.
void* os_kmalloc(size_t size);
// Zeroed memory; never none.
void* os_kzalloc(size_t size);
// Zeroed memory from atomic context (no sleeping); none when the allocator fails.
void* os_kzalloc_atomic(size_t size);
