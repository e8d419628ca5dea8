// The client buffer slab: a module-wide supplier of data buffers by length. Small buffers come
// from reserved kmalloc pools, medium ones from slab caches with reserves, up to 4 MiB from 32
// blocks preallocated at load, larger ones from vmalloc. Each buffer is handed out in an item
// record that names its source, so that it goes back with the item alone.
#pragma once

#include "kernel/list.h"
#include "kernel/rwsem.h"
#include "kernel/slab.h"
#include "kernel/types.h"
#include "kernel/wait.h"

enum client_slab_type : u32 {
  SLAB_vmalloc_4M = 10,
  SLAB_vmalloc = 11,
  SLAB_kmem = 12,
  SLAB_kmalloc = 13,
};

#define CLIENT_SLAB_NAME_LEN 36
#define CLIENT_SLAB_KMALLOC_CLASSES 7
#define CLIENT_SLAB_KMEM_CLASSES 10
#define CLIENT_SLAB_VM_BLOCKS 32
#define CLIENT_SLAB_VM_BLOCK_SIZE (4u << 20)

// One size class: its cache (slab classes only) and the pool with its reserve.
struct client_slab_class {
  char name[CLIENT_SLAB_NAME_LEN];
  u32 size;
  u32 pool_nums;
  struct kmem_cache* cache;
  mempool_t* pool;
};

// A buffer handed out, and where it came from.
struct client_slab_item {
  u32 type;      // enum client_slab_type
  u64 iov_len;   // the requested length
  void* buffer;  // what the user writes into
  void* origin;  // the class (kmalloc, kmem), the block (vmalloc_4M), or none
};

// A preallocated block: the list link in its first 16 bytes, then the 4 MiB buffer.
struct client_slab_vm_block {
  struct list_head link;
  char data[];
};

struct client_slab_ctl {
  struct list_head vm_list;    // free blocks; the most recently returned first
  struct rw_semaphore rw_sem;  // always taken for writing
  u32 vm_total;
  u32 vm_in_use;
  struct client_slab_class* kmem_table;
  struct client_slab_class* kmalloc_table;
};

extern struct client_slab_class g_csk_pool[CLIENT_SLAB_KMALLOC_CLASSES];
extern struct client_slab_class g_cs_pool[CLIENT_SLAB_KMEM_CLASSES];
extern struct client_slab_class g_cs_thin_pool[CLIENT_SLAB_KMEM_CLASSES];
extern struct client_slab_ctl* g_cs_ctl;
// Set at the first failure to build the normal slab classes; stays set for the module's life.
extern bool thin_pool;
extern struct wait_queue_head vm_pool_wq;

bool qelt_client_slab_init();
// Frees everything; safe when the slab does not exist.
void qelt_client_slab_release();

// An item whose buffer holds at least len bytes (zeroed for pool buffers), or none (an
// interrupted wait for a block, a failed vmalloc above 4 MiB).
struct client_slab_item* client_slab_item_get(u64 len);
void* item_buffer_get(struct client_slab_item* item);
void client_slab_item_put(struct client_slab_item* item);
