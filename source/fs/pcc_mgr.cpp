// The client-cache manager: registration, users, cached-file trees, loaders, expiry and purge.
#include "source/fs/pcc_mgr.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/namei.h"
#include "kernel/stat.h"
#include "kernel/statfs.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/pcc_cleaner.h"
#include "source/fs/pcc_file.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps the local cache directory, the users with their trees of cached files, and the threads
// that fill and empty them. A new record goes from pcc_mgr_init_file to the wait queue; a loader
// moves it into its user's tree, where the queue's reference becomes the tree's, and loads the
// copy. The manager thread refreshes the space figures, moves idle users to the release queue and
// purges one user per cycle. Locks nest as user_lock, then a user's file_lock, then a record's
// stat_lock; unlinking is done after the tree locks are released.
static std::atomic<unsigned long> g_pcc_slab_seq{1};

// --- the registered directory ------------------------------------------------------------------

bool pcc_mgr_path_is_canonical(const char* path) {
  // The path must start with the prefix, go on after it, and fit a PCC_PATH_MAX buffer with its
  // terminator, since other methods copy it into one.
  const size_t plen = sizeof(PCC_MNT_PREFIX) - 1;
  if (!path || strncmp(path, PCC_MNT_PREFIX, plen) != 0 || !path[plen]) return false;
  if (strlen(path) >= PCC_PATH_MAX) return false;
  for (const char* p = path + 1;;) {
    const char* end = strchr(p, '/');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    // An empty component comes from a doubled or a trailing slash: in "a/b/" the last step finds
    // length 0 and the path is refused.
    if (len == 0) return false;
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!end) return true;
    p = end + 1;
  }
}

static void __pcc_size_text(u64 bytes, char* buf, int len) { string_get_size(bytes, 1, STRING_UNITS_2, buf, len); }

// The return value is the caller's previous credentials. Hand it to pcc_mgr_revert_creds on every
// way out, or the thread keeps running with the tree's identity.
const struct cred* pcc_mgr_override_creds(struct pcc_mgr* mgr) { return override_creds(mgr->tree_cred); }

void pcc_mgr_revert_creds(const struct cred* old) { revert_creds(old); }

// Looks the path up as a directory (no link on the way) and takes its statistics; the
// reference in *p.
static int __pcc_mgr_lookup_stat(const char* path, struct path* p, struct kstat* st, struct kstatfs* sfs) {
  int r = kern_path(path, LOOKUP_DIRECTORY, p);
  if (r) {
    qelt_warn("kern_path :%s failed", path);
    return r;
  }
  r = vfs_getattr(p, st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
  if (!r) r = vfs_statfs(p, sfs);
  if (r) {
    qelt_warn("%s stat failed", path);
    // On failure the path reference is dropped here, so the caller owns one just when 0 is
    // returned.
    path_put(p);
    return r;
  }
  return 0;
}

int pcc_mgr_register(struct pcc_mgr* mgr, const char* path) {
  char esc[PCC_PATH_MAX];
  if (!pcc_mgr_path_is_canonical(path)) {
    qelt_warn("invalid mount path: %s, must be mount at path: %sxxx",
              path ? str_lib_escape(path, esc, sizeof(esc)) : "", PCC_MNT_PREFIX);
    return -1;
  }
  // An early test that saves the lookup. It decides nothing, because the lock is released again;
  // the test before publishing below is the binding one.
  down_write(&mgr->rw_sem);
  bool taken = mgr->path != nullptr;
  up_write(&mgr->rw_sem);
  if (taken) {
    qelt_warn("mount path: %s has exist, can't register again", path);
    return -1;
  }
  struct path p;
  struct kstat st;
  struct kstatfs sfs;
  const struct cred* old = pcc_mgr_override_creds(mgr);
  int r = __pcc_mgr_lookup_stat(path, &p, &st, &sfs);
  pcc_mgr_revert_creds(old);
  if (r) return r;
  // Root owns the tree above the users' directories; nobody else may rename inside it.
  if (st.uid.val != 0 || (st.mode & (S_IWGRP | S_IWOTH))) {
    qelt_warn("mount path: %s must be owned by root and writable by root alone", path);
    path_put(&p);
    return -EPERM;
  }
  char* copy = kstrdup(path, GFP_KERNEL | __GFP_NOFAIL);
  down_write(&mgr->rw_sem);
  // Another registration may have finished during the lookup, so the slot is tested again under
  // the lock that also fills it. The loser gives back its string and its path reference.
  if (mgr->path) {
    up_write(&mgr->rw_sem);
    kfree(copy);
    path_put(&p);
    qelt_warn("mount path: %s has exist, can't register again", path);
    return -1;
  }
  mgr->path = copy;
  // The lookup's reference moves into the manager here and is put by pcc_mgr_unregister. Device
  // and inode number are kept so that pcc_mgr_root_still_at_path can recognise the same directory
  // later.
  mgr->root = p;
  mgr->root_dev = st.dev;
  mgr->root_ino = st.ino;
  mgr->total_bytes = (u64)sfs.f_bsize * sfs.f_blocks;
  mgr->avail_bytes = (u64)sfs.f_bsize * sfs.f_bavail;
  // Until this flag is set again, pcc_mgr_init_file hands out no records, so nothing new is cached
  // among leftovers in the directory.
  mgr->cleared.store(false);
  const u64 total = mgr->total_bytes, avail = mgr->avail_bytes;
  up_write(&mgr->rw_sem);
  char a[32], t[32];
  __pcc_size_text(avail, a, sizeof(a));
  __pcc_size_text(total, t, sizeof(t));
  qelt_info("%s with avail/total: %s / %s", path, a, t);
  return 0;
}

int pcc_mgr_unregister(struct pcc_mgr* mgr, const char*) {
  down_write(&mgr->rw_sem);
  // Clearing root and path makes a repeated call harmless, and lets pcc_mgr_destruct call this
  // when registration never took place.
  if (mgr->root.dentry) path_put(&mgr->root);
  mgr->root = {};
  kfree(mgr->path);
  mgr->path = nullptr;
  up_write(&mgr->rw_sem);
  return 0;
}

bool pcc_mgr_is_registered(struct pcc_mgr* mgr) {
  down_read(&mgr->rw_sem);
  bool r = mgr->path != nullptr;
  up_read(&mgr->rw_sem);
  return r;
}

int pcc_mgr_root_path(struct pcc_mgr* mgr, struct path* root, u64* dev) {
  down_read(&mgr->rw_sem);
  const bool have = mgr->root.dentry != nullptr;
  if (have) {
    *root = mgr->root;
    // The caller gets a reference of its own and must path_put it after a return of 0. That keeps
    // the directory usable even if it is unregistered meanwhile.
    path_get(root);
  }
  if (dev) *dev = mgr->root_dev;
  up_read(&mgr->rw_sem);
  return have ? 0 : -ENOENT;
}

bool pcc_mgr_root_still_at_path(struct pcc_mgr* mgr) {
  char path[PCC_PATH_MAX];
  down_read(&mgr->rw_sem);
  bool have = mgr->path != nullptr;
  // Path and identity are copied out together under the lock, so that they belong to the same
  // registration and the lookup runs without holding it.
  if (have) strscpy(path, mgr->path, sizeof(path));
  const u64 dev = mgr->root_dev, ino = mgr->root_ino;
  up_read(&mgr->rw_sem);
  if (!have || !pcc_mgr_path_is_canonical(path)) return false;
  const struct cred* old = pcc_mgr_override_creds(mgr);
  struct path p;
  bool same = false;
  if (!kern_path(path, LOOKUP_DIRECTORY, &p)) {
    struct kstat st;
    // Both numbers must match: inode numbers repeat across file systems, so the inode alone would
    // accept a different mount at the same path. A failed lookup or stat counts as not the same.
    same = !vfs_getattr(&p, &st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT) && st.dev == dev && st.ino == ino;
    path_put(&p);
  }
  pcc_mgr_revert_creds(old);
  return same;
}

// --- switches ----------------------------------------------------------------------------------

int pcc_mgr_enable_cache(struct pcc_mgr* mgr) {
  // The exchange returns the old value, so a repeated call logs nothing.
  if (!mgr->valid.exchange(true)) qelt_info("enable cache");
  return 0;
}

int pcc_mgr_disable_cache(struct pcc_mgr* mgr) {
  if (mgr->valid.exchange(false)) qelt_info("disable cache");
  return 0;
}

bool pcc_mgr_cache_valid(struct pcc_mgr* mgr) { return mgr && mgr->valid.load(); }

void pcc_mgr_set_cache_full(struct pcc_mgr* mgr) {
  if (!mgr->full.exchange(1)) qelt_info("set pcc cache full");
}

void pcc_mgr_clear_cache_full(struct pcc_mgr* mgr) {
  if (mgr->full.exchange(0)) qelt_info("clear pcc cache full status");
}

bool pcc_mgr_is_cache_full(struct pcc_mgr* mgr) { return mgr->full.load() != 0; }

void pcc_mgr_set_expire_secs(struct pcc_mgr* mgr, u32 secs) { mgr->expireSecs.store(secs); }
u32 pcc_mgr_get_expire_secs(struct pcc_mgr* mgr) { return mgr->expireSecs.load(); }

// --- users -------------------------------------------------------------------------------------

void pcc_user_dir_name(u32 uid, u32 gen, char* buf, size_t len) {
  // Generation 0 has no suffix: uid 1000 gives "03e8", and with generation 2 it gives "03e8.2".
  // The purge builds the name from the same two values to find the directory.
  if (gen)
    snprintf(buf, len, "%04x.%x", uid, gen);
  else
    snprintf(buf, len, "%04x", uid);
}

// The caller holds user_lock, for reading at least; the returned user stays in the tree only while
// that lock is held.
static struct pcc_user* __pcc_find_user(struct pcc_mgr* mgr, u32 uid) {
  struct rb_node* n = mgr->user_tree.rb_node;
  while (n) {
    auto* u = rb_entry(n, struct pcc_user, tree_node);
    if (uid < u->uid)
      n = n->rb_left;
    else if (uid > u->uid)
      n = n->rb_right;
    else
      return u;
  }
  return nullptr;
}

static bool __pcc_insert_user(struct pcc_mgr* mgr, struct pcc_user* user) {
  // Needs user_lock held for writing. False means that the uid is already present and the new
  // record was not linked.
  struct rb_node** link = &mgr->user_tree.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    auto* u = rb_entry(parent, struct pcc_user, tree_node);
    if (user->uid < u->uid)
      link = &parent->rb_left;
    else if (user->uid > u->uid)
      link = &parent->rb_right;
    else
      return false;
  }
  rb_link_node(&user->tree_node, parent, link);
  rb_insert_color(&user->tree_node, &mgr->user_tree);
  return true;
}

static u64 __pcc_ms_since(const struct timespec64* t) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative and corrects the seconds: from 5.9 s to 7.1 s it is 2 *
  // 1000 - 800 = 1200 ms. A time that lies ahead yields 0, not a huge unsigned number.
  const s64 ms = (now.tv_sec - t->tv_sec) * 1000 + (now.tv_nsec - t->tv_nsec) / 1000000;
  return ms > 0 ? (u64)ms : 0;
}

// A user whose old directory still waits in the release queue gets the next generation, so that
// the purge of the old one never moves the new copies.
static u32 __pcc_next_gen(struct pcc_mgr* mgr, u32 uid) {
  u32 gen = 0;
  spin_lock(&mgr->release_lock);
  struct pcc_user* u;
  list_for_each_entry(u, &mgr->release_list, queue_node) {
    // Takes one more than the highest waiting generation: with 0 and 1 queued for the uid the
    // result is 2, with none queued it is 0.
    if (u->uid == uid && u->gen + 1 > gen) gen = u->gen + 1;
  }
  spin_unlock(&mgr->release_lock);
  return gen;
}

void pcc_mgr_upd_user(struct pcc_mgr* mgr, u32 uid) {
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, uid);
  if (u) {
    spin_lock(&u->time_lock);
    // The stamp is renewed only when it is older than a manager cycle, which spares frequent reads
    // the write. Idle times may therefore come out up to one cycle too long.
    if (__pcc_ms_since(&u->last_access) > PCC_MGR_CYCLE_MS) ktime_get_ts64(&u->last_access);
    spin_unlock(&u->time_lock);
  }
  read_unlock(&mgr->user_lock);
  // Past this point u has served as a yes or no; it must not be dereferenced without the lock. The
  // new user is allocated before the write lock, because an allocation may sleep.
  if (u) return;
  auto* nu = static_cast<struct pcc_user*>(os_kzalloc(sizeof(struct pcc_user)));
  nu->uid = uid;
  spin_lock_init(&nu->time_lock);
  rwlock_init(&nu->file_lock);
  nu->file_tree = RB_ROOT;
  INIT_LIST_HEAD(&nu->queue_node);
  ktime_get_ts64(&nu->last_access);
  write_lock(&mgr->user_lock);
  // Under the tree lock: an expiry moves a user to the release queue under it as well.
  nu->gen = __pcc_next_gen(mgr, uid);
  bool inserted = __pcc_insert_user(mgr, nu);
  if (inserted) {
    mgr->user_count++;
  } else {
    // Another thread inserted the same uid between the two locks. Its record is kept and stamped,
    // and the one built here is freed below.
    u = __pcc_find_user(mgr, uid);
    spin_lock(&u->time_lock);
    ktime_get_ts64(&u->last_access);
    spin_unlock(&u->time_lock);
  }
  write_unlock(&mgr->user_lock);
  if (inserted)
    qelt_info("pcc mgr insert uid: %d success", (int)uid);
  else
    kfree(nu);
}

void pcc_mgr_upd_user_cache_stat(struct pcc_mgr* mgr, u32 uid, s64 bytes, int type) {
  if (bytes < 1 || type < PCC_STAT_HIT || type > PCC_STAT_CACHED) return;
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, uid);
  if (u) {
    if (type == PCC_STAT_HIT)
      u->hit_bytes.fetch_add(bytes);
    else if (type == PCC_STAT_MISS)
      u->miss_bytes.fetch_add(bytes);
    else
      u->cached_bytes.fetch_add(bytes);
  }
  read_unlock(&mgr->user_lock);
}

// --- file trees --------------------------------------------------------------------------------

static int __pcc_eid_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b) {
  // The order is last, first, middle. Lookup and insertion both depend on this comparison, so
  // changing it for one of them would make records impossible to find.
  if (a->last != b->last) return a->last < b->last ? -1 : 1;
  if (a->first != b->first) return a->first < b->first ? -1 : 1;
  if (a->middle != b->middle) return a->middle < b->middle ? -1 : 1;
  return 0;
}

static struct pcc_file* __pcc_find_file(struct pcc_user* user, const struct entry_id_u32* id) {
  struct rb_node* n = user->file_tree.rb_node;
  while (n) {
    auto* f = rb_entry(n, struct pcc_file, tree_node);
    int c = __pcc_eid_cmp(id, &f->eid_u32);
    if (c < 0)
      n = n->rb_left;
    else if (c > 0)
      n = n->rb_right;
    else
      return f;
  }
  return nullptr;
}

static void __pcc_insert_file(struct pcc_user* user, struct pcc_file* file) {
  struct rb_node** link = &user->file_tree.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    auto* f = rb_entry(parent, struct pcc_file, tree_node);
    // An equal id would go to the right as a duplicate, so the caller must have found no such id
    // under the same write lock. The caller also raises the two counters.
    link = __pcc_eid_cmp(&file->eid_u32, &f->eid_u32) < 0 ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&file->tree_node, parent, link);
  rb_insert_color(&file->tree_node, &user->file_tree);
}

static void __pcc_erase_file(struct pcc_mgr* mgr, struct pcc_user* user, struct pcc_file* file) {
  // Lowers the user's and the manager's counters along with the unlinking. The caller holds
  // file_lock for writing, or has a user that already left the user tree.
  rb_erase(&file->tree_node, &user->file_tree);
  RB_CLEAR_NODE(&file->tree_node);
  user->file_count.fetch_sub(1);
  mgr->nr_files.fetch_sub(1);
}

static void __pcc_free_file(struct pcc_mgr* mgr, struct pcc_file* file) {
  // Frees without looking at the reference count and leaves the copy on disk; removing that is up
  // to the caller.
  if (file->local_file) fput(file->local_file);
  pcc_file_uninit(file);
  mempool_free(file, mgr->file_pool);
}

struct pcc_file* pcc_mgr_init_file(struct pcc_mgr* mgr, const struct entry_info* ei, u32 uid, bool* in_tree) {
  *in_tree = false;
  // Nothing is handed out before the cleaner has cleared what earlier mounts left.
  if (!mgr->running.load() || !mgr->cleared.load()) return nullptr;
  // Either returns the tree's record with a reference added, or a fresh one that is in no tree
  // yet. Two fresh records for one entry can exist side by side; __pcc_mgr_fetch_wait_load_file
  // lets one of them into the tree.
  struct entry_id_u32 id;
  if (convert_entry_id_to_u32(ei->eid, &id)) return nullptr;
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, uid);
  if (!u) {
    read_unlock(&mgr->user_lock);
    qelt_warn("uid %d is not in map", (int)uid);
    return nullptr;
  }
  const u32 gen = u->gen;
  read_lock(&u->file_lock);
  struct pcc_file* f = __pcc_find_file(u, &id);
  if (f) {
    // The reference is taken under the tree lock: a purge cannot free the record meanwhile.
    pcc_file_get(f);
    qelt_debug("eid: %s file_name: %s is in map", ei->eid, ei->name);
    *in_tree = true;
  }
  read_unlock(&u->file_lock);
  read_unlock(&mgr->user_lock);
  if (f) return f;
  // GFP_NOFS keeps the allocation from reentering file system code to reclaim memory. Pool
  // elements may be reused and hold old contents, hence the memset.
  auto* file = static_cast<struct pcc_file*>(mempool_alloc(mgr->file_pool, GFP_NOFS));
  memset(static_cast<void*>(file), 0, sizeof(*file));
  RB_CLEAR_NODE(&file->tree_node);
  INIT_LIST_HEAD(&file->queue_node);
  pcc_file_init(file, ei, mgr->client);
  file->uid = uid;
  // The generation read under the lock ties the record to one life of its user; later steps
  // compare it before they touch the tree or the directory.
  file->gen = gen;
  return file;
}

void pcc_mgr_uninit_file(struct pcc_mgr* mgr, struct pcc_file* file) { __pcc_free_file(mgr, file); }

void pcc_mgr_add_wait_load_file(struct pcc_mgr* mgr, struct pcc_file* file) {
  // The queue takes over a reference that the caller must already hold. List and count change
  // under one lock because the loaders' wake-up test reads the count.
  spin_lock(&mgr->wait_lock);
  list_add_tail(&file->queue_node, &mgr->wait_list);
  mgr->wait_count++;
  spin_unlock(&mgr->wait_lock);
  wake_up(&mgr->queueSingal);
}

void pcc_mgr_get_file(struct pcc_mgr*, struct pcc_file* file) { pcc_file_get(file); }

static void __pcc_final_put(struct pcc_mgr* mgr, struct pcc_file* file) {
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, file->uid);
  // The record's user has expired or come back under a new generation. Its old directory is the
  // purge's business, so nothing is unlinked here.
  if (!u || u->gen != file->gen) {
    read_unlock(&mgr->user_lock);
    qelt_warn("eid: %X%04X%08X put", file->eid_u32.first, file->eid_u32.middle, file->eid_u32.last);
    __pcc_free_file(mgr, file);
    return;
  }
  write_lock(&u->file_lock);
  struct pcc_file* f = __pcc_find_file(u, &file->eid_u32);
  const bool same = f == file;
  // The copy is unlinked only if this very record was in the tree. Another record found under the
  // same id uses the same local path, and removing the file would take away its copy.
  if (same) __pcc_erase_file(mgr, u, file);
  write_unlock(&u->file_lock);
  read_unlock(&mgr->user_lock);
  if (same) {
    int ret = pcc_file_unlink_local(file);
    qelt_debug("mgr del file: %04x/%s/ filename: %s ret: %d", file->uid, file->entry.peid, file->entry.eid, ret);
  } else if (f) {
    qelt_warn("ccf not equal input para, maybe purged........");
  }
  __pcc_free_file(mgr, file);
}

void pcc_mgr_put_file(struct pcc_mgr* mgr, struct pcc_file* file) {
  if (pcc_file_put(file)) __pcc_final_put(mgr, file);
}

// --- drops on changes of the cluster file --------------------------------------------------------

static bool __pcc_copy_differs(struct pcc_file* file, s64 size, u64 version) {
  // State, size and version are read under one lock so that they fit together. A record that has
  // not begun loading never differs, having no load size or version to compare.
  spin_lock(&file->stat_lock);
  const enum pcc_file_stat st = file->fileStat;
  const bool differs =
      (st == PCC_FILE_LOAD || st == PCC_FILE_LOADING) && (file->load_size != size || file->load_version != version);
  const s64 lsize = file->load_size;
  const u64 lversion = file->load_version;
  spin_unlock(&file->stat_lock);
  if (differs)
    qelt_debug("eid: %s copy of size %lld version %llu, file size %lld version %llu", file->entry.eid, (long long)lsize,
               (unsigned long long)lversion, (long long)size, (unsigned long long)version);
  return differs;
}

// Removes the local copy and gives back the tree's reference of a record taken out of its tree.
static void __pcc_finish_drop(struct pcc_mgr* mgr, struct pcc_file* file) {
  int ret = pcc_file_unlink_local(file);
  qelt_debug("drop changed ccf eid: %s ret: %d", file->entry.eid, ret);
  // Holders other than the tree may remain, so this need not free the record; they find it DIRTY
  // and let go of it later.
  pcc_mgr_put_file(mgr, file);
}

int pcc_mgr_drop_entry(struct pcc_mgr* mgr, const char* eid, bool check, s64 size, u64 version) {
  if (!mgr || mgr->nr_files.load() == 0) return 0;
  struct entry_id_u32 id;
  if (convert_entry_id_to_u32(eid, &id)) return 0;
  // Records are collected under the locks and finished after them, since unlinking can sleep and
  // these locks must not be held then.
  LIST_HEAD(dropped);
  int n = 0;
  read_lock(&mgr->user_lock);
  for (struct rb_node* un = rb_first(&mgr->user_tree); un; un = rb_next(un)) {
    auto* u = rb_entry(un, struct pcc_user, tree_node);
    write_lock(&u->file_lock);
    struct pcc_file* f = __pcc_find_file(u, &id);
    if (f && (!check || __pcc_copy_differs(f, size, version))) {
      __pcc_erase_file(mgr, u, f);
      pcc_file_set_stat(f, PCC_FILE_DIRTY);
      // queue_node is free for this list: a record enters a tree only after a loader has taken it
      // off the wait list.
      list_add_tail(&f->queue_node, &dropped);
      n++;
    }
    write_unlock(&u->file_lock);
  }
  read_unlock(&mgr->user_lock);
  struct pcc_file *f, *next;
  list_for_each_entry_safe(f, next, &dropped, queue_node) {
    list_del_init(&f->queue_node);
    __pcc_finish_drop(mgr, f);
  }
  return n;
}

void pcc_mgr_drop_file(struct pcc_mgr* mgr, struct pcc_file* file) {
  // Marked first, so that holders stop using the copy even when the record has already left the
  // tree.
  pcc_file_set_stat(file, PCC_FILE_DIRTY);
  bool removed = false;
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, file->uid);
  if (u && u->gen == file->gen) {
    write_lock(&u->file_lock);
    if (__pcc_find_file(u, &file->eid_u32) == file) {
      __pcc_erase_file(mgr, u, file);
      removed = true;
    }
    write_unlock(&u->file_lock);
  }
  read_unlock(&mgr->user_lock);
  // Only the call that took the record out of the tree gives back the tree's reference, so
  // concurrent drops cannot give it back twice. The caller's own reference is untouched.
  if (removed) __pcc_finish_drop(mgr, file);
}

// --- figures -----------------------------------------------------------------------------------

void pcc_mgr_dump_stat(struct pcc_mgr* mgr, struct pcc_dump* out) {
  down_read(&mgr->rw_sem);
  // The string is a copy that the caller must free; it is null when nothing is registered.
  out->path = mgr->path ? kstrdup(mgr->path, GFP_KERNEL | __GFP_NOFAIL) : nullptr;
  out->total_bytes = mgr->total_bytes;
  out->avail_bytes = mgr->avail_bytes;
  up_read(&mgr->rw_sem);
}

static void __pcc_figure(s64 v, char* out, size_t len) {
  char size[32];
  __pcc_size_text((u64)(v < 0 ? 0 : v), size, sizeof(size));
  char full[64];
  snprintf(full, sizeof(full), "%llu(%s)", (unsigned long long)(v < 0 ? 0 : v), size);
  // Cuts the text to 23 characters and a terminator, the width of a table column. 1073741824
  // becomes "1073741824(1.00 GiB)" and fits.
  strscpy(out, full, len < 24 ? len : 24);
}

char* pcc_manager_dump_stat(struct pcc_mgr* mgr) {
  size_t cap = 65536;
  for (;;) {
    char* buf = static_cast<char*>(os_kzalloc(cap));
    size_t used = 0;
    bool small = false;
    read_lock(&mgr->user_lock);
    for (struct rb_node* n = rb_first(&mgr->user_tree); n; n = rb_next(n)) {
      auto* u = rb_entry(n, struct pcc_user, tree_node);
      const s64 hit = u->hit_bytes.load(), miss = u->miss_bytes.load(), cached = u->cached_bytes.load();
      char h[24], t[24], c[24];
      __pcc_figure(hit, h, sizeof(h));
      __pcc_figure(hit + miss, t, sizeof(t));
      __pcc_figure(cached, c, sizeof(c));
      // The added 1 avoids a division by zero for a user without reads and rounds the rate down:
      // 300 hit and 100 missed bytes give 30000 / 401 = 74, and hits alone stay below 100.
      used += (size_t)snprintf(buf + used, cap - used, "%8d %24s %24s %24s %11llu%%\n", (int)u->uid, h, t, c,
                               (unsigned long long)((u64)hit * 100 / (u64)(hit + miss + 1)));
      // Keeping 4096 bytes spare leaves room for the next row. A row takes 97 bytes, so the first
      // buffer of 65536 runs short at the 634th user, and the table is built anew in one of twice
      // the size.
      if (cap - used < 4096) {
        small = true;
        break;
      }
    }
    read_unlock(&mgr->user_lock);
    // The caller owns the buffer and frees it.
    if (!small) return buf;
    kfree(buf);
    cap *= 2;
    qelt_info("buff is small and realloc buff size %d", (int)cap);
  }
}

// --- the manager's cycle -----------------------------------------------------------------------

void pcc_mgr_upd_path(struct pcc_mgr* mgr) {
  // Less than 10 percent available marks the cache full, more clears the mark, including one set
  // by a loader: with 1000 blocks, 99 available give 9 and count as full, 100 give 10 and do not.
  struct app* app = mgr->client;
  if (!app->conn.cfg || !app->conn.cfg->enable_pcc) return;
  struct path root;
  if (pcc_mgr_root_path(mgr, &root, nullptr)) return;
  struct kstatfs sfs;
  int r = vfs_statfs(&root, &sfs);
  path_put(&root);
  char path[PCC_PATH_MAX] = {};
  down_read(&mgr->rw_sem);
  if (mgr->path) strscpy(path, mgr->path, sizeof(path));
  up_read(&mgr->rw_sem);
  if (r) {
    qelt_warn("%s stat failed", path);
    return;
  }
  down_write(&mgr->rw_sem);
  // The figures were taken without the lock, so they are stored only if a directory is still
  // registered.
  if (mgr->path) {
    mgr->total_bytes = (u64)sfs.f_bsize * sfs.f_blocks;
    mgr->avail_bytes = (u64)sfs.f_bsize * sfs.f_bavail;
  }
  up_write(&mgr->rw_sem);
  // A file system that reports no blocks at all has no room either.
  if (!sfs.f_blocks || (u64)sfs.f_bavail * 100 / sfs.f_blocks < 10)
    pcc_mgr_set_cache_full(mgr);
  else
    pcc_mgr_clear_cache_full(mgr);
  qelt_trace("%s with avail/total: %llu / %llu", path, (unsigned long long)((u64)sfs.f_bsize * sfs.f_bavail),
             (unsigned long long)((u64)sfs.f_bsize * sfs.f_blocks));
}

static void __pcc_release_user_unlock(struct pcc_mgr* mgr, struct pcc_user* u) {
  // The caller holds user_lock for writing, so no one sees the user between tree and queue. The
  // cached files stay attached and keep the tree's references until the purge.
  rb_erase(&u->tree_node, &mgr->user_tree);
  mgr->user_count--;
  spin_lock(&mgr->release_lock);
  list_add_tail(&u->queue_node, &mgr->release_list);
  mgr->release_count++;
  spin_unlock(&mgr->release_lock);
}

static void __pcc_mgr_expire(struct pcc_mgr* mgr) {
  const u32 expire = mgr->expireSecs.load();
  write_lock(&mgr->user_lock);
  for (struct rb_node* n = rb_first(&mgr->user_tree); n;) {
    auto* u = rb_entry(n, struct pcc_user, tree_node);
    // The successor is fetched first, because the release below unlinks the node.
    n = rb_next(n);
    spin_lock(&u->time_lock);
    const u64 idle = __pcc_ms_since(&u->last_access) / 1000;
    spin_unlock(&u->time_lock);
    // Idle time must exceed the limit: with 3600 seconds, a user idle for 3600 stays and one idle
    // for 3601 goes.
    if (idle > expire) {
      qelt_info("policy prepare purge uid: %d, expired_secs: %d", (int)u->uid, (int)idle);
      __pcc_release_user_unlock(mgr, u);
    }
  }
  write_unlock(&mgr->user_lock);
}

void pcc_mgr_release_all_users(struct pcc_mgr* mgr) {
  write_lock(&mgr->user_lock);
  for (struct rb_node* n = rb_first(&mgr->user_tree); n;) {
    auto* u = rb_entry(n, struct pcc_user, tree_node);
    n = rb_next(n);
    __pcc_release_user_unlock(mgr, u);
  }
  write_unlock(&mgr->user_lock);
}

void pcc_mgr_purge_cache(struct pcc_mgr* mgr) {
  // The user stays on the queue until its directory has moved, so that a user coming back
  // meanwhile takes the next directory generation.
  spin_lock(&mgr->release_lock);
  struct pcc_user* u = list_first_entry_or_null(&mgr->release_list, struct pcc_user, queue_node);
  spin_unlock(&mgr->release_lock);
  if (!u) return;
  char name[32];
  pcc_user_dir_name(u->uid, u->gen, name, sizeof(name));
  qelt_info("purge uid: %d", (int)u->uid);
  qelt_info("release uid: %d", (int)u->uid);
  // The user has left the user tree, so lookups no longer reach its files and the loop runs
  // without file_lock.
  for (struct rb_node* n; (n = rb_first(&u->file_tree));) {
    auto* f = rb_entry(n, struct pcc_file, tree_node);
    __pcc_erase_file(mgr, u, f);
    spin_lock(&f->stat_lock);
    const bool last = pcc_file_put(f);
    if (!last) {
      // A handle or a loader still holds this record. Its last put frees it through
      // __pcc_final_put, which no longer finds a user of this generation and leaves the directory
      // alone.
      qelt_warn("release mark ccf dirty. entry_id: %s", f->entry.eid);
      pcc_file_set_stat_unlock(f, PCC_FILE_DIRTY);
    }
    spin_unlock(&f->stat_lock);
    if (last) {
      qelt_debug("release uninit ccf. entry_id: %s", f->entry.eid);
      __pcc_free_file(mgr, f);
    }
  }
  struct path root;
  if (!pcc_mgr_root_path(mgr, &root, nullptr)) {
    if (mgr->client->pcc_cleaner) pcc_cleaner_mv_dir_to_stale(mgr->client->pcc_cleaner, &root, name);
    path_put(&root);
  }
  spin_lock(&mgr->release_lock);
  // From here on the generation is no longer reserved, which is why this comes after the directory
  // move.
  list_del(&u->queue_node);
  mgr->release_count--;
  spin_unlock(&mgr->release_lock);
  kfree(u);
}

void pcc_mgr_cycle(struct pcc_mgr* mgr) {
  pcc_mgr_upd_path(mgr);
  // Expiry comes before the purge, so a user that has just expired can be purged in the same cycle
  // if no other is waiting ahead of it.
  __pcc_mgr_expire(mgr);
  pcc_mgr_purge_cache(mgr);
}

// --- loaders -----------------------------------------------------------------------------------

static struct pcc_file* __pcc_mgr_fetch_wait_load_file(struct pcc_mgr* mgr) {
  spin_lock(&mgr->wait_lock);
  struct pcc_file* file = list_first_entry_or_null(&mgr->wait_list, struct pcc_file, queue_node);
  if (file) {
    list_del_init(&file->queue_node);
    mgr->wait_count--;
  }
  spin_unlock(&mgr->wait_lock);
  if (!file) return nullptr;
  // Files queued before the cache filled up or was switched off are dropped here one by one, and
  // with them the queue's reference.
  if (pcc_mgr_is_cache_full(mgr) || !pcc_mgr_cache_valid(mgr)) {
    pcc_mgr_put_file(mgr, file);
    return nullptr;
  }
  read_lock(&mgr->user_lock);
  struct pcc_user* u = __pcc_find_user(mgr, file->uid);
  if (!u || u->gen != file->gen) {
    read_unlock(&mgr->user_lock);
    // A copy outside every tree could never be removed again: it is not loaded.
    qelt_info("user.uid %d is empty", (int)file->uid);
    pcc_mgr_put_file(mgr, file);
    return nullptr;
  }
  write_lock(&u->file_lock);
  struct pcc_file* other = __pcc_find_file(u, &file->eid_u32);
  if (!other) {
    // The tree inherits the queue's reference, so none is taken. Search and insertion share one
    // write lock, which keeps ids unique within a user.
    __pcc_insert_file(u, file);
    u->file_count.fetch_add(1);
    mgr->nr_files.fetch_add(1);
  }
  // No reference to the other record is taken, so its state is read before the lock is released;
  // afterwards it may be freed.
  const enum pcc_file_stat ost = other ? pcc_file_get_stat(other) : PCC_FILE_INIT;
  write_unlock(&u->file_lock);
  read_unlock(&mgr->user_lock);
  if (other) {
    qelt_info("eid: %X%04X%08X  has already in tree, fileStat %s", file->eid_u32.first, file->eid_u32.middle,
              file->eid_u32.last, pcc_file_statStr[ost]);
    pcc_mgr_put_file(mgr, file);
    return nullptr;
  }
  return file;
}

static bool __pcc_loader_should_wake(struct pcc_loader* l) {
  struct pcc_mgr* mgr = l->mgr;
  spin_lock(&mgr->wait_lock);
  bool work = mgr->wait_count > 0;
  spin_unlock(&mgr->wait_lock);
  // Termination counts as a reason to wake, otherwise an idle loader would sleep on and the join
  // would not return.
  return work || os_thread_get_self_terminate(&l->thread);
}

static void __pcc_loader_run(struct os_thread* thread) {
  auto* l = container_of(thread, struct pcc_loader, thread);
  struct pcc_mgr* mgr = l->mgr;
  set_user_nice(current, -10);
  qelt_info("client cache reloader start");
  for (;;) {
    // The wait is exclusive, so the wake-up for one queued file rouses one loader, not the whole
    // group.
    wait_event_exclusive_k(mgr->queueSingal, __pcc_loader_should_wake(l), TASK_INTERRUPTIBLE);
    if (os_thread_get_self_terminate(thread)) break;
    struct pcc_file* file = __pcc_mgr_fetch_wait_load_file(mgr);
    if (!file) continue;
    // Holds the record through the load: a drop meanwhile gives back the tree's reference, which
    // could be the last one.
    pcc_mgr_get_file(mgr, file);
    int r = pcc_file_loadfile(file);
    if (r == QELT_STATUS_NO_SPACE) {
      // A full disk only pauses caching until pcc_mgr_upd_path finds room again, while an I/O
      // error turns the cache off until it is enabled again.
      pcc_mgr_set_cache_full(mgr);
    } else if (r == QELT_STATUS_IO) {
      qelt_warn("disable local cache because of error io");
      pcc_mgr_disable_cache(mgr);
    }
    pcc_mgr_put_file(mgr, file);
  }
  qelt_info("client cache reloader exit");
}

static void __pcc_mgr_run(struct os_thread* thread) {
  auto* mgr = container_of(thread, struct pcc_mgr, thread);
  qelt_info("cache mgr start");
  int started = 0;
  for (int i = 0; i < PCC_MGR_LOADERS; i++) {
    struct pcc_loader* l = &mgr->loaders[i];
    char name[OS_THREAD_NAME_LEN];
    snprintf(name, sizeof(name), "ccf_hander%d", i);
    l->mgr = mgr;
    os_thread_init(&l->thread, name, __pcc_loader_run);
    if (!os_thread_start(&l->thread)) {
      qelt_info("kthread_create() failed: %d", -ENOMEM);
      break;
    }
    l->started = true;
    started++;
    // One started loader is enough to open the cache, so this is set in the loop. If a later one
    // fails to start, the manager goes on with those it has.
    mgr->running.store(1);
  }
  if (started == PCC_MGR_LOADERS) qelt_info("cache mgr start");
  // Takes the space figures at once, so that a nearly full disk is noticed before the first cycle
  // has passed.
  pcc_mgr_upd_path(mgr);
  while (!os_thread_wait_self_terminate(thread, PCC_MGR_CYCLE_MS)) pcc_mgr_cycle(mgr);
  qelt_info("cache mgr exit");
  mgr->running.store(0);
  for (auto& l : mgr->loaders) {
    if (!l.started) continue;
    // The request comes before the wake-up, because a woken loader tests it again and would
    // otherwise go back to sleep.
    os_thread_self_terminate(&l.thread);
    wake_up_all(&mgr->queueSingal);
    os_thread_join(&l.thread);
    l.started = false;
  }
  qelt_info("cache mgr end");
}

// --- construction ------------------------------------------------------------------------------

#define PCC_EXPIRE_MIN 600u
// 604800 seconds are seven days. pcc_mgr_construct logs a configured time outside the two bounds
// and stores it unchanged.
#define PCC_EXPIRE_MAX 604800u

struct pcc_mgr* pcc_mgr_construct(struct app* client) {
  // The zeroed memory supplies the starting state: not running, not cleared, not full, no path.
  // The manager thread is prepared here but not started.
  auto* mgr = static_cast<struct pcc_mgr*>(os_kzalloc(sizeof(struct pcc_mgr)));
  os_thread_init(&mgr->thread, "qelt_pcc_mgr", __pcc_mgr_run);
  mgr->client = client;
  mgr->name = "pcc_mgr";
  init_rwsem(&mgr->rw_sem);
  mgr->tree_cred = prepare_creds();
  mgr->tree_cred->uid = mgr->tree_cred->euid = mgr->tree_cred->fsuid = GLOBAL_ROOT_UID;
  mgr->tree_cred->gid = mgr->tree_cred->egid = mgr->tree_cred->fsgid = GLOBAL_ROOT_GID;
  mgr->tree_cred->group_info->ngroups = 0;
  mgr->valid.store(true);
  spin_lock_init(&mgr->wait_lock);
  INIT_LIST_HEAD(&mgr->wait_list);
  init_waitqueue_head(&mgr->queueSingal);
  rwlock_init(&mgr->user_lock);
  mgr->user_tree = RB_ROOT;
  spin_lock_init(&mgr->release_lock);
  INIT_LIST_HEAD(&mgr->release_list);
  const struct cfg* cfg = client->conn.cfg;
  const u32 expire = cfg ? cfg->pcc_expire_secs : 3600;
  mgr->expireSecs.store(expire);
  if (expire < PCC_EXPIRE_MIN || expire > PCC_EXPIRE_MAX)
    qelt_info("config of expire_secs is: %d, force to set value: %d", (int)expire, (int)expire);
  // The running number gives every manager its own slab name, "pcc1", "pcc2" and so on, so that
  // several mounts can exist together.
  snprintf(mgr->slab_name, sizeof(mgr->slab_name), "pcc%lu", g_pcc_slab_seq.fetch_add(1));
  bool ok = os_slab_pool_create(mgr->slab_name, sizeof(struct pcc_file), PCC_MGR_FILE_POOL, &mgr->file_cache,
                                &mgr->file_pool);
  if (!ok && mgr->file_cache)
    qelt_warn("can't init extended pcc file pool");
  else if (!ok)
    qelt_warn("can't init extended pcc file slab");
  // Registration uses the semaphore and the tree credentials, so both must be set up before this.
  // With enable_pcc off, the manager is built without a directory.
  if (ok && cfg && cfg->enable_pcc && pcc_mgr_register(mgr, cfg->pcc_mnt_path)) {
    qelt_warn("failed to register local ssd cache");
    ok = false;
  }
  if (!ok) {
    qelt_warn("pcc mgr init failed");
    // The destructor also serves half-built managers: the lists are set up and empty by now, and
    // running is still 0, so it does not wait.
    pcc_mgr_destruct(mgr);
    return nullptr;
  }
  return mgr;
}

void pcc_mgr_destruct(struct pcc_mgr* mgr) {
  // The manager thread must have been told to stop beforehand, since the wait below ends when that
  // thread clears running.
  if (!mgr) return;
  while (mgr->running.load()) schedule();
  for (struct pcc_file* f; (f = list_first_entry_or_null(&mgr->wait_list, struct pcc_file, queue_node));) {
    list_del_init(&f->queue_node);
    // Records are freed here whatever their reference count, so no handle may still point to one.
    // The copies stay on disk.
    __pcc_free_file(mgr, f);
  }
  pcc_mgr_release_all_users(mgr);
  for (struct pcc_user* u; (u = list_first_entry_or_null(&mgr->release_list, struct pcc_user, queue_node));) {
    list_del(&u->queue_node);
    for (struct rb_node* n; (n = rb_first(&u->file_tree));) {
      auto* f = rb_entry(n, struct pcc_file, tree_node);
      __pcc_erase_file(mgr, u, f);
      __pcc_free_file(mgr, f);
    }
    kfree(u);
  }
  pcc_mgr_unregister(mgr, nullptr);
  put_cred(mgr->tree_cred);
  // Comes after the last record has gone back to the pool it was taken from.
  os_slab_pool_destroy(&mgr->file_cache, &mgr->file_pool);
  os_thread_uninit(&mgr->thread);
  kfree(mgr);
}
