// The cache cleaner: cache limits once a second, the first pass over the registered directory
// and the collection of ".stale".
#include "source/fs/pcc_cleaner.h"

#include "kernel/atomic.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/hostdir.h"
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

#define PCC_PAGES_PER_GIB 262144ull

static struct pcc_mgr* __pcc_mgr(struct pcc_cleaner* c) { return c->client->pcc_mgr; }

static void __pcc_cleaner_disable(struct pcc_cleaner* c) {
  qelt_warn("cleaner disable local cache");
  if (__pcc_mgr(c)) pcc_mgr_disable_cache(__pcc_mgr(c));
}

static bool __pcc_cleaner_stopping(struct pcc_cleaner* c) {
  return os_thread_get_self_terminate(&c->thread) || !pcc_mgr_cache_valid(__pcc_mgr(c));
}

// --- unlink, mkdir, move -----------------------------------------------------------------------

int pcc_cleaner_unlink_file_directly(const char*, int dir_fd, const char* name) {
  int r = host_unlinkat(dir_fd, name, false);
  if (r == 0 || r == -ENOENT) return 0;
  qelt_warn("file path: %s vfs_unlink failed on this file", name);
  return 1;
}

// A directory of root's own below parent (made when missing): a directory of the cache's device
// owned by root.
static int __pcc_root_dir(int parent_fd, const char* name, u64 dev) {
  int r = host_mkdirat(parent_fd, name, 0700);
  if (r && r != -EEXIST) {
    qelt_warn("mkdir %s ret: %d", name, r);
    return r;
  }
  int fd = host_dir_openat(parent_fd, name);
  if (fd < 0) {
    qelt_warn("mkdir %s ret: %d", name, fd);
    return fd;
  }
  struct host_stat st;
  if (host_fstat(fd, &st) || !S_ISDIR(st.mode) || st.dev != dev || st.uid != 0) {
    qelt_warn("mkdir %s ret: %d", name, -EPERM);
    host_close(fd);
    return -EPERM;
  }
  return fd;
}

static int __pcc_delete_tree(struct pcc_cleaner* c, int top_fd, u64 dev);

// Removes the directory name of parent_fd with everything below it.
static int __pcc_remove_dir(struct pcc_cleaner* c, int parent_fd, const char* name, u64 dev) {
  int fd = host_dir_openat(parent_fd, name);
  if (fd < 0) return fd == -ENOENT ? 0 : fd;
  int r = __pcc_delete_tree(c, fd, dev);
  host_close(fd);
  if (!r) r = host_unlinkat(parent_fd, name, true);
  return r;
}

int pcc_cleaner_mv_dir_to_stale(struct pcc_cleaner* c, int root_fd, const char* name) {
  struct host_stat rst;
  if (host_fstat(root_fd, &rst)) return 1;
  char target[64];
  snprintf(target, sizeof(target), "%s/%llX/", PCC_STALE_NAME, (unsigned long long)ktime_get_real_seconds());
  int time_fd = -1;
  int stale_fd = __pcc_root_dir(root_fd, PCC_STALE_NAME, rst.dev);
  if (stale_fd >= 0) {
    char stamp[24];
    snprintf(stamp, sizeof(stamp), "%llX", (unsigned long long)ktime_get_real_seconds());
    time_fd = __pcc_root_dir(stale_fd, stamp, rst.dev);
    host_close(stale_fd);
  }
  if (time_fd < 0) {
    qelt_info("failed to make_dir: %s", target);
    int r = __pcc_remove_dir(c, root_fd, name, rst.dev);
    if (!r) return 0;
    qelt_warn("rmdir %s ret: %d", name, r);
  }
  int r = time_fd >= 0 ? host_renameat_noreplace(root_fd, name, time_fd, name) : -ENOENT;
  host_close(time_fd);
  const int ret = r ? 1 : 0;
  qelt_debug("move %s to %s ret: %d", name, target, ret);
  up(&c->sem);
  return ret;
}

// --- the depth-first deletion ------------------------------------------------------------------

struct pcc_listing {
  int dir_fd;
  u64 dev;
  const u64* skipped;
  int nr_skipped;
  char subdir[256];  // the first subdirectory not skipped, "" when none
  u64 subdir_ino;
  int failures;
  int files;
};

static bool __pcc_is_skipped(const u64* skipped, int n, u64 ino) {
  for (int i = 0; i < n; i++)
    if (skipped[i] == ino) return true;
  return false;
}

static int __pcc_listing_actor(void* ctx, const char* name, unsigned char type) {
  auto* l = static_cast<struct pcc_listing*>(ctx);
  struct host_stat st;
  if (host_fstatat(l->dir_fd, name, &st)) {
    l->failures++;
    return 0;
  }
  (void)type;
  if (!S_ISDIR(st.mode)) {
    l->files++;
    l->failures += pcc_cleaner_unlink_file_directly("gc", l->dir_fd, name);
    return 0;
  }
  if (l->subdir[0] || __pcc_is_skipped(l->skipped, l->nr_skipped, st.ino)) return 0;
  if (strlen(name) >= sizeof(l->subdir)) {
    l->failures++;
    return 0;
  }
  strscpy(l->subdir, name, sizeof(l->subdir));
  l->subdir_ino = st.ino;
  qelt_debug("add subdir: %s", name);
  return 0;
}

struct pcc_frame {
  int fd;
  u64 ino;
  int retries;
  char name[256];  // in the frame below; "" for the top
};

#define PCC_MAX_SKIPPED 64

// Deletes everything below top_fd, depth-first, holding each directory of the way open. An
// entry that cannot go is retried with doubling pauses and then left alone; 0 when all went.
static int __pcc_delete_tree(struct pcc_cleaner* c, int top_fd, u64 dev) {
  auto* frames = static_cast<struct pcc_frame*>(os_kzalloc(sizeof(struct pcc_frame) * (PCC_CLEANER_MAX_DEPTH + 1)));
  u64 skipped[PCC_MAX_SKIPPED];
  int nr_skipped = 0;
  int left = 0;
  int depth = 0;
  frames[0].fd = host_dup(top_fd);
  if (frames[0].fd < 0) {
    const int err = frames[0].fd;
    kfree(frames);
    return err;
  }
  while (depth >= 0) {
    if (__pcc_cleaner_stopping(c)) {
      left = -EINTR;
      break;
    }
    struct pcc_frame* f = &frames[depth];
    struct pcc_listing l = {};
    l.dir_fd = f->fd;
    l.dev = dev;
    l.skipped = skipped;
    l.nr_skipped = nr_skipped;
    int r = host_dir_list(f->fd, __pcc_listing_actor, &l);
    if (r) {
      qelt_warn("do iterate_dir %s ret: %d", f->name, r);
      l.failures++;
    }
    if (l.subdir[0]) {
      if (depth == PCC_CLEANER_MAX_DEPTH) {
        // Too deep to hold open: move it up to the top and take it from there later.
        char up_name[40];
        snprintf(up_name, sizeof(up_name), ".deep%llx", (unsigned long long)++c->stale_seq);
        if (host_renameat_noreplace(f->fd, l.subdir, frames[0].fd, up_name)) {
          if (nr_skipped == PCC_MAX_SKIPPED) {
            left = -EAGAIN;
            break;
          }
          skipped[nr_skipped++] = l.subdir_ino;
          left++;
        }
        continue;
      }
      int fd = host_dir_openat(f->fd, l.subdir);
      struct host_stat st;
      if (fd >= 0 && (host_fstat(fd, &st) || st.dev != dev)) {
        host_close(fd);
        fd = -EXDEV;
      }
      if (fd < 0) {
        qelt_warn("failed to dentry_open %s", l.subdir);
        if (nr_skipped == PCC_MAX_SKIPPED) {
          left = -EAGAIN;
          break;
        }
        skipped[nr_skipped++] = l.subdir_ino;
        left++;
        continue;
      }
      struct pcc_frame* next = &frames[depth + 1];
      next->fd = fd;
      next->ino = l.subdir_ino;
      next->retries = 0;
      strscpy(next->name, l.subdir, sizeof(next->name));
      qelt_debug("ftech subDirPath: %s", l.subdir);
      depth++;
      continue;
    }
    if (l.failures && f->retries < PCC_CLEANER_RETRIES) {
      msleep_interruptible(PCC_CLEANER_RETRY_MS << f->retries);
      f->retries++;
      continue;
    }
    host_close(f->fd);
    f->fd = -1;
    if (l.failures) {
      left++;
      if (depth > 0) {
        if (nr_skipped == PCC_MAX_SKIPPED) {
          left = -EAGAIN;
          depth--;
          break;
        }
        skipped[nr_skipped++] = f->ino;
      }
    } else if (depth > 0) {
      r = host_unlinkat(frames[depth - 1].fd, f->name, true);
      if (r && r != -ENOENT) {
        qelt_warn("vfs_rmdir: %s ret: %d", f->name, r);
        if (nr_skipped < PCC_MAX_SKIPPED) skipped[nr_skipped++] = f->ino;
        left++;
      }
    }
    depth--;
  }
  for (int i = 0; i <= depth && i <= PCC_CLEANER_MAX_DEPTH; i++) host_close(frames[i].fd);
  kfree(frames);
  return left;
}

int pcc_cleaner_gc(struct pcc_cleaner* c) {
  u64 dev = 0;
  int root = pcc_mgr_root_fd(__pcc_mgr(c), &dev);
  if (root < 0) return root;
  int stale = host_dir_openat(root, PCC_STALE_NAME);
  if (stale < 0) {
    if (stale != -ENOENT) {
      qelt_warn("failed to kern_path %s", PCC_STALE_NAME);
      __pcc_cleaner_disable(c);
    }
    host_close(root);
    return stale;
  }
  int r = __pcc_delete_tree(c, stale, dev);
  host_close(stale);
  if (!r) {
    r = host_unlinkat(root, PCC_STALE_NAME, true);
    if (!r) qelt_info("rmdir: %s ret: succ", PCC_STALE_NAME);
  }
  host_close(root);
  return r;
}

// --- the first pass ----------------------------------------------------------------------------

struct pcc_first_pass {
  struct pcc_cleaner* c;
  int root_fd;
  u64 dev;
  int failures;
};

static int __pcc_first_pass_actor(void* ctx, const char* name, unsigned char) {
  auto* p = static_cast<struct pcc_first_pass*>(ctx);
  struct host_stat st;
  if (host_fstatat(p->root_fd, name, &st)) return 0;
  if (!S_ISDIR(st.mode)) {
    p->failures += pcc_cleaner_unlink_file_directly("first", p->root_fd, name);
    return 0;
  }
  if (!strcmp(name, PCC_STALE_NAME)) return 0;
  pcc_cleaner_mv_dir_to_stale(p->c, p->root_fd, name);
  return 0;
}

static void __pcc_cleaner_first_pass(struct pcc_cleaner* c) {
  struct pcc_mgr* mgr = __pcc_mgr(c);
  if (!pcc_mgr_root_still_at_path(mgr)) {
    qelt_warn("do kern_path failed");
    __pcc_cleaner_disable(c);
    return;
  }
  struct pcc_first_pass p = {c, -1, 0, 0};
  p.root_fd = pcc_mgr_root_fd(mgr, &p.dev);
  if (p.root_fd < 0) return;
  int r = host_dir_list(p.root_fd, __pcc_first_pass_actor, &p);
  if (r) qelt_warn("do iterate_dir ret: %d", r);
  host_close(p.root_fd);
  mgr->cleared.store(true);
}

// --- the cache limits --------------------------------------------------------------------------

void pcc_cleaner_limit_caches(struct app* app, u64 page_limit) {
  qelt_inode_shrink_slabs(app);
  struct super_block* sb = smp_load_acquire(&app->sb);
  if (!page_limit || !sb) {
    WRITE_ONCE(app->current_page_cache_counts, 0);
    return;
  }
  u64 pages = 0, inodes = 0;
  qelt_get_nr_pages_and_inodes(sb, &pages, &inodes);
  if (pages > page_limit) {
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
    qelt_get_nr_pages_and_inodes(sb, &pages, &inodes);
  }
  WRITE_ONCE(app->current_page_cache_counts, pages);
}

void pcc_cleaner_cycle(struct pcc_cleaner* c) {
  struct app* app = c->client;
  if (READ_ONCE(app->mounted)) pcc_cleaner_limit_caches(app, READ_ONCE(app->max_page_cache_gbytes) * PCC_PAGES_PER_GIB);
  struct pcc_mgr* mgr = __pcc_mgr(c);
  // The registered directory is the one the cleaner works on, never the configured text.
  if (!mgr || !app->conn.cfg || !app->conn.cfg->enable_pcc || !pcc_mgr_is_registered(mgr)) return;
  if (!mgr->cleared.load()) __pcc_cleaner_first_pass(c);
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
  sema_init(&c->sem, 1);
  return c;
}

void pcc_cleaner_destruct(struct pcc_cleaner* c) {
  if (!c) return;
  kfree(c->path);
  os_thread_uninit(&c->thread);
  kfree(c);
}
