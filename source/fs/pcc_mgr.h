// The persistent client cache of a mount: whole copies of cluster files kept per local user in
// a registered directory of a local file system, loaded by four loader threads on first read and
// served from there afterwards. The manager owns the registered directory (held open), the users
// with their counters and cached-file trees, the wait-load queue and the expiry of idle users.
// Every call inside the cache tree starts from a directory held (lookup_one_len, never a path
// walked again) and follows no symbolic link: the tree below a user's directory belongs to that
// user, and the cache works in it with root's credentials whoever's task it runs on.
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/path.h"
#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/common/storage/entry_info.h"
#include "source/os/os_thread.h"

struct app;
struct cred;
struct pcc_file;

#define PCC_MGR_LOADERS 4
#define PCC_MGR_CYCLE_MS 3000
#define PCC_MGR_FILE_POOL 128
#define PCC_MNT_PREFIX "/mnt/"
#define PCC_PATH_MAX 512

// Counter types of pcc_mgr_upd_user_cache_stat.
#define PCC_STAT_HIT 1
#define PCC_STAT_MISS 2
#define PCC_STAT_CACHED 3

struct pcc_loader {
  struct os_thread thread;  // first
  struct pcc_mgr* mgr;
  bool started;
};

struct pcc_mgr {
  struct os_thread thread;  // first
  struct app* client;
  std::atomic<int> running;
  struct pcc_loader loaders[PCC_MGR_LOADERS];
  const char* name;
  struct rw_semaphore rw_sem;  // path, root, root_dev and the sizes
  char* path;
  struct path root;  // the registered directory held; no dentry while nothing is registered
  u64 root_dev;
  u64 root_ino;
  u64 total_bytes;
  u64 avail_bytes;
  std::atomic<int> full;
  std::atomic<bool> valid;
  struct kmem_cache* file_cache;
  mempool_t* file_pool;
  spinlock_t wait_lock;
  struct list_head wait_list;
  int wait_count;
  struct wait_queue_head queueSingal;
  rwlock_t user_lock;
  struct rb_root user_tree;
  int user_count;
  spinlock_t release_lock;
  struct list_head release_list;
  int release_count;
  std::atomic<u32> expireSecs;
  std::atomic<s64> nr_files;  // records in every user's tree: writes skip the cache when 0
  // Set once the cleaner has cleared the registered directory of what earlier mounts left;
  // nothing is cached before.
  std::atomic<bool> cleared;
  char slab_name[32];
  struct cred* tree_cred;  // root's, for the work in the cache tree
};

struct pcc_user {
  struct rb_node tree_node;
  struct list_head queue_node;
  u32 uid;
  u32 gen;  // 0: directory "%04x"; a user back before its old directory was purged gets "%04x.%x"
  spinlock_t time_lock;
  struct timespec64 last_access;
  std::atomic<s64> hit_bytes;
  std::atomic<s64> miss_bytes;
  std::atomic<s64> cached_bytes;
  rwlock_t file_lock;
  struct rb_root file_tree;
  std::atomic<int> file_count;
};

struct pcc_dump {
  char* path;  // a copy (kfree), none when unregistered
  u64 total_bytes;
  u64 avail_bytes;
};

struct pcc_mgr* pcc_mgr_construct(struct app* client);
void pcc_mgr_destruct(struct pcc_mgr* mgr);

// The directory must be canonical and strictly below "/mnt/": no "." or ".." component, no
// empty component, no symbolic link on the way.
bool pcc_mgr_path_is_canonical(const char* path);
int pcc_mgr_register(struct pcc_mgr* mgr, const char* path);
int pcc_mgr_unregister(struct pcc_mgr* mgr, const char* unused);
bool pcc_mgr_is_registered(struct pcc_mgr* mgr);
// The registered directory, referenced for the caller (path_put), with its device; -ENOENT
// while nothing is registered.
int pcc_mgr_root_path(struct pcc_mgr* mgr, struct path* root, u64* dev);
// The registered path still names the directory held open (checked before the cleaner works).
bool pcc_mgr_root_still_at_path(struct pcc_mgr* mgr);
// The cache's own credentials on the current task for work in the cache tree; revert with what
// this returns.
const struct cred* pcc_mgr_override_creds(struct pcc_mgr* mgr);
void pcc_mgr_revert_creds(const struct cred* old);

int pcc_mgr_enable_cache(struct pcc_mgr* mgr);
int pcc_mgr_disable_cache(struct pcc_mgr* mgr);
bool pcc_mgr_cache_valid(struct pcc_mgr* mgr);
void pcc_mgr_set_cache_full(struct pcc_mgr* mgr);
void pcc_mgr_clear_cache_full(struct pcc_mgr* mgr);
bool pcc_mgr_is_cache_full(struct pcc_mgr* mgr);
void pcc_mgr_set_expire_secs(struct pcc_mgr* mgr, u32 secs);
u32 pcc_mgr_get_expire_secs(struct pcc_mgr* mgr);

void pcc_mgr_upd_user(struct pcc_mgr* mgr, u32 uid);
void pcc_mgr_upd_user_cache_stat(struct pcc_mgr* mgr, u32 uid, s64 bytes, int type);

// The user's cached file of the entry with a reference taken for the caller (*in_tree true), or
// a new unqueued record whose first reference is the caller's (*in_tree false); none while the
// loaders are not running or the uid has no user record.
struct pcc_file* pcc_mgr_init_file(struct pcc_mgr* mgr, const struct entry_info* ei, u32 uid, bool* in_tree);
void pcc_mgr_uninit_file(struct pcc_mgr* mgr, struct pcc_file* file);
void pcc_mgr_add_wait_load_file(struct pcc_mgr* mgr, struct pcc_file* file);
void pcc_mgr_get_file(struct pcc_mgr* mgr, struct pcc_file* file);
void pcc_mgr_put_file(struct pcc_mgr* mgr, struct pcc_file* file);

// Takes the entry's cached files of every user out of the trees and removes their local copies:
// the cluster file changed. With check set, only copies whose size or version differ go.
// Returns how many were dropped.
int pcc_mgr_drop_entry(struct pcc_mgr* mgr, const char* eid, bool check, s64 size, u64 version);
// Takes one record out of its user's tree (when it is there) and removes its local copy.
void pcc_mgr_drop_file(struct pcc_mgr* mgr, struct pcc_file* file);

void pcc_mgr_dump_stat(struct pcc_mgr* mgr, struct pcc_dump* out);
// One row per user; the caller frees the text.
char* pcc_manager_dump_stat(struct pcc_mgr* mgr);

// One manager cycle after the sleep: statistics, expiry, purge of one released user.
void pcc_mgr_cycle(struct pcc_mgr* mgr);
void pcc_mgr_upd_path(struct pcc_mgr* mgr);
void pcc_mgr_purge_cache(struct pcc_mgr* mgr);
// Moves every user (idle or not) to the release queue; the next cycles purge them.
void pcc_mgr_release_all_users(struct pcc_mgr* mgr);

// The directory name of a user ("%04x" or "%04x.%x") into buf of at least 32 bytes.
void pcc_user_dir_name(u32 uid, u32 gen, char* buf, size_t len);
