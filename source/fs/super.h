// The file system type `qelt`, its super-block operations, the set-up of one mount's super block
// and its tear-down, statfs and the check that unmounts a mount whose cluster directory vanished.
// Everything a mount makes hangs off its client object, the super block's private data.
#pragma once

#include "kernel/fs.h"
#include "kernel/statfs.h"

struct app;
struct seq_file;

#define QELT_SUPER_MAGIC 0x0BD00BD0
#define QELT_BLOCK_BITS 12
#define QELT_BDI_RA_PAGES 4096
#define QELT_DEFAULT_S_DEV 0x013463BA
// The kernel's page of mount data: the option text and the appended source directory.
#define QELT_MOUNT_DATA_SIZE 4096
#define QELT_STATFS_FILES 1000000000000ull
#define QELT_NAME_LEN 255
// The registration's wall-clock offset of client_mnt_time (UTC+8).
#define QELT_MNT_TIME_OFFSET_SEC 28800

extern struct file_system_type qelt_fs_type;
extern const struct super_operations qelt_super_ops;

// What the mount hands to the super block's set-up: the option text (a private copy) and the
// cluster directory of the device name, applied after the text is parsed.
struct qelt_mount_data {
  char* options;
  const char* src_path;
};

struct dentry* qelt_ops_mount(struct file_system_type* type, int flags, const char* dev_name, void* data);
int qelt_ops_fill_super(struct super_block* sb, void* data, int silent);
void qelt_ops_kill_sb(struct super_block* sb);
void qelt_ops_put_super(struct super_block* sb);
void qelt_ops_uninit_sb_fs_info(struct super_block* sb);
int qelt_drop_inode(struct inode* inode);
int qelt_ops_show_options(struct seq_file* seq, struct dentry* root);
int qelt_ops_statfs(struct dentry* dentry, struct kstatfs* buf);
// 0, or -ESTALE once the mounted cluster directory is gone (a lazy unmount is then started).
int qelt_mount_src_check_and_unmount(struct app* app, struct dentry* dentry);

// The statfs figures from total and free bytes and the multiplier (status 0 only).
void qelt_statfs_fill_blocks(struct kstatfs* buf, u64 total, s64 free, u64 files, s64 ffree, u32 multiplied);

// The kernel's result: 0 or a negative errno.
int qelt_ops_register_fs();
int qelt_ops_unregister_fs();
