// The file system type. Mounting is refused until the mount path is built.
#include "source/fs/super.h"

#include "kernel/errno.h"

struct file_system_type qelt_fs_type = {
    .name = "qelt",
    .mount = qelt_ops_mount,
    .kill_sb = qelt_ops_kill_sb,
    .owner = THIS_MODULE,
};

struct dentry* qelt_ops_mount(struct file_system_type*, int, const char*, void*) {
  return ERR_PTR<struct dentry>(-EOPNOTSUPP);
}

void qelt_ops_kill_sb(struct super_block*) {}

int qelt_ops_register_fs() { return register_filesystem(&qelt_fs_type); }

int qelt_ops_unregister_fs() { return unregister_filesystem(&qelt_fs_type); }
