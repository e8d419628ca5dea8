// The VFS objects: operation tables, inodes, super blocks, open files, I/O control blocks and
// directory contexts; the inode cache and the helpers that file systems call on them; file
// access for the module (filp_open, kernel_read, kernel_write, filp_close on host files); and
// the file system type registry with the mount path that the host drives.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include "kernel/atomic.h"
#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/delayed_call.h"
#include "kernel/errno.h"
#include "kernel/list.h"
#include "kernel/mnt_idmapping.h"
#include "kernel/mutex.h"
#include "kernel/pagemap.h"
#include "kernel/path.h"
#include "kernel/rwsem.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/stat.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

// The module that owns an operation table; this platform loads one module, the host's.
struct module {
  const char* name;
};
extern struct module __this_module;
#ifndef THIS_MODULE
#define THIS_MODULE (&__this_module)
#endif

struct super_block;
struct dentry;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct dir_context;
struct file_lock;
struct file_lock_context;
struct poll_table_struct;
struct file;
struct inode;
struct kstatfs;
struct seq_file;
struct posix_acl;
struct xattr_handler;
struct export_operations;
struct backing_dev_info;
struct pipe_inode_info;
struct writeback_control;
struct dentry_operations;

typedef void* fl_owner_t;
typedef unsigned int __poll_t;

// File modes of an open file.
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXEC ((fmode_t)0x20)
#define FMODE_RANDOM ((fmode_t)0x1000)
#define FMODE_NOWAIT ((fmode_t)0x8000000)
#define FMODE_CREATED ((fmode_t)0x100000)
#define FMODE_OPENED ((fmode_t)0x80000)

// Access masks of permission checks.
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
#define MAY_NOT_BLOCK 0x00000080

// Attribute changes of setattr.
#define ATTR_MODE (1 << 0)
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define ATTR_CTIME (1 << 6)
#define ATTR_ATIME_SET (1 << 7)
#define ATTR_MTIME_SET (1 << 8)
#define ATTR_FORCE (1 << 9)
#define ATTR_KILL_SUID (1 << 11)
#define ATTR_KILL_SGID (1 << 12)
#define ATTR_FILE (1 << 13)
#define ATTR_KILL_PRIV (1 << 14)
#define ATTR_OPEN (1 << 15)
#define ATTR_TIMES_SET (1 << 16)
#define ATTR_TOUCH (1 << 17)

struct iattr {
  unsigned int ia_valid;  // ATTR_*
  umode_t ia_mode;
  kuid_t ia_uid;
  kgid_t ia_gid;
  loff_t ia_size;
  struct timespec64 ia_atime;
  struct timespec64 ia_mtime;
  struct timespec64 ia_ctime;
  struct file* ia_file;  // with ATTR_FILE: the open file of an ftruncate
};

// Inode flags (i_flags).
#define S_SYNC (1 << 0)
#define S_NOATIME (1 << 1)
#define S_APPEND (1 << 2)
#define S_IMMUTABLE (1 << 3)
#define S_DEAD (1 << 4)
#define S_NOQUOTA (1 << 5)
#define S_DIRSYNC (1 << 6)
#define S_NOCMTIME (1 << 7)
#define S_SWAPFILE (1 << 8)
#define S_PRIVATE (1 << 9)
#define S_NOSEC (1 << 12)

// Inode states (i_state).
#define I_DIRTY_SYNC (1 << 0)
#define I_DIRTY_DATASYNC (1 << 1)
#define I_DIRTY_PAGES (1 << 2)
#define I_NEW (1 << 3)
#define I_WILL_FREE (1 << 4)
#define I_FREEING (1 << 5)
#define I_CLEAR (1 << 6)
#define I_SYNC (1 << 7)
#define I_REFERENCED (1 << 8)
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY (I_DIRTY_INODE | I_DIRTY_PAGES)

// Whence of llseek beyond SEEK_SET/CUR/END (the C library defines those three).
#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

// Flags of rename.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)
#endif

// Lookup intents passed to lookup and d_revalidate.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_RCU 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800

struct file_operations {
  struct module* owner = nullptr;
  loff_t (*llseek)(struct file*, loff_t, int) = nullptr;
  ssize_t (*read)(struct file*, char __user*, size_t, loff_t*) = nullptr;
  ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*) = nullptr;
  ssize_t (*read_iter)(struct kiocb*, struct iov_iter*) = nullptr;
  ssize_t (*write_iter)(struct kiocb*, struct iov_iter*) = nullptr;
  int (*iterate_shared)(struct file*, struct dir_context*) = nullptr;
  __poll_t (*poll)(struct file*, struct poll_table_struct*) = nullptr;
  long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  long (*compat_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  int (*mmap)(struct file*, struct vm_area_struct*) = nullptr;
  int (*open)(struct inode*, struct file*) = nullptr;
  int (*flush)(struct file*, fl_owner_t id) = nullptr;
  int (*release)(struct inode*, struct file*) = nullptr;
  int (*fsync)(struct file*, loff_t, loff_t, int datasync) = nullptr;
  int (*lock)(struct file*, int, struct file_lock*) = nullptr;
  int (*flock)(struct file*, int, struct file_lock*) = nullptr;
  ssize_t (*splice_write)(struct pipe_inode_info*, struct file*, loff_t*, size_t, unsigned int) = nullptr;
  ssize_t (*splice_read)(struct file*, loff_t*, struct pipe_inode_info*, size_t, unsigned int) = nullptr;
  long (*fallocate)(struct file*, int mode, loff_t offset, loff_t len) = nullptr;
};

struct inode_operations {
  struct dentry* (*lookup)(struct inode*, struct dentry*, unsigned int) = nullptr;
  const char* (*get_link)(struct dentry*, struct inode*, struct delayed_call*) = nullptr;
  int (*permission)(struct mnt_idmap*, struct inode*, int) = nullptr;
  struct posix_acl* (*get_inode_acl)(struct inode*, int, bool) = nullptr;
  int (*readlink)(struct dentry*, char __user*, int) = nullptr;
  int (*create)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, bool) = nullptr;
  int (*link)(struct dentry*, struct inode*, struct dentry*) = nullptr;
  int (*unlink)(struct inode*, struct dentry*) = nullptr;
  int (*symlink)(struct mnt_idmap*, struct inode*, struct dentry*, const char*) = nullptr;
  int (*mkdir)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t) = nullptr;
  int (*rmdir)(struct inode*, struct dentry*) = nullptr;
  int (*mknod)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, dev_t) = nullptr;
  int (*rename)(struct mnt_idmap*, struct inode*, struct dentry*, struct inode*, struct dentry*,
                unsigned int) = nullptr;
  int (*setattr)(struct mnt_idmap*, struct dentry*, struct iattr*) = nullptr;
  int (*getattr)(struct mnt_idmap*, const struct path*, struct kstat*, u32, unsigned int) = nullptr;
  ssize_t (*listxattr)(struct dentry*, char*, size_t) = nullptr;
  int (*update_time)(struct inode*, int) = nullptr;
  int (*atomic_open)(struct inode*, struct dentry*, struct file*, unsigned open_flag, umode_t create_mode) = nullptr;
  int (*tmpfile)(struct mnt_idmap*, struct inode*, struct file*, umode_t) = nullptr;
  struct posix_acl* (*get_acl)(struct mnt_idmap*, struct dentry*, int) = nullptr;
  int (*set_acl)(struct mnt_idmap*, struct dentry*, struct posix_acl*, int) = nullptr;
};

struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned int i_flags;  // S_*
  struct posix_acl* i_acl;
  struct posix_acl* i_default_acl;
  const struct inode_operations* i_op;
  struct super_block* i_sb;
  struct address_space* i_mapping;  // &i_data
  unsigned long i_ino;
  unsigned int i_nlink;
  dev_t i_rdev;
  loff_t i_size;
  struct timespec64 i_atime;
  struct timespec64 i_mtime;
  struct timespec64 i_ctime;
  spinlock_t i_lock;  // i_state, i_count transitions, i_size on 32-bit, and the file system's own fields
  unsigned short i_bytes;
  u8 i_blkbits;
  blkcnt_t i_blocks;
  unsigned long i_state;  // I_*, under i_lock
  struct rw_semaphore i_rwsem;
  unsigned long dirtied_when;  // jiffies of the first dirtying
  struct hlist_node i_hash;    // in the inode hash of the cache
  struct list_head i_sb_list;  // in its super block's s_inodes
  struct list_head i_dentry;   // its dentries (aliases), under the dcache lock
  atomic_t i_count;
  atomic_t i_writecount;
  u64 i_version;
  u32 i_generation;
  const struct file_operations* i_fop;
  struct file_lock_context* i_flctx;
  struct address_space i_data;
  void* i_private;  // owner's data (a /proc entry's record for procfs inodes)
};

// --- super blocks -----------------------------------------------------------------------------
#define SB_RDONLY (1 << 0)
#define SB_NOSUID (1 << 1)
#define SB_NODEV (1 << 2)
#define SB_NOEXEC (1 << 3)
#define SB_SYNCHRONOUS (1 << 4)
#define SB_MANDLOCK (1 << 6)
#define SB_DIRSYNC (1 << 7)
#define SB_NOATIME (1 << 10)
#define SB_NODIRATIME (1 << 11)
#define SB_SILENT (1 << 15)
#define SB_POSIXACL (1 << 16)
#define SB_LAZYTIME (1 << 25)
#define SB_BORN (1 << 29)
#define SB_ACTIVE (1 << 30)
#define SB_NOUSER (1U << 31)

// Internal flags (s_iflags).
#define SB_I_CGROUPWB 0x00000001
#define SB_I_NOEXEC 0x00000002
#define SB_I_NODEV 0x00000004
#define SB_I_STABLE_WRITES 0x00000008
#define SB_I_PERSB_BDI 0x00000200
// The file system keeps the POSIX and flock locks (the cluster's, or its own table when its lock
// slots have work of their own): the FUSE bridge then hands lock requests to it (otherwise the
// host kernel keeps the locks locally).
#define SB_I_FS_LOCKS 0x00010000

#define MAX_LFS_FILESIZE ((loff_t)LLONG_MAX)
#define MAX_NON_LFS ((1UL << 31) - 1)
#ifndef TIME64_MAX
#define TIME64_MAX ((s64) ~((u64)1 << 63))
#define TIME64_MIN (-TIME64_MAX - 1)
#endif

struct super_operations {
  struct inode* (*alloc_inode)(struct super_block* sb) = nullptr;
  void (*destroy_inode)(struct inode*) = nullptr;
  void (*free_inode)(struct inode*) = nullptr;
  void (*dirty_inode)(struct inode*, int flags) = nullptr;
  int (*write_inode)(struct inode*, struct writeback_control* wbc) = nullptr;
  int (*drop_inode)(struct inode*) = nullptr;
  void (*evict_inode)(struct inode*) = nullptr;
  void (*put_super)(struct super_block*) = nullptr;
  int (*sync_fs)(struct super_block* sb, int wait) = nullptr;
  int (*freeze_fs)(struct super_block*) = nullptr;
  int (*unfreeze_fs)(struct super_block*) = nullptr;
  int (*statfs)(struct dentry*, struct kstatfs*) = nullptr;
  int (*remount_fs)(struct super_block*, int*, char*) = nullptr;
  void (*umount_begin)(struct super_block*) = nullptr;
  int (*show_options)(struct seq_file*, struct dentry*) = nullptr;
  int (*show_devname)(struct seq_file*, struct dentry*) = nullptr;
  int (*show_path)(struct seq_file*, struct dentry*) = nullptr;
  int (*show_stats)(struct seq_file*, struct dentry*) = nullptr;
};

struct file_system_type;

// --- what the host kernel keeps of a super block ------------------------------------------------
// Under the FUSE bridge, the host kernel keeps entries and attributes of ours for as long as the
// file system would answer from its own caches. The file system gives the windows (ops and
// neg_dentry_ms, at fill_super and when its tunables change); the bridge sets changed once the
// host kernel keeps something of the super block. Nothing else reads or writes this record.
struct host_cache_operations {
  // How long the host kernel may keep an inode's attributes and the entries that lead to it (ms):
  // what is left of the file system's own cache time for them. 0: it asks for them every time.
  unsigned int (*attr_ms)(struct inode* inode);
  // Brings an inode's attributes up to date when the file system no longer vouches for them
  // although the host kernel still keeps its entry (a change of this client made them stale);
  // with force also while it does (an open, which shows what other clients closed before it).
  int (*refresh)(struct inode* inode, bool force);
};

struct host_cache {
  // Unset: the host kernel keeps no attributes or entries of the super block.
  const struct host_cache_operations* ops;
  // How long the host kernel may keep a negative entry (ms; __atomic loads and stores): the file
  // system's own negative-dentry time. 0: every lookup of a missing name reaches the file system.
  unsigned int neg_dentry_ms;
  // Set by the bridge (__atomic, release; the file system loads it with acquire): told when an
  // inode's attributes changed, or stopped being vouched for, outside a request of the host kernel
  // that answers with them (a refresh that found a new version, a lock that reloaded the file, an
  // inode made bad). It runs in the caller's context: it queues the invalidations of a bad inode's
  // names, and returns once the host kernel has dropped the attributes it kept of the inode (the
  // host kernel takes no lock for that), so that a request that made the change replies after
  // it. Unset: nobody is told.
  void (*changed)(struct inode* inode);
};

struct super_block {
  struct list_head s_list;  // among all super blocks
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  struct file_system_type* s_type;
  const struct super_operations* s_op;
  const struct export_operations* s_export_op;
  const struct xattr_handler* const* s_xattr;
  const struct dentry_operations* s_d_op;  // given to every dentry allocated on this super block
  unsigned long s_flags;                   // SB_*
  unsigned long s_iflags;                  // SB_I_*
  struct host_cache s_host_cache;          // what the host kernel may keep of ours (FUSE bridge)
  unsigned long s_magic;
  struct dentry* s_root;
  struct rw_semaphore s_umount;
  atomic_t s_active;
  struct backing_dev_info* s_bdi;
  errseq_t s_wb_err;  // writeback errors of all its mappings
  u32 s_time_gran;    // nanoseconds
  time64_t s_time_min;
  time64_t s_time_max;
  char s_id[32];
  void* s_fs_info;
  // Where the super block is mounted, set by whoever mounted it and valid while it is mounted;
  // none when not known.
  const char* s_mountpoint;
  spinlock_t s_inode_list_lock;
  struct list_head s_inodes;  // every inode of the super block
};

// --- open files and I/O control blocks --------------------------------------------------------
struct file {
  loff_t f_pos;
  unsigned int f_flags;  // O_* flags of the open
  fmode_t f_mode;        // FMODE_*
  struct path f_path;
  struct inode* f_inode;
  struct address_space* f_mapping;
  struct file_ra_state f_ra;  // readahead window (file_ra_state_init at open)
  errseq_t f_wb_err;          // writeback errors seen (filemap_sample_wb_err at open)
  const struct file_operations* f_op;
  spinlock_t f_lock;
  struct mutex f_pos_lock;
  atomic_long_t f_count;
  u64 f_version;
  void* private_data;
  int f_hostfd;  // descriptor of the host file behind a filp_open file; -1 otherwise
};

static inline struct inode* file_inode(const struct file* f) { return f->f_inode; }
static inline struct dentry* file_dentry(const struct file* f) { return f->f_path.dentry; }

#define IOCB_HIPRI (1 << 0)
#define IOCB_DSYNC (1 << 1)
#define IOCB_SYNC (1 << 2)
#define IOCB_WRITE (1 << 3)
#define IOCB_APPEND (1 << 4)
#define IOCB_DIRECT (1 << 5)
#define IOCB_NOWAIT (1 << 6)
#define IOCB_EVENTFD (1 << 16)
#define IOCB_NOIO (1 << 20)

struct kiocb {
  struct file* ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(struct kiocb* iocb, long ret);  // set for asynchronous control blocks
  void* private_data;
  int ki_flags;  // IOCB_*
  u16 ki_ioprio;
};

static inline bool is_sync_kiocb(const struct kiocb* kiocb) { return !kiocb->ki_complete; }

// --- directory listing --------------------------------------------------------------------------
// DT_* types of directory entries come from the C library (<dirent.h>), with the same values.

struct dir_context;
// Called once per entry; false stops the listing (the buffer is full).
typedef bool (*filldir_t)(struct dir_context*, const char* name, int namelen, loff_t offset, u64 ino,
                          unsigned int d_type);
struct dir_context {
  filldir_t actor;
  loff_t pos;
};

// --- inodes: the cache ----------------------------------------------------------------------------
// A new inode of the super block (s_op->alloc_inode or a plain one), on its s_inodes list, not
// hashed, with one reference; nullptr when the allocation failed.
struct inode* new_inode(struct super_block* sb);
// Sets up the fields of an inode that alloc_inode returned; 0 or -ENOMEM.
int inode_init_always(struct super_block* sb, struct inode* inode);
// Starts the life of the parts of an inode that live beyond one use (a slab constructor's job).
void inode_init_once(struct inode* inode);

// The inode of the super block whose hash value is hashval and for which test answers true,
// with a reference. When none is cached, a new one is made, set() fills it, it is hashed with
// I_NEW set and handed to this caller alone; every other caller of the same inode waits until
// unlock_new_inode. An inode being freed is never handed out: the call waits until it is gone.
// nullptr when the allocation or set() failed.
struct inode* iget5_locked(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                           int (*set)(struct inode*, void*), void* data);
struct inode* iget_locked(struct super_block* sb, unsigned long ino);
// The cached inode (waiting for I_NEW to clear), or nullptr; never makes one.
struct inode* ilookup5(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*), void* data);
struct inode* ilookup5_nowait(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                              void* data);
struct inode* ilookup(struct super_block* sb, unsigned long ino);
// Hashes an inode made by new_inode so that lookups find it.
void __insert_inode_hash(struct inode* inode, unsigned long hashval);
static inline void insert_inode_hash(struct inode* inode) { __insert_inode_hash(inode, inode->i_ino); }
void remove_inode_hash(struct inode* inode);
static inline bool inode_unhashed(struct inode* inode) { return hlist_unhashed(&inode->i_hash); }
// Ends I_NEW and wakes the waiters.
void unlock_new_inode(struct inode* inode);
// A new inode that could not be set up: unhashed, woken waiters retry, the reference dropped.
void discard_new_inode(struct inode* inode);
void iget_failed(struct inode* inode);
// Waits until I_NEW clears.
void wait_on_inode(struct inode* inode);

void ihold(struct inode* inode);
// A reference unless the inode is being freed (then nullptr).
struct inode* igrab(struct inode* inode);
// Drops a reference. At the last one drop_inode (or generic_drop_inode), called under i_lock,
// decides: keep it cached or evict it now (evict_inode, unhash, destroy_inode).
void iput(struct inode* inode);
int generic_drop_inode(struct inode* inode);
static inline int generic_delete_inode(struct inode*) { return 1; }
void clear_inode(struct inode* inode);
// Evicts every unused inode of the super block (at unmount).
void evict_inodes(struct super_block* sb);

// Bad inodes: operations fail with -EIO, and the inode leaves the hash.
void make_bad_inode(struct inode* inode);
bool is_bad_inode(struct inode* inode);

static inline loff_t i_size_read(const struct inode* inode) {
  return __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED);
}
static inline void i_size_write(struct inode* inode, loff_t i_size) {
  __atomic_store_n(&inode->i_size, i_size, __ATOMIC_RELAXED);
}
void set_nlink(struct inode* inode, unsigned int nlink);
void inc_nlink(struct inode* inode);
void drop_nlink(struct inode* inode);
void clear_nlink(struct inode* inode);
static inline void inode_inc_link_count(struct inode* inode) { inc_nlink(inode); }
static inline void inode_dec_link_count(struct inode* inode) { drop_nlink(inode); }
void inode_set_flags(struct inode* inode, unsigned int flags, unsigned int mask);

static inline kuid_t i_uid_into_vfsuid(struct mnt_idmap*, const struct inode* inode) { return inode->i_uid; }
static inline kgid_t i_gid_into_vfsgid(struct mnt_idmap*, const struct inode* inode) { return inode->i_gid; }
// Owners are read without the inode's lock (permission checks) while a refresh rewrites them.
static inline uid_t i_uid_read(const struct inode* inode) { return READ_ONCE(inode->i_uid.val); }
static inline gid_t i_gid_read(const struct inode* inode) { return READ_ONCE(inode->i_gid.val); }
static inline void i_uid_write(struct inode* inode, uid_t uid) { WRITE_ONCE(inode->i_uid.val, uid); }
static inline void i_gid_write(struct inode* inode, gid_t gid) { WRITE_ONCE(inode->i_gid.val, gid); }

// Times, clamped to the super block's range and cut to its granularity.
struct timespec64 current_time(struct inode* inode);
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode* inode);
static inline struct timespec64 inode_get_atime(const struct inode* inode) { return inode->i_atime; }
static inline struct timespec64 inode_get_mtime(const struct inode* inode) { return inode->i_mtime; }
static inline struct timespec64 inode_get_ctime(const struct inode* inode) { return inode->i_ctime; }
static inline struct timespec64 inode_set_atime_to_ts(struct inode* inode, struct timespec64 ts) {
  return inode->i_atime = ts;
}
static inline struct timespec64 inode_set_mtime_to_ts(struct inode* inode, struct timespec64 ts) {
  return inode->i_mtime = ts;
}
static inline struct timespec64 inode_set_ctime_to_ts(struct inode* inode, struct timespec64 ts) {
  return inode->i_ctime = ts;
}
struct timespec64 inode_set_ctime_current(struct inode* inode);

// Character and block devices, fifos and sockets: the kernel's own file operations.
void init_special_inode(struct inode* inode, umode_t mode, dev_t rdev);
// Owner, group and mode of a new inode from the caller and the directory's set-group-id bit.
void inode_init_owner(struct mnt_idmap* idmap, struct inode* inode, const struct inode* dir, umode_t mode);

// Attributes and permissions, with the credentials of the current task.
// The attributes of path's inode through its getattr (generic_fillattr without one).
int vfs_getattr(const struct path* path, struct kstat* stat, u32 request_mask, unsigned int query_flags);
void generic_fillattr(struct mnt_idmap* idmap, u32 request_mask, struct inode* inode, struct kstat* stat);
// Mode bits, then the access ACL (through get_inode_acl), then capabilities: 0 or -EACCES.
int generic_permission(struct mnt_idmap* idmap, struct inode* inode, int mask);
// i_op->permission or generic_permission, after refusing writes to read-only and immutable inodes.
int inode_permission(struct mnt_idmap* idmap, struct inode* inode, int mask);
bool inode_owner_or_capable(struct mnt_idmap* idmap, const struct inode* inode);
bool in_group_p(kgid_t grp);
// Whether the current task may change attr on dentry's inode: 0 or -EPERM.
int setattr_prepare(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr);
// Copies attr into the inode (size excepted).
void setattr_copy(struct mnt_idmap* idmap, struct inode* inode, const struct iattr* attr);
int inode_newsize_ok(const struct inode* inode, loff_t offset);
// Applies a change of attributes through setattr (the caller holds the inode lock): times
// stamped, ATTR_KILL_SUID/SGID turned into a mode change. 0 or -errno.
int notify_change(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr, struct inode** delegated_inode);
// Set-id bits a write must clear (ATTR_KILL_*), and the change itself through notify_change.
int should_remove_suid(struct dentry* dentry);
int file_remove_privs(struct file* file);
int file_update_time(struct file* file);
void touch_atime(const struct path* path);

// i_rwsem.
static inline void inode_lock(struct inode* inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode* inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode* inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode* inode) { up_read(&inode->i_rwsem); }
static inline int inode_lock_killable(struct inode* inode) { return down_write_killable(&inode->i_rwsem); }
static inline int inode_lock_shared_killable(struct inode* inode) { return down_read_killable(&inode->i_rwsem); }
static inline int inode_trylock(struct inode* inode) { return down_write_trylock(&inode->i_rwsem); }
static inline int inode_trylock_shared(struct inode* inode) { return down_read_trylock(&inode->i_rwsem); }
static inline int inode_is_locked(struct inode* inode) { return rwsem_is_locked(&inode->i_rwsem); }
static inline void inode_lock_nested(struct inode* inode, unsigned) { inode_lock(inode); }

static inline bool IS_RDONLY(const struct inode* inode);
#define IS_NOATIME(inode) (((inode)->i_flags & S_NOATIME) != 0)
#define IS_NOCMTIME(inode) (((inode)->i_flags & S_NOCMTIME) != 0)
#define IS_APPEND(inode) (((inode)->i_flags & S_APPEND) != 0)
#define IS_IMMUTABLE(inode) (((inode)->i_flags & S_IMMUTABLE) != 0)
#define IS_SWAPFILE(inode) (((inode)->i_flags & S_SWAPFILE) != 0)
#define IS_DEADDIR(inode) (((inode)->i_flags & S_DEAD) != 0)
#define IS_SYNC(inode) (((inode)->i_flags & S_SYNC) != 0)
#define IS_POSIXACL(inode) (((inode)->i_sb->s_flags & SB_POSIXACL) != 0)

// --- super blocks ---------------------------------------------------------------------------------
// A super block for a file system that needs no device: an anonymous device number, fill_super,
// SB_ACTIVE. Returns a reference on the root dentry, or ERR_PTR(-errno) after kill_sb.
struct dentry* mount_nodev(struct file_system_type* fs_type, int flags, void* data,
                           int (*fill_super)(struct super_block*, void*, int));
// The end of a super block: dentries, then inodes, then put_super; busy inodes are warned about.
void generic_shutdown_super(struct super_block* sb);
void kill_anon_super(struct super_block* sb);
// Drops an active reference; the last one runs the type's kill_sb and frees the super block.
void deactivate_super(struct super_block* sb);
// Anonymous device numbers (major 0): 0 or -EMFILE when none is left.
int get_anon_bdev(dev_t* p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block* s, void* data);
// Writes back what the file system holds (sync_fs).
int sync_filesystem(struct super_block* sb);

static inline bool sb_rdonly(const struct super_block* sb) { return sb->s_flags & SB_RDONLY; }
static inline bool IS_RDONLY(const struct inode* inode) { return sb_rdonly(inode->i_sb); }
// Write access to the mount of a file: 0, or -EROFS on a read-only super block.
static inline int mnt_want_write_file(struct file* file) { return IS_RDONLY(file->f_inode) ? -EROFS : 0; }
static inline void mnt_drop_write_file(struct file*) {}

// --- files ----------------------------------------------------------------------------------------
static inline void init_sync_kiocb(struct kiocb* kiocb, struct file* filp) {
  *kiocb = {};
  kiocb->ki_filp = filp;
  kiocb->ki_flags = 0;
  if (filp) {
    if (filp->f_flags & O_APPEND) kiocb->ki_flags |= IOCB_APPEND;
    if (filp->f_flags & O_DIRECT) kiocb->ki_flags |= IOCB_DIRECT;
    if (filp->f_flags & O_DSYNC) kiocb->ki_flags |= IOCB_DSYNC;
    if ((filp->f_flags & O_SYNC) == O_SYNC) kiocb->ki_flags |= IOCB_SYNC;
  }
}
static inline void kiocb_clone(struct kiocb* kiocb, struct kiocb* kiocb_src, struct file* filp) {
  *kiocb = *kiocb_src;
  kiocb->ki_filp = filp;
}
static inline bool iocb_is_dsync(const struct kiocb* iocb) { return (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) != 0; }

// Limits of a write: O_APPEND moves ki_pos to i_size; RLIMIT_FSIZE (SIGXFSZ and -EFBIG) and
// s_maxbytes cut the iterator. The bytes that may be written, 0, or -errno.
ssize_t generic_write_checks(struct kiocb* iocb, struct iov_iter* from);
ssize_t generic_write_check_limits(struct file* file, loff_t pos, loff_t* count);

// Seeks within maxsize, with eof as SEEK_END's base; the whole file is data (SEEK_DATA finds
// offset itself, SEEK_HOLE the end), as for a file system that does not track holes.
loff_t generic_file_llseek_size(struct file* file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file* file, loff_t offset, int whence);
loff_t vfs_setpos(struct file* file, loff_t offset, loff_t maxsize);
loff_t noop_llseek(struct file* file, loff_t offset, int whence);
loff_t default_llseek(struct file* file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file* file, loff_t offset, int whence, loff_t size);
ssize_t generic_read_dir(struct file* filp, char __user* buf, size_t siz, loff_t* ppos);
int generic_file_open(struct inode* inode, struct file* filp);
int noop_fsync(struct file* file, loff_t start, loff_t end, int datasync);

// Directory listing: each entry goes to the context's actor.
static inline bool dir_emit(struct dir_context* ctx, const char* name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}
bool dir_emit_dot(struct file* file, struct dir_context* ctx);
bool dir_emit_dotdot(struct file* file, struct dir_context* ctx);
bool dir_emit_dots(struct file* file, struct dir_context* ctx);
// Lists a directory through its iterate_shared, under the shared inode lock: 0 or -errno.
int iterate_dir(struct file* file, struct dir_context* ctx);
static inline unsigned char fs_umode_to_dtype(umode_t mode) { return (unsigned char)((mode & S_IFMT) >> 12); }

// An open file on a dentry with its inode's file operations, open() called. The file holds a
// reference on the dentry (and the inode through it). ERR_PTR(-errno) on failure. Files keep no
// credentials here, so cred may be nullptr.
struct file* dentry_open(const struct path* path, int flags, const struct cred* cred);
// The open of a file system's atomic_open: fills in the file and calls open.
int finish_open(struct file* file, struct dentry* dentry, int (*open)(struct inode*, struct file*));
int finish_no_open(struct file* file, struct dentry* dentry);
// Gets and puts a reference on an open file; the last fput runs flush is not called here
// (that is close's), release and frees the file.
struct file* get_file(struct file* f);
void fput(struct file* file);
// A close of a descriptor: flush with the owner, locks of the owner released, then fput.
int filp_flush(struct file* file, fl_owner_t id);
// An unopened file record, for an open that a file system's atomic_open completes.
struct file* alloc_empty_file(int flags, const struct cred* cred);
int vfs_fsync_range(struct file* file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file* file, int datasync);
ssize_t vfs_iter_read(struct file* file, struct iov_iter* iter, loff_t* ppos, int flags);
ssize_t vfs_iter_write(struct file* file, struct iov_iter* iter, loff_t* ppos, int flags);

// Splice slots of file operations; this platform has no pipes, so they answer -EINVAL.
ssize_t iter_file_splice_write(struct pipe_inode_info* pipe, struct file* out, loff_t* ppos, size_t len,
                               unsigned int flags);
ssize_t copy_splice_read(struct file* in, loff_t* ppos, struct pipe_inode_info* pipe, size_t len, unsigned int flags);

// Opens a file of the host for the module (flags O_*, mode for O_CREAT). Returns the file or
// ERR_PTR(-errno). The descriptor is close-on-exec, so user-mode helpers never inherit it.
struct file* filp_open(const char* filename, int flags, umode_t mode);
// Reads or writes at *pos and moves *pos by the bytes done (f_pos when pos is nullptr).
// Returns the byte count (0 at end of file) or -errno.
ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos);
ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos);
int filp_close(struct file* file, fl_owner_t id);

// --- file system types ----------------------------------------------------------------------
#define FS_REQUIRES_DEV 1
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE 4
#define FS_USERNS_MOUNT 8
#define FS_DISALLOW_NOTIFY_PERM 16
#define FS_ALLOW_IDMAP 32
#define FS_RENAME_DOES_D_MOVE 32768

struct file_system_type {
  const char* name = nullptr;
  int fs_flags = 0;
  struct dentry* (*mount)(struct file_system_type*, int flags, const char* dev_name, void* data) = nullptr;
  void (*kill_sb)(struct super_block*) = nullptr;
  struct module* owner = nullptr;
  struct file_system_type* next = nullptr;  // registry link, owned by the registry
  struct hlist_head fs_supers = {};         // its super blocks, under the registry lock
};

// 0, -EBUSY when a type of that name is registered, -EINVAL for a missing or dotted name.
int register_filesystem(struct file_system_type* fs);
// 0, or -EINVAL when the type is not registered.
int unregister_filesystem(struct file_system_type* fs);
// The registered type of that name, or nullptr; put_filesystem ends the use.
struct file_system_type* get_fs_type(const char* name);
void put_filesystem(struct file_system_type* fs);

// The mount path of the host: mounts the type's file system with a device name and an option
// text, as mount(2) would. Returns the mount (root dentry and super block, both referenced) or
// ERR_PTR(-errno): -ENODEV for a type that is not registered, else what the type's mount says.
struct vfsmount* vfs_kern_mount(struct file_system_type* type, int flags, const char* name, void* data);
struct vfsmount* vfs_kern_mount_by_name(const char* fstype, int flags, const char* dev_name, void* data);
// Unmount: the root's reference goes, then the super block's active one (kill_sb at the last).
void kern_unmount(struct vfsmount* mnt);
struct vfsmount* mntget(struct vfsmount* mnt);
void mntput(struct vfsmount* mnt);
