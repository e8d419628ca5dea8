// The client inode: its cache and pool, its set-up and tear-down, inode numbers, the entry-info
// lock with the root's one-time entry copy, the attribute-cache test and the file version.
#include "source/fs/inode.h"

#include "kernel/errno.h"
#include "kernel/pagemap.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/hashlib.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/pcc_inode.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

struct kmem_cache* qelt_icache;
mempool_t* qelt_icache_pool;

// What the quota, QoS and SLA services read of an inode.
static int __qelt_svc_entry_id(struct inode* inode, struct entry_id_u32* out) {
  // The conversion stays inside the lock because the root's entry copy frees the old entry info
  // under the write lock. An inode without an eid gives -EINVAL.
  qelt_inode_entry_info_read_lock(inode);
  const char* eid = QELT_I(inode)->entry_info.eid;
  const int ret = eid ? convert_entry_id_to_u32(eid, out) : -EINVAL;
  qelt_inode_entry_info_read_unlock(inode);
  return ret;
}
static u64 __qelt_svc_project_id(struct inode* inode) { return QELT_I(inode)->project_id; }
static struct qos_dir_cache* __qelt_svc_qos_cache(struct inode* inode) { return &QELT_I(inode)->qos_dir; }
static const struct svc_inode_ops qelt_svc_inode_ops = {
    .entry_id = __qelt_svc_entry_id,
    .project_id = __qelt_svc_project_id,
    .qos_cache = __qelt_svc_qos_cache,
};

bool qelt_ops_init_inode_cache() {
  if (!os_slab_pool_create("qelt_icache", sizeof(struct qelt_inode), QELT_ICACHE_POOL_RESERVE, &qelt_icache,
                           &qelt_icache_pool))
    return false;
  // Published last, so a failed set-up leaves no table behind; the tear-down withdraws it before
  // the pool goes.
  svc_inode_ops = &qelt_svc_inode_ops;
  return true;
}

void qelt_ops_destroy_inode_cache() {
  svc_inode_ops = nullptr;
  os_slab_pool_destroy(&qelt_icache, &qelt_icache_pool);
}

struct qelt_timespec qelt_inode_now_mono() {
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// Overwrites pointers and tree roots without freeing them, so it is only for inodes that own
// nothing yet. On one in use it would leak the texts, the handles and the pattern.
static void __qelt_inode_clear_client_fields(struct qelt_inode* qi) {
  qi->entry_info = {};
  qi->symlink_target = nullptr;
  qi->parent_owner_id = 0;
  qi->qos_dir = {};
  qi->path_info = {};
  qi->project_id = 0;
  qi->ro_fh_id = nullptr;
  qi->hardlink_mark = 0;
  qi->nr_ro_open_ref.store(0);
  qi->unlink_pending = 0;
  qi->pattern = nullptr;
  qi->s3info = {};
  qi->btime = {};
  qi->attr_time = {};
  qi->nr_range_lock_holders.store(0);
  qi->range_lock_pids = RB_ROOT;
  qi->range_lock_pid_count = 0;
  qi->nr_append_opens.store(0);
  // -1 stands for unknown; a 0 would pass for the size of an empty file and send a first append to
  // offset 0.
  qi->cached_size = -1;
  qi->nr_uncached_writes.store(0);
  qi->pending_enospc = 0;
  qi->nr_eio_writeback_pages.store(0);
  qi->nr_writeback_running.store(0);
  qi->size_grown_time = 0;
  qi->size_pending = 0;
  qi->pcache_flags = 0;
  qi->file_version = 0;
  qi->need_flush = 0;
  qi->is_dirty = 0;
  qi->mmap_read_flag = 0;
  qi->client_cache_handles = RB_ROOT;
  qi->nr_client_cache_handles.store(0);
  qi->burst_present = false;
  bit_stor_init(&qi->burst_valid_pages);
  qi->burst_image = nullptr;
  qi->burst_nr_pages = 0;
  qi->burst_released = false;
}

void qelt_inode_init_once(struct qelt_inode* qi) {
  init_rwsem(&qi->entry_info_lock);
  mutex_init(&qi->handle_mutex);
  mutex_init(&qi->range_lock_mutex);
  mutex_init(&qi->append_mutex);
  mutex_init(&qi->client_cache_mutex);
  init_rwsem(&qi->burst_lock);
  __qelt_inode_clear_client_fields(qi);
  for (auto& h : qi->handles) {
    h = {};
    bit_stor_init(&h.written_targets);
  }
}

// Runs after qelt_inode_init_once and before others can see the inode, as it sets up locks anew.
// attr_time gets the current time here, so the cache window of a new inode starts at its
// allocation.
void qelt_inode_alloc_init(struct qelt_inode* qi) {
  __qelt_inode_clear_client_fields(qi);
  qi->attr_time = qelt_inode_now_mono();
  for (auto& h : qi->handles) {
    h.fh_id = nullptr;
    h.ref_count = 0;
    h.append_locked = 0;
    h.server_held = 0;
    h.max_written_idx = -1;
    bit_stor_init(&h.written_targets);
  }
  mutex_init(&qi->client_cache_mutex);
  init_rwsem(&qi->burst_lock);
}

void qelt_ops_init_inode_once(struct inode* inode) {
  qelt_inode_init_once(QELT_I(inode));
  inode_init_once(inode);
}

struct inode* qelt_ops_alloc_inode(struct super_block* sb) {
  // The pool waits for an object rather than fail, and no reclaim may re-enter this file system.
  void* obj = mempool_alloc(qelt_icache_pool, GFP_NOFS);
  if (!obj) return nullptr;
  auto* qi = static_cast<struct qelt_inode*>(obj);
  // The pool can hand back memory that served an earlier inode, so each allocation starts from
  // zeroes and repeats the whole set-up.
  memset(static_cast<void*>(qi), 0, sizeof(*qi));
  qelt_ops_init_inode_once(&qi->vfs_inode);
  qelt_inode_alloc_init(qi);
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  if (app && app->conn.cfg) qi->vfs_inode.i_blkbits = (u8)app->conn.cfg->inode_block_bits;
  return &qi->vfs_inode;
}

static void __qelt_inode_free_client_cache_handles(struct qelt_inode* qi) {
  mutex_lock(&qi->client_cache_mutex);
  struct rb_node* n;
  // The search restarts from the first node each round, because the erase rebalances the tree and
  // the node is freed with its handle. The references are dropped first, while the handle still
  // exists.
  while ((n = rb_first(&qi->client_cache_handles))) {
    auto* h = rb_entry(n, struct client_cache_handle, node);
    qelt_info("erase uid: %d", h->uid);
    pcc_inode_handle_drop_refs(&qi->vfs_inode, h);  // client cache
    rb_erase(n, &qi->client_cache_handles);
    qi->nr_client_cache_handles.fetch_sub(1);
    kfree(h);
  }
  mutex_unlock(&qi->client_cache_mutex);
}

void qelt_inode_free_uninit(struct qelt_inode* qi) {
  if (qi->burst_present) {
    down_write(&qi->burst_lock);
    bit_stor_uninit(&qi->burst_valid_pages);
    vfree(qi->burst_image);
    qi->burst_image = nullptr;
    qi->burst_present = false;
    up_write(&qi->burst_lock);
  }
  qi->s3info.s3_etag[0] = '\0';
  kfree(qi->s3info.s3_key);
  qi->s3info.s3_key = nullptr;
  __qelt_inode_free_client_cache_handles(qi);
  qelt_entry_info_copy_free(&qi->entry_info);
  qi->path_info = {};
  if (qi->pattern) pattern_stripe_virt_dstruct(qi->pattern);
  qi->pattern = nullptr;
  struct rb_node* n;
  while ((n = rb_first(&qi->range_lock_pids))) {
    rb_erase(n, &qi->range_lock_pids);
    kfree(rb_entry(n, struct qelt_range_lock_pid, node));
  }
  qi->range_lock_pid_count = 0;
  for (auto& h : qi->handles) {
    bit_stor_uninit(&h.written_targets);
    // A handle may share its fh_id with ro_fh_id. The shared one is skipped here and freed once
    // below, so ro_fh_id has to keep its value until the loop is done.
    if (h.fh_id != qi->ro_fh_id) kfree(h.fh_id);
    h.fh_id = nullptr;
  }
  kfree(qi->symlink_target);
  qi->symlink_target = nullptr;
  kfree(qi->ro_fh_id);
  qi->ro_fh_id = nullptr;
}

void qelt_ops_destroy_inode(struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  qelt_inode_free_uninit(qi);
  mempool_free(qi, qelt_icache_pool);
}

void qelt_evict_inode(struct inode* inode) {
  // clear_inode requires an empty page cache, so the pages go first.
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}

// The same eid and length give the same number, so an entry gets its number again when its inode
// is rebuilt. The second hash takes in one byte past len; that byte has to be readable, as the
// terminator of a C string is.
u64 qelt_inode_generate_inode_id(struct super_block*, const char* eid, size_t len) {
  u64 ino = hashlib_hash(HASHLIB_HALF_MD4, 64, eid, (s32)len);
  // 0, 1 and 2 are not for entries: the root is 2.
  if (ino <= 2) ino = hashlib_hash(HASHLIB_HALF_MD4, 64, eid, (s32)len + 1);
  return ino;
}

// Several tasks may pass the first, unlocked test together, so the flag is tested again under the
// write lock and one of them makes the copy. After a failure the flag stays false and the next
// call tries again. Must not be called with entry_info_lock held.
void _qelt_inode_init_root_entry_info(struct inode* inode) {
  struct app* app = qelt_inode_app(inode);
  if (inode->i_ino != QELT_ROOT_INO || app->root_ei_copied.load()) return;
  struct qelt_inode* qi = QELT_I(inode);
  down_write(&qi->entry_info_lock);
  if (!app->root_ei_copied.load()) {
    struct entry_info root = {};
    // A copy that fails keeps the entry info the root has.
    if (mdslib_get_root_entryinfo_copy(app, &root)) {
      qelt_entry_info_copy_free(&qi->entry_info);
      qi->entry_info = root;
      app->root_ei_copied.store(true);
    } else {
      qelt_entry_info_copy_free(&root);
    }
  }
  up_write(&qi->entry_info_lock);
}

// The root check comes before the lock because it may take the same lock for writing. A task that
// already holds the lock must therefore not call this or the write variant.
void qelt_inode_entry_info_read_lock(struct inode* inode) {
  _qelt_inode_init_root_entry_info(inode);
  down_read(&QELT_I(inode)->entry_info_lock);
}
void qelt_inode_entry_info_read_unlock(struct inode* inode) { up_read(&QELT_I(inode)->entry_info_lock); }
void qelt_inode_entry_info_write_lock(struct inode* inode) {
  _qelt_inode_init_root_entry_info(inode);
  down_write(&QELT_I(inode)->entry_info_lock);
}
void qelt_inode_entry_info_write_unlock(struct inode* inode) { up_write(&QELT_I(inode)->entry_info_lock); }

// The time is two fields; i_lock keeps a reader from pairing old seconds with new nanoseconds.
struct qelt_timespec qelt_inode_attr_time(struct inode* inode) {
  spin_lock(&inode->i_lock);
  const struct qelt_timespec t = QELT_I(inode)->attr_time;
  spin_unlock(&inode->i_lock);
  return t;
}

void qelt_inode_attr_time_clear(struct inode* inode) {
  spin_lock(&inode->i_lock);
  QELT_I(inode)->attr_time = {};
  spin_unlock(&inode->i_lock);
}

// Milliseconds for which the cached attributes still count as fresh, 0 when the server must be
// asked. With a window of 3000 ms, attributes taken at 10.9 s and tested at 12.1 s are 2000 - 800
// = 1200 ms old, which leaves 1800. A window of 0 turns the cache off.
u32 qelt_inode_cache_left_ms(struct inode* inode, umode_t mode) {
  struct app* app = qelt_inode_app(inode);
  const u32 limit = S_ISDIR(mode) ? READ_ONCE(app->cache_dir_valid_ms) : READ_ONCE(app->cache_file_valid_ms);
  if (limit == 0) return 0;
  const struct qelt_timespec now = qelt_inode_now_mono();
  const struct qelt_timespec then = qelt_inode_attr_time(inode);
  // Zero asks the server whatever the window: the clock starts a few minutes after zero, and a
  // longer window would call it fresh.
  if (then.sec == 0 && then.nsec == 0) return 0;
  // In 64 bits: a 32-bit difference wraps after 49 days and would call very old attributes fresh.
  const s64 elapsed_ms = (now.sec - then.sec) * 1000 + (now.nsec - then.nsec) / 1000000;
  // An age equal to the window counts as expired: 3000 of 3000 ms gives 0. A negative age also
  // gives 0 and is tested before the cast, which would make it huge.
  return elapsed_ms >= 0 && (u64)elapsed_ms < limit ? (u32)(limit - (u64)elapsed_ms) : 0;
}

bool qelt_inode_cache_is_valid(struct inode* inode, umode_t mode) { return qelt_inode_cache_left_ms(inode, mode) > 0; }

// True when the versions differ by at most 0x7FFFFFFF in either direction: with 10 stored, both 8
// and 12 ask for an update, while 10 itself and a version 0x80000000 away do not. Takes no lock;
// the caller holds the entry-info lock.
bool qelt_inode_is_need_update_pattern_unlock(struct inode* inode, u64 version) {
  const u64 local = QELT_I(inode)->file_version;
  if (version == local) return false;
  const u64 diff = version > local ? version - local : local - version;
  return diff <= 0x7FFFFFFFull;
}

bool qelt_inode_is_need_update_pattern(struct inode* inode, u64 version) {
  qelt_inode_entry_info_read_lock(inode);
  bool need = qelt_inode_is_need_update_pattern_unlock(inode, version);
  qelt_inode_entry_info_read_unlock(inode);
  return need;
}

void qelt_inode_update_version_unlock(struct inode* inode, u64 version) { QELT_I(inode)->file_version = version; }

void qelt_inode_update_version(struct inode* inode, u64 version) {
  qelt_inode_entry_info_write_lock(inode);
  qelt_inode_update_version_unlock(inode, version);
  qelt_inode_entry_info_write_unlock(inode);
}

// The caller holds i_lock: i_size_write needs its writers serialised, or readers on 32-bit SMP
// kernels can spin on the size's sequence count.
void qelt_inode_update_file_size_unlock(struct inode* inode, loff_t size) { i_size_write(inode, size); }

bool qelt_inode_update_s3_etag_unlock(struct inode* inode, const char* etag) {
  struct qelt_inode* qi = QELT_I(inode);
  const size_t len = etag ? strlen(etag) : 0;
  // The terminator needs room too, so S3INFO_ETAG_LEN - 1 characters is the longest etag that
  // fits. A longer one leaves the stored etag as it was; null is stored as an empty one.
  if (len >= S3INFO_ETAG_LEN) {
    qelt_warn("s3 etag of %zu characters does not fit, kept: %s", len, qi->s3info.s3_etag);
    return false;
  }
  memcpy(qi->s3info.s3_etag, etag ? etag : "", len + 1);
  return true;
}

// handle_mutex spans both steps, so tasks that take it see size and etag change together. i_lock
// is released before the entry-info lock is taken, because that one may sleep. The caller must
// hold none of the three.
void qelt_inode_update_etag_and_file_size(struct inode* inode, const char* etag, loff_t size) {
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->handle_mutex);
  spin_lock(&inode->i_lock);
  qelt_inode_update_file_size_unlock(inode, size);
  spin_unlock(&inode->i_lock);
  qelt_inode_entry_info_write_lock(inode);
  qelt_inode_update_s3_etag_unlock(inode, etag);
  qelt_inode_entry_info_write_unlock(inode);
  mutex_unlock(&qi->handle_mutex);
}

// Replaces an owned text by a copy of src when they differ.
static void __qelt_inode_replace_text(const char** dst, const char* src) {
  if (*dst && src && !strcmp(*dst, src)) return;
  const char* text = src ? src : "";
  const size_t len = strlen(text);
  // The copy is made before the old text is freed, so src may point into that text. A null src
  // becomes an empty text.
  char* copy = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(copy, text, len + 1);
  kfree(*dst);
  *dst = copy;
}

// Takes no lock itself: the caller holds the entry-info lock for writing, since a reader could
// otherwise be using a text that is freed here.
void qelt_inode_update_entry_info_on_rename_unlocked(struct inode* inode, const struct entry_info* new_parent,
                                                     const char* new_name) {
  struct entry_info* ei = &QELT_I(inode)->entry_info;
  __qelt_inode_replace_text(&ei->peid, new_parent->eid);
  __qelt_inode_replace_text(&ei->name, new_name);
  if (S_ISDIR(inode->i_mode)) return;
  // A file lives with its parent directory's owner; a directory keeps its own.
  ei->owner_id = new_parent->owner_id;
  ei->owner_is_group = new_parent->owner_is_group;
  // Just the group bit comes from the parent. If that bit were 0x1, a file with flags 0x6 under a
  // parent with 0x9 would get 0x7.
  ei->flags = (ei->flags & ~ENTRY_INFO_FLAG_OWNER_GROUP) | (new_parent->flags & ENTRY_INFO_FLAG_OWNER_GROUP);
}

// The caller holds client_cache_mutex and uses the result only under it, because an erase frees
// the handle.
struct client_cache_handle* qelt_inode_get_client_cache_handle_unlock(struct inode* inode, u32 uid) {
  struct rb_node* n = QELT_I(inode)->client_cache_handles.rb_node;
  while (n) {
    auto* h = rb_entry(n, struct client_cache_handle, node);
    if (uid < h->uid)
      n = n->rb_left;
    else if (uid > h->uid)
      n = n->rb_right;
    else
      return h;
  }
  return nullptr;
}

// The tree holds at most one handle per uid. If there is one already, it is returned unchanged and
// cached_file is not stored; a caller can compare h->cached_file to learn which case it got. Needs
// client_cache_mutex, like the lookup.
struct client_cache_handle* qelt_inode_set_client_cache_handle_unlock(struct inode* inode, struct pcc_file* cached_file,
                                                                      u32 uid) {
  struct qelt_inode* qi = QELT_I(inode);
  struct rb_node** link = &qi->client_cache_handles.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    auto* h = rb_entry(parent, struct client_cache_handle, node);
    if (uid < h->uid)
      link = &parent->rb_left;
    else if (uid > h->uid)
      link = &parent->rb_right;
    else
      return h;
  }
  auto* h = static_cast<struct client_cache_handle*>(os_kzalloc(sizeof(struct client_cache_handle)));
  h->cached_file = cached_file;
  h->uid = uid;
  rb_link_node(&h->node, parent, link);
  rb_insert_color(&h->node, &qi->client_cache_handles);
  qi->nr_client_cache_handles.fetch_add(1);
  return h;
}

void qelt_inode_earse_client_cache_handle_unlock(struct inode* inode, struct pcc_file* cached_file, u32 uid) {
  struct client_cache_handle* h = qelt_inode_get_client_cache_handle_unlock(inode, uid);
  // A null cached_file removes whatever handle the uid has. Otherwise the handle goes only if it
  // still holds that file, so a late caller does not remove a handle made since for another one.
  if (!h || (cached_file && h->cached_file != cached_file)) return;
  struct qelt_inode* qi = QELT_I(inode);
  // client cache: the handle's descriptor and reference go with it.
  pcc_inode_handle_drop_refs(inode, h);
  rb_erase(&h->node, &qi->client_cache_handles);
  qi->nr_client_cache_handles.fetch_sub(1);
  kfree(h);
}
