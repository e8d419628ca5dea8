// Memory allocators. FIRST FORM: plain malloc without reserves or fault hooks; to be completed.
#include "kernel/slab.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

void* kmalloc(size_t size, gfp_t flags) {
  void* p = std::malloc(size ? size : 1);
  if (p && (flags & __GFP_ZERO)) std::memset(p, 0, size);
  return p;
}
void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
void* kcalloc(size_t n, size_t size, gfp_t flags) { return kzalloc(n * size, flags); }
void* kmalloc_array(size_t n, size_t size, gfp_t flags) { return kmalloc(n * size, flags); }
void* krealloc(const void* p, size_t new_size, gfp_t) { return std::realloc(const_cast<void*>(p), new_size); }
void kfree(const void* p) { std::free(const_cast<void*>(p)); }
void kfree_sensitive(const void* p) { kfree(p); }
size_t ksize(const void* p) { return p ? malloc_usable_size(const_cast<void*>(p)) : 0; }
char* kstrdup(const char* s, gfp_t flags) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(kmalloc(n, flags));
  if (d) std::memcpy(d, s, n);
  return d;
}
char* kstrndup(const char* s, size_t max, gfp_t flags) {
  if (!s) return nullptr;
  size_t n = strnlen(s, max);
  char* d = static_cast<char*>(kmalloc(n + 1, flags));
  if (d) {
    std::memcpy(d, s, n);
    d[n] = 0;
  }
  return d;
}
void* kmemdup(const void* src, size_t len, gfp_t flags) {
  void* d = kmalloc(len, flags);
  if (d) std::memcpy(d, src, len);
  return d;
}
void* vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
void* vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void* __vmalloc(unsigned long size, gfp_t flags) { return kmalloc(size, flags); }
void vfree(const void* p) { kfree(p); }
void* kvmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
void* kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void* p) { kfree(p); }
bool is_vmalloc_addr(const void*) { return false; }
