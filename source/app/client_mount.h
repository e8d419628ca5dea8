// The file system type `qelt`: the mount, which makes, starts and roots a mount's client object,
// and the unmount, which drains, stops and frees it in the kernel's order (kill_sb, eviction of
// the inodes, put_super).
#pragma once

#include "kernel/fs.h"

extern struct file_system_type qelt_fs_type;
extern const struct super_operations qelt_super_ops;

struct dentry* qelt_ops_mount(struct file_system_type* type, int flags, const char* dev_name, void* data);
int qelt_ops_fill_super(struct super_block* sb, void* data, int silent);
void qelt_ops_kill_sb(struct super_block* sb);
void qelt_ops_put_super(struct super_block* sb);
// The tear-down of put_super and of every failed step after the client started.
void qelt_ops_uninit_sb_fs_info(struct super_block* sb);

// The kernel's result: 0 or a negative errno.
int qelt_ops_register_fs();
int qelt_ops_unregister_fs();
