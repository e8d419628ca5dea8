// The super block of one mount once its client runs (backing device, admission, root), statfs,
// the options shown back and the check that unmounts a mount whose cluster directory vanished.
// Everything a mount makes hangs off its client object, the super block's private data; the
// type and the client's start and stop around these steps are in source/app/client_mount.h.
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

// What the mount hands to the super block's set-up: the option text (a private copy) and the
// cluster directory of the device name, applied after the text is parsed.
struct qelt_mount_data {
  char* options;
  const char* src_path;
};

// The option text copied into a page of its own and the directory of the device name: 0, or
// -EINVAL when they would not fit the kernel's page of mount data.
int qelt_mount_data_prepare(const char* dev_name, const char* options, struct qelt_mount_data* md);
// Registers the super block's own backing device "qelt-N": 0 or -errno (logged).
int qelt_sb_setup_bdi(struct super_block* sb);
// Unregisters and releases it (when the super block has one of its own).
void qelt_sb_put_bdi(struct super_block* sb);
// Everything after the client's start: local node, parameters, root owner mirrored, access,
// cluster uuid, the root inode and dentry. 0 or -errno; the caller tears down on failure.
int qelt_ops_fill_super_root(struct super_block* sb, struct app* app);
int qelt_drop_inode(struct inode* inode);
int qelt_ops_show_options(struct seq_file* seq, struct dentry* root);
int qelt_ops_statfs(struct dentry* dentry, struct kstatfs* buf);
// 0, or -ESTALE once the mounted cluster directory is gone (a lazy unmount is then started).
int qelt_mount_src_check_and_unmount(struct app* app, struct dentry* dentry);

// The statfs figures from total and free bytes and the multiplier (status 0 only).
void qelt_statfs_fill_blocks(struct kstatfs* buf, u64 total, s64 free, u64 files, s64 ffree, u32 multiplied);
