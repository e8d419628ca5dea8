// A cached file of the persistent client cache: the record of one cluster file cached for one
// local user, its state, the local copy (uid dir / parent entry id / entry id below the cache
// directory), the load of the whole file from the cluster and the reads from the copy. A copy
// stands for the cluster file only while the size and the file version seen at the load hold.
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/mutex.h"
#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

struct app;
struct file;
struct pcc_mgr;

enum pcc_file_stat : u32 {
  PCC_FILE_INIT = 0,
  PCC_FILE_LOADING = 1,
  PCC_FILE_LOAD = 2,
  PCC_FILE_DIRTY = 3,
};
extern const char pcc_file_statStr[4][16];

struct pcc_file {
  struct rb_node tree_node;
  struct list_head queue_node;
  struct app* client;
  struct entry_id_u32 eid_u32;
  struct entry_info entry;
  spinlock_t stat_lock;  // fileStat, loaded_bytes
  std::atomic<int> refs;
  struct mutex mutex;  // the local open
  std::atomic<int> open_count;
  struct file* local_file;  // the copy opened read-write; none when not open
  u32 uid;
  u32 gid;
  u32 gen;  // the user's directory generation
  s64 loaded_bytes;
  enum pcc_file_stat fileStat;
  s64 load_size;     // the cluster file's size at the load
  u64 load_version;  // its file version at the load
};

void pcc_file_init(struct pcc_file* file, const struct entry_info* ei, struct app* client);
void pcc_file_uninit(struct pcc_file* file);
void pcc_file_get(struct pcc_file* file);
bool pcc_file_put(struct pcc_file* file);
// DIRTY is final: a record never leaves it.
void pcc_file_set_stat(struct pcc_file* file, enum pcc_file_stat stat);
void pcc_file_set_stat_unlock(struct pcc_file* file, enum pcc_file_stat stat);
enum pcc_file_stat pcc_file_get_stat(struct pcc_file* file);
bool pcc_file_stat_ready(struct pcc_file* file);
int pcc_file_getfd(struct pcc_file* file, bool create);
void pcc_file_putfd(struct pcc_file* file);
// Bytes of the copy at *pos (advanced); -EINVAL for a miss: the copy is not ready, does not hold
// the range, or stops before a file that is longer (isize) than the copy.
ssize_t pcc_file_readfile(struct pcc_file* file, char* buf, size_t len, loff_t* pos, loff_t isize);
// Copies the file from the servers into the local cache: 0, or a status (QELT_STATUS_NO_SPACE
// when the cache filled up, QELT_STATUS_IO when it cannot be written).
int pcc_file_loadfile(struct pcc_file* file);
// Unlinks the local copy by name in its directory (absent counts as done): 0 or -errno.
int pcc_file_unlink_local(struct pcc_file* file);
