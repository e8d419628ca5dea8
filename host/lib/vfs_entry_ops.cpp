// Requests on names and nodes: lookups (and the export requests of ".", ".."), forgets,
// attributes, making and removing names, renames and symlinks' targets.
#include <fcntl.h>
#include <stdio.h>

#include <string>

#include "host/lib/vfs_bridge_internal.h"
#include "kernel/dcache.h"
#include "kernel/delayed_call.h"
#include "kernel/exportfs.h"
#include "kernel/fs.h"
#include "kernel/host/host_cache.h"
#include "kernel/namei.h"

namespace vfs_bridge_internal {

// The dentry of name under parent (negative when absent), referenced; the caller holds the
// directory's inode lock.
struct dentry* child_locked(struct dentry* parent, const char* name) {
  return lookup_one_len(name, parent, (int)strlen(name));
}

// The mode of a new inode: without ACLs the caller's umask cuts it; with them the file
// system's ACL code does.
umode_t create_mode(struct inode* dir, mode_t mode) {
  return (umode_t)(IS_POSIXACL(dir) ? mode : mode & ~current_umask());
}

// A node whose inode is gone at the servers (its name replaced or removed by another client or
// process) is stale to the kernel, which then looks the name up again: the dentry the node holds
// is dropped, so that the lookup asks the servers. The kernel is told nothing more: a note to drop
// the name would come late and could hit the entry its new lookup just made.
int stale_if_gone(struct qelt_vfs_mount* m, struct dentry* d, int err) {
  if (err != -ENOENT) return err;
  if (d != m->mnt->mnt_root && !IS_ROOT(d)) d_drop(d);
  return -ESTALE;
}

struct dentry* name_now(struct qelt_vfs_mount* m, struct dentry* d) {
  if (d == m->mnt->mnt_root || IS_ROOT(d)) return nullptr;
  struct dentry* parent = dget_parent(d);
  const std::string name((const char*)d->d_name.name, d->d_name.len);
  d_drop(d);
  struct dentry* now = lookup_one_len_unlocked(name.c_str(), parent, (int)name.size());
  if (!IS_ERR(now) && (d_really_is_negative(now) || !S_ISREG(d_inode(now)->i_mode) || d_inode(now) == d_inode(d))) {
    dput(now);
    now = nullptr;
  }
  // The kernel's entry of the name still leads to the gone file: its next walk asks anew.
  if (!IS_ERR_OR_NULL(now)) queue_inval(parent->d_sb, d_inode(parent), name.c_str(), name.size(), 0, 0);
  dput(parent);
  return IS_ERR(now) ? nullptr : now;
}

namespace {

// With export support the kernel asks for a node by its id alone (a lookup of ".", also of an id
// it forgot) and for a directory's parent (".."): export requests, answered through the file
// system's export operations, as the kernel's export code would.
void export_lookup(fuse_req_t req, struct qelt_vfs_mount* m, fuse_ino_t ino, bool parent) {
  const struct export_operations* eop = m->mnt->mnt_sb->s_export_op;
  struct dentry* d = node_dentry(m, ino);
  if (parent) {
    if (!d) return reply_err(req, -ESTALE);
    struct dentry* p = eop->get_parent ? eop->get_parent(d) : dget_parent(d);
    dput(d);
    if (IS_ERR_OR_NULL(p)) return reply_err(req, p ? PTR_ERR(p) : -ESTALE);
    return reply_entry(req, p);
  }
  std::vector<uint32_t> h;
  if (d) {
    h = inode_handle(d_inode(d));
    dput(d);
  } else {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->forgotten.find(ino);
    if (it != m->forgotten.end()) h = it->second;
  }
  if (h.empty()) return reply_err(req, -ESTALE);
  struct fid fid = {};
  memcpy(fid.raw, h.data() + 1, (h.size() - 1) * 4);
  struct dentry* got = exportfs_decode_fh(m->mnt, &fid, (int)h.size() - 1, (int)h[0]);
  if (IS_ERR(got)) return reply_err(req, PTR_ERR(got));
  // The entry keeps its node id (node_add); the kernel refuses an answer with another one.
  reply_entry(req, got);
}

// The named child of dir for a lookup of the kernel's. When the kernel may keep a missing name,
// a negative dentry the file system keeps of it is dropped first, so that the servers are asked
// and the window of the answer starts with this lookup (*since): the kernel's entry then ends
// before the file system's own. A lookup of the name by the file system itself that was on its
// way already may leave its older dentry meanwhile; the little kept back covers its round trip.
struct dentry* lookup_negative_afresh(struct super_block* sb, struct dentry* dir, const char* name, int64_t* since) {
  const int len = (int)strlen(name);
  if (host_cache_neg_ms(sb)) {
    const struct qstr q = QSTR_INIT(name, (u32)len);
    struct dentry* cached = d_lookup(dir, &q);
    if (cached) {
      if (d_really_is_negative(cached)) d_drop(cached);
      dput(cached);
    }
    *since = mono_ns();
  }
  return lookup_one_len_unlocked(name, dir, len);
}

}  // namespace

void b_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  const bool dot = !strcmp(name, "."), dotdot = !strcmp(name, "..");
  if ((dot || dotdot) && m->export_support) return export_lookup(req, m, parent, dotdot);
  struct dentry* dir = node_dentry(m, parent);
  if (!dir) return reply_err(req, -ESTALE);
  struct super_block* sb = m->mnt->mnt_sb;
  struct dentry* d;
  int64_t since = 0;
  if (!strcmp(name, "."))
    d = dget(dir);
  else if (!strcmp(name, ".."))
    d = dget_parent(dir);
  else
    d = lookup_negative_afresh(sb, dir, name, &since);
  dput(dir);
  if (IS_ERR(d)) return reply_err(req, PTR_ERR(d));
  if (d_really_is_negative(d)) {
    dput(d);
    const double valid = since ? negative_timeout(sb, since) : 0.0;
    if (valid <= 0) return reply_err(req, -ENOENT);
    // An entry of node 0 is a negative entry the kernel keeps for its timeout.
    struct fuse_entry_param e = {};
    e.entry_timeout = valid;
    fuse_reply_entry(req, &e);
    return;
  }
  reply_entry(req, d);
}

void b_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  node_forget(mount_of(req), ino, nlookup);
  fuse_reply_none(req);
}

void b_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++) node_forget(mount_of(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void b_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  // By the descriptor when it holds another file than the node's (the one its name held by the
  // open, b_open): the kernel is given that file's attributes, and keeps them for no time.
  const bool other = fi && fi->fh && (!d || d_inode(d) != file_inode(file_of(fi)));
  if (other) {
    if (d) dput(d);
    d = dget(file_of(fi)->f_path.dentry);
  }
  if (!d) return reply_err(req, -ESTALE);
  struct stat st;
  // The kernel asks: it keeps nothing of the node until this reply, which is to show what changes
  // meanwhile without an invalidation (attrs_asked); past a few changes it is kept for no time.
  pages_after_reply pages(d_inode(d));
  uint64_t seen = attrs_asked(m, d_inode(d));
  names_sent(m, d_inode(d));
  int err = refresh_unvouched(m, d);
  bool settled;
  for (int tries = 0;; tries++) {
    if (!err) err = do_getattr(m, d, &st);
    const bool last = err || tries == 3;
    settled = attrs_answered(m, d_inode(d), &seen, last);
    if (settled || last) break;
  }
  // A file whose name another file took since (a rename over it): the kernel may be between its
  // lookup and its open of that name, and an ESTALE would have it walk the name again into the
  // same race. It is shown the file as it was just before, for no time, and its open finds the
  // new one (b_open).
  bool was = false;
  if (err == -ENOENT && !other && S_ISREG(d_inode(d)->i_mode)) {
    if (struct dentry* now = name_now(m, d)) {
      dput(now);
      held_stat(d_inode(d), &st);
      was = true;
      err = 0;
    }
  }
  const double valid = err || other || was || !settled ? 0.0 : attr_timeout(d_inode(d));
  if (!err && !other && !was) held_attrs(m, d_inode(d), &st, valid);
  err = stale_if_gone(m, d, err);
  dput(d);
  if (err) return reply_err(req, err);
  fuse_reply_attr(req, &st, valid);
}

namespace {

// The host kernel kills the set-id bits of a write or truncate by someone else than the owner
// with a mode change that its own check let through (it refuses any other chmod of a non-owner):
// such a change is forced, as the kernel forces its kill, with the mode the host's rule gave.
void force_setid_kill(struct inode* inode, struct iattr* ia) {
  const umode_t setid = S_ISUID | S_ISGID;
  if (!(ia->ia_valid & ATTR_MODE) || (ia->ia_valid & (ATTR_UID | ATTR_GID))) return;
  if (uid_eq(current_fsuid(), inode->i_uid) || capable(CAP_FOWNER)) return;
  const umode_t old = inode->i_mode, want = ia->ia_mode;
  if (((old ^ want) & 07777 & ~setid) || !(old & setid & ~want) || (want & setid & ~old)) return;
  ia->ia_valid |= ATTR_FORCE;
}

// The kernel leaves to the file system the set-id bits that a chown or a cut clears: cleared as
// the kernel's own chown (of anything but a directory, whoever asks) and truncate (by a caller
// without CAP_FSETID, forced past the mode check) clear them.
void kill_setid_here(struct dentry* d, struct iattr* ia) {
  struct inode* inode = d_inode(d);
  if (ia->ia_valid & (ATTR_UID | ATTR_GID)) {
    if (!S_ISDIR(inode->i_mode)) ia->ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID;
  } else if (ia->ia_valid & ATTR_SIZE) {
    const int kill = should_remove_suid(d);
    if (kill) ia->ia_valid |= (unsigned int)kill | ATTR_FORCE;
  }
}

}  // namespace

void b_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct inode* inode = d_inode(d);
  struct iattr ia = {};
  if (to_set & FUSE_SET_ATTR_MODE) ia.ia_valid |= ATTR_MODE, ia.ia_mode = (umode_t)attr->st_mode;
  if (to_set & FUSE_SET_ATTR_UID) ia.ia_valid |= ATTR_UID, ia.ia_uid.val = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) ia.ia_valid |= ATTR_GID, ia.ia_gid.val = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_SIZE) ia.ia_valid |= ATTR_SIZE, ia.ia_size = attr->st_size;
  // A time "now" comes as the time with its now bit: only a time given needs the owner.
  if (to_set & FUSE_SET_ATTR_ATIME)
    ia.ia_valid |= ATTR_ATIME | ((to_set & FUSE_SET_ATTR_ATIME_NOW) ? 0 : ATTR_ATIME_SET);
  if (to_set & FUSE_SET_ATTR_MTIME)
    ia.ia_valid |= ATTR_MTIME | ((to_set & FUSE_SET_ATTR_MTIME_NOW) ? 0 : ATTR_MTIME_SET);
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) ia.ia_valid |= ATTR_ATIME;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) ia.ia_valid |= ATTR_MTIME;
  if (to_set & FUSE_SET_ATTR_CTIME) ia.ia_valid |= ATTR_CTIME;
  ia.ia_atime = {attr->st_atim.tv_sec, attr->st_atim.tv_nsec};
  ia.ia_mtime = {attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec};
  ia.ia_ctime = {attr->st_ctim.tv_sec, attr->st_ctim.tv_nsec};
  if (fi && fi->fh) ia.ia_valid |= ATTR_FILE, ia.ia_file = (struct file*)(uintptr_t)fi->fh;
  int err = is_bad_inode(inode) ? -EIO : 0;
  if (!err) force_setid_kill(inode, &ia);
  if (!err) kill_setid_here(d, &ia);
  // A change of mode, owner or times to attributes the file system vouched for is answered with
  // them as changed, for no time: the next stat asks the servers, instead of a second round trip
  // for each chmod, chown or touch (a tar x makes all three of each file).
  const bool vouched = !err && !(ia.ia_valid & ATTR_SIZE) && host_cache_attr_ms(inode) > 0;
  if (!err) {
    inode_lock(inode);
    err = notify_change(&nop_mnt_idmap, d, &ia, nullptr);
    inode_unlock(inode);
  }
  struct stat st;
  if (!err && vouched) {
    held_stat(inode, &st);
  } else if (!err) {
    err = do_getattr(m, d, &st);
  }
  const double valid = err || vouched ? 0.0 : attr_timeout(inode);
  if (!err) held_attrs(m, inode, &st, valid);
  dput(d);
  if (err) return reply_err(req, err);
  fuse_reply_attr(req, &st, valid);
}

namespace {

// The common road of mknod, mkdir, symlink and link: the name must be free, make() fills it,
// the answer is its entry.
template <typename F>
void make_entry(fuse_req_t req, fuse_ino_t parent, const char* name, F make) {
  int err;
  struct dentry* d = with_child(mount_of(req), parent, name, &err, [&](struct inode* dir, struct dentry* d) {
    if (d_really_is_positive(d)) return -EEXIST;
    int e = make(dir, d);
    return !e && d_really_is_negative(d) ? -ENOENT : e;
  });
  if (!d) return reply_err(req, err);
  reply_entry(req, d);
}

}  // namespace

void b_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  request_scope rs(req);
  make_entry(req, parent, name, [&](struct inode* dir, struct dentry* d) {
    if (S_ISREG(mode)) return vfs_create(&nop_mnt_idmap, dir, d, create_mode(dir, mode), true);
    if (!dir->i_op->mknod) return -EPERM;
    return dir->i_op->mknod(&nop_mnt_idmap, dir, d, create_mode(dir, mode), rdev);
  });
}

void b_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  request_scope rs(req);
  make_entry(req, parent, name, [&](struct inode* dir, struct dentry* d) {
    return vfs_mkdir(&nop_mnt_idmap, dir, d, create_mode(dir, mode));
  });
}

void b_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  request_scope rs(req);
  make_entry(req, parent, name, [&](struct inode* dir, struct dentry* d) {
    if (!dir->i_op->symlink) return -EPERM;
    return dir->i_op->symlink(&nop_mnt_idmap, dir, d, link);
  });
}

namespace {

// The answer to a link that the file system made as a symlink (a link across directories): the
// host kernel refuses a link's entry of another type than the linked inode's (EIO), and would keep
// any other inode under the new name; the linked inode answers, for no time, so the new name's
// next path step asks again and meets the symlink.
void reply_link_stand_in(fuse_req_t req, struct qelt_vfs_mount* m, struct dentry* old) {
  struct fuse_entry_param e = {};
  const int err = do_getattr(m, old, &e.attr);
  if (err) {
    dput(old);
    return reply_err(req, err);
  }
  e.ino = node_add(m, old);
  e.generation = d_inode(old)->i_generation;
  e.attr_timeout = attr_timeout(d_inode(old));
  e.entry_timeout = 0;
  held_attrs(m, d_inode(old), &e.attr, e.attr_timeout);
  dput(old);
  if (fuse_reply_entry(req, &e) != 0) node_forget(m, e.ino, 1);
}

}  // namespace

void b_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* old = node_dentry(m, ino);
  if (!old) return reply_err(req, -ESTALE);
  int err;
  struct dentry* d = with_child(m, newparent, newname, &err, [&](struct inode* dir, struct dentry* d) {
    if (d_really_is_positive(d)) return -EEXIST;
    if (!dir->i_op->link) return -EPERM;
    if (S_ISDIR(d_inode(old)->i_mode)) return -EPERM;
    struct inode* target = d_inode(old);
    inode_lock(target);
    int e = dir->i_op->link(old, dir, d);
    inode_unlock(target);
    // The kernel keeps the directory's attributes through a link of its own; ours changed.
    if (!e) inval_attrs_now(m, dir);
    return !e && d_really_is_negative(d) ? -ENOENT : e;
  });
  if (!d) {
    dput(old);
    return reply_err(req, err);
  }
  if (d_inode(d) == d_inode(old)) {
    dput(old);
    return reply_entry(req, d);
  }
  dput(d);
  reply_link_stand_in(req, m, old);
}

namespace {

// unlink and rmdir: the named child removed by remove().
template <typename F>
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, F remove) {
  int err;
  struct dentry* d = with_child(mount_of(req), parent, name, &err, [&](struct inode* dir, struct dentry* d) {
    if (d_really_is_negative(d)) return -ENOENT;
    t_kernel_drops = d_inode(d);
    const int e = remove(dir, d);
    t_kernel_drops = nullptr;
    return e;
  });
  if (d) dput(d);
  reply_err(req, err);
}

}  // namespace

void b_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  request_scope rs(req);
  remove_entry(req, parent, name, [](struct inode* dir, struct dentry* d) {
    if (d_is_dir(d)) return -EISDIR;
    return vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
  });
}

void b_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  request_scope rs(req);
  remove_entry(req, parent, name, [](struct inode* dir, struct dentry* d) {
    if (!d_is_dir(d)) return -ENOTDIR;
    return vfs_rmdir(&nop_mnt_idmap, dir, d);
  });
}

void b_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* odir = node_dentry(m, parent);
  struct dentry* ndir = node_dentry(m, newparent);
  if (!odir || !ndir) {
    if (odir) dput(odir);
    if (ndir) dput(ndir);
    return reply_err(req, -ESTALE);
  }
  struct inode* oi = d_inode(odir);
  struct inode* ni = d_inode(ndir);
  std::lock_guard<std::mutex> g(m->rename_lock);
  inode_lock(oi < ni ? oi : ni);
  if (oi != ni) inode_lock(oi < ni ? ni : oi);
  int err = 0;
  struct dentry* od = child_locked(odir, name);
  struct dentry* nd = IS_ERR(od) ? nullptr : child_locked(ndir, newname);
  if (IS_ERR(od))
    err = (int)PTR_ERR(od), od = nullptr;
  else if (IS_ERR(nd))
    err = (int)PTR_ERR(nd), nd = nullptr;
  else if (d_really_is_negative(od))
    err = -ENOENT;
  else if ((flags & RENAME_NOREPLACE) && d_really_is_positive(nd))
    err = -EEXIST;
  else if ((flags & RENAME_EXCHANGE) && d_really_is_negative(nd))
    err = -ENOENT;
  else if (od == nd)
    err = 0;
  else if (!oi->i_op->rename)
    err = -EPERM;
  else {
    err = oi->i_op->rename(&nop_mnt_idmap, oi, od, ni, nd, flags);
    if (!err) {
      if (flags & RENAME_EXCHANGE) {
        d_drop(od);
        d_drop(nd);
      } else if (!(m->mnt->mnt_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (d_really_is_positive(nd) && d_is_dir(nd)) d_inode(nd)->i_flags |= S_DEAD;
        d_move(od, nd);
      }
    }
  }
  if (oi != ni) inode_unlock(oi < ni ? ni : oi);
  inode_unlock(oi < ni ? oi : ni);
  if (od) dput(od);
  if (nd) dput(nd);
  dput(odir);
  dput(ndir);
  reply_err(req, err);
}

void b_readlink(fuse_req_t req, fuse_ino_t ino) {
  request_scope rs(req);
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  struct inode* inode = d_inode(d);
  if (is_bad_inode(inode) || !inode->i_op || !inode->i_op->get_link) {
    dput(d);
    return reply_err(req, is_bad_inode(inode) ? -EIO : -EINVAL);
  }
  DEFINE_DELAYED_CALL(done);
  const char* target = inode->i_op->get_link(d, inode, &done);
  if (IS_ERR(target))
    reply_err(req, PTR_ERR(target));
  else
    fuse_reply_readlink(req, target);
  do_delayed_call(&done);
  dput(d);
}
}  // namespace vfs_bridge_internal
