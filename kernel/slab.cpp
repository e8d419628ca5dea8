// Memory allocators over the C library. kmalloc memory is plain malloc memory, so the address
// sanitizer sees every object; caches and pools add their bookkeeping around it. The fault
// hooks make chosen requests fail; __GFP_NOFAIL requests never fail and retry instead.
#include "kernel/slab.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/kfault.h"
#include "kernel/mm_types.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/wait.h"

// --- fault hooks ------------------------------------------------------------------------------

namespace {

// One armed hook: the name it matches (empty: any) and the failures left (< 0: until cleared).
struct fault_rule {
  std::string name;
  bool any;
  int count;
};

struct fault_state {
  std::mutex lock;
  std::vector<fault_rule> cache_create;
  std::vector<fault_rule> cache_alloc;
  std::vector<fault_rule> pool_create;
};

fault_state& faults() {
  static fault_state* f = new fault_state();
  return *f;
}

std::atomic<int> g_kmalloc_fail{0};
std::atomic<int> g_named_rules_armed{0};

// Consumes one failure from the kmalloc hook; true when this request must fail.
bool kmalloc_should_fail(gfp_t flags) {
  if (flags & __GFP_NOFAIL) return false;
  int c = g_kmalloc_fail.load(std::memory_order_relaxed);
  while (c != 0) {
    if (c < 0) return true;
    if (g_kmalloc_fail.compare_exchange_weak(c, c - 1)) return true;
  }
  return false;
}

bool named_should_fail(std::vector<fault_rule>& rules, const char* name) {
  if (g_named_rules_armed.load(std::memory_order_relaxed) == 0) return false;
  fault_state& f = faults();
  std::lock_guard<std::mutex> g(f.lock);
  for (auto& r : rules) {
    if (r.count == 0) continue;
    if (!r.any && (!name || r.name != name)) continue;
    if (r.count > 0) r.count--;
    return true;
  }
  return false;
}

void named_arm(std::vector<fault_rule>& rules, const char* name, int count) {
  fault_state& f = faults();
  std::lock_guard<std::mutex> g(f.lock);
  fault_rule r{name ? name : "", name == nullptr, count};
  for (auto& old : rules) {
    if (old.any == r.any && old.name == r.name) {
      old.count = count;
      g_named_rules_armed.fetch_add(1);
      return;
    }
  }
  rules.push_back(r);
  g_named_rules_armed.fetch_add(1);
}

}  // namespace

void kfault_fail_kmalloc(int count) { g_kmalloc_fail.store(count); }
void kfault_fail_cache_create(const char* name, int count) { named_arm(faults().cache_create, name, count); }
void kfault_fail_cache_alloc(const char* name, int count) { named_arm(faults().cache_alloc, name, count); }
void kfault_fail_mempool_create(const char* cache_name, int count) {
  named_arm(faults().pool_create, cache_name, count);
}
void kfault_clear_memory() {
  g_kmalloc_fail.store(0);
  fault_state& f = faults();
  std::lock_guard<std::mutex> g(f.lock);
  f.cache_create.clear();
  f.cache_alloc.clear();
  f.pool_create.clear();
  g_named_rules_armed.store(0);
}

// --- the kmalloc family -----------------------------------------------------------------------

namespace {

// Allocates with the C library; a must-not-fail request retries until it gets memory.
void* raw_alloc(size_t size, size_t align, gfp_t flags) {
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, align, size) != 0) {
      p = nullptr;
    }
    if (p || !(flags & __GFP_NOFAIL)) {
      // The allocator's slack past the request is zeroed too: krealloc keeps the whole usable
      // size, and a zeroing grow must not surface what the slack held before.
      if (p) {
        const size_t usable = malloc_usable_size(p);
        const size_t from = (flags & __GFP_ZERO) ? 0 : size;
        if (usable > from) std::memset(static_cast<char*>(p) + from, 0, usable - from);
      }
      return p;
    }
    cond_resched();
  }
}

void warn_failed(const char* what, size_t size, gfp_t flags) {
  if (flags & __GFP_NOWARN) return;
  printk_ratelimited(KERN_WARNING "%s: allocation failure: %zu bytes, gfp 0x%x\n", what, size, flags);
}

}  // namespace

void* kmalloc(size_t size, gfp_t flags) {
  if (size == 0) return ZERO_SIZE_PTR;
  // Too large for kmalloc: the kernel refuses; a must-not-fail caller still gets its memory.
  if (size > KMALLOC_MAX_SIZE && !(flags & __GFP_NOFAIL)) {
    warn_failed("kmalloc", size, flags);
    return nullptr;
  }
  if (kmalloc_should_fail(flags)) return nullptr;
  void* p = raw_alloc(size, 0, flags);
  if (!p) warn_failed("kmalloc", size, flags);
  return p;
}

void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void* kmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
  return kmalloc(bytes, flags);
}

void* kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }

void* krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (new_size == 0) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  size_t old_size = ksize(p);
  if (old_size >= new_size) return const_cast<void*>(p);
  void* n = kmalloc(new_size, flags & ~__GFP_ZERO);
  if (!n) return nullptr;  // the old object stays valid
  if (old_size) std::memcpy(n, p, old_size);
  if (flags & __GFP_ZERO) std::memset(static_cast<char*>(n) + old_size, 0, new_size - old_size);
  kfree(p);
  return n;
}

void kfree(const void* p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  std::free(const_cast<void*>(p));
}

void kfree_sensitive(const void* p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  memzero_explicit(const_cast<void*>(p), ksize(p));
  kfree(p);
}

size_t ksize(const void* p) {
  if (ZERO_OR_NULL_PTR(p)) return 0;
  return malloc_usable_size(const_cast<void*>(p));
}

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
  if (d && len) std::memcpy(d, src, len);
  return d;
}

// --- vmalloc ----------------------------------------------------------------------------------
// Page-aligned memory; the set of live areas answers is_vmalloc_addr.

namespace {
struct vm_registry {
  std::mutex lock;
  std::set<const void*> areas;
};
vm_registry& vmr() {
  static vm_registry* r = new vm_registry();
  return *r;
}
}  // namespace

void* __vmalloc(unsigned long size, gfp_t flags) {
  if (size == 0) return nullptr;
  if (kmalloc_should_fail(flags)) return nullptr;
  void* p = raw_alloc(size, PAGE_SIZE, flags);
  if (!p) {
    warn_failed("vmalloc", size, flags);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(vmr().lock);
  vmr().areas.insert(p);
  return p;
}

void* vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL); }
void* vzalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_ZERO); }

bool is_vmalloc_addr(const void* p) {
  if (!p) return false;
  std::lock_guard<std::mutex> g(vmr().lock);
  auto it = vmr().areas.upper_bound(p);
  if (it == vmr().areas.begin()) return false;
  --it;
  return static_cast<const char*>(p) < static_cast<const char*>(*it) + malloc_usable_size(const_cast<void*>(*it));
}

void vfree(const void* p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  {
    std::lock_guard<std::mutex> g(vmr().lock);
    vmr().areas.erase(p);
  }
  std::free(const_cast<void*>(p));
}

// Small requests come from kmalloc, large ones (or a failed kmalloc) from vmalloc.
void* kvmalloc(size_t size, gfp_t flags) {
  if (size <= PAGE_SIZE) return kmalloc(size, flags);
  void* p = kmalloc(size, flags | __GFP_NOWARN);
  if (p) return p;
  return __vmalloc(size, flags);
}
void* kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
void* kvmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
  return kvmalloc(bytes, flags);
}
void* kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }

void kvfree(const void* p) {
  if (is_vmalloc_addr(p))
    vfree(p);
  else
    kfree(p);
}

// --- slab caches ------------------------------------------------------------------------------

struct kmem_cache {
  char* name;
  unsigned int size;
  unsigned int align;
  unsigned long flags;
  void (*ctor)(void*);
  std::atomic<long> live;  // objects handed out and not yet freed
};

namespace {
unsigned int cache_align(unsigned int align, unsigned long flags) {
  unsigned int a = align ? align : (unsigned int)alignof(std::max_align_t);
  if ((flags & SLAB_HWCACHE_ALIGN) && a < 64) a = 64;
  if (a < sizeof(void*)) a = sizeof(void*);
  // posix_memalign wants a power of two.
  while (a & (a - 1)) a += a & -a;
  return a;
}
}  // namespace

struct kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, unsigned long flags,
                                     void (*ctor)(void*)) {
  struct kmem_cache* s = nullptr;
  char* copy = nullptr;
  if (!name || size == 0 || named_should_fail(faults().cache_create, name)) goto fail;
  copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  s = static_cast<struct kmem_cache*>(std::malloc(sizeof(struct kmem_cache)));
  if (!copy || !s) goto fail;
  std::strcpy(copy, name);
  new (s) kmem_cache();
  s->name = copy;
  s->size = size;
  s->align = cache_align(align, flags);
  s->flags = flags;
  s->ctor = ctor;
  s->live.store(0);
  return s;
fail:
  std::free(copy);
  std::free(s);
  if (flags & SLAB_PANIC) __bug(__FILE__, __LINE__, "kmem_cache_create: cannot create a SLAB_PANIC cache");
  return nullptr;
}

struct kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned int size, unsigned int align,
                                              unsigned long flags, unsigned int, unsigned int, void (*ctor)(void*)) {
  return kmem_cache_create(name, size, align, flags, ctor);
}

void* kmem_cache_alloc(struct kmem_cache* s, gfp_t flags) {
  if (!(flags & __GFP_NOFAIL) && named_should_fail(faults().cache_alloc, s->name)) return nullptr;
  // Objects go back to the C library when freed, so each new one is built by the constructor.
  gfp_t raw = s->ctor ? (flags & ~__GFP_ZERO) : flags;
  void* p = raw_alloc(s->size, s->align, raw);
  if (!p) {
    warn_failed(s->name, s->size, flags);
    return nullptr;
  }
  if (s->ctor) s->ctor(p);
  s->live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* kmem_cache_zalloc(struct kmem_cache* s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }

void kmem_cache_free(struct kmem_cache* s, void* p) {
  if (!p) return;
  s->live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void kmem_cache_destroy(struct kmem_cache* s) {
  if (!s) return;
  long live = s->live.load();
  if (live != 0) {
    // Objects still out: keep the cache so that their later frees stay valid.
    WARN(1, "kmem_cache_destroy %s: Slab cache still has objects (%ld)\n", s->name, live);
    return;
  }
  std::free(s->name);
  s->~kmem_cache();
  std::free(s);
}

unsigned int kmem_cache_size(struct kmem_cache* s) { return s->size; }
const char* kmem_cache_name(struct kmem_cache* s) { return s->name; }
long kmem_cache_live_objects(struct kmem_cache* s) { return s->live.load(); }

// --- mempools ---------------------------------------------------------------------------------

struct mempool_s {
  spinlock_t lock;
  int min_nr;
  int curr_nr;
  void** elements;
  void* pool_data;
  mempool_alloc_t alloc;
  mempool_free_t free;
  wait_queue_head_t wait;
};

namespace {

// The name a pool's creation hook matches: the cache's name, or "kmalloc-<size>".
std::string pool_fault_name(mempool_alloc_t alloc_fn, void* pool_data) {
  if (alloc_fn == mempool_alloc_slab) return static_cast<struct kmem_cache*>(pool_data)->name;
  if (alloc_fn == mempool_kmalloc) return "kmalloc-" + std::to_string((size_t)pool_data);
  return std::string();
}

void pool_release(mempool_t* pool) {
  while (pool->curr_nr > 0) pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
  std::free(pool->elements);
  pool->~mempool_s();
  std::free(pool);
}

}  // namespace

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data) {
  if (min_nr < 0 || !alloc_fn || !free_fn) return nullptr;
  std::string fname = pool_fault_name(alloc_fn, pool_data);
  if (named_should_fail(faults().pool_create, fname.c_str())) return nullptr;
  auto* pool = static_cast<mempool_t*>(std::malloc(sizeof(mempool_t)));
  if (!pool) return nullptr;
  new (pool) mempool_s();
  spin_lock_init(&pool->lock);
  init_waitqueue_head(&pool->wait);
  pool->min_nr = min_nr;
  pool->curr_nr = 0;
  pool->pool_data = pool_data;
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  pool->elements = static_cast<void**>(std::calloc(min_nr ? (size_t)min_nr : 1, sizeof(void*)));
  if (!pool->elements) {
    pool_release(pool);
    return nullptr;
  }
  // Fill the reserve now; a pool that cannot get its reserve is not made.
  while (pool->curr_nr < min_nr) {
    void* e = alloc_fn(GFP_KERNEL, pool_data);
    if (!e) {
      pool_release(pool);
      return nullptr;
    }
    pool->elements[pool->curr_nr++] = e;
  }
  return pool;
}

mempool_t* mempool_create_slab_pool(int min_nr, struct kmem_cache* kc) {
  if (!kc) return nullptr;
  return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, kc);
}

mempool_t* mempool_create_kmalloc_pool(int min_nr, size_t size) {
  return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, reinterpret_cast<void*>(size));
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask) {
  // The allocator is asked first without waiting; the reserve is for when that fails.
  gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
  for (;;) {
    void* element = pool->alloc(gfp_temp, pool->pool_data);
    if (likely(element)) return element;

    spin_lock(&pool->lock);
    if (likely(pool->curr_nr > 0)) {
      element = pool->elements[--pool->curr_nr];
      spin_unlock(&pool->lock);
      return element;
    }
    // Reserve empty: a second try at the allocator with the caller's own flags.
    if (gfp_temp != gfp_mask) {
      spin_unlock(&pool->lock);
      gfp_temp = gfp_mask;
      continue;
    }
    if (!gfpflags_allow_blocking(gfp_mask)) {
      spin_unlock(&pool->lock);
      return nullptr;
    }
    // Sleep until an element comes back (mempool_free wakes us) or 5 s pass, then retry.
    DEFINE_WAIT(wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&pool->lock);
    io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void* element, mempool_t* pool) {
  if (unlikely(element == nullptr)) return;
  // Refill the reserve first; only a full reserve lets the element go back to the allocator.
  spin_lock(&pool->lock);
  if (pool->curr_nr < pool->min_nr) {
    pool->elements[pool->curr_nr++] = element;
    spin_unlock(&pool->lock);
    wake_up(&pool->wait);
    return;
  }
  spin_unlock(&pool->lock);
  pool->free(element, pool->pool_data);
}

void mempool_destroy(mempool_t* pool) {
  if (!pool) return;
  pool_release(pool);
}

int mempool_reserve_count(mempool_t* pool) {
  spin_lock(&pool->lock);
  int n = pool->curr_nr;
  spin_unlock(&pool->lock);
  return n;
}

void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data) {
  return kmem_cache_alloc(static_cast<struct kmem_cache*>(pool_data), gfp_mask);
}
void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<struct kmem_cache*>(pool_data), element);
}
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void* element, void*) { kfree(element); }

// --- pages ------------------------------------------------------------------------------------
// A page is a small header beside its PAGE_SIZE bytes of page-aligned memory. Headers of a
// multi-page allocation are one array, so page + i is the i-th page, as in the kernel; a map
// from addresses to headers answers virt_to_page. The header is struct page of kernel/mm_types.h.
// Single pages (the page cache's) come from chunks of 512 mapped at once and return to a pool:
// a page fault and a heap growth per cached page cost more than the copy into it. Up to a limit
// the pool keeps freed pages warm; beyond it their memory goes back to the system.

namespace {
struct page_region {
  struct page* first;
  size_t bytes;
};
struct page_registry {
  std::mutex lock;
  std::map<const char*, page_region> by_addr;  // first byte of each allocation or chunk
};
page_registry& pages() {
  static page_registry* r = new page_registry();
  return *r;
}

constexpr size_t kPoolChunkPages = 512;
// Free pages kept ready by the pool's own thread, so that a writer filling the cache does not
// wait for fresh memory to be mapped in.
constexpr size_t kPoolReserve = 4 * kPoolChunkPages;
constexpr size_t kReleaseBatch = 256;

struct page_pool {
  std::mutex lock;
  std::vector<struct page*> warm;  // free pages whose memory is still mapped in
  std::vector<struct page*> cold;  // free pages whose memory went back to the system
  // Free pages beyond keep on their way back to the system, given back kReleaseBatch at a time:
  // each give-back flushes the TLB of every CPU the process runs on, so one per page would
  // interrupt them all for every page of a file whose cache goes.
  std::vector<struct page*> releasing;
  size_t keep = 0;         // most warm pages
  bool refilling = false;  // the refill thread has work or is at it
  bool refiller = false;   // the refill thread runs
  std::condition_variable kick;
};
page_pool* g_pool;

// A child forked while the refill thread held a lock would wait for it forever; the child has
// no refill thread and starts its own when it needs one.
void pool_atfork_prepare() {
  g_pool->lock.lock();
  pages().lock.lock();
}
void pool_atfork_parent() {
  pages().lock.unlock();
  g_pool->lock.unlock();
}
void pool_atfork_child() {
  new (&g_pool->kick) std::condition_variable();
  g_pool->refilling = false;
  g_pool->refiller = false;
  pool_atfork_parent();
}

page_pool& pool() {
  static page_pool* p = [] {
    auto* pp = new page_pool();
    // A sixteenth of the memory, at most 256 MiB.
    const unsigned long ram = totalram_pages();
    pp->keep = ram / 16 < 65536 ? ram / 16 : 65536;
    pages();
    g_pool = pp;
    pthread_atfork(pool_atfork_prepare, pool_atfork_parent, pool_atfork_child);
    return pp;
  }();
  return *p;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#define QELT_POOL_POISON(a, n) __asan_poison_memory_region((a), (n))
#define QELT_POOL_UNPOISON(a, n) __asan_unpoison_memory_region((a), (n))
#else
#define QELT_POOL_POISON(a, n) ((void)(a), (void)(n))
#define QELT_POOL_UNPOISON(a, n) ((void)(a), (void)(n))
#endif

// A new chunk of free pages, its memory mapped in at once (one call instead of a page fault
// per page); added to the pool under its lock.
bool pool_grow(page_pool& pp) {
  const size_t bytes = kPoolChunkPages * PAGE_SIZE;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return false;
  auto* hdrs = static_cast<struct page*>(std::calloc(kPoolChunkPages, sizeof(struct page)));
  if (!hdrs) {
    munmap(mem, bytes);
    return false;
  }
  for (size_t i = 0; i < kPoolChunkPages; i++) {
    hdrs[i].virt = static_cast<char*>(mem) + i * PAGE_SIZE;
    hdrs[i].head = &hdrs[i];
    hdrs[i].pooled = 1;
    QELT_POOL_POISON(hdrs[i].virt, PAGE_SIZE);
    QELT_POOL_POISON(&hdrs[i], sizeof(struct page));
  }
  {
    std::lock_guard<std::mutex> g(pages().lock);
    pages().by_addr[static_cast<const char*>(mem)] = {hdrs, bytes};
  }
  std::lock_guard<std::mutex> g(pp.lock);
  // Handed out from the top: the first page of the chunk first.
  for (size_t i = kPoolChunkPages; i-- > 0;) pp.warm.push_back(&hdrs[i]);
  return true;
}

void pool_refill_thread() {
  page_pool& pp = pool();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(pp.lock);
      pp.kick.wait(g, [&] { return pp.refilling; });
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> g(pp.lock);
        if (pp.warm.size() + pp.cold.size() >= kPoolReserve) {
          pp.refilling = false;
          break;
        }
      }
      if (!pool_grow(pp)) {
        std::lock_guard<std::mutex> g(pp.lock);
        pp.refilling = false;
        break;
      }
    }
  }
}

// With the pool lock: the reserve runs low, so the refill thread tops it up.
void pool_kick_locked(page_pool& pp) {
  if (pp.refilling || pp.warm.size() + pp.cold.size() >= kPoolReserve / 2) return;
  pp.refilling = true;
  if (!pp.refiller) {
    try {
      std::thread(pool_refill_thread).detach();
      pp.refiller = true;
    } catch (...) {
      pp.refilling = false;
      return;
    }
  }
  pp.kick.notify_one();
}

struct page* pool_alloc(gfp_t gfp_mask) {
  page_pool& pp = pool();
  struct page* p = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(pp.lock);
      if (!pp.warm.empty() || !pp.cold.empty()) {
        std::vector<struct page*>& from = pp.warm.empty() ? pp.cold : pp.warm;
        p = from.back();
        from.pop_back();
        pool_kick_locked(pp);
        break;
      }
    }
    // Nothing ready: map a chunk in ourselves; a request that must not fail waits for memory.
    if (!pool_grow(pp)) {
      if (!(gfp_mask & __GFP_NOFAIL)) return nullptr;
      cond_resched();
    }
  }
  QELT_POOL_UNPOISON(p, sizeof(struct page));
  QELT_POOL_UNPOISON(p->virt, PAGE_SIZE);
  void* virt = p->virt;
  std::memset(p, 0, sizeof(*p));
  p->virt = virt;
  p->head = p;
  p->pooled = 1;
  p->_refcount = 1;
  if (gfp_mask & __GFP_ZERO) std::memset(virt, 0, PAGE_SIZE);
  return p;
}

void pool_free(struct page* p) {
  page_pool& pp = pool();
  QELT_POOL_POISON(p->virt, PAGE_SIZE);
  QELT_POOL_POISON(p, sizeof(struct page));
  std::vector<struct page*> batch;
  {
    std::lock_guard<std::mutex> g(pp.lock);
    if (pp.warm.size() < pp.keep) {
      pp.warm.push_back(p);
      return;
    }
    pp.releasing.push_back(p);
    if (pp.releasing.size() < kReleaseBatch) return;
    batch.swap(pp.releasing);
  }
  // Back to the system, each run of neighbouring pages in one call; the next use maps them in
  // again.
  std::vector<char*> virt;
  virt.reserve(batch.size());
  for (struct page* b : batch) {
    QELT_POOL_UNPOISON(b, sizeof(struct page));
    virt.push_back(static_cast<char*>(b->virt));
    QELT_POOL_POISON(b, sizeof(struct page));
  }
  std::sort(virt.begin(), virt.end());
  for (size_t i = 0; i < virt.size();) {
    size_t j = i + 1;
    while (j < virt.size() && virt[j] == virt[j - 1] + PAGE_SIZE) j++;
    madvise(virt[i], (j - i) * PAGE_SIZE, MADV_DONTNEED);
    i = j;
  }
  std::lock_guard<std::mutex> g(pp.lock);
  pp.cold.insert(pp.cold.end(), batch.begin(), batch.end());
}
}  // namespace

struct page* alloc_pages(gfp_t gfp_mask, unsigned int order) {
  if (order == 0) return pool_alloc(gfp_mask);
  size_t n = (size_t)1 << order;
  void* mem = raw_alloc(n * PAGE_SIZE, PAGE_SIZE, gfp_mask);
  if (!mem) return nullptr;
  auto* hdrs = static_cast<struct page*>(raw_alloc(n * sizeof(struct page), 0, gfp_mask | __GFP_ZERO));
  if (!hdrs) {
    std::free(mem);
    return nullptr;
  }
  for (size_t i = 0; i < n; i++) {
    hdrs[i].virt = static_cast<char*>(mem) + i * PAGE_SIZE;
    hdrs[i].head = hdrs;
    hdrs[i]._refcount = 1;
  }
  hdrs[0].order = order;
  std::lock_guard<std::mutex> g(pages().lock);
  pages().by_addr[static_cast<const char*>(mem)] = {hdrs, n * PAGE_SIZE};
  return hdrs;
}

struct page* alloc_page(gfp_t gfp_mask) {
  return alloc_pages(gfp_mask, 0);
}

void __free_pages(struct page* p, unsigned int order) {
  if (!p) return;
  struct page* head = p->head;
  WARN_ON(head != p || head->order != order);
  if (head->pooled) {
    pool_free(head);
    return;
  }
  {
    std::lock_guard<std::mutex> g(pages().lock);
    pages().by_addr.erase(static_cast<const char*>(head->virt));
  }
  std::free(head->virt);
  std::free(head);
}

void __free_page(struct page* p) { __free_pages(p, 0); }

unsigned long totalram_pages() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return (unsigned long)((unsigned long long)pages * (unsigned long long)size / PAGE_SIZE);
}

unsigned long __get_free_page(gfp_t gfp_mask) {
  struct page* p = alloc_page(gfp_mask);
  return p ? reinterpret_cast<unsigned long>(p->virt) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_page(gfp_mask | __GFP_ZERO); }

void* page_address(const struct page* p) { return p->virt; }
struct page* nth_page(struct page* p, unsigned long n) {
  return p + n;
}

struct page* virt_to_page(const void* addr) {
  const char* a = static_cast<const char*>(addr);
  std::lock_guard<std::mutex> g(pages().lock);
  auto it = pages().by_addr.upper_bound(a);
  if (it == pages().by_addr.begin()) return nullptr;
  --it;
  size_t off = (size_t)(a - it->first);
  if (off >= it->second.bytes) return nullptr;
  return it->second.first + off / PAGE_SIZE;
}

void free_page(unsigned long addr) {
  if (!addr) return;
  struct page* p = virt_to_page(reinterpret_cast<const void*>(addr));
  if (WARN_ON(!p)) return;
  __free_pages(p, 0);
}
