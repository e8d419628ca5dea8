// Memory: the kmalloc family with GFP flags, vmalloc, slab caches, mempools with a real reserve,
// and pages. Tests make chosen requests fail through kernel/host/kfault.h.
#pragma once

#include "kernel/types.h"

// GFP flags, with the kernel's meanings for this platform: __GFP_DIRECT_RECLAIM means the
// request may sleep; __GFP_NOFAIL never fails; GFP_ATOMIC may fail.
#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_ZERO 0x100u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define ___GFP_NOWARN 0x2000u
#define ___GFP_RETRY_MAYFAIL 0x4000u
#define ___GFP_NOFAIL 0x8000u
#define ___GFP_NORETRY 0x10000u
#define ___GFP_MEMALLOC 0x20000u
#define ___GFP_NOMEMALLOC 0x80000u
#define ___GFP_ACCOUNT 0x400000u

#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
#define __GFP_RECLAIM ((gfp_t)(___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM))
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_RETRY_MAYFAIL ((gfp_t)___GFP_RETRY_MAYFAIL)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_ACCOUNT ((gfp_t)___GFP_ACCOUNT)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_HIGHUSER GFP_USER
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)

static inline bool gfpflags_allow_blocking(gfp_t f) { return (f & __GFP_DIRECT_RECLAIM) != 0; }

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define KMALLOC_MAX_SIZE (1UL << 22)

// A zero-byte request gets ZERO_SIZE_PTR: not NULL, but faults on any access; kfree takes it.
#define ZERO_SIZE_PTR (reinterpret_cast<void*>(16))
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Requests above KMALLOC_MAX_SIZE fail unless they are must-not-fail.
void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
void* kcalloc(size_t n, size_t size, gfp_t flags);
void* kmalloc_array(size_t n, size_t size, gfp_t flags);
void* krealloc(const void* p, size_t new_size, gfp_t flags);
void kfree(const void* p);
void kfree_sensitive(const void* p);
size_t ksize(const void* p);
char* kstrdup(const char* s, gfp_t flags);
char* kstrndup(const char* s, size_t max, gfp_t flags);
void* kmemdup(const void* src, size_t len, gfp_t flags);
static inline void* kmalloc_node(size_t size, gfp_t flags, int) { return kmalloc(size, flags); }
static inline void* kzalloc_node(size_t size, gfp_t flags, int) { return kzalloc(size, flags); }

void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t flags);
void vfree(const void* p);
void* kvmalloc(size_t size, gfp_t flags);
void* kvzalloc(size_t size, gfp_t flags);
void* kvmalloc_array(size_t n, size_t size, gfp_t flags);
void* kvcalloc(size_t n, size_t size, gfp_t flags);
void kvfree(const void* p);
bool is_vmalloc_addr(const void* p);

// Slab caches: fixed-size objects, built by the constructor (when given) as they are handed
// out. Destroying a cache with objects still out warns and keeps the cache. Creating a
// SLAB_PANIC cache that fails is a BUG.
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_MEM_SPREAD 0x00100000u
#define SLAB_ACCOUNT 0x04000000u
#define SLAB_PANIC 0x00040000u

struct kmem_cache;
struct kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, unsigned long flags,
                                     void (*ctor)(void*));
struct kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned int size, unsigned int align,
                                              unsigned long flags, unsigned int useroffset, unsigned int usersize,
                                              void (*ctor)(void*));
void* kmem_cache_alloc(struct kmem_cache* s, gfp_t flags);
void* kmem_cache_zalloc(struct kmem_cache* s, gfp_t flags);
void kmem_cache_free(struct kmem_cache* s, void* p);
void kmem_cache_destroy(struct kmem_cache* s);
unsigned int kmem_cache_size(struct kmem_cache* s);
const char* kmem_cache_name(struct kmem_cache* s);
long kmem_cache_live_objects(struct kmem_cache* s);  // objects handed out, not yet freed

// Mempools: a reserve of min_nr pre-allocated elements that serves when the allocator fails.
// A sleeping allocation (flags allow blocking) waits for an element to come back; a non-blocking
// one may fail.
typedef void* (*mempool_alloc_t)(gfp_t gfp_mask, void* pool_data);
typedef void (*mempool_free_t)(void* element, void* pool_data);
struct mempool_s;
typedef struct mempool_s mempool_t;
mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data);
mempool_t* mempool_create_slab_pool(int min_nr, struct kmem_cache* kc);
mempool_t* mempool_create_kmalloc_pool(int min_nr, size_t size);
void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask);
void mempool_free(void* element, mempool_t* pool);
void mempool_destroy(mempool_t* pool);
int mempool_reserve_count(mempool_t* pool);  // elements in the reserve now (for tests and views)
void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data);
void mempool_kfree(void* element, void* pool_data);

// The machine's memory, in pages.
unsigned long totalram_pages();

// Pages: one page is PAGE_SIZE bytes, page-aligned; struct page is a header kept beside it.
// virt_to_page works for addresses inside memory from alloc_pages and __get_free_page.
struct page;
struct page* alloc_page(gfp_t gfp_mask);
struct page* alloc_pages(gfp_t gfp_mask, unsigned int order);
void __free_page(struct page* p);
void __free_pages(struct page* p, unsigned int order);
unsigned long __get_free_page(gfp_t gfp_mask);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_page(unsigned long addr);
void* page_address(const struct page* p);
struct page* virt_to_page(const void* addr);             // NULL for other memory
struct page* nth_page(struct page* p, unsigned long n);  // the n-th page of an allocation
