// File locks of this machine: POSIX (fcntl) byte-range locks owned by a lock owner, and flock
// locks owned by an open file, kept per inode. A request that conflicts either fails with
// -EAGAIN or, with FL_SLEEP, waits until the lock in its way goes; a signal ends the wait.
#pragma once

#include <fcntl.h>

#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/wait.h"

#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_DELEG 4
#define FL_ACCESS 8
#define FL_EXISTS 16
#define FL_LEASE 32
#define FL_CLOSE 64
#define FL_SLEEP 128
#define FL_OFDLCK 1024

#define OFFSET_MAX ((loff_t)LLONG_MAX)
// The request conflicts and was queued behind the lock in its way (FL_SLEEP).
#define FILE_LOCK_DEFERRED 1

struct file_lock {
  struct file_lock* fl_blocker;          // the lock this request waits behind
  struct list_head fl_list;              // in the inode's lock list
  struct list_head fl_blocked_requests;  // requests waiting behind this lock
  struct list_head fl_blocked_member;    // in its blocker's fl_blocked_requests
  struct list_head fl_link;              // among all waiting POSIX requests, for deadlock checks
  fl_owner_t fl_owner;
  unsigned int fl_flags;  // FL_*
  unsigned char fl_type;  // F_RDLCK, F_WRLCK, F_UNLCK
  unsigned int fl_pid;
  struct wait_queue_head fl_wait;
  struct file* fl_file;
  loff_t fl_start;
  loff_t fl_end;    // inclusive; OFFSET_MAX to the end of file
  void* fl_fsdata;  // for the file system's own use
};

struct file_lock_context {
  struct list_head flc_flock;
  struct list_head flc_posix;
};

void locks_init_lock(struct file_lock* fl);
struct file_lock* locks_alloc_lock();
void locks_free_lock(struct file_lock* fl);
void locks_copy_lock(struct file_lock* to, const struct file_lock* from);

// F_GETLK: the first POSIX lock of another owner that conflicts with fl is copied into fl;
// fl_type becomes F_UNLCK when none does.
void posix_test_lock(struct file* filp, struct file_lock* fl);
// F_SETLK: 0, -EAGAIN on a conflict (the conflicting lock copied into conflock when given), or
// FILE_LOCK_DEFERRED with FL_SLEEP (fl waits in the table; see locks_lock_inode_wait), unless
// waiting would close a circle of owners that wait on each other: -EDEADLK.
int posix_lock_file(struct file* filp, struct file_lock* fl, struct file_lock* conflock);
// The lock call of the VFS: f_op->lock when the file system has one, else the table.
int vfs_lock_file(struct file* filp, unsigned int cmd, struct file_lock* fl, struct file_lock* conf);
int vfs_test_lock(struct file* filp, struct file_lock* fl);
// Sets a POSIX or flock lock in the table, waiting while FL_SLEEP is set and it conflicts:
// 0, -EAGAIN, or -ERESTARTSYS when a signal ended the wait.
int locks_lock_inode_wait(struct inode* inode, struct file_lock* fl);
static inline int locks_lock_file_wait(struct file* filp, struct file_lock* fl) {
  return locks_lock_inode_wait(file_inode(filp), fl);
}
// Takes a waiting request out of its blocker's queue: 0, or -ENOENT when it was not waiting.
int locks_delete_block(struct file_lock* waiter);

// At a close by owner: every POSIX lock of owner on the file's inode goes.
void locks_remove_posix(struct file* filp, fl_owner_t owner);
// At the last close of the file: its flock lock and POSIX locks owned by the file go.
void locks_remove_file(struct file* filp);
// Locks of the inode, for tests and for eviction: true when any is held.
bool locks_inode_has_locks(struct inode* inode);
// Frees the inode's lock context with any lock left in it; called when the inode is freed.
void locks_free_lock_context(struct inode* inode);
