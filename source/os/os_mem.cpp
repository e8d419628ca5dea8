// The allocation convention: file-system-safe first request, then a logged must-not-fail retry.
#include "source/os/os_mem.h"

#include "source/os/log.h"

static void* __os_alloc(size_t size, gfp_t flags) {
  void* p = kmalloc(size, flags);
  if (likely(p)) return p;
  qelt_info("failed to alloc mem: '%llu' bytes, retry", (unsigned long long)size);
  p = kmalloc(size, flags | __GFP_NOFAIL);
  qelt_info("succ to alloc mem: '%llu' bytes", (unsigned long long)size);
  return p;
}

void* os_kmalloc(size_t size) { return __os_alloc(size, GFP_NOFS); }

void* os_kzalloc(size_t size) { return __os_alloc(size, GFP_NOFS | __GFP_ZERO); }

void* os_kzalloc_atomic(size_t size) {
  void* p = kzalloc(size, GFP_ATOMIC);
  if (unlikely(!p)) qelt_info("failed to alloc mem: '%llu' bytes", (unsigned long long)size);
  return p;
}
