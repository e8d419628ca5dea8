// The file system type `qelt` and its registration with the kernel. The mount and kill_sb
// operations are the entry and end of every mount.
#pragma once

#include "kernel/fs.h"

extern struct file_system_type qelt_fs_type;

struct dentry* qelt_ops_mount(struct file_system_type* type, int flags, const char* dev_name, void* data);
void qelt_ops_kill_sb(struct super_block* sb);

// The kernel's result: 0 or a negative errno.
int qelt_ops_register_fs();
int qelt_ops_unregister_fs();
