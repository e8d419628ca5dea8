// The cache cleaner of a mount: once a second it holds the mount's inode and page caches within
// their limits, and with the persistent client cache registered it clears what earlier mounts
// left in the cache directory and deletes the directories that the manager retired into
// ".stale". Retired directories are moved there by rename and the tree is deleted depth-first,
// every lookup relative to a directory held, never following a link.
#pragma once

#include "kernel/semaphore.h"
#include "kernel/types.h"
#include "source/os/os_thread.h"

struct app;
struct dentry;
struct path;

#define PCC_CLEANER_CYCLE_MS 1000
#define PCC_STALE_NAME ".stale"
// An entry that cannot be deleted is tried this many times more, with doubling pauses from
// PCC_CLEANER_RETRY_MS, and then left for the next collection.
#define PCC_CLEANER_RETRIES 3
#define PCC_CLEANER_RETRY_MS 100
// Deeper directories are moved up to the top of ".stale" and deleted from there.
#define PCC_CLEANER_MAX_DEPTH 64

struct pcc_cleaner {
  struct os_thread thread;  // first
  struct app* client;
  const char* name;
  char* path;
  struct semaphore sem;
  bool first_pass_done;
  u64 stale_seq;  // names for directories moved up from too deep
};

struct pcc_cleaner* pcc_cleaner_construct(struct app* client);
void pcc_cleaner_destruct(struct pcc_cleaner* cleaner);

// Moves the directory name of the cache directory root (a user directory) into ".stale"; 0, or
// 1 as a failed move; raises the semaphore either way.
int pcc_cleaner_mv_dir_to_stale(struct pcc_cleaner* cleaner, const struct path* root, const char* name);
// Unlinks name in the directory dir, for a caller that works with the cache's credentials; the
// number of failures (0 when unlinked or absent).
int pcc_cleaner_unlink_file_directly(const char* tag, struct dentry* dir, const char* name);

// One cleaner cycle after the sleep: the cache limits, then with the cache configured the first
// pass and a collection when the semaphore holds a unit.
void pcc_cleaner_cycle(struct pcc_cleaner* cleaner);
// The cache-limit step with the page limit given in pages.
void pcc_cleaner_limit_caches(struct app* app, u64 page_limit);
// The collection of ".stale"; 0 when it ended with ".stale" removed.
int pcc_cleaner_gc(struct pcc_cleaner* cleaner);
