// Mount and unmount of the type `qelt`: the client object of a mount is made and started, the
// super block built on it, and every failure after the start undoes exactly the steps made.
#include "source/app/client_mount.h"

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/client.h"
#include "source/app/config/mnt_cfg.h"
#include "source/fs/inode.h"
#include "source/fs/seqfs.h"
#include "source/fs/super.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Ties the file system type to the kernel and controls the life of the client object behind a
// super block. A mount goes from qelt_ops_mount through mount_nodev to qelt_ops_fill_super, which
// creates the app, keeps it in sb->s_fs_info, starts the client and then builds the root. That
// pointer is the shared state: null means there is no client left to tear down. On unmount
// qelt_ops_kill_sb drains the asynchronous work first, and kill_anon_super then leads to
// qelt_ops_put_super, which stops and frees the client.
struct file_system_type qelt_fs_type = {
    .name = "qelt",
    .fs_flags = 0,
    .mount = qelt_ops_mount,
    .kill_sb = qelt_ops_kill_sb,
    .owner = THIS_MODULE,
};

const struct super_operations qelt_super_ops = {
    .alloc_inode = qelt_ops_alloc_inode,
    .destroy_inode = qelt_ops_destroy_inode,
    .drop_inode = qelt_drop_inode,
    .evict_inode = qelt_evict_inode,
    .put_super = qelt_ops_put_super,
    .statfs = qelt_ops_statfs,
    .show_options = qelt_ops_show_options,
};

struct dentry* qelt_ops_mount(struct file_system_type* type, int flags, const char* dev_name, void* data) {
  if (!data) {
    qelt_warn(
        "config file missing, sample:\n\t\t\tmount -t ${fstype} qelt:${sub_folder} ${mnt} -o "
        "cfg_file=${cfg},mnt_dest_path=${mnt}\n");
    return ERR_PTR<struct dentry>(-EPERM);
  }
  struct qelt_mount_data md = {};
  const int err = qelt_mount_data_prepare(dev_name, static_cast<const char*>(data), &md);
  if (err) return ERR_PTR<struct dentry>(err);
  struct dentry* root = mount_nodev(type, flags, &md, qelt_ops_fill_super);
  // mount_nodev calls qelt_ops_fill_super before it returns, so neither the options nor md on this
  // stack is needed any longer, whether the mount worked or not.
  kfree(md.options);
  return root;
}

// Clearing s_fs_info matters as much as the free: qelt_ops_kill_sb still runs after a failed mount
// and would otherwise use the freed object.
static void __qelt_sb_free_app(struct super_block* sb, struct app* app) {
  kfree(app);
  sb->s_fs_info = nullptr;
}

// Parses the options and starts the client: 0 or -ECANCELED (the app is then freed).
static int qelt_ops_init_client(struct super_block* sb, struct app* app, const struct qelt_mount_data* md) {
  auto* mnt = static_cast<struct mnt_cfg*>(os_kzalloc(sizeof(struct mnt_cfg)));
  bool parsed = mnt_cfg_parse_by_raw_options(mnt, md->options);
  if (parsed) {
    // The path from the device name replaces the one the option parser may have set; the extra
    // byte is for the terminator.
    kfree(mnt->mnt_src_path);
    mnt->mnt_src_path = static_cast<char*>(os_kmalloc(strlen(md->src_path) + 1));
    memcpy(mnt->mnt_src_path, md->src_path, strlen(md->src_path) + 1);
  }
  // client_init has not taken over mnt yet, so it is released here and not by client_uninit.
  if (!parsed) {
    mnt_cfg_uninit(mnt);
    kfree(mnt);
    qelt_err("failed to init qelt client");
    __qelt_sb_free_app(sb, app);
    return -ECANCELED;
  }
  qelt_debug("initializing app..");
  client_init(app, mnt);
  // A failed start may leave threads running and objects built, so they are stopped before
  // client_uninit frees them.
  if (client_start(app) != 0) {
    qelt_debug("stopping app..");
    client_stop(app);
    qelt_debug("cleaning up..");
    client_uninit(app);
    qelt_debug("app unitialized");
    qelt_err("failed to init qelt client");
    __qelt_sb_free_app(sb, app);
    return -ECANCELED;
  }
  return 0;
}

// The client object, its /proc directory and the backing device.
static int qelt_ops_init_sb_fs_info(struct super_block* sb, const struct qelt_mount_data* md) {
  auto* app = static_cast<struct app*>(os_kzalloc(sizeof(struct app)));
  sb->s_fs_info = app;
  int err = qelt_ops_init_client(sb, app, md);
  if (err) return err;
  seqfs_create_entries(app);
  // No backing device exists on this path, so the steps of qelt_ops_uninit_sb_fs_info are repeated
  // without qelt_sb_put_bdi.
  if (qelt_sb_setup_bdi(sb) != 0) {
    client_stop(app);
    seqfs_remove_entries(app);
    client_uninit(app);
    __qelt_sb_free_app(sb, app);
    return -ECANCELED;
  }
  app->root_ei_copied.store(false);
  app->root_refreshed.store(false);
  return 0;
}

void qelt_ops_uninit_sb_fs_info(struct super_block* sb) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  if (!app) return;
  // /proc stops showing the backing device before it goes.
  app_set_mounted(app, false);
  qelt_sb_put_bdi(sb);
  client_stop(app);
  seqfs_remove_entries(app);
  client_uninit(app);
  // The counter lies in the app itself, so it can still be read after client_uninit but not after
  // the free below.
  const s64 refs = atomic64_read(&app->conn.all_nodes_references);
  if (refs != 0) qelt_info("maybe bug: node ref leak, all_nodes_references: %lld", (long long)refs);
  __qelt_sb_free_app(sb, app);
  qelt_info("qelt uninit superblock");
}

int qelt_ops_fill_super(struct super_block* sb, void* data, int) {
  int err = qelt_ops_init_sb_fs_info(sb, static_cast<const struct qelt_mount_data*>(data));
  if (err) return err;
  sb->s_op = &qelt_super_ops;
  err = qelt_ops_fill_super_root(sb, static_cast<struct app*>(sb->s_fs_info));
  if (err) qelt_ops_uninit_sb_fs_info(sb);
  return err;
}

void qelt_ops_kill_sb(struct super_block* sb) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  if (app) {
    // The kernel releases the number it gave, not the cluster's.
    sb->s_dev = app->anon_dev;
    // Retries go off before the flush, so that queued work waiting on an unreachable server can
    // end.
    client_set_retry(app, false);
    app->unmounting.store(true);
    client_flush_workqueues(app);
  } else {
    qelt_warn("mount faild, please to check client acl or conn to mgr");
  }
  // Evicts the inodes and then calls put_super if the root was made. The client must still be
  // alive for that, so it is not stopped in this method.
  kill_anon_super(sb);
}

void qelt_ops_put_super(struct super_block* sb) {
  if (sb->s_fs_info) qelt_ops_uninit_sb_fs_info(sb);
  qelt_info("qelt umounted");
}

int qelt_ops_register_fs() { return register_filesystem(&qelt_fs_type); }

int qelt_ops_unregister_fs() { return unregister_filesystem(&qelt_fs_type); }
