// The lock tables. One lock guards every table and every wait link; a table change rebuilds the
// owner's ranges (pieces left of and right of the request kept, the request added, neighbours
// of one type merged) and wakes everything that waited behind a changed lock, to try again.
#include "kernel/filelock.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex g_lock;
LIST_HEAD(g_blocked_posix);  // waiting POSIX requests, linked by fl_link
// How far the owner chain is followed; longer chains are not taken for a deadlock.
constexpr int kMaxDeadlockIterations = 10;

// Called with g_lock held. The context is made at the first request that is not an unlock and
// stays until locks_free_lock_context; with create false, nullptr means the inode has no locks.
struct file_lock_context* get_ctx_locked(struct inode* inode, bool create) {
  if (!inode->i_flctx && create) {
    inode->i_flctx = new file_lock_context{};
    INIT_LIST_HEAD(&inode->i_flctx->flc_flock);
    INIT_LIST_HEAD(&inode->i_flctx->flc_posix);
  }
  return inode->i_flctx;
}

// Both ends are inclusive: 0-9 and 9-20 overlap at byte 9, while 0-9 and 10-20 do not.
bool overlap(const struct file_lock* a, const struct file_lock* b) {
  return a->fl_start <= b->fl_end && b->fl_start <= a->fl_end;
}

// An owner does not conflict with itself, so it can change its own ranges; between owners, two
// read locks coexist.
bool posix_conflict(const struct file_lock* req, const struct file_lock* sys) {
  if (req->fl_owner == sys->fl_owner) return false;
  if (!overlap(req, sys)) return false;
  return req->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

// Identity is the open file, not the process: two separate opens in one process can conflict,
// while duplicated descriptors share a lock.
bool flock_conflict(const struct file_lock* req, const struct file_lock* sys) {
  if (req->fl_file == sys->fl_file) return false;
  return req->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

void unblock_locked(struct file_lock* waiter) {
  list_del_init(&waiter->fl_blocked_member);
  list_del_init(&waiter->fl_link);
  waiter->fl_blocker = nullptr;
}

// Unlinking and waking happen under g_lock, which is_blocked also takes. A waiter therefore cannot
// see itself free, return and discard its request before wake_up_all is done with fl_wait.
void wake_blocked_locked(struct file_lock* blocker) {
  while (!list_empty(&blocker->fl_blocked_requests)) {
    struct file_lock* waiter = list_first_entry(&blocker->fl_blocked_requests, struct file_lock, fl_blocked_member);
    unblock_locked(waiter);
    wake_up_all(&waiter->fl_wait);
  }
}

// Waiters must be released before the lock is freed, since their fl_blocker points at it. Freeing
// itself is left to the caller through freed, after g_lock is dropped.
void delete_lock_locked(struct file_lock* fl, std::vector<struct file_lock*>* freed) {
  list_del_init(&fl->fl_list);
  wake_blocked_locked(fl);
  freed->push_back(fl);
}

void block_locked(struct file_lock* blocker, struct file_lock* waiter) {
  waiter->fl_blocker = blocker;
  list_add_tail(&waiter->fl_blocked_member, &blocker->fl_blocked_requests);
  // Just POSIX requests join this list, so flock waits take no part in the deadlock search.
  if (waiter->fl_flags & FL_POSIX) list_add_tail(&waiter->fl_link, &g_blocked_posix);
}

// The lock that the owner of block_fl waits behind, if it waits.
struct file_lock* what_owner_is_waiting_for(struct file_lock* block_fl) {
  struct file_lock* fl;
  list_for_each_entry(fl, &g_blocked_posix, fl_link) {
    // An owner is found by any of its waiting requests; the first on the list decides. The result
    // is a held lock, whose owner is the next one to look at.
    if (fl->fl_owner == block_fl->fl_owner) {
      while (fl->fl_blocker) fl = fl->fl_blocker;
      return fl;
    }
  }
  return nullptr;
}

// Whether caller waiting behind block_fl would close a circle of waiting owners.
bool posix_locks_deadlock(struct file_lock* caller, struct file_lock* block_fl) {
  // Suppose A holds lock 1, B holds lock 2 and B waits for lock 1. When A asks for lock 2, the
  // search goes from lock 2 to B, to lock 1, and finds A as its owner: a deadlock.
  int i = 0;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    if (i++ > kMaxDeadlockIterations) return false;
    if (block_fl->fl_owner == caller->fl_owner) return true;
  }
  return false;
}

// The copy is on no list and has no waiters; whoever gets it must put it in a table or free it.
struct file_lock* copy_of(const struct file_lock* from) {
  struct file_lock* fl = locks_alloc_lock();
  locks_copy_lock(fl, from);
  return fl;
}

// Applies a POSIX request in two passes: first look for conflicts with other owners, then rebuild
// the requester's ranges. A refused or deferred request leaves the table as it was. An unlock
// skips the first pass and so cannot block.
int posix_lock_locked(struct inode* inode, struct file_lock* request, struct file_lock* conflock,
                      std::vector<struct file_lock*>* freed) {
  struct file_lock_context* ctx = get_ctx_locked(inode, request->fl_type != F_UNLCK);
  // Just an unlock gets here without a context, and then there is nothing to unlock.
  if (!ctx) return 0;
  struct file_lock* fl;
  if (request->fl_type != F_UNLCK) {
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
      if (!posix_conflict(request, fl)) continue;
      if (conflock) locks_copy_lock(conflock, fl);
      if (!(request->fl_flags & FL_SLEEP)) return -EAGAIN;
      // Must come before block_locked: once queued, both owners of a circle would sleep with no
      // one left to wake them.
      if (posix_locks_deadlock(request, fl)) return -EDEADLK;
      // The request waits behind the first conflict found. When that lock goes, the whole request
      // is tried again and may queue behind another.
      block_locked(fl, request);
      return FILE_LOCK_DEFERRED;
    }
  }
  // A test request ends here: no conflict was found, and the table must stay unchanged.
  if (request->fl_flags & FL_ACCESS) return 0;

  // The owner's ranges after the request, in order of their start.
  std::vector<struct file_lock*> keep;
  struct file_lock* next;
  list_for_each_entry_safe(fl, next, &ctx->flc_posix, fl_list) {
    if (fl->fl_owner != request->fl_owner) continue;
    if (!overlap(fl, request)) {
      keep.push_back(copy_of(fl));
    } else {
      // The parts outside the request survive with their old type. A read lock on 0-99 with a
      // write request for 40-59 becomes read 0-39, write 40-59 and read 60-99; an unlock of 40-59
      // leaves the two outer pieces.
      if (fl->fl_start < request->fl_start) {
        struct file_lock* left = copy_of(fl);
        left->fl_end = request->fl_start - 1;
        keep.push_back(left);
      }
      if (fl->fl_end > request->fl_end) {
        struct file_lock* right = copy_of(fl);
        right->fl_start = request->fl_end + 1;
        keep.push_back(right);
      }
    }
    // Even an untouched range is replaced by its copy, so its waiters are woken and retry against
    // the new object.
    delete_lock_locked(fl, freed);
  }
  if (request->fl_type != F_UNLCK) {
    struct file_lock* n = copy_of(request);
    // FL_SLEEP says how the request may wait; it has no meaning for a lock that is held.
    n->fl_flags &= ~(unsigned int)FL_SLEEP;
    keep.push_back(n);
  }
  std::sort(keep.begin(), keep.end(),
            [](const struct file_lock* a, const struct file_lock* b) { return a->fl_start < b->fl_start; });
  struct file_lock* prev = nullptr;
  for (struct file_lock* k : keep) {
    // Touching ranges of one type become one: 0-99 and 100-199 merge into 0-199, since 99 + 1
    // reaches 100. The OFFSET_MAX test comes first to keep the addition from overflowing.
    if (prev && prev->fl_type == k->fl_type && prev->fl_end != OFFSET_MAX && prev->fl_end + 1 >= k->fl_start) {
      if (k->fl_end > prev->fl_end) prev->fl_end = k->fl_end;
      freed->push_back(k);
      continue;
    }
    list_add_tail(&k->fl_list, &ctx->flc_posix);
    prev = k;
  }
  return 0;
}

// An open file has at most one flock lock on the inode, so the search stops at its first match.
// Repeating the held type succeeds without a change.
int flock_lock_locked(struct inode* inode, struct file_lock* request, std::vector<struct file_lock*>* freed) {
  struct file_lock_context* ctx = get_ctx_locked(inode, request->fl_type != F_UNLCK);
  if (!ctx) return 0;
  struct file_lock *fl, *next;
  list_for_each_entry_safe(fl, next, &ctx->flc_flock, fl_list) {
    if (fl->fl_file != request->fl_file) continue;
    if (fl->fl_type == request->fl_type) return 0;
    // A change of type gives the old lock up first, as flock(2) does.
    delete_lock_locked(fl, freed);
    break;
  }
  // Past this point the old lock is gone, so a change of type that is refused or deferred leaves
  // the file holding none.
  if (request->fl_type == F_UNLCK) return 0;
  list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
    if (!flock_conflict(request, fl)) continue;
    if (!(request->fl_flags & FL_SLEEP)) return -EAGAIN;
    block_locked(fl, request);
    return FILE_LOCK_DEFERRED;
  }
  struct file_lock* n = copy_of(request);
  n->fl_flags &= ~(unsigned int)FL_SLEEP;
  list_add_tail(&n->fl_list, &ctx->flc_flock);
  return 0;
}

void free_all(std::vector<struct file_lock*>& freed) {
  for (struct file_lock* fl : freed) locks_free_lock(fl);
}

// Common entry to both tables; FL_FLOCK picks which. Removed locks are collected under g_lock and
// freed after it is released.
int lock_inode(struct inode* inode, struct file_lock* fl, struct file_lock* conflock) {
  std::vector<struct file_lock*> freed;
  int ret;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ret = (fl->fl_flags & FL_FLOCK) ? flock_lock_locked(inode, fl, &freed)
                                    : posix_lock_locked(inode, fl, conflock, &freed);
  }
  free_all(freed);
  return ret;
}

bool is_blocked(struct file_lock* fl) {
  std::lock_guard<std::mutex> g(g_lock);
  return fl->fl_blocker != nullptr;
}

}  // namespace

// For a fresh object or one on no list: it overwrites the links without unlinking, so lists that
// still held it would break.
void locks_init_lock(struct file_lock* fl) {
  // Zero-filled, then the wait queue's lock starts its life in place.
  memset(static_cast<void*>(fl), 0, sizeof(*fl));
  INIT_LIST_HEAD(&fl->fl_list);
  INIT_LIST_HEAD(&fl->fl_blocked_requests);
  INIT_LIST_HEAD(&fl->fl_blocked_member);
  INIT_LIST_HEAD(&fl->fl_link);
  init_waitqueue_head(&fl->fl_wait);
}

struct file_lock* locks_alloc_lock() {
  struct file_lock* fl = new file_lock{};
  locks_init_lock(fl);
  return fl;
}

void locks_free_lock(struct file_lock* fl) { delete fl; }

// Copies what describes the lock, but no list links, blocker or wait queue; those belong to each
// object. The target must already be initialised if it is to be linked later.
void locks_copy_lock(struct file_lock* to, const struct file_lock* from) {
  to->fl_owner = from->fl_owner;
  to->fl_pid = from->fl_pid;
  to->fl_file = from->fl_file;
  to->fl_flags = from->fl_flags;
  to->fl_type = from->fl_type;
  to->fl_start = from->fl_start;
  to->fl_end = from->fl_end;
  to->fl_fsdata = from->fl_fsdata;
}

// On a conflict fl is overwritten with the first conflicting lock; otherwise just its type
// changes, to F_UNLCK.
void posix_test_lock(struct file* filp, struct file_lock* fl) {
  struct inode* inode = file_inode(filp);
  std::lock_guard<std::mutex> g(g_lock);
  struct file_lock_context* ctx = get_ctx_locked(inode, false);
  if (ctx) {
    struct file_lock* cfl;
    list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
      if (!posix_conflict(fl, cfl)) continue;
      locks_copy_lock(fl, cfl);
      return;
    }
  }
  fl->fl_type = F_UNLCK;
}

int posix_lock_file(struct file* filp, struct file_lock* fl, struct file_lock* conflock) {
  return lock_inode(file_inode(filp), fl, conflock);
}

// A file system with its own lock operation decides alone; conf is not passed to it and stays as
// the caller left it.
int vfs_lock_file(struct file* filp, unsigned int cmd, struct file_lock* fl, struct file_lock* conf) {
  if (filp->f_op && filp->f_op->lock) return filp->f_op->lock(filp, (int)cmd, fl);
  return posix_lock_file(filp, fl, conf);
}

int vfs_test_lock(struct file* filp, struct file_lock* fl) {
  if (filp->f_op && filp->f_op->lock) return filp->f_op->lock(filp, F_GETLK, fl);
  posix_test_lock(filp, fl);
  return 0;
}

// Takes a request out of its wait. -ENOENT means that it was not waiting, for example because a
// wake got there first.
int locks_delete_block(struct file_lock* waiter) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!waiter->fl_blocker) return -ENOENT;
  unblock_locked(waiter);
  return 0;
}

// A wake does not grant the lock, it just allows another try, so the loop asks again until the
// answer is final.
int locks_lock_inode_wait(struct inode* inode, struct file_lock* fl) {
  for (;;) {
    int error = lock_inode(inode, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = wait_event_interruptible(fl->fl_wait, !is_blocked(fl));
    if (error) {
      // The request belongs to the caller, who may discard it after the return, so it must be off
      // the wait lists first.
      locks_delete_block(fl);
      return error;
    }
  }
}

// The whole-file unlock that a close sends for one owner's locks of one kind.
static void locks_init_close_unlock(struct file_lock* fl, struct file* filp, fl_owner_t owner, unsigned int kind) {
  locks_init_lock(fl);
  fl->fl_type = F_UNLCK;
  fl->fl_flags = kind | FL_CLOSE;
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  fl->fl_owner = owner;
  fl->fl_pid = (unsigned int)current->tgid;
  fl->fl_file = filp;
}

void locks_remove_posix(struct file* filp, fl_owner_t owner) {
  struct inode* inode = file_inode(filp);
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Spares a close the unlock call when the table has no POSIX locks. The guard ends with this
    // block because the unlock below may take g_lock again, and the mutex is not recursive.
    if (!inode->i_flctx || list_empty(&inode->i_flctx->flc_posix)) return;
  }
  // A request on the stack will do: an unlock is not queued, so no list in these tables keeps a
  // pointer to it.
  struct file_lock lock;
  locks_init_close_unlock(&lock, filp, owner, FL_POSIX);
  vfs_lock_file(filp, F_SETLK, &lock, nullptr);
}

void locks_remove_file(struct file* filp) {
  struct inode* inode = file_inode(filp);
  // Here the file itself is the owner, which covers POSIX-type locks taken in the file's name;
  // filp_flush removes those of the closing owner.
  locks_remove_posix(filp, filp);
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!inode->i_flctx || list_empty(&inode->i_flctx->flc_flock)) return;
  }
  struct file_lock fl;
  locks_init_close_unlock(&fl, filp, filp, FL_FLOCK);
  if (filp->f_op && filp->f_op->flock)
    filp->f_op->flock(filp, F_SETLKW, &fl);
  else
    lock_inode(inode, &fl, nullptr);
}

bool locks_inode_has_locks(struct inode* inode) {
  std::lock_guard<std::mutex> g(g_lock);
  struct file_lock_context* ctx = inode->i_flctx;
  return ctx && (!list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock));
}

// Empties both tables before deleting the context, since the locks are linked into its list heads.
// Calling it for an inode without a context does nothing.
void locks_free_lock_context(struct inode* inode) {
  std::vector<struct file_lock*> freed;
  {
    std::lock_guard<std::mutex> g(g_lock);
    struct file_lock_context* ctx = inode->i_flctx;
    if (!ctx) return;
    // Locks of owners that never closed the file (no one can wait on them: the inode is going).
    struct file_lock *fl, *next;
    list_for_each_entry_safe(fl, next, &ctx->flc_posix, fl_list) delete_lock_locked(fl, &freed);
    list_for_each_entry_safe(fl, next, &ctx->flc_flock, fl_list) delete_lock_locked(fl, &freed);
    delete ctx;
    inode->i_flctx = nullptr;
  }
  free_all(freed);
}
