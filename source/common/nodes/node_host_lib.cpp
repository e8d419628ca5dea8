// Node store. Lock order: the store's semaphore, then a node's mutex, then the metadata mirror
// group map's semaphore. References are taken under the store's lock, so a node found cannot be
// destructed before its reference is taken.
#include "source/common/nodes/node_host_lib.h"

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps the known nodes of one type in a tree keyed by numeric id and hands them out with a
// reference that the caller must put. Updates from the network are either inserted or merged into
// the stored node, and a full sync also erases nodes that the fetched list lacks. Manager stores
// additionally track which node is master. A thread can wait for the master or for the manager
// addresses through one completion slot, which updates complete under the write lock. The root
// owner is a separate value under the same semaphore.
struct node_host_lib* node_host_lib_construct(struct conn_ctx* ctx, u32 type) {
  struct node_host_lib* store = (struct node_host_lib*)os_kzalloc(sizeof(*store));
  node_host_lib_init(store, ctx, type);
  return store;
}

void node_host_lib_init(struct node_host_lib* store, struct conn_ctx* ctx, u32 type) {
  store->app = ctx;
  init_rwsem(&store->rw_sem);
  store->waiter = nullptr;
  node_tree_init(&store->nodes);
  // Id 0 stands for no owner yet, so node_host_lib_set_root_owner accepts the first real owner
  // without force.
  store->root_owner = root_owner_make(0, true);
  store->type = type;
  store->master_known.store(0);
  store->all_mgr_ip_known.store(0);
}

void node_host_lib_uninit(struct node_host_lib* store) { node_tree_uninit(&store->nodes); }

void node_host_lib_destruct(struct node_host_lib* store) {
  node_tree_uninit(&store->nodes);
  kfree(store);
}

static bool str_ids_equal(const char* a, const char* b) {
  // Two missing ids are equal, while a missing one differs from any string; strcmp is not reached
  // with null.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Call with the semaphore held for writing. The completion lives on the waiter's stack, and the
// waiter must take the same lock to clear the slot before it returns.
static void node_host_lib_complete_waiter(struct node_host_lib* store) {
  if (store->waiter) complete(store->waiter);
}

// Takes over the caller's reference and nulls its pointer, whatever the outcome. Returns true only
// when the node was inserted; a merge, an id conflict and an invalid id all return false.
bool node_host_lib_add_or_update_node(struct node_host_lib* store, struct node** in_out) {
  struct node* fresh = *in_out;
  *in_out = nullptr;
  const char* type_text = node_type_to_str(store->type);
  // Ids come from the network: log lines show them escaped.
  char fresh_id[STR_LIB_ESCAPE_LEN], other_id[STR_LIB_ESCAPE_LEN];
  str_lib_escape(fresh->str_id, fresh_id, sizeof(fresh_id));
  // Id 0 is refused, so a lookup of 0 can serve elsewhere as "not found".
  if (fresh->num_id == 0) {
    qelt_err("unrecongized node id: %s; type: %s", fresh_id, type_text);
    node_put(fresh);
    return false;
  }
  if (fresh->features.num_bits == 0 || !bit_stor_get_bit(&fresh->features, 0))
    qelt_notice_once("dummy feature need set");

  // The master flag carries this special handling in manager stores only.
  bool master = store->type == NODE_TYPE_MGR && fresh->is_master.load();
  bool inserted = false;
  down_write(&store->rw_sem);
  struct node* stored = node_tree_find(&store->nodes, fresh->num_id);
  // Same number but another string id: the stored node keeps its data and fresh is dropped below.
  if (stored && !str_ids_equal(stored->str_id, fresh->str_id)) {
    qelt_err("catch a conflict node id with diff str ids: %s / %s; type: %s", fresh_id,
             str_lib_escape(stored->str_id, other_id, sizeof(other_id)), type_text);
    if (master) {
      store->master_known.store(1);
      qelt_info("--**--set master mgr node: %s", fresh_id);
    }
  } else if (stored) {
    struct plist nics;
    plist_init(&nics);
    node_conn_pool_dup_nic_list(fresh->conn_pool, &nics);
    node_upd_last_hb_timeo(stored);
    stored->version_code = fresh->version_code;
    node_upd_interfaces(stored, (u32)fresh->udp_port, node_conn_pool_get_port(fresh->conn_pool), &nics);
    bit_stor_cpy_thread_safe(&stored->features, &fresh->features);
    node_conn_pool_free_nic_list(&nics);
    if (master) {
      // The old master is cleared before the new one is set. If node 3 was master and node 5 now
      // reports itself, 3 goes to 0 and 5 to 1 under one hold of the write lock.
      node_tree_for_each(other, &store->nodes) {
        if (other == stored || !other->is_master.load()) continue;
        other->is_master.store(0);
        qelt_info("--**--clear master mgr node: %s", str_lib_escape(other->str_id, other_id, sizeof(other_id)));
        break;
      }
      stored->is_master.store(1);
      qelt_debug("set nodeid:%s type:%s ismaster:%s", fresh_id, type_text, "true");
      store->master_known.store(1);
      qelt_info("--**--set master mgr node: %s", fresh_id);
    } else {
      // In a manager store this writes 0, which is how a former master loses its role through its
      // own update.
      u64 flag = fresh->is_master.load();
      stored->is_master.store(flag);
      qelt_debug("set nodeid:%s type:%s ismaster:%s", fresh_id, type_text, flag ? "true" : "false");
    }
  } else {
    // The tree takes over the reference that came in with fresh; in the other cases it is put
    // further down.
    node_tree_insert(&store->nodes, fresh->num_id, fresh);
    inserted = true;
    if (fresh->type != NODE_TYPE_INVALID && fresh->type != store->type)
      qelt_err("node and stor type is differ. node: %s %s; stor: %s", node_type_to_str(fresh->type), fresh_id,
               type_text);
    fresh->in_store.store(1);
    // The store's type wins over the one the node brought, and the text built from id and type is
    // then refreshed to match.
    fresh->type = store->type;
    node_reset_id_type_str(fresh);
    if (master) {
      store->master_known.store(1);
      qelt_info("--**--set master mgr node: %s", fresh_id);
    }
  }
  if (!inserted) node_put(fresh);
  // In a manager store an ordinary node does not wake the waiter, only a master does; in other
  // stores any accepted id will do.
  if (store->type != NODE_TYPE_MGR || master) node_host_lib_complete_waiter(store);
  up_write(&store->rw_sem);
  return inserted;
}

// Brings the store in line with fetched by walking both in step, which requires fetched to be
// sorted by ascending id. With 1, 2, 4 stored and 2, 3, 4 fetched, 3 goes to added, 1 to removed,
// and 2, 3, 4 are kept for the update. The fetched list is emptied and its node references are
// used up.
void node_host_lib_sync_nodes(struct node_host_lib* store, struct plist* fetched, struct plist* added,
                              struct plist* removed, struct node* local_node) {
  struct plist keep;
  plist_init(&keep);
  // The caller's lists may hold ids already; only the ids appended here are erased.
  struct plist_node* removed_before = removed->tail;

  down_write(&store->rw_sem);
  struct node* stored = node_tree_first(&store->nodes);
  struct plist_node* cell = fetched->head;
  while (stored && cell) {
    struct node* f = (struct node*)cell->data;
    // The fetched id is missing from the store, as the stored cursor is already past it. Only the
    // fetched side advances.
    if (f->num_id < stored->num_id) {
      plist_add_tail_val(added, f->num_id);
      plist_add_tail(&keep, f);
      cell = cell->next;
    } else if (f->num_id > stored->num_id) {
      plist_add_tail_val(removed, stored->num_id);
      stored = node_tree_get_next(&store->nodes, stored);
    } else {
      plist_add_tail(&keep, f);
      cell = cell->next;
      stored = node_tree_get_next(&store->nodes, stored);
    }
  }
  // At most one side has entries left. Remaining fetched nodes are new, remaining stored ones are
  // gone from the cluster's list.
  for (; cell; cell = cell->next) {
    struct node* f = (struct node*)cell->data;
    plist_add_tail_val(added, f->num_id);
    plist_add_tail(&keep, f);
  }
  for (; stored; stored = node_tree_get_next(&store->nodes, stored)) plist_add_tail_val(removed, stored->num_id);
  up_write(&store->rw_sem);
  plist_uninit(fetched);

  // Erasing waits until the walk is over because the walk steps from one stored node to the next.
  // The lock is taken per id, so readers get in between.
  for (struct plist_node* r = removed_before ? removed_before->next : removed->head; r; r = r->next) {
    down_write(&store->rw_sem);
    node_tree_erase(&store->nodes, (u32)plist_data_to_val(r->data));
    up_write(&store->rw_sem);
  }

  if (local_node) {
    // Set while the nodes are still private to this call, before any of them is inserted. Without
    // a local node the setting is left as it is.
    bool rdma = node_conn_pool_nic_support_rdma(local_node->conn_pool);
    plist_for_each(k, &keep) node_conn_pool_set_rdma_allowed(((struct node*)k->data)->conn_pool, rdma);
  }

  plist_for_each(k, &keep) {
    struct node* n = (struct node*)k->data;
    // The callee takes the write lock itself, so this runs after the walk has released it. It
    // nulls the local pointer n, not the list's entry.
    node_host_lib_add_or_update_node(store, &n);
  }
  plist_uninit(&keep);
}

bool node_host_lib_del_node(struct node_host_lib* store, u32 num_id) {
  down_write(&store->rw_sem);
  bool was = node_tree_erase(&store->nodes, num_id);
  up_write(&store->rw_sem);
  return was;
}

void __node_host_lib_handle_node_ver(struct node_host_lib*, struct node*) {}

// The semaphore must be held, so that the node cannot leave the tree between lookup and node_get.
// Null passes through as "not found".
static struct node* node_host_lib_get_locked(struct node* node) {
  if (node) node_get(node);
  return node;
}

struct node* node_host_lib_ref_node(struct node_host_lib* store, u32 num_id) {
  down_read(&store->rw_sem);
  struct node* node = node_host_lib_get_locked(node_tree_find(&store->nodes, num_id));
  up_read(&store->rw_sem);
  return node;
}

struct node* node_host_lib_ref_first_node(struct node_host_lib* store) {
  down_read(&store->rw_sem);
  struct node* node = node_host_lib_get_locked(node_tree_first(&store->nodes));
  up_read(&store->rw_sem);
  return node;
}

// The walks by next node belong to the core sync thread, which is named "qelt:<local id>".
static void node_host_lib_check_core_sync_ctx(struct node_host_lib* store) {
  struct conn_ctx* ctx = store->app;
  // Without a context or a local node the id is 0 and the expected name becomes "qelt:0".
  u32 local_id = ctx && ctx->local_node ? ctx->local_node->num_id : 0;
  char name[TASK_COMM_LEN];
  // The longest u32 has ten digits, so with the five characters of the prefix and the terminator
  // the name just fits 16 bytes. A mismatch is logged and the walk goes on.
  snprintf(name, sizeof(name), "qelt:%u", local_id);
  if (strncmp(current->comm, name, TASK_COMM_LEN) != 0) qelt_warn("ref_next_node only can be called in core_sync ctx");
}

// The caller keeps its reference to node and owes a second put for the returned one. Null marks
// the end of the walk.
struct node* node_host_lib_ref_next_node(struct node_host_lib* store, struct node* node) {
  node_host_lib_check_core_sync_ctx(store);
  down_read(&store->rw_sem);
  struct node* next = node_host_lib_get_locked(node_tree_get_next(&store->nodes, node));
  up_read(&store->rw_sem);
  return next;
}

struct node* node_host_lib_ref_next_node_and_release_old(struct node_host_lib* store, struct node* node) {
  node_host_lib_check_core_sync_ctx(store);
  down_read(&store->rw_sem);
  struct node* next = node_host_lib_get_locked(node_tree_get_next(&store->nodes, node));
  // The old node is put only after its successor has been found, because the lookup starts from
  // it.
  node_put(node);
  up_read(&store->rw_sem);
  return next;
}

struct node* node_host_lib_ref_mgr_master(struct node_host_lib* store) {
  if (store->type != NODE_TYPE_MGR) return nullptr;
  struct node* master = nullptr;
  down_read(&store->rw_sem);
  node_tree_for_each(n, &store->nodes) {
    // The reference is taken before the flag is tested; on a match the loop breaks with it still
    // held, and that is the one returned.
    node_get(n);
    if (n->is_master.load()) {
      master = n;
      break;
    }
    node_put(n);
  }
  up_read(&store->rw_sem);
  return master;
}

struct node* node_host_lib_ref_root_node(struct node_host_lib* store, u64* owner) {
  down_read(&store->rw_sem);
  u64 value = store->root_owner;
  // The raw value is reported even when no node is found, so a caller can tell an unset owner from
  // an unknown node.
  if (owner) *owner = value;
  u32 id = root_owner_id(value);
  if (root_owner_mirrored(value)) {
    struct conn_ctx* ctx = store->app;
    // For a mirrored owner the id names a group, which is mapped to its current master: group 3
    // led by 12 looks up node 12. Without a mirror map the id becomes 0, which matches no node.
    id = ctx && ctx->meta_mirrors ? mirror_mapper_get_master_osd(ctx->meta_mirrors, (u16)id) : 0;
  }
  struct node* node = node_host_lib_get_locked(node_tree_find(&store->nodes, id));
  up_read(&store->rw_sem);
  return node;
}

struct node* node_host_lib_ref_node_by_osd(struct node_host_lib* store, u16 target_id, struct osd_mapper* osds,
                                           int* status) {
  // Node id 0 means that the mapper does not know the target. The status separates this from a
  // known node id that the store lacks; it may be null.
  u32 node_id = osd_mapper_get_node_id(osds, target_id);
  if (!node_id) {
    if (status) *status = NODE_HOST_LIB_UNKNOWN_OSD;
    return nullptr;
  }
  struct node* node = node_host_lib_ref_node(store, node_id);
  if (status) *status = node ? NODE_HOST_LIB_OK : NODE_HOST_LIB_UNKNOWN_NODE;
  return node;
}

// Appends each node with a reference of its own. The caller gives them back with
// node_host_lib_put_all_nodes and then frees the list's cells.
int node_host_lib_ref_all_nodes(struct node_host_lib* store, struct plist* list) {
  if (!store || !list) {
    qelt_err("null pointer");
    return -EINVAL;
  }
  down_read(&store->rw_sem);
  node_tree_for_each(n, &store->nodes) {
    node_get(n);
    plist_add_tail(list, n);
  }
  up_read(&store->rw_sem);
  return 0;
}

// Only the references are dropped; the cells stay and their pointers must not be used any more.
void node_host_lib_put_all_nodes(struct plist* list) { plist_for_each(n, list) node_put((struct node*)n->data); }

void node_host_lib_chk_mgr_master(struct node_host_lib* store) {
  if (store->type != NODE_TYPE_MGR) return;
  u8 masters = 0;
  down_read(&store->rw_sem);
  node_tree_for_each(n, &store->nodes) {
    node_get(n);
    if (n->is_master.load()) masters++;
    node_put(n);
  }
  up_read(&store->rw_sem);
  // No master or a single one is a valid state. The write lock is taken only when there is
  // something to reset.
  if (masters <= 1) return;

  qelt_notice_once("ifound_master_num: %d and reset all", masters);
  down_write(&store->rw_sem);
  node_tree_for_each(n, &store->nodes) n->is_master.store(0);
  // With the flag cleared, later callers wait again until an update names a master.
  store->master_known.store(0);
  up_write(&store->rw_sem);
}

// Waits on a completion on the caller's stack in the store's one waiter slot. Returns the
// wait's result: >0 completed, 0 timed out, <0 interrupted; false from *taken when the slot was
// already in use.
static long node_host_lib_wait_in_slot(struct node_host_lib* store, struct completion* done, u32 timeout_ms,
                                       bool* taken) {
  // Entered with the semaphore held for writing and left with it released on both paths. The slot
  // holds one waiter, so a second one is turned away instead of replacing the first.
  if (store->waiter) {
    qelt_warn("unexpect here");
    *taken = false;
    up_write(&store->rw_sem);
    return 0;
  }
  *taken = true;
  // The slot is filled before the lock is released, so an update that comes right afterwards finds
  // the completion. The wait itself runs unlocked because the completing side needs the write
  // lock.
  store->waiter = done;
  up_write(&store->rw_sem);
  return wait_for_completion_interruptible_timeout(done, msecs_to_jiffies(timeout_ms));
}

// Must run before the waiter's stack frame ends. The flag is read under the same lock, so an
// update that arrives just as the wait times out still counts as success.
static u8 node_host_lib_release_slot(struct node_host_lib* store, std::atomic<u8>* flag) {
  down_write(&store->rw_sem);
  u8 value = flag->load();
  store->waiter = nullptr;
  up_write(&store->rw_sem);
  return value;
}

bool node_host_lib_wait_for_mgr_master(struct node_host_lib* store, u32 timeout_ms) {
  down_read(&store->rw_sem);
  bool known = store->master_known.load();
  up_read(&store->rw_sem);
  if (known) return true;

  down_write(&store->rw_sem);
  // The master may have become known between the two locks, so the flag is tested again before
  // waiting.
  if (store->master_known.load()) {
    up_write(&store->rw_sem);
    return true;
  }
  struct completion done;
  init_completion(&done);
  bool taken;
  long res = node_host_lib_wait_in_slot(store, &done, timeout_ms, &taken);
  // The slot belongs to another waiter here, so it must not be cleared on the way out.
  if (!taken) return false;
  if (res < 0)
    qelt_warn("wait for master mgr was interrupted");
  else if (res == 0)
    qelt_warn("wait for master mgr was timeout");
  return node_host_lib_release_slot(store, &store->master_known) != 0;
}

void node_host_lib_upd_mgr_cluster_addr(struct node_host_lib* store) {
  if (store->type != NODE_TYPE_MGR) return;
  down_write(&store->rw_sem);
  // The flag is set before the waiter is completed, since the woken thread decides by the flag.
  store->all_mgr_ip_known.store(1);
  node_host_lib_complete_waiter(store);
  up_write(&store->rw_sem);
}

bool node_host_lib_wait_for_get_all_mgr_ip(struct node_host_lib* store, u32 timeout_ms) {
  if (store->type != NODE_TYPE_MGR) {
    qelt_warn("unexpect node type: %d", (int)store->type);
    return false;
  }
  down_read(&store->rw_sem);
  bool known = store->all_mgr_ip_known.load();
  up_read(&store->rw_sem);
  if (known) return true;

  down_write(&store->rw_sem);
  struct completion done;
  init_completion(&done);
  bool taken;
  long res = node_host_lib_wait_in_slot(store, &done, timeout_ms, &taken);
  if (!taken) return false;
  if (res <= 0) qelt_warn("wait for get all mgr ip was %s", res < 0 ? "interrupted" : "timeout");
  // A master update completes the same slot, so the result comes from the flag and not from the
  // wake-up.
  return node_host_lib_release_slot(store, &store->all_mgr_ip_known) != 0;
}

u64 node_host_lib_get_root_owner(struct node_host_lib* store) {
  down_read(&store->rw_sem);
  u64 owner = store->root_owner;
  up_read(&store->rw_sem);
  return owner;
}

bool node_host_lib_set_root_owner(struct node_host_lib* store, u64 owner, bool force) {
  bool stored = false;
  down_write(&store->rw_sem);
  // A real owner is stored when none is set or when forced; id 0, which clears the owner, needs
  // force. Starting from 0, owner 5 is accepted, a later 7 is refused without force, and 0 with
  // force resets it.
  if (root_owner_id(owner) == 0 ? force : (root_owner_id(store->root_owner) == 0 || force)) {
    store->root_owner = owner;
    stored = true;
  }
  up_write(&store->rw_sem);
  return stored;
}
