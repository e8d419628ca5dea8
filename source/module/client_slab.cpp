// The client buffer slab: class tables, building and releasing the pools, and get/put by length.
#include "source/module/client_slab.h"

#include "kernel/sched.h"
#include "kernel/string.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Hands out buffers by length from reserves built at module load, so that I/O can go on when
// memory is short. client_slab_item_get pairs a small item record with a buffer from a kmalloc
// pool, a slab pool, a list of preallocated large blocks or plain vmalloc, in rising order of
// length. The record keeps the type and origin of the buffer, and client_slab_item_put uses them
// to return it to its source. All of this hangs off g_cs_ctl, so qelt_client_slab_init must
// succeed before the first get, and items must be put back before the release. The block list and
// its use count change under rw_sem.
struct client_slab_class g_csk_pool[CLIENT_SLAB_KMALLOC_CLASSES] = {
    {"64B", 64, 128, nullptr, nullptr},     {"128B", 128, 128, nullptr, nullptr},
    {"256B", 256, 128, nullptr, nullptr},   {"512B", 512, 128, nullptr, nullptr},
    {"1024B", 1024, 128, nullptr, nullptr}, {"2048B", 2048, 128, nullptr, nullptr},
    {"3072B", 3072, 128, nullptr, nullptr},
};

// The third value is the number of elements the pool keeps in reserve. From 32K up the reserve is
// 4 MiB a class (32768 * 128, down to 1048576 * 4), and the buffer classes together hold 27.5 MiB.
// Sizes must rise, as the pick takes the first fit, and the record class must stay last.
struct client_slab_class g_cs_pool[CLIENT_SLAB_KMEM_CLASSES] = {
    {"slab_4K", 4096, 128, nullptr, nullptr},     {"slab_8K", 8192, 128, nullptr, nullptr},
    {"slab_16K", 16384, 128, nullptr, nullptr},   {"slab_32K", 32768, 128, nullptr, nullptr},
    {"slab_64K", 65536, 64, nullptr, nullptr},    {"slab_128K", 131072, 32, nullptr, nullptr},
    {"slab_256K", 262144, 16, nullptr, nullptr},  {"slab_512K", 524288, 8, nullptr, nullptr},
    {"slab_1024K", 1048576, 4, nullptr, nullptr}, {"slab_mgr", 32, 128, nullptr, nullptr},
};

// The fallback for when the full table cannot be built, with 480 KiB of buffers in reserve. A
// count of 0 leaves a class without a pool, so it is never picked. The record class keeps its full
// 128.
struct client_slab_class g_cs_thin_pool[CLIENT_SLAB_KMEM_CLASSES] = {
    {"slab_4K", 4096, 64, nullptr, nullptr},      {"slab_8K", 8192, 16, nullptr, nullptr},
    {"slab_16K", 16384, 4, nullptr, nullptr},     {"slab_32K", 32768, 1, nullptr, nullptr},
    {"slab_64K", 65536, 0, nullptr, nullptr},     {"slab_128K", 131072, 0, nullptr, nullptr},
    {"slab_256K", 262144, 0, nullptr, nullptr},   {"slab_512K", 524288, 0, nullptr, nullptr},
    {"slab_1024K", 1048576, 0, nullptr, nullptr}, {"slab_mgr", 32, 128, nullptr, nullptr},
};

// The item records' class: the last entry of either slab table.
#define CLIENT_SLAB_MGR_INDEX (CLIENT_SLAB_KMEM_CLASSES - 1)
// These limits must match the largest class with a pool in the matching table. A larger limit
// would send a length to a table that has no class for it.
#define CLIENT_SLAB_KMEM_MAX 1048576u
#define CLIENT_SLAB_THIN_MAX 32768u
#define CLIENT_SLAB_KMALLOC_MAX 3072u

struct client_slab_ctl* g_cs_ctl;
// Says which slab table is in use and so which length limit applies in client_slab_item_get. Once
// a failed build has set it, a later init starts with the thin table.
bool thin_pool;
DECLARE_WAIT_QUEUE_HEAD(vm_pool_wq);

// Pool requests wait for a reserved element rather than fail.
static const gfp_t CLIENT_SLAB_GFP = GFP_KERNEL | __GFP_ZERO | __GFP_NOFAIL;

static const char* __client_slab_type_name(u32 type) {
  switch (type) {
    case SLAB_vmalloc_4M:
      return "SLAB_vmalloc_4M";
    case SLAB_vmalloc:
      return "SLAB_vmalloc";
    case SLAB_kmem:
      return "SLAB_kmem";
    case SLAB_kmalloc:
      return "SLAB_kmalloc";
    default:
      return "none";
  }
}

// Works on a half-built table and may be run twice, since missing entries are skipped and pointers
// are cleared. A pool goes before its cache, because its reserved elements belong to that cache.
static void __client_slab_kmem_release(struct client_slab_class* table) {
  for (int i = 0; i < CLIENT_SLAB_KMEM_CLASSES; i++) {
    if (table[i].pool) mempool_destroy(table[i].pool);
    if (table[i].cache) kmem_cache_destroy(table[i].cache);
    table[i].pool = nullptr;
    table[i].cache = nullptr;
  }
}

// On failure just the class at hand is undone; classes built before it stay for the caller to
// release.
static bool client_slab_kmem_init(struct client_slab_class* table) {
  for (int i = 0; i < CLIENT_SLAB_KMEM_CLASSES; i++) {
    struct client_slab_class* cls = &table[i];
    if (cls->pool_nums == 0) continue;
    cls->cache = kmem_cache_create(cls->name, cls->size, 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cls->cache) {
      qelt_err("slab cache init failed");
      return false;
    }
    cls->pool = mempool_create_slab_pool((int)cls->pool_nums, cls->cache);
    if (!cls->pool) {
      kmem_cache_destroy(cls->cache);
      cls->cache = nullptr;
      qelt_err("slab pool init failed");
      return false;
    }
    qelt_debug("type: %s len: %d pool_nums: %d", cls->name, (int)cls->size, (int)cls->pool_nums);
  }
  return true;
}

static bool __client_slab_kmalloc_init(struct client_slab_class* table) {
  for (int i = 0; i < CLIENT_SLAB_KMALLOC_CLASSES; i++) {
    struct client_slab_class* cls = &table[i];
    cls->pool = mempool_create_kmalloc_pool((int)cls->pool_nums, cls->size);
    if (!cls->pool) {
      qelt_err("failed to create mempool");
      return false;
    }
    qelt_debug("type: %s len: %d pool_nums: %d", cls->name, (int)cls->size, (int)cls->pool_nums);
  }
  return true;
}

// Also serves as the cleanup of a failed init, so it accepts a partly built state. It frees the
// blocks that are on the list, so a block still held by an item would be left out.
void qelt_client_slab_release() {
  struct client_slab_ctl* ctl = g_cs_ctl;
  if (!ctl) return;
  down_write(&ctl->rw_sem);
  while (!list_empty(&ctl->vm_list)) {
    struct client_slab_vm_block* block = container_of(ctl->vm_list.next, struct client_slab_vm_block, link);
    list_del(&block->link);
    vfree(block);
  }
  up_write(&ctl->rw_sem);
  // Still null when init failed at the kmalloc pools, as the slab table is chosen after them.
  if (ctl->kmem_table) __client_slab_kmem_release(ctl->kmem_table);
  for (int i = 0; i < CLIENT_SLAB_KMALLOC_CLASSES; i++) {
    if (ctl->kmalloc_table[i].pool) mempool_destroy(ctl->kmalloc_table[i].pool);
    ctl->kmalloc_table[i].pool = nullptr;
  }
  kfree(ctl);
  g_cs_ctl = nullptr;
}

bool qelt_client_slab_init() {
  struct client_slab_ctl* ctl = static_cast<struct client_slab_ctl*>(os_kzalloc(sizeof(*ctl)));
  __init_rwsem(&ctl->rw_sem, "&this->rw_sem");
  INIT_LIST_HEAD(&ctl->vm_list);
  ctl->kmalloc_table = g_csk_pool;
  // Published before anything is built, because the failure path releases through this pointer.
  g_cs_ctl = ctl;

  if (!__client_slab_kmalloc_init(ctl->kmalloc_table)) goto fail;

  ctl->kmem_table = thin_pool ? g_cs_thin_pool : g_cs_pool;
  if (!client_slab_kmem_init(ctl->kmem_table)) {
    // The full table is emptied first, which gives its memory back before the thin one is tried.
    __client_slab_kmem_release(ctl->kmem_table);
    thin_pool = true;
    qelt_info("client slab switch to thin_pool");
    ctl->kmem_table = g_cs_thin_pool;
    if (!client_slab_kmem_init(ctl->kmem_table)) goto fail;
  }

  for (int i = 0; i < CLIENT_SLAB_VM_BLOCKS; i++) {
    struct client_slab_vm_block* block =
        static_cast<struct client_slab_vm_block*>(vzalloc(sizeof(*block) + CLIENT_SLAB_VM_BLOCK_SIZE));
    // A block that cannot be allocated is skipped: one block is enough for init to succeed, and
    // fewer blocks mean longer waits for large buffers.
    if (!block) continue;
    list_add_tail(&block->link, &ctl->vm_list);
    ctl->vm_total++;
  }
  if (ctl->vm_total > 0) return true;

fail:
  qelt_info("client slab start release");
  qelt_client_slab_release();
  return false;
}

// Returns the smallest class that fits, given rising sizes: with the full table 5000 gives
// slab_8K. Classes without a pool are passed over.
static struct client_slab_class* __client_slab_pick(struct client_slab_class* table, int n, u64 len) {
  for (int i = 0; i < n; i++)
    if (table[i].pool && table[i].size >= len) return &table[i];
  return nullptr;
}

// Takes a free block, waiting in 10-tick slices; none when a signal ends the wait.
static struct client_slab_vm_block* __client_slab_take_block(struct client_slab_ctl* ctl, u64 len) {
  for (;;) {
    down_write(&ctl->rw_sem);
    if (!list_empty(&ctl->vm_list)) {
      struct client_slab_vm_block* block = container_of(ctl->vm_list.next, struct client_slab_vm_block, link);
      list_del(&block->link);
      ctl->vm_in_use++;
      up_write(&ctl->rw_sem);
      return block;
    }
    up_write(&ctl->rw_sem);
    struct wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&vm_pool_wq, &wait, TASK_INTERRUPTIBLE);
    // The signal is tested after the task has queued itself and set its state, so one that arrives
    // just before the sleep still cuts it short. After each slice the list is looked at again, so
    // progress does not depend on a wake-up.
    if (!signal_pending(current)) schedule_timeout(10);
    finish_wait(&vm_pool_wq, &wait);
    // Tested after a wait, not before the first look: a free block is handed out even to a task
    // with a signal pending.
    if (signal_pending(current)) {
      qelt_warn("interrupted at iov_len: %lu", (unsigned long)len);
      return nullptr;
    }
  }
}

// May sleep, so it needs a context where that is allowed. The record is taken first, and a failure
// to get the buffer gives it back. A result of null is possible, for example when a signal ends
// the wait for a block, and callers must handle it.
struct client_slab_item* client_slab_item_get(u64 len) {
  struct client_slab_ctl* ctl = g_cs_ctl;
  mempool_t* mgr_pool = ctl->kmem_table[CLIENT_SLAB_MGR_INDEX].pool;
  struct client_slab_item* item = static_cast<struct client_slab_item*>(mempool_alloc(mgr_pool, CLIENT_SLAB_GFP));
  if (!item) {
    qelt_err("unrecognized slab type");
    qelt_err("cache: %s alloc failed iov_len: %lu", "none", (unsigned long)len);
    return nullptr;
  }

  struct client_slab_class* cls = nullptr;
  u32 type;
  void* buffer = nullptr;
  void* origin = nullptr;
  // The tests run from short to long. A length of 40000 goes to slab_64K with the full table, but
  // to a preallocated block with the thin one, where slabs end at 32768.
  if (len <= CLIENT_SLAB_KMALLOC_MAX) {
    type = SLAB_kmalloc;
    cls = __client_slab_pick(ctl->kmalloc_table, CLIENT_SLAB_KMALLOC_CLASSES, len);
  } else if (len <= (thin_pool ? CLIENT_SLAB_THIN_MAX : CLIENT_SLAB_KMEM_MAX)) {
    type = SLAB_kmem;
    // Passing the index of the record class as the count keeps that class out of the search.
    cls = __client_slab_pick(ctl->kmem_table, CLIENT_SLAB_MGR_INDEX, len);
  } else if (len > CLIENT_SLAB_VM_BLOCK_SIZE) {
    type = SLAB_vmalloc;
    buffer = vmalloc(len);
  } else {
    type = SLAB_vmalloc_4M;
    struct client_slab_vm_block* block = __client_slab_take_block(ctl, len);
    if (block) {
      buffer = block->data;
      origin = block;
    }
  }

  if (cls) {
    buffer = mempool_alloc(cls->pool, CLIENT_SLAB_GFP);
    origin = cls;
  }
  if (!buffer && type == SLAB_kmalloc) qelt_err("kmalloc buffer get failed");
  if (!buffer && type == SLAB_kmem) qelt_err("kmem buffer get failed");
  if (!buffer) {
    mempool_free(item, mgr_pool);
    qelt_err("cache: %s alloc failed iov_len: %lu", __client_slab_type_name(type), (unsigned long)len);
    return nullptr;
  }

  item->type = type;
  item->buffer = buffer;
  item->iov_len = len;
  // The class for pooled buffers, the block for preallocated ones, and null for vmalloc, where the
  // buffer address is all that is needed to free it.
  item->origin = origin;
  qelt_trace("cache: %s success fetch buffer: %016llx iov_len: %lu", __client_slab_type_name(type),
             (unsigned long long)str_lib_kptr_hash(buffer), (unsigned long)len);
  return item;
}

void* item_buffer_get(struct client_slab_item* item) {
  if (!item) {
    qelt_warn("client slab item is NULL pointer");
    return nullptr;
  }
  return item->buffer;
}

// The buffer goes back by the type and origin stored at get time, not by length, so neither field
// may be changed in between. The item must not be used afterwards.
void client_slab_item_put(struct client_slab_item* item) {
  if (!item) {
    qelt_warn("client slab item is NULL pointer");
    return;
  }
  struct client_slab_ctl* ctl = g_cs_ctl;
  bool known = true;
  switch (item->type) {
    case SLAB_kmalloc:
    case SLAB_kmem:
      mempool_free(item->buffer, static_cast<struct client_slab_class*>(item->origin)->pool);
      break;
    case SLAB_vmalloc_4M: {
      struct client_slab_vm_block* block = static_cast<struct client_slab_vm_block*>(item->origin);
      down_write(&ctl->rw_sem);
      // Added at the head, where the next get takes from, so the block returned last is reused
      // first.
      list_add(&block->link, &ctl->vm_list);
      if (ctl->vm_in_use > 0) ctl->vm_in_use--;
      up_write(&ctl->rw_sem);
      break;
    }
    case SLAB_vmalloc:
      if (item->buffer)
        vfree(item->buffer);
      else
        qelt_err("item cache's buffer is null pointer unexpectedly");
      break;
    default:
      // With an unknown type the origin cannot be interpreted, so the buffer is left alone and
      // just the record is returned.
      known = false;
      qelt_err("item's type err");
      break;
  }
  if (known)
    qelt_debug("cache: %s success free iov_len: %lu", __client_slab_type_name(item->type),
               (unsigned long)item->iov_len);
  // Last, because the steps above still read the record.
  mempool_free(item, ctl->kmem_table[CLIENT_SLAB_MGR_INDEX].pool);
}
