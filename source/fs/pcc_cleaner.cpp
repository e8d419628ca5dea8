// The cache cleaner: cache limits once a second, the first pass over the registered directory
// and the collection of ".stale".
#include "source/fs/pcc_cleaner.h"

#include "kernel/atomic.h"
#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/namei.h"
#include "kernel/sched.h"
#include "kernel/stat.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/pcc_mgr.h"
#include "source/fs/shrink.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Runs a background thread that in each cycle trims the page cache of a mounted app and then
// empties the local cache directory. The first pass unlinks the root's plain files and renames its
// directories into a time-stamped directory below the stale one, so they leave the root quickly.
// The slow deletion happens later, in the collection, which walks the stale tree with an explicit
// stack of frames. The semaphore links the two: a move raises it and a cycle takes one count per
// collection. Collection waits until the manager's cleared flag is set, and deletion stops early
// when the thread must end or the cache becomes invalid.
#define PCC_PAGES_PER_GIB 262144ull

// Looked up through the app on each use and possibly null, which the cycle tests before it does
// any work on the directory.
static struct pcc_mgr* __pcc_mgr(struct pcc_cleaner* c) { return c->client->pcc_mgr; }

static void __pcc_cleaner_disable(struct pcc_cleaner* c) {
  qelt_warn("cleaner disable local cache");
  if (__pcc_mgr(c)) pcc_mgr_disable_cache(__pcc_mgr(c));
}

static bool __pcc_cleaner_stopping(struct pcc_cleaner* c) {
  // Deletion asks this before every listing, so disabling the cache ends a long collection as well
  // as a thread stop does.
  return os_thread_get_self_terminate(&c->thread) || !pcc_mgr_cache_valid(__pcc_mgr(c));
}

// --- unlink, mkdir, move -----------------------------------------------------------------------

static const char* __pcc_name(const struct dentry* d) { return reinterpret_cast<const char*>(d->d_name.name); }

// Unlinks child of dir, when it is still there; 0 or 1 as a failure.
static int __pcc_unlink_child(struct dentry* dir, struct dentry* child) {
  inode_lock(d_inode(dir));
  int r = 0;
  // The entry was found in an earlier listing and the lock was dropped since, so it may have been
  // renamed or removed. Parent and hash state are only dependable under the directory's lock, and
  // a vanished entry counts as success.
  if (child->d_parent == dir && !d_unhashed(child) && d_really_is_positive(child))
    r = vfs_unlink(&nop_mnt_idmap, d_inode(dir), child, nullptr);
  inode_unlock(d_inode(dir));
  if (r == 0 || r == -ENOENT) return 0;
  qelt_warn("file path: %s vfs_unlink failed on this file", __pcc_name(child));
  return 1;
}

int pcc_cleaner_unlink_file_directly(const char*, struct dentry* dir, const char* name) {
  // Lookup and unlink share one hold of the lock, so no parent check is needed here. A missing
  // name gives a negative dentry, leaves r at 0 and counts as done.
  inode_lock(d_inode(dir));
  struct dentry* d = lookup_one_len(name, dir, (int)strlen(name));
  int r = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
  if (!r && d_really_is_positive(d)) r = vfs_unlink(&nop_mnt_idmap, d_inode(dir), d, nullptr);
  inode_unlock(d_inode(dir));
  if (!IS_ERR(d)) dput(d);
  if (r == 0 || r == -ENOENT) return 0;
  qelt_warn("file path: %s vfs_unlink failed on this file", name);
  return 1;
}

static int __pcc_getattr(struct vfsmount* mnt, struct dentry* dentry, struct kstat* st) {
  struct path p = {mnt, dentry};
  return vfs_getattr(&p, st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
}

// A directory of root's own below parent (made when missing): a directory of the cache's device
// owned by root. Referenced, or ERR_PTR.
static struct dentry* __pcc_root_dir(struct vfsmount* mnt, struct dentry* parent, const char* name, u64 dev) {
  struct inode* dir = d_inode(parent);
  inode_lock(dir);
  struct dentry* d = lookup_one_len(name, parent, (int)strlen(name));
  int r = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
  if (!r && d_really_is_negative(d)) {
    r = vfs_mkdir(&nop_mnt_idmap, dir, d, 0700);
    // A filesystem may make the directory without attaching an inode to this dentry; the attribute
    // check below needs one, so that case is an error.
    if (!r && d_really_is_negative(d)) r = -ENOENT;
  }
  inode_unlock(dir);
  struct kstat st;
  // Applies to a directory that already existed as well as to a new one. A symlink is not followed
  // by the lookup and fails the directory test; each mismatch is reported as -EPERM.
  if (!r && (__pcc_getattr(mnt, d, &st) || !S_ISDIR(st.mode) || st.dev != dev || st.uid.val != 0)) r = -EPERM;
  if (r) {
    qelt_warn("mkdir %s ret: %d", name, r);
    if (!IS_ERR(d)) dput(d);
    return ERR_PTR<struct dentry>(r);
  }
  return d;
}

// Renames name in from to new_name in to, never over a name that exists.
static int __pcc_rename(struct dentry* from, const char* name, struct dentry* to, const char* new_name) {
  // When one directory lies above the other, trap is the upper one's child on the way to the
  // lower. Moving .stale from the root into .stale/6553F100 makes old equal trap, and the -EINVAL
  // prevents a directory from being moved into itself.
  struct dentry* trap = lock_rename(from, to);
  struct dentry* old = lookup_one_len(name, from, (int)strlen(name));
  int r = IS_ERR(old) ? (int)PTR_ERR(old) : d_really_is_negative(old) ? -ENOENT : old == trap ? -EINVAL : 0;
  if (!r) {
    struct dentry* nd = lookup_one_len(new_name, to, (int)strlen(new_name));
    r = IS_ERR(nd) ? (int)PTR_ERR(nd) : nd == trap ? -ENOTEMPTY : 0;
    if (!r) {
      struct renamedata rd = {&nop_mnt_idmap, d_inode(from),   old, &nop_mnt_idmap, d_inode(to), nd,
                              nullptr,        RENAME_NOREPLACE};
      r = vfs_rename(&rd);
    }
    if (!IS_ERR(nd)) dput(nd);
  }
  if (!IS_ERR(old)) dput(old);
  unlock_rename(from, to);
  return r;
}

static int __pcc_delete_tree(struct pcc_cleaner* c, struct vfsmount* mnt, struct dentry* top, u64 dev);

// Removes the directory name of parent with everything below it.
static int __pcc_remove_dir(struct pcc_cleaner* c, struct vfsmount* mnt, struct dentry* parent, const char* name,
                            u64 dev) {
  struct dentry* d = lookup_one_len_unlocked(name, parent, (int)strlen(name));
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  if (d_really_is_negative(d)) {
    dput(d);
    return 0;
  }
  // The result can be a negative error or the positive number of entries left behind; either one
  // skips the rmdir, and the caller gets it unchanged.
  int r = d_is_dir(d) ? __pcc_delete_tree(c, mnt, d, dev) : -ENOTDIR;
  if (!r) {
    inode_lock(d_inode(parent));
    r = d->d_parent == parent ? vfs_rmdir(&nop_mnt_idmap, d_inode(parent), d) : -ENOENT;
    inode_unlock(d_inode(parent));
  }
  dput(d);
  return r;
}

int pcc_cleaner_mv_dir_to_stale(struct pcc_cleaner* c, const struct path* root, const char* name) {
  // The first pass calls this with credentials already overridden. The overrides nest, so every
  // return path must hand back the value saved here.
  const struct cred* old = pcc_mgr_override_creds(__pcc_mgr(c));
  struct kstat rst;
  if (vfs_getattr(root, &rst, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT)) {
    pcc_mgr_revert_creds(old);
    return 1;
  }
  char target[64];
  snprintf(target, sizeof(target), "%s/%llX/", PCC_STALE_NAME, (unsigned long long)ktime_get_real_seconds());
  struct dentry* time_dir = ERR_PTR<struct dentry>(-ENOENT);
  struct dentry* stale = __pcc_root_dir(root->mnt, root->dentry, PCC_STALE_NAME, rst.dev);
  if (!IS_ERR(stale)) {
    char stamp[24];
    // The stamp is the time in seconds as hexadecimal: 1700000000 becomes 6553F100. Directories
    // moved within the same second share one stamp directory.
    snprintf(stamp, sizeof(stamp), "%llX", (unsigned long long)ktime_get_real_seconds());
    time_dir = __pcc_root_dir(root->mnt, stale, stamp, rst.dev);
    dput(stale);
  }
  if (IS_ERR(time_dir)) {
    qelt_info("failed to make_dir: %s", target);
    // With no place to move to, the directory is deleted on the spot. Success returns without
    // raising the semaphore, because nothing was added for a collection.
    int r = __pcc_remove_dir(c, root->mnt, root->dentry, name, rst.dev);
    if (!r) {
      pcc_mgr_revert_creds(old);
      return 0;
    }
    qelt_warn("rmdir %s ret: %d", name, r);
  }
  int r = -ENOENT;
  if (!IS_ERR(time_dir)) {
    r = __pcc_rename(root->dentry, name, time_dir, name);
    dput(time_dir);
  }
  pcc_mgr_revert_creds(old);
  const int ret = r ? 1 : 0;
  qelt_debug("move %s to %s ret: %d", name, target, ret);
  // Each count pays for one collection. Starting from 1, three moves make 4: the first collection
  // may delete everything, and the other three then find no stale directory and return quietly.
  up(&c->sem);
  return ret;
}

// --- listings ----------------------------------------------------------------------------------

// Entries are taken a few at a time, each a dentry held, and the listing goes on after the work
// on them: nothing in the directory changes while its listing holds the directory's lock.
#define PCC_LIST_BATCH 32

struct pcc_listing {
  struct dir_context ctx;  // first
  struct dentry* dir;
  struct dentry* found[PCC_LIST_BATCH];
  int nr;
  bool cut;  // the batch filled before the end of the directory
  int failures;
};

static bool __pcc_listing_actor(struct dir_context* ctx, const char* name, int len, loff_t, u64, unsigned int) {
  auto* l = container_of(ctx, struct pcc_listing, ctx);
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return true;
  // Returning false leaves the position at this entry, so the next iterate_dir call starts with
  // it. A directory of 70 entries comes in batches of 32, 32 and 6.
  if (l->nr == PCC_LIST_BATCH) {
    l->cut = true;
    return false;
  }
  // The lookup needs the directory's lock, which iterate_dir holds while it calls this actor.
  struct dentry* d = lookup_one_len(name, l->dir, len);
  if (IS_ERR(d)) {
    l->failures++;
    return true;
  }
  if (d_really_is_negative(d)) {
    qelt_debug("file path: %.*s file is invalid", len, name);
    dput(d);
    return true;
  }
  l->found[l->nr++] = d;
  return true;
}

// Lists dir a batch at a time; visit takes each entry's reference. The listing's error or 0.
template <typename F>
static int __pcc_list_dir(struct vfsmount* mnt, struct dentry* dir, int* failures, F visit) {
  // The directory is opened with the current credentials, so callers override them before listing.
  struct path p = {mnt, dir};
  struct file* df = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
  if (IS_ERR(df)) return (int)PTR_ERR(df);
  struct pcc_listing l;
  l.ctx.actor = __pcc_listing_actor;
  l.ctx.pos = 0;
  l.dir = dir;
  int r;
  do {
    l.nr = 0;
    l.cut = false;
    l.failures = 0;
    r = iterate_dir(df, &l.ctx);
    *failures += l.failures;
    // Runs even when iterate_dir failed: the entries found so far hold references that only visit
    // drops.
    for (int i = 0; i < l.nr; i++) visit(l.found[i]);
  } while (!r && l.cut);
  fput(df);
  return r;
}

// --- the depth-first deletion ------------------------------------------------------------------

static bool __pcc_is_skipped(const u64* skipped, int n, u64 ino) {
  // Inode numbers suffice to recognise an entry, since the walk stays on one device, and they keep
  // no dentry referenced.
  for (int i = 0; i < n; i++)
    if (skipped[i] == ino) return true;
  return false;
}

// One directory on the path from the top to the current one. The frame owns the dentry reference;
// ino is kept so that the directory can be skipped if it cannot be emptied.
struct pcc_frame {
  struct dentry* dentry;
  u64 ino;
  int retries;
};

#define PCC_MAX_SKIPPED 64

// Deletes everything below top, depth-first, holding each directory of the way. An entry that
// cannot go is retried with doubling pauses and then left alone; 0 when all went.
static int __pcc_delete_tree(struct pcc_cleaner* c, struct vfsmount* mnt, struct dentry* top, u64 dev) {
  // Each turn lists the deepest frame again. For top/a/b, the turns enter a, enter b, remove b,
  // list a again and remove it, then list top and finish. Top itself stays for the caller to
  // remove. Frames on the heap keep kernel stack use independent of the tree's depth.
  auto* frames = static_cast<struct pcc_frame*>(os_kzalloc(sizeof(struct pcc_frame) * (PCC_CLEANER_MAX_DEPTH + 1)));
  u64 skipped[PCC_MAX_SKIPPED];
  int nr_skipped = 0;
  int left = 0;
  int depth = 0;
  // The loop drops the reference of every frame, including this one, so the caller's own reference
  // must stay untouched.
  frames[0].dentry = dget(top);
  while (depth >= 0) {
    if (__pcc_cleaner_stopping(c)) {
      left = -EINTR;
      break;
    }
    struct pcc_frame* f = &frames[depth];
    struct dentry* sub = nullptr;
    int failures = 0;
    // The files go as they are listed; the first subdirectory not skipped is kept.
    int r = __pcc_list_dir(mnt, f->dentry, &failures, [&](struct dentry* d) {
      if (!d_is_dir(d)) {
        failures += __pcc_unlink_child(f->dentry, d);
      } else if (!sub && !__pcc_is_skipped(skipped, nr_skipped, d_inode(d)->i_ino)) {
        qelt_debug("add subdir: %s", __pcc_name(d));
        // Returning before the dput passes the reference to sub, which later goes into a frame or
        // is dropped.
        sub = d;
        return;
      }
      dput(d);
    });
    if (r) {
      qelt_warn("do iterate_dir %s ret: %d", __pcc_name(f->dentry), r);
      failures++;
    }
    if (sub) {
      const u64 sub_ino = d_inode(sub)->i_ino;
      if (depth == PCC_CLEANER_MAX_DEPTH) {
        // Too deep to hold: move it up to the top and take it from there later.
        char name[NAME_MAX + 1], up_name[40];
        // The name belongs to the dentry, so it is copied before the reference goes.
        strscpy(name, __pcc_name(sub), sizeof(name));
        dput(sub);
        snprintf(up_name, sizeof(up_name), ".deep%llx", (unsigned long long)++c->stale_seq);
        if (__pcc_rename(f->dentry, name, frames[0].dentry, up_name)) {
          // Without a free slot the next listing would pick the same directory again and the loop
          // would never end, so the deletion gives up.
          if (nr_skipped == PCC_MAX_SKIPPED) {
            left = -EAGAIN;
            break;
          }
          skipped[nr_skipped++] = sub_ino;
          left++;
        }
        continue;
      }
      struct kstat st;
      // A directory on another device is not entered; it counts as left, which keeps the caller
      // from removing the top.
      if (__pcc_getattr(mnt, sub, &st) || st.dev != dev) {
        qelt_warn("failed to dentry_open %s", __pcc_name(sub));
        dput(sub);
        if (nr_skipped == PCC_MAX_SKIPPED) {
          left = -EAGAIN;
          break;
        }
        skipped[nr_skipped++] = sub_ino;
        left++;
        continue;
      }
      struct pcc_frame* next = &frames[depth + 1];
      next->dentry = sub;
      next->ino = sub_ino;
      next->retries = 0;
      qelt_debug("ftech subDirPath: %s", __pcc_name(sub));
      depth++;
      continue;
    }
    // Reached only when no subdirectory remains to enter. Failures seen beside a subdirectory are
    // ignored, since this directory is listed again afterwards and counts them anew.
    if (failures && f->retries < PCC_CLEANER_RETRIES) {
      msleep_interruptible(PCC_CLEANER_RETRY_MS << f->retries);
      f->retries++;
      continue;
    }
    struct dentry* done = f->dentry;
    f->dentry = nullptr;
    if (failures) {
      left++;
      if (depth > 0) {
        if (nr_skipped == PCC_MAX_SKIPPED) {
          left = -EAGAIN;
          dput(done);
          depth--;
          break;
        }
        skipped[nr_skipped++] = f->ino;
      }
    } else if (depth > 0) {
      // The directory is now empty and its parent is the frame above. Its place is checked again
      // under the parent's lock, and one already gone is fine.
      struct dentry* parent = frames[depth - 1].dentry;
      inode_lock(d_inode(parent));
      r = done->d_parent == parent ? vfs_rmdir(&nop_mnt_idmap, d_inode(parent), done) : -ENOENT;
      inode_unlock(d_inode(parent));
      if (r && r != -ENOENT) {
        qelt_warn("vfs_rmdir: %s ret: %d", __pcc_name(done), r);
        if (nr_skipped < PCC_MAX_SKIPPED) skipped[nr_skipped++] = f->ino;
        left++;
      }
    }
    dput(done);
    depth--;
  }
  // After a full walk depth is -1 and nothing is dropped here; after a break, frames 0 to depth
  // still hold their references.
  for (int i = 0; i <= depth && i <= PCC_CLEANER_MAX_DEPTH; i++) dput(frames[i].dentry);
  kfree(frames);
  return left;
}

int pcc_cleaner_gc(struct pcc_cleaner* c) {
  u64 dev = 0;
  struct path root;
  int r = pcc_mgr_root_path(__pcc_mgr(c), &root, &dev);
  if (r) return r;
  const struct cred* old = pcc_mgr_override_creds(__pcc_mgr(c));
  struct dentry* stale = lookup_one_len_unlocked(PCC_STALE_NAME, root.dentry, (int)strlen(PCC_STALE_NAME));
  r = IS_ERR(stale) ? (int)PTR_ERR(stale) : d_really_is_negative(stale) ? -ENOENT : d_is_dir(stale) ? 0 : -ENOTDIR;
  if (r) {
    // No stale directory simply means nothing to collect. Any other error, or a non-directory
    // under that name, disables the cache.
    if (r != -ENOENT) {
      qelt_warn("failed to kern_path %s", PCC_STALE_NAME);
      __pcc_cleaner_disable(c);
    }
  } else {
    r = __pcc_delete_tree(c, root.mnt, stale, dev);
    if (!r) {
      inode_lock(d_inode(root.dentry));
      // If something was moved in after the walk, rmdir refuses the non-empty directory, and the
      // count raised by that move brings another collection.
      r = stale->d_parent == root.dentry ? vfs_rmdir(&nop_mnt_idmap, d_inode(root.dentry), stale) : -ENOENT;
      inode_unlock(d_inode(root.dentry));
      if (!r) qelt_info("rmdir: %s ret: succ", PCC_STALE_NAME);
    }
  }
  if (!IS_ERR(stale)) dput(stale);
  pcc_mgr_revert_creds(old);
  path_put(&root);
  return r;
}

// --- the first pass ----------------------------------------------------------------------------

static void __pcc_cleaner_first_pass(struct pcc_cleaner* c) {
  struct pcc_mgr* mgr = __pcc_mgr(c);
  if (!pcc_mgr_root_still_at_path(mgr)) {
    qelt_warn("do kern_path failed");
    __pcc_cleaner_disable(c);
    return;
  }
  struct path root;
  if (pcc_mgr_root_path(mgr, &root, nullptr)) return;
  const struct cred* old = pcc_mgr_override_creds(mgr);
  int failures = 0;
  // The directories move once their batch is listed, outside the listing's lock.
  int r = __pcc_list_dir(root.mnt, root.dentry, &failures, [&](struct dentry* d) {
    // The dentry is released before the move, which looks the directory up again by this copy
    // under the rename locks.
    char name[NAME_MAX + 1];
    strscpy(name, __pcc_name(d), sizeof(name));
    const bool dir = d_is_dir(d);
    if (!dir) failures += __pcc_unlink_child(root.dentry, d);
    dput(d);
    if (dir && strcmp(name, PCC_STALE_NAME) != 0) pcc_cleaner_mv_dir_to_stale(c, &root, name);
  });
  if (r) qelt_warn("do iterate_dir ret: %d", r);
  pcc_mgr_revert_creds(old);
  path_put(&root);
  // From now on cycles skip this pass and may collect. The early returns above leave the flag
  // false.
  mgr->cleared.store(true);
}

// --- the cache limits --------------------------------------------------------------------------

void pcc_cleaner_limit_caches(struct app* app, u64 page_limit) {
  qelt_inode_shrink_slabs(app);
  struct super_block* sb = smp_load_acquire(&app->sb);
  // A limit of 0 means no page limit, and the published count is then 0 rather than the real
  // number. The slab shrink above runs either way.
  if (!page_limit || !sb) {
    WRITE_ONCE(app->current_page_cache_counts, 0);
    return;
  }
  u64 pages = 0, inodes = 0;
  qelt_get_nr_pages_and_inodes(sb, &pages, &inodes);
  if (pages > page_limit) {
    // With a limit of 262144 pages and 300000 cached, 37856 are to go. What the first try leaves
    // is asked for again with a quarter of the inode count, at least 1.
    const u64 excess = pages - page_limit;
    qelt_debug("will shrink pages: %llu, max_page_cache_counts/current: %llu/%llu, nr_inodes: %llu",
               (unsigned long long)excess, (unsigned long long)page_limit, (unsigned long long)pages,
               (unsigned long long)inodes);
    u64 left = qelt_drop_pagecache(sb, excess, inodes);
    if (left) {
      qelt_debug("retry shrink pages: %llu", (unsigned long long)left);
      left = qelt_drop_pagecache(sb, left, inodes / 4 ? inodes / 4 : 1);
      if (left) qelt_debug("remained pages: %llu", (unsigned long long)left);
    }
    // Counted again so that the published number reflects the drop.
    qelt_get_nr_pages_and_inodes(sb, &pages, &inodes);
  }
  WRITE_ONCE(app->current_page_cache_counts, pages);
}

void pcc_cleaner_cycle(struct pcc_cleaner* c) {
  struct app* app = c->client;
  // The configured unit is GiB and the limit is in 4 KiB pages: 4 becomes 1048576.
  if (READ_ONCE(app->mounted)) pcc_cleaner_limit_caches(app, READ_ONCE(app->max_page_cache_gbytes) * PCC_PAGES_PER_GIB);
  struct pcc_mgr* mgr = __pcc_mgr(c);
  // The registered directory is the one the cleaner works on, never the configured text.
  if (!mgr || !app->conn.cfg || !app->conn.cfg->enable_pcc || !pcc_mgr_is_registered(mgr)) return;
  if (!mgr->cleared.load()) __pcc_cleaner_first_pass(c);
  // The first pass can return without clearing, and collection must not start before it has
  // succeeded in setting the flag.
  if (!mgr->cleared.load()) return;
  // One try per cycle: the cache limits keep their pace between collections.
  if (down_trylock(&c->sem) == 0) {
    pcc_cleaner_gc(c);
    c->first_pass_done = true;
  }
}

static void __pcc_cleaner_run(struct os_thread* thread) {
  auto* c = container_of(thread, struct pcc_cleaner, thread);
  qelt_info("cache cleaner start");
  while (!os_thread_wait_self_terminate(thread, PCC_CLEANER_CYCLE_MS)) pcc_cleaner_cycle(c);
  qelt_info("cache cleaner exit");
}

struct pcc_cleaner* pcc_cleaner_construct(struct app* client) {
  auto* c = static_cast<struct pcc_cleaner*>(os_kzalloc(sizeof(struct pcc_cleaner)));
  os_thread_init(&c->thread, "qelt_pcc_clr", __pcc_cleaner_run);
  c->client = client;
  c->name = "PccClr";
  const char* path = client->conn.cfg ? client->conn.cfg->pcc_mnt_path : nullptr;
  c->path = path ? kstrdup(path, GFP_KERNEL | __GFP_NOFAIL) : nullptr;
  // Starting at 1 gives one collection even if nothing was moved, which covers a stale directory
  // that already exists.
  sema_init(&c->sem, 1);
  return c;
}

void pcc_cleaner_destruct(struct pcc_cleaner* c) {
  if (!c) return;
  kfree(c->path);
  // The thread object is embedded in c, so it is torn down before c is freed.
  os_thread_uninit(&c->thread);
  kfree(c);
}
