// The inode side of the persistent client cache.
#include "source/fs/pcc_inode.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/mutex.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/inode.h"
#include "source/fs/pcc_file.h"
#include "source/fs/pcc_mgr.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"

// Serves an inode's reads from the user's local copy when one is ready, and from the servers
// otherwise. pcc_inode_readfile finds or creates the user's handle under the inode's client-cache
// mutex, takes a reference of its own, and reads the copy after unlocking. A handle holds up to
// two claims on its cached file, a reference and an open descriptor, each recorded by a flag so
// that it is given back once. The open check compares copies with the file's size and version,
// while a change made through this client drops the copies without comparing and empties the
// inode's handle tree.
static struct pcc_mgr* __pcc_mgr_of(struct inode* inode) {
  struct app* app = qelt_inode_app(inode);
  return (app && app->conn.cfg && app->conn.cfg->enable_pcc) ? app->pcc_mgr : nullptr;
}

bool pcc_inode_cache_on(struct inode* inode) {
  struct pcc_mgr* mgr = __pcc_mgr_of(inode);
  return mgr && pcc_mgr_cache_valid(mgr);
}

void pcc_inode_handle_drop_refs(struct inode* inode, struct client_cache_handle* h) {
  struct pcc_mgr* mgr = qelt_inode_app(inode)->pcc_mgr;
  struct pcc_file* f = h->cached_file;
  if (!f || !mgr) return;
  // The flag is cleared and its old value tested in one atomic step, so a second call gives
  // nothing back twice. The descriptor goes before the reference, since the last put may free the
  // record.
  if (__atomic_fetch_and(&h->flags, ~CLIENT_CACHE_HANDLE_FD, __ATOMIC_SEQ_CST) & CLIENT_CACHE_HANDLE_FD)
    pcc_file_putfd(f);
  if (__atomic_fetch_and(&h->flags, ~CLIENT_CACHE_HANDLE_REF, __ATOMIC_SEQ_CST) & CLIENT_CACHE_HANDLE_REF)
    pcc_mgr_put_file(mgr, f);
}

static void __pcc_erase_handle(struct inode* inode, struct client_cache_handle* h) {
  qelt_inode_earse_client_cache_handle_unlock(inode, h->cached_file, h->uid);
}

static void __pcc_count(struct pcc_mgr* mgr, u32 uid, s64 bytes, int type) {
  if (bytes > 0) pcc_mgr_upd_user_cache_stat(mgr, uid, bytes, type);
}

static s64 __pcc_remote(struct pcc_mgr* mgr, u32 uid, char* buf, size_t size, loff_t offset, struct remote_io_info* rio,
                        struct inode* inode) {
  s64 r = qelt_ops_reqresp_readfile(buf, size, offset, rio, inode);
  // A failure goes back unchanged and uncounted. A success counts the bytes received: a short read
  // of 900 out of 4096 adds 900 to the user's misses.
  if (r < 0) return r;
  qelt_debug("readfile cache miss");
  __pcc_count(mgr, uid, r, PCC_STAT_MISS);
  return r;
}

// Under the client-cache mutex: a new handle for the user's cached file of the entry, or none
// (the file was queued for loading, or nothing is handed out now).
static struct client_cache_handle* __pcc_new_handle(struct pcc_mgr* mgr, struct inode* inode,
                                                    const struct entry_info* ei, u32 uid, loff_t isize) {
  bool in_tree = false;
  struct pcc_file* f = pcc_mgr_init_file(mgr, ei, uid, &in_tree);
  if (!f) {
    qelt_warn("readfile mgr init file failed");
    return nullptr;
  }
  if (in_tree) {
    // A copy of another size than the file's now stands for an older file.
    if (pcc_file_stat_ready(f) && f->load_size >= 0 && f->load_size != isize) {
      // Two references end here: the drop gives back the tree's, the put the one pcc_mgr_init_file
      // took for this call. The current read goes remote, and a later one can queue a fresh
      // record.
      pcc_mgr_drop_file(mgr, f);
      pcc_mgr_put_file(mgr, f);
      return nullptr;
    }
    // On success the reference from pcc_mgr_init_file becomes the handle's, which the REF flag
    // records. If the user's handle stands for another record, that reference is given back
    // instead.
    struct client_cache_handle* h = qelt_inode_set_client_cache_handle_unlock(inode, f, uid);
    if (h->cached_file != f) {
      pcc_mgr_put_file(mgr, f);
      return nullptr;
    }
    __atomic_fetch_or(&h->flags, CLIENT_CACHE_HANDLE_REF, __ATOMIC_SEQ_CST);
    return h;
  }
  if (pcc_mgr_is_cache_full(mgr)) {
    // The new record is in no tree and on no queue yet, so it is freed directly instead of being
    // put.
    pcc_mgr_uninit_file(mgr, f);
    return nullptr;
  }
  struct client_cache_handle* h = qelt_inode_set_client_cache_handle_unlock(inode, f, uid);
  if (h->cached_file != f) {
    pcc_mgr_uninit_file(mgr, f);
    return nullptr;
  }
  __atomic_fetch_or(&h->flags, CLIENT_CACHE_HANDLE_REF, __ATOMIC_SEQ_CST);
  // The wait queue needs a reference beside the handle's. It is taken before queueing, because a
  // loader may fetch and put the record at once.
  pcc_mgr_get_file(mgr, f);
  pcc_mgr_add_wait_load_file(mgr, f);
  return nullptr;
}

s64 pcc_inode_readfile(char* buf, size_t size, loff_t offset, struct remote_io_info* rio, struct inode* inode) {
  struct pcc_mgr* mgr = __pcc_mgr_of(inode);
  if (!mgr || !pcc_mgr_cache_valid(mgr)) return qelt_ops_reqresp_readfile(buf, size, offset, rio, inode);
  struct qelt_inode* qi = QELT_I(inode);
  const u32 uid = current_fsuid().val;
  const loff_t isize = i_size_read(inode);
  // This must come before the lookup below: pcc_mgr_init_file refuses a uid that has no user
  // record.
  pcc_mgr_upd_user(mgr, uid);
  struct pcc_file* reading = nullptr;
  // The entry info is copied outside the client-cache mutex, which is taken alone.
  struct entry_info ei = {};
  bool have_ei = false;
  // Without a usable handle, round 0 unlocks to copy the entry info and round 1 looks again, since
  // another thread may have set a handle meanwhile. With a usable handle, round 0 is enough.
  for (int round = 0; round < 2; round++) {
    mutex_lock(&qi->client_cache_mutex);
    struct client_cache_handle* h = qelt_inode_get_client_cache_handle_unlock(inode, uid);
    if (h) {
      struct pcc_file* f = h->cached_file;
      const enum pcc_file_stat st = pcc_file_get_stat(f);
      // A dropped copy, or one of another size: the handle goes and a new copy is asked for.
      if (st == PCC_FILE_DIRTY || ((st == PCC_FILE_LOAD || st == PCC_FILE_LOADING) && f->load_size != isize)) {
        if (st != PCC_FILE_DIRTY) pcc_mgr_drop_file(mgr, f);
        __pcc_erase_handle(inode, h);
        h = nullptr;
      }
    }
    if (!h && !have_ei) {
      mutex_unlock(&qi->client_cache_mutex);
      qelt_inode_entry_info_read_lock(inode);
      qelt_entry_info_copy(&ei, &qi->entry_info);
      qelt_inode_entry_info_read_unlock(inode);
      have_ei = true;
      continue;
    }
    if (!h) h = __pcc_new_handle(mgr, inode, &ei, uid, isize);
    if (h) {
      struct pcc_file* f = h->cached_file;
      // A handle from __pcc_new_handle already carries REF, so a reference is taken just for one
      // that came without it.
      if (!(__atomic_fetch_or(&h->flags, CLIENT_CACHE_HANDLE_REF, __ATOMIC_SEQ_CST) & CLIENT_CACHE_HANDLE_REF))
        pcc_mgr_get_file(mgr, f);
      if (pcc_file_stat_ready(f) && !(__atomic_load_n(&h->flags, __ATOMIC_SEQ_CST) & CLIENT_CACHE_HANDLE_FD)) {
        int err = pcc_file_getfd(f, false);
        if (!err) {
          __atomic_fetch_or(&h->flags, CLIENT_CACHE_HANDLE_FD, __ATOMIC_SEQ_CST);
        } else if (err == -EINVAL) {
          qelt_debug("readfile error happened. eid: %s, uid: %d, err: %d", f->entry.eid, (int)uid, err);
        } else {
          qelt_err("readfile Client Cache is broken");
          pcc_mgr_disable_cache(mgr);
        }
      }
      // The read holds a reference of its own: a release of another open may erase the handle.
      if (__atomic_load_n(&h->flags, __ATOMIC_SEQ_CST) & CLIENT_CACHE_HANDLE_FD) {
        reading = f;
        pcc_mgr_get_file(mgr, f);
      }
    }
    mutex_unlock(&qi->client_cache_mutex);
    break;
  }
  if (have_ei) qelt_entry_info_copy_free(&ei);
  if (reading) {
    // The local read advances this copy of the offset, so the remote fallback still starts at the
    // caller's position.
    loff_t pos = offset;
    ssize_t r = pcc_file_readfile(reading, buf, size, &pos, isize);
    pcc_mgr_put_file(mgr, reading);
    if (r >= 0) {
      qelt_debug("readfile cache hit");
      __pcc_count(mgr, uid, r, PCC_STAT_HIT);
      return r;
    }
    // -EINVAL is an ordinary miss and just sends this read to the servers; another error switches
    // the whole cache off first.
    if (r != -EINVAL) {
      qelt_err("readfile client cache disk is broken!");
      pcc_mgr_disable_cache(mgr);
    }
  }
  return __pcc_remote(mgr, uid, buf, size, offset, rio, inode);
}

void pcc_inode_release(struct inode* inode, u32 uid) {
  if (!__pcc_mgr_of(inode)) return;
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->client_cache_mutex);
  struct client_cache_handle* h = qelt_inode_get_client_cache_handle_unlock(inode, uid);
  // Handles are kept per uid, not per open: closing one file takes the handle from the user's
  // other opens too, and their next read has to set up a new one.
  if (h) __pcc_erase_handle(inode, h);
  mutex_unlock(&qi->client_cache_mutex);
}

bool pcc_inode_wants_version(struct inode* inode) {
  struct pcc_mgr* mgr = __pcc_mgr_of(inode);
  return mgr && mgr->nr_files.load() > 0;
}

// The entry id of the inode, copied under its lock.
static void __pcc_eid_of(struct inode* inode, char* buf, size_t len) {
  qelt_inode_entry_info_read_lock(inode);
  strscpy(buf, QELT_I(inode)->entry_info.eid ? QELT_I(inode)->entry_info.eid : "", len);
  qelt_inode_entry_info_read_unlock(inode);
}

void pcc_inode_open_check(struct inode* inode, u64 version) {
  struct pcc_mgr* mgr = __pcc_mgr_of(inode);
  if (!mgr || mgr->nr_files.load() == 0) return;
  char eid[ENTRY_ID_STR_LEN];
  __pcc_eid_of(inode, eid, sizeof(eid));
  int n = pcc_mgr_drop_entry(mgr, eid, true, i_size_read(inode), version);
  if (n) qelt_debug("eid: %s dropped %d changed cached copies at open", eid, n);
}

void pcc_inode_changed(struct inode* inode) {
  struct pcc_mgr* mgr = __pcc_mgr_of(inode);
  if (!mgr) return;
  struct qelt_inode* qi = QELT_I(inode);
  // Both counters are needed: a record still waiting for a loader is in no tree and not in
  // nr_files, yet a handle may already point to it.
  if (mgr->nr_files.load() == 0 && qi->nr_client_cache_handles.load() == 0) return;
  char eid[ENTRY_ID_STR_LEN];
  __pcc_eid_of(inode, eid, sizeof(eid));
  pcc_mgr_drop_entry(mgr, eid, false, 0, 0);
  mutex_lock(&qi->client_cache_mutex);
  struct rb_node* n;
  // Each erase changes the tree, so the walk starts again from the first node until none is left.
  while ((n = rb_first(&qi->client_cache_handles)))
    __pcc_erase_handle(inode, rb_entry(n, struct client_cache_handle, node));
  mutex_unlock(&qi->client_cache_mutex);
}
