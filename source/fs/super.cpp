// The super block of a mount once its client runs: the backing device, admission by the
// management server, the cluster directory as the root, and its tear-down; statfs, the options
// shown back and the check that unmounts a mount whose cluster directory vanished.
#include "source/fs/super.h"

#include "kernel/atomic.h"
#include "kernel/backing-dev.h"
#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/seq_file.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "kernel/umh.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/module/projquota_mgr.h"
#include "source/module/statfs_cache.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Numbers the backing devices of the module's life: the first mount registers qelt-1.
static atomic64_t qelt_bdi_seq = ATOMIC64_INIT(0);

int qelt_sb_setup_bdi(struct super_block* sb) {
  struct backing_dev_info* bdi = bdi_alloc(-1);
  int err = bdi ? 0 : -ENOMEM;
  if (bdi) {
    bdi->ra_pages = QELT_BDI_RA_PAGES;
    err = bdi_register(bdi, "qelt-%ld", (long)atomic64_inc_return(&qelt_bdi_seq));
    if (err) {
      qelt_warn("failed to bdi_register super-block bdi: %d", err);
      bdi_put(bdi);
    }
  }
  if (err) {
    qelt_err("failed to init super-block bdi: %d", err);
    return err;
  }
  qelt_info("succ to register super-block bdi with ra_pages: %zd", (ssize_t)bdi->ra_pages);
  sb->s_bdi = bdi;
  sb->s_iflags |= SB_I_PERSB_BDI;
  return 0;
}

void qelt_sb_put_bdi(struct super_block* sb) {
  if (!sb->s_bdi || sb->s_bdi == &noop_backing_dev_info) return;
  if (sb->s_iflags & SB_I_PERSB_BDI) bdi_unregister(sb->s_bdi);
  bdi_put(sb->s_bdi);
  sb->s_bdi = &noop_backing_dev_info;
  qelt_info("qelt bdi_put");
}

int qelt_mount_data_prepare(const char* dev_name, const char* options, struct qelt_mount_data* md) {
  const char* colon = dev_name ? strchr(dev_name, ':') : nullptr;
  const char* src = colon ? colon + 1 : "/";
  // The kernel's mount data is one page: the text, the appended source option and its NUL must
  // fit it; nothing is cut.
  const size_t need = strlen(options) + strlen(",mnt_src_path=") + strlen(src) + 1;
  if (need > QELT_MOUNT_DATA_SIZE) {
    qelt_err("mount options too long: %zu bytes", need);
    return -EINVAL;
  }
  // The directory is set in the option record after the text is parsed, so a ',' or '=' in the
  // device name cannot add or override an option.
  md->options = static_cast<char*>(os_kzalloc(QELT_MOUNT_DATA_SIZE));
  memcpy(md->options, options, strlen(options) + 1);
  md->src_path = src;
  return 0;
}

static void __qelt_format_time(char* buf, size_t size, time64_t secs) {
  struct tm_k tm;
  time64_to_tm(secs, 0, &tm);
  snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", (int)(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
}

// Admission by the management server: 0, -EPERM or -ECANCELED.
static int __qelt_sb_check_access(struct super_block* sb, struct app* app, const char* client_id) {
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(app->conn.local_node->conn_pool, &nics);
  u32 mode = 0;
  const bool ok =
      client_nodelib_get_client_access_mode(&app->conn, app->conn.cfg->mnt_src_path, client_id, &nics, &mode);
  node_conn_pool_free_nic_list(&nics);
  if (!ok) {
    qelt_warn("failed to get client access mode");
    return -ECANCELED;
  }
  if (mode == 0) {
    qelt_warn("client access path: %s id: %s was denied", app->conn.cfg->mnt_src_path, client_id);
    return -EPERM;
  }
  if (mode == 1) {
    qelt_info("client access path: %s id: %s readonly mode", app->conn.cfg->mnt_src_path, client_id);
    sb->s_flags |= SB_RDONLY;
  }
  return 0;
}

// The root's entry info must name a mirrored owner: 0 or -ECANCELED.
static int __qelt_sb_check_root_mirrored(struct app* app) {
  struct entry_info root = {};
  if (mdslib_get_entryinfo_by_path(app, "/", &root) != 0) {
    qelt_err("failed to get entry info of root mount point");
    return -ECANCELED;
  }
  const bool mirrored = root.flags & ENTRY_INFO_FLAG_OWNER_GROUP;
  qelt_info("root mds owner: %d type: %s", (int)root.owner_id, mirrored ? "mirror" : "raid0");
  qelt_entry_info_copy_free(&root);
  if (!mirrored) {
    qelt_err("failed to mount qelt for root mds raid0\n\n");
    return -ECANCELED;
  }
  return 0;
}

static void __qelt_sb_set_params(struct super_block* sb) {
  sb->s_flags |= SB_NODIRATIME;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  sb->s_blocksize = 1ul << QELT_BLOCK_BITS;
  sb->s_blocksize_bits = QELT_BLOCK_BITS;
  sb->s_magic = QELT_SUPER_MAGIC;
  sb->s_time_gran = 1;
  sb->s_time_min = S64_MIN;
  sb->s_time_max = S64_MAX;
}

int qelt_ops_fill_super_root(struct super_block* sb, struct app* app) {
  struct cfg* cfg = app->conn.cfg;
  if (!app->conn.local_node) {
    qelt_err("failed to get local node");
    return -ECANCELED;
  }
  __qelt_sb_set_params(sb);
  if (cfg->enable_nfsv4) {
    sb->s_type->fs_flags |= FS_REQUIRES_DEV;
    qelt_info("client support NFSv4");
  }
  const char* client_id = cfg->cfg_client_id && strcmp(cfg->cfg_client_id, "none") ? cfg->cfg_client_id : "";
  int err = __qelt_sb_check_root_mirrored(app);
  if (!err) err = __qelt_sb_check_access(sb, app, client_id);
  if (err) return err;
  u64 uuid = 0;
  if (!client_nodelib_get_cluster_info(&app->conn, &uuid)) {
    qelt_warn("failed to get cluster info");
    return -ECANCELED;
  }
  qelt_sb_install_xattr_and_export(sb, cfg);
  app->file_lock_ops = &qelt_file_lock_table;
  // Locks then come to the lock slots instead of staying in the host's tables; the page-cache
  // mode needs them there with local locks too, as a lock writes back or drops the cache.
  if (cfg->enable_global_file_lock || cfg->enable_cache) sb->s_iflags |= SB_I_FS_LOCKS;

  struct entry_info ei = {};
  if (mdslib_get_entryinfo_by_path(app, cfg->mnt_src_path, &ei) != 0) {
    qelt_err("failed to get entry info of mount point");
    return -ECANCELED;
  }
  if (ei.entry_type != ENTRY_TYPE_DIR) {
    qelt_err("client path: %s is not a dir, mount denied", cfg->mnt_src_path);
    qelt_entry_info_copy_free(&ei);
    return -EPERM;
  }
  u64 ino;
  if (!strcmp(ei.eid, ROOT_ENTRY_ID)) {
    ino = QELT_ROOT_INO;
    const u64 owner = node_host_lib_get_root_owner(app->conn.mds_nodes);
    ei.owner_id = root_owner_id(owner);
    ei.owner_is_group = root_owner_mirrored(owner);
    ei.flags = ei.owner_is_group ? (ei.flags | ENTRY_INFO_FLAG_OWNER_GROUP) : (ei.flags & ~ENTRY_INFO_FLAG_OWNER_GROUP);
  } else {
    ino = qelt_inode_generate_inode_id(sb, ei.eid, strlen(ei.eid));
  }
  struct entry_stat st = {};
  const int status = qelt_ops_reqresp_stat_direct(app, &ei, &st);
  if (status != 0) {
    qelt_err("loadfile stat failed(ret = %u). eid: %s", (unsigned)status, ei.eid);
    qelt_entry_info_copy_free(&ei);
    return -ECANCELED;
  }
  // The root shows the directory as the stat found it from the first call on: a template of its
  // own (mode 0777, the mounter's ids) let every user's permission check through until a refresh.
  struct kstat tmpl;
  qelt_stat_to_template(&st, ino, &tmpl);
  tmpl.mode = S_IFDIR | (st.mode & 07777);
  if (!tmpl.nlink) tmpl.nlink = 1;
  tmpl.blksize = 1u << cfg->inode_block_bits;
  struct inode* root = __qelt_ops_new_inode_with_parent_id(sb, &tmpl, 0, &ei, 0, nullptr);
  if (!root) return -ENOMEM;
  if (IS_ERR(root)) return (int)PTR_ERR(root);
  struct dentry* root_dentry = d_make_root(root);
  if (!root_dentry) return -ENOMEM;

  char text[CFG_CLIENT_MNT_TIME_LEN];
  __qelt_format_time(text, sizeof(text), st.atime.sec);
  app_set_mnt_time_text(app, cfg->mnt_src_path_atime, sizeof(cfg->mnt_src_path_atime), text);
  __qelt_format_time(text, sizeof(text), ktime_get_real_seconds() + QELT_MNT_TIME_OFFSET_SEC);
  app_set_mnt_time_text(app, cfg->client_mnt_time, sizeof(cfg->client_mnt_time), text);
  sb->s_d_op = &qelt_dentry_ops;
  sb->s_host_cache.ops = &qelt_host_cache_ops;
  d_set_d_op(root_dentry, &qelt_dentry_ops);
  root_dentry->d_time = jiffies;
  sb->s_root = root_dentry;
  // Published before the mounted flag: the cache cleaner reads it from its own thread.
  smp_store_release(&app->sb, sb);
  qelt_ops_host_neg_ms_sync(app);
  app_set_mounted(app, true);
  app->anon_dev = sb->s_dev;

  u32 dev = (u32)uuid;
  if (uuid == 0) {
    qelt_warn("cluster uuid is 0");
    dev = QELT_DEFAULT_S_DEV;
  }
  qelt_info("update sb->s_dev: %d -> %lld", (int)sb->s_dev, (long long)dev);
  sb->s_dev = dev;
  app->s_dev = dev;
  qelt_info("succ to mount, mnt type: %s, mnt dir_path cluster/client: %s -> %s", cfg->enable_cache ? "cache" : "none",
            cfg->mnt_src_path, cfg->mnt_dest_path ? cfg->mnt_dest_path : "");
  return 0;
}

int qelt_drop_inode(struct inode* inode) {
  qelt_debug("i_nlink %d inode_unhashed: %d", (int)inode->i_nlink, (int)inode_unhashed(inode));
  return 1;
}

int qelt_ops_show_options(struct seq_file* seq, struct dentry* root) {
  struct app* app = static_cast<struct app*>(root->d_sb->s_fs_info);
  if (app && app->mnt_cfg) mnt_cfg_show_options(app->mnt_cfg, seq);
  return 0;
}

static u64 __qelt_div_round_up(u64 v, u64 d) { return v / d + (v % d ? 1 : 0); }

void qelt_statfs_fill_blocks(struct kstatfs* buf, u64 total, s64 free, u64 files, s64 ffree, u32 multiplied) {
  if (multiplied) {
    // The used space stays what it is; only the size grows.
    free = (s64)((u64)multiplied * total + (u64)free - total);
    total = (u64)multiplied * total;
  }
  if (free < 0) free = 0;
  if ((u64)free > total) free = (s64)total;
  buf->f_blocks = __qelt_div_round_up(total, 1ull << QELT_BLOCK_BITS);
  buf->f_bfree = buf->f_bavail = __qelt_div_round_up((u64)free, 1ull << QELT_BLOCK_BITS);
  buf->f_files = files;
  if (ffree < 0) ffree = 0;
  buf->f_ffree = (u64)ffree > files ? files : (u64)ffree;
}

int qelt_ops_statfs(struct dentry* dentry, struct kstatfs* buf) {
  struct app* app = static_cast<struct app*>(dentry->d_sb->s_fs_info);
  u64 total = 0, free = 0;
  *buf = {};
  buf->f_type = QELT_SUPER_MAGIC;
  buf->f_bsize = buf->f_frsize = 1l << QELT_BLOCK_BITS;
  buf->f_namelen = QELT_NAME_LEN;
  u64 files = QELT_STATFS_FILES, ffree = QELT_STATFS_FILES;
  // The nearest project quota answers first, with its limit as the size.
  const int deem = chk_projquota_deem_statfs(app->projquota_mgr, dentry, &total, &free, &files, &ffree);
  qelt_debug("deem_statfs ret: %s", qelt_err_to_err_str(deem));
  int status = 0;
  if (deem != 0 || total == 0) {
    status = statfs_cache_get_free_space(app->statfs_cache, &total, &free);
    if (status != 0) qelt_warn("statfs failed, err: %s", qelt_err_to_err_str(status));
    // The cluster's inodes in use, so that df -i shows them (the count of inodes is nominal).
    if (status == 0 && deem != 0) {
      const u64 used = get_statfs_cache_inodes(app->statfs_cache);
      ffree = used < files ? files - used : 0;
    }
  }
  if (status == 0) {
    qelt_statfs_fill_blocks(buf, total, (s64)free, files, (s64)ffree, app->conn.cfg->multiplied_dir_size);
    qelt_debug("statfs complete ret: %s", qelt_err_to_err_str(status));
  }
  const int err = status ? qelt_err_to_sys_err(status) : 0;
  const int check = qelt_mount_src_check_and_unmount(app, dentry);
  return check ? check : err;
}

// Starts "/usr/bin/umount -l <mount point>" without waiting for it to end.
static int qelt_do_umount_upcall(const char* mountpoint) {
  char prog[] = "/usr/bin/umount";
  char lazy[] = "-l";
  char* argv[] = {prog, lazy, const_cast<char*>(mountpoint), nullptr};
  char home[] = "HOME=/", term[] = "TERM=linux", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
  char* envp[] = {home, term, path, nullptr};
  return call_usermodehelper(prog, argv, envp, UMH_WAIT_EXEC);
}

int qelt_mount_src_check_and_unmount(struct app* app, struct dentry* dentry) {
  struct cfg* cfg = app->conn.cfg;
  struct super_block* sb = dentry->d_sb;
  // Only the mount's own mount point, as the kernel placed it, is unmounted: an option names
  // any path.
  const char* mountpoint = sb->s_mountpoint;
  if (!mountpoint || !strcmp(mountpoint, "/") || !IS_ROOT(dentry) || !cfg->mnt_src_path ||
      !strcmp(cfg->mnt_src_path, "/"))
    return 0;
  struct entry_info ei = {};
  const int status = mdslib_get_entryinfo_by_path(app, cfg->mnt_src_path, &ei);
  if (status == 0) qelt_entry_info_copy_free(&ei);
  if (status != QELT_STATUS_NOT_EXIST) return 0;
  qelt_err("mnt_src_path: %s not exists", cfg->mnt_src_path);
  if (!app->vanished_umount_started.exchange(true)) {
    const int ret = qelt_do_umount_upcall(mountpoint);
    qelt_info("umount cmd: %s -l %s, and exec status: %d", "/usr/bin/umount", mountpoint, ret);
  }
  return -ESTALE;
}
