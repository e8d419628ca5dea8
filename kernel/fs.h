// Kernel file objects and the file system type registry: minimal struct inode and struct file
// records, file access for the module (filp_open, kernel_read, kernel_write, filp_close on host
// files), and register_filesystem / get_fs_type, which the host's mount path looks types up in.
// Tests can make an open of a chosen path, or a (un)registration, fail, and redirect a path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

typedef unsigned short umode_t;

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
struct poll_table_struct;
struct file;
struct inode;

typedef void* fl_owner_t;
typedef unsigned int __poll_t;

// File modes of an open file.
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)

struct file_operations {
  struct module* owner;
  loff_t (*llseek)(struct file*, loff_t, int);
  ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
  ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
  ssize_t (*read_iter)(struct kiocb*, struct iov_iter*);
  ssize_t (*write_iter)(struct kiocb*, struct iov_iter*);
  int (*iterate_shared)(struct file*, struct dir_context*);
  __poll_t (*poll)(struct file*, struct poll_table_struct*);
  long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long);
  long (*compat_ioctl)(struct file*, unsigned int, unsigned long);
  int (*mmap)(struct file*, struct vm_area_struct*);
  int (*open)(struct inode*, struct file*);
  int (*flush)(struct file*, fl_owner_t id);
  int (*release)(struct inode*, struct file*);
  int (*fsync)(struct file*, loff_t, loff_t, int datasync);
  int (*lock)(struct file*, int, struct file_lock*);
  int (*flock)(struct file*, int, struct file_lock*);
};

struct inode {
  umode_t i_mode;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned long i_ino;
  unsigned int i_nlink;
  loff_t i_size;
  struct super_block* i_sb;
  const struct file_operations* i_fop;
  void* i_private;  // owner's data (a /proc entry's record for procfs inodes)
};

struct file {
  loff_t f_pos;
  unsigned int f_flags;  // O_* flags of the open
  fmode_t f_mode;        // FMODE_*
  struct inode* f_inode;
  const struct file_operations* f_op;
  void* private_data;
  int f_hostfd;  // descriptor of the host file behind a filp_open file; -1 otherwise
};

static inline struct inode* file_inode(const struct file* f) { return f->f_inode; }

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
  const char* name;
  int fs_flags;
  struct dentry* (*mount)(struct file_system_type*, int flags, const char* dev_name, void* data);
  void (*kill_sb)(struct super_block*);
  struct module* owner;
  struct file_system_type* next;  // registry link, owned by the registry
};

// 0, -EBUSY when a type of that name is registered, -EINVAL for a missing or dotted name.
int register_filesystem(struct file_system_type* fs);
// 0, or -EINVAL when the type is not registered.
int unregister_filesystem(struct file_system_type* fs);
// The registered type of that name, or nullptr; put_filesystem ends the use.
struct file_system_type* get_fs_type(const char* name);
void put_filesystem(struct file_system_type* fs);

// --- for tests --------------------------------------------------------------------------------
// The next `count` opens of `path` fail with `err` (a negative errno); count < 0: until cleared.
void kfault_fail_filp_open(const char* path, int err, int count);
// The next `count` registrations or unregistrations fail with `err` (count < 0: until cleared).
void kfault_fail_register_filesystem(int err, int count);
void kfault_fail_unregister_filesystem(int err, int count);
void kfault_clear_fs();
// Opens of `from` open `to` instead (an empty or null `to` removes the redirect).
void kfs_set_path_redirect(const char* from, const char* to);
void kfs_clear_path_redirects();
