// How requests are answered: the errno a caller sees, a node's attributes as a stat shows them,
// and an entry that counts the kernel's lookup.
#include "host/lib/vfs_bridge_internal.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"

namespace vfs_bridge_internal {

int do_getattr(struct qelt_vfs_mount* m, struct dentry* dentry, struct stat* st) {
  struct inode* inode = d_inode(dentry);
  if (!inode) return -ENOENT;
  if (is_bad_inode(inode)) return -EIO;
  struct kstat ks;
  struct path path = {m->mnt, dentry};
  if (int err = vfs_getattr(&path, &ks, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT)) return err;
  fill_stat(&ks, st);
  return 0;
}

namespace {

// The errno a caller sees for a file system's answer: the kernel's restart codes reach a caller
// whose wait was interrupted as EINTR, as a system call's exit turns them.
int user_errno(long err) {
  int e = err < 0 ? (int)-err : (int)err;
  switch (e) {
    case ERESTARTSYS:
    case ERESTARTNOINTR:
    case 514:  // ERESTARTNOHAND
    case 516:  // ERESTART_RESTARTBLOCK
      return EINTR;
    case 515:  // ENOIOCTLCMD
      return ENOTTY;
    case 524:  // ENOTSUPP
      return EOPNOTSUPP;
    default:
      return e;
  }
}

}  // namespace

void reply_err(fuse_req_t req, long err) { fuse_reply_err(req, user_errno(err)); }

void fill_entry(struct qelt_vfs_mount* m, struct dentry* dentry, const struct stat* st, bool dropped,
                struct fuse_entry_param* e) {
  *e = {};
  e->attr = *st;
  e->ino = node_add(m, dentry);
  e->generation = d_inode(dentry)->i_generation;
  // A request that dropped names of the node (a lookup that found the file moved) replies before
  // the kernel's entries of them can go: the kernel holds the directory while it waits. Its
  // attributes are then given for no time, and the stat that asks for them next is answered once
  // the names are gone, so that the old name fails once the new one was looked up.
  e->attr_timeout = dropped ? 0.0 : attr_timeout(d_inode(dentry));
  e->entry_timeout = entry_timeout(d_inode(dentry));
  held_attrs(m, d_inode(dentry), &e->attr, e->attr_timeout);
  if (!dropped) return;
  uint64_t due;
  {
    std::lock_guard<std::mutex> q(m->notifier.lock);
    due = m->notifier.queued;
  }
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(d_inode(dentry));
  if (it != m->by_inode.end()) it->second->names_due = due;
}

// Answers a request with the entry of a positive dentry (counting the kernel's lookup), or the
// error. Consumes the dentry reference. With fi (a create), a file the kernel did not take is
// released here, since no release request will come for it.
void reply_entry(fuse_req_t req, struct dentry* dentry, const struct fuse_file_info* fi) {
  struct qelt_vfs_mount* m = mount_of(req);
  struct stat st;
  int err = do_getattr(m, dentry, &st);
  if (err) {
    dput(dentry);
    if (fi) fput(file_of(fi));
    reply_err(req, err);
    return;
  }
  const bool dropped = t_names_dropped;
  t_names_dropped = false;
  struct fuse_entry_param e;
  fill_entry(m, dentry, &st, dropped, &e);
  dput(dentry);
  if (fi) file_track(m, file_of(fi));
  int sent = fi ? fuse_reply_create(req, &e, fi) : fuse_reply_entry(req, &e);
  // The kernel did not take the entry (the caller was interrupted): it holds no lookup.
  if (sent != 0) {
    node_forget(m, e.ino, 1);
    if (fi) file_put(m, file_of(fi));
  }
}

}  // namespace vfs_bridge_internal
