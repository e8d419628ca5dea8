// Super blocks, anonymous device numbers, statfs and the host's mount path.
#include <sys/sysmacros.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "kernel/backing-dev.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/printk.h"
#include "kernel/statfs.h"

namespace {

// Guards g_anon_used. get_anon_bdev holds it across both the search and the insert, so two callers
// cannot pick the same minor.
std::mutex g_anon_lock;
std::set<unsigned int> g_anon_used;
// Minor numbers of major 0, as the kernel hands them out (0 stays unused).
constexpr unsigned int kAnonMax = 1u << 20;

// The new block starts with one active reference, the one deactivate_super later drops, and with
// the shared noop_backing_dev_info, which generic_shutdown_super recognises by address and does
// not put.
struct super_block* alloc_super(struct file_system_type* type, int flags) {
  struct super_block* s = new super_block{};
  INIT_LIST_HEAD(&s->s_list);
  INIT_LIST_HEAD(&s->s_inodes);
  spin_lock_init(&s->s_inode_list_lock);
  init_rwsem(&s->s_umount);
  atomic_set(&s->s_active, 1);
  s->s_type = type;
  s->s_flags = (unsigned long)flags;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_maxbytes = MAX_NON_LFS;
  s->s_time_gran = 1000000000;
  s->s_time_min = TIME64_MIN;
  s->s_time_max = TIME64_MAX;
  snprintf(s->s_id, sizeof(s->s_id), "%s", type ? type->name : "none");
  s->s_bdi = &noop_backing_dev_info;
  return s;
}

void free_super(struct super_block* s) { delete s; }

}  // namespace

int get_anon_bdev(dev_t* p) {
  std::lock_guard<std::mutex> g(g_anon_lock);
  unsigned int minor = 1;
  // The set iterates in ascending order, so the first mismatch is the lowest free number: with 1,
  // 2 and 4 in use, minor reaches 3 and the loop stops at 4. Freed numbers are thus reused first.
  for (unsigned int used : g_anon_used) {
    if (used != minor) break;
    minor++;
  }
  // The highest minor handed out is 1048575; beyond that *p and the set stay untouched.
  if (minor >= kAnonMax) return -EMFILE;
  g_anon_used.insert(minor);
  *p = makedev(0, minor);
  return 0;
}

void free_anon_bdev(dev_t dev) {
  // Only numbers of major 0 came from here: another s_dev (a file system's own) frees nothing.
  if (major(dev) != 0) return;
  std::lock_guard<std::mutex> g(g_anon_lock);
  g_anon_used.erase(minor(dev));
}

int set_anon_super(struct super_block* s, void*) { return get_anon_bdev(&s->s_dev); }

struct dentry* mount_nodev(struct file_system_type* fs_type, int flags, void* data,
                           int (*fill_super)(struct super_block*, void*, int)) {
  struct super_block* s = alloc_super(fs_type, flags);
  int err = set_anon_super(s, nullptr);
  if (err) {
    // No device number was taken, so freeing the memory is enough here; once there is one,
    // failures go through deactivate_super.
    free_super(s);
    return ERR_PTR<struct dentry>(err);
  }
  down_write(&s->s_umount);
  err = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
  if (err) {
    // deactivate_super takes s_umount for writing itself, so keeping it here would deadlock.
    up_write(&s->s_umount);
    deactivate_super(s);
    return ERR_PTR<struct dentry>(err);
  }
  s->s_flags |= SB_ACTIVE | SB_BORN;
  up_write(&s->s_umount);
  // The caller gets a root reference of its own, apart from the one in s_root that
  // generic_shutdown_super puts.
  return dget(s->s_root);
}

void generic_shutdown_super(struct super_block* sb) {
  const struct super_operations* sop = sb->s_op;
  if (sb->s_root) {
    struct dentry* root = sb->s_root;
    sb->s_root = nullptr;
    shrink_dcache_parent(root);
    d_drop(root);
    dput(root);
  }
  shrink_dcache_sb(sb);
  sb->s_flags &= ~(unsigned long)SB_ACTIVE;
  // The file system syncs before its inodes are evicted, and put_super follows the eviction.
  if (sop && sop->sync_fs) sop->sync_fs(sb, 1);
  evict_inodes(sb);
  if (sop && sop->put_super) sop->put_super(sb);
  // A device of its own (super_setup_bdi_name) ends with its super block, after put_super, which
  // may end it itself.
  if (sb->s_bdi != &noop_backing_dev_info) {
    bdi_put(sb->s_bdi);
    sb->s_bdi = &noop_backing_dev_info;
  }
  spin_lock(&sb->s_inode_list_lock);
  bool busy = !list_empty(&sb->s_inodes);
  spin_unlock(&sb->s_inode_list_lock);
  if (busy) printk(KERN_ERR "VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
}

void kill_anon_super(struct super_block* sb) {
  // The number is returned only after the shutdown, so no new mount can get the same s_dev while
  // this one is still being torn down.
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void deactivate_super(struct super_block* sb) {
  // Only the caller that drops the last active reference goes on to tear down.
  if (!atomic_dec_and_test(&sb->s_active)) return;
  down_write(&sb->s_umount);
  if (sb->s_type && sb->s_type->kill_sb)
    sb->s_type->kill_sb(sb);
  else
    kill_anon_super(sb);
  // The semaphore lives inside the block, so it is released before free_super. A kill_sb callback
  // therefore runs with s_umount held and must leave the block allocated.
  up_write(&sb->s_umount);
  free_super(sb);
}

int sync_filesystem(struct super_block* sb) {
  if (sb_rdonly(sb)) return 0;
  sync_inodes_sb(sb);
  if (sb->s_op && sb->s_op->sync_fs) return sb->s_op->sync_fs(sb, 1);
  return 0;
}

struct vfsmount* vfs_kern_mount(struct file_system_type* type, int flags, const char* name, void* data) {
  if (!type) return ERR_PTR<struct vfsmount>(-ENODEV);
  if (!type->mount) return ERR_PTR<struct vfsmount>(-ENOSYS);
  struct dentry* root = type->mount(type, flags, name, data);
  // The errno is encoded in the pointer value, so the cast passes it on unchanged.
  if (IS_ERR(root)) return reinterpret_cast<struct vfsmount*>(root);
  if (!root) return ERR_PTR<struct vfsmount>(-EINVAL);
  struct vfsmount* mnt = new vfsmount{};
  // The mount takes over the root reference that type->mount returned; kern_unmount puts it.
  mnt->mnt_root = root;
  mnt->mnt_sb = root->d_sb;
  if (flags & SB_RDONLY) mnt->mnt_flags |= MNT_READONLY;
  return mnt;
}

struct vfsmount* vfs_kern_mount_by_name(const char* fstype, int flags, const char* dev_name, void* data) {
  struct file_system_type* type = get_fs_type(fstype);
  if (!type) return ERR_PTR<struct vfsmount>(-ENODEV);
  struct vfsmount* mnt = vfs_kern_mount(type, flags, dev_name, data);
  put_filesystem(type);
  return mnt;
}

// Mounts are not counted: mntget and mntput change nothing, and the object lives until
// kern_unmount deletes it.
struct vfsmount* mntget(struct vfsmount* mnt) {
  return mnt;
}
void mntput(struct vfsmount*) {}

void kern_unmount(struct vfsmount* mnt) {
  if (IS_ERR_OR_NULL(mnt)) return;
  // Read before mnt is deleted. The root reference goes before the super block that the dentry
  // belongs to.
  struct super_block* sb = mnt->mnt_sb;
  dput(mnt->mnt_root);
  delete mnt;
  deactivate_super(sb);
}

int statfs_by_dentry(struct dentry* dentry, struct kstatfs* buf) {
  if (!dentry->d_sb->s_op || !dentry->d_sb->s_op->statfs) return -ENOSYS;
  *buf = {};
  int ret = dentry->d_sb->s_op->statfs(dentry, buf);
  // A file system that leaves f_frsize at 0 gets its block size: f_bsize 4096 gives f_frsize 4096.
  if (ret == 0 && buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return ret;
}

int vfs_statfs(const struct path* path, struct kstatfs* buf) {
  int ret = statfs_by_dentry(path->dentry, buf);
  if (ret) return ret;
  unsigned long f = path->dentry->d_sb->s_flags;
  // Replaces whatever the statfs callback put in f_flags. The bits come from the super block
  // alone, so a mount's MNT_READONLY does not show here.
  buf->f_flags = ST_VALID;
  if (f & SB_RDONLY) buf->f_flags |= ST_RDONLY;
  if (f & SB_NOSUID) buf->f_flags |= ST_NOSUID;
  if (f & SB_NODEV) buf->f_flags |= ST_NODEV;
  if (f & SB_NOEXEC) buf->f_flags |= ST_NOEXEC;
  if (f & SB_SYNCHRONOUS) buf->f_flags |= ST_SYNCHRONOUS;
  if (f & SB_NOATIME) buf->f_flags |= ST_NOATIME;
  if (f & SB_NODIRATIME) buf->f_flags |= ST_NODIRATIME;
  return 0;
}
