// The in-memory test file system: records own names and bytes, inodes come and go over them.
#include "tests/host_bridge/testfs.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/dcache.h"
#include "kernel/exportfs.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/ioctl.h"
#include "kernel/pagemap.h"
#include "kernel/printk.h"
#include "kernel/statfs.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"
#include "kernel/wait.h"
#include "kernel/xattr.h"

namespace {

// What outlasts an inode: tfs_iget builds an inode from the record, eviction drops the inode, and
// a later lookup builds it anew from the same record. The record is owned by the super block's
// recs and freed when its last name and its inode are both gone, or at the end of the super block.
struct tfs_rec {
  unsigned long ino;
  umode_t mode;
  kuid_t uid;
  kgid_t gid;
  unsigned int nlink;
  struct timespec64 atime, mtime, ctime;
  std::string data;                                                  // a file's bytes, a link's target
  // Children are named by inode number, not by pointer, so an entry is resolved through recs on
  // each use. Several names may carry the same number, which is how hard links are kept.
  std::map<std::string, std::pair<unsigned long, loff_t>> children;  // name: ino, position
  // The inverse of children by position; add_child and del_child change both together, and
  // tfs_iterate relies on a name found here being present in children.
  std::map<loff_t, std::string> by_pos;                              // position: name
  // Positions 0 and 1 belong to the "." and ".." that dir_emit_dots gives out. A position is not
  // used again after its entry is removed, so a half-read listing keeps its place.
  loff_t next_pos = 2;
  bool cached = false;                        // an inode stands for it
  bool blocks = false;                        // reads wait for testfs_unblock
  bool holds = false;                         // flushes wait for testfs_unblock, unkillably
  std::map<std::string, std::string> xattrs;  // "user." names, without the prefix
};

// Hangs off s_fs_info for the life of one mount. The lock guards the recs map and next_ino; names
// and bytes of a file with an inode are kept under that inode's own lock instead.
struct tfs_sb {
  std::mutex lock;
  std::unordered_map<unsigned long, tfs_rec*> recs;
  // The root is the first record made, so it gets 2. Number 0 is never handed out, which lets
  // root_child use it for "no such name".
  unsigned long next_ino = 2;
};

// Rises when tfs_iget fills a new inode and falls in tfs_evict_inode, summed over all mounts of
// this type; it returns to 0 when no inode is left.
std::atomic<long> g_live{0};
// The super block filled last, so the testfs_ helpers can reach it without being given one; with
// two mounts at once they see the later.
std::atomic<struct super_block*> g_last_sb{nullptr};
std::atomic<int> g_blocked{0};
// Starts false, so a read of a "block" file waits until testfs_unblock(true) has been called. The
// value is shared by all mounts and stays as last set.
std::atomic<bool> g_unblocked{false};
DECLARE_WAIT_QUEUE_HEAD(g_block_wq);

tfs_sb* TSB(struct super_block* sb) { return (tfs_sb*)sb->s_fs_info; }
tfs_rec* REC(struct inode* inode) { return (tfs_rec*)inode->i_private; }

// Declared ahead because tfs_iget points inodes at these tables, while the tables need functions
// defined further down. The extern is needed: a const object without it would be a definition.
extern const struct inode_operations tfs_dir_iops, tfs_file_iops, tfs_link_iops;
extern const struct file_operations tfs_dir_fops, tfs_file_fops;

// Inode attributes go back to the record whenever they may have changed.
void sync_rec(struct inode* inode) {
  tfs_rec* r = REC(inode);
  r->mode = inode->i_mode;
  r->uid = inode->i_uid;
  r->gid = inode->i_gid;
  r->nlink = inode->i_nlink;
  r->atime = inode->i_atime;
  r->mtime = inode->i_mtime;
  r->ctime = inode->i_ctime;
}

// Returns a referenced inode for the record, or an error pointer. While an inode is cached its
// attributes are the current ones, so a hit is returned as it is and the record is read only for a
// new inode; sync_rec carries changes the other way.
struct inode* tfs_iget(struct super_block* sb, tfs_rec* r) {
  struct inode* inode = iget_locked(sb, r->ino);
  if (!inode) return ERR_PTR<struct inode>(-ENOMEM);
  // Without I_NEW the inode was already in the cache, filled and counted; filling it again would
  // count it twice in g_live.
  if (!(inode->i_state & I_NEW)) return inode;
  inode->i_private = r;
  inode->i_mode = r->mode;
  inode->i_uid = r->uid;
  inode->i_gid = r->gid;
  set_nlink(inode, r->nlink);
  inode->i_atime = r->atime;
  inode->i_mtime = r->mtime;
  inode->i_ctime = r->ctime;
  i_size_write(inode, (loff_t)r->data.size());
  if (S_ISDIR(r->mode)) {
    inode->i_op = &tfs_dir_iops;
    inode->i_fop = &tfs_dir_fops;
  } else if (S_ISLNK(r->mode)) {
    inode->i_op = &tfs_link_iops;
  } else {
    inode->i_op = &tfs_file_iops;
    inode->i_fop = &tfs_file_fops;
  }
  r->cached = true;
  g_live++;
  // Must come last: others asking for the same number wait on the new inode until this call, and
  // would otherwise see it half filled.
  unlock_new_inode(inode);
  return inode;
}

// Numbers only go up and are not reused, so an old file handle can't come to mean a newer file.
// The record starts without a name; the caller adds it to a directory, or frees it on failure.
tfs_rec* new_rec(struct super_block* sb, umode_t mode) {
  tfs_sb* s = TSB(sb);
  tfs_rec* r = new tfs_rec{};
  std::lock_guard<std::mutex> g(s->lock);
  r->ino = s->next_ino++;
  r->mode = mode;
  // A directory starts with two links, its own "." and the name in its parent; the ".." of each
  // subdirectory adds one more later.
  r->nlink = S_ISDIR(mode) ? 2 : 1;
  s->recs[r->ino] = r;
  return r;
}

// The map entry goes first, under the lock, so no new search of recs can find the record by the
// time it is deleted. No inode may still point at it.
void free_rec(struct super_block* sb, tfs_rec* r) {
  tfs_sb* s = TSB(sb);
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->recs.erase(r->ino);
  }
  delete r;
}

// The name must not be in the directory yet: children would be overwritten, but the old position
// would stay in by_pos and the name would be listed twice. Link counts are left to the caller.
void add_child(tfs_rec* dir, const std::string& name, unsigned long ino) {
  loff_t pos = dir->next_pos++;
  dir->children[name] = {ino, pos};
  dir->by_pos[pos] = name;
}

void del_child(tfs_rec* dir, const std::string& name) {
  auto it = dir->children.find(name);
  if (it == dir->children.end()) return;
  dir->by_pos.erase(it->second.second);
  dir->children.erase(it);
}

std::string name_of(struct dentry* d) { return std::string((const char*)d->d_name.name, d->d_name.len); }

// --- directories ----------------------------------------------------------------------------------

std::mutex g_lookups_lock;
// Counted by last name component alone, across directories and mounts, and not cleared at unmount.
// A test that wants an exact count needs a name no earlier test has looked up.
std::map<std::string, int> g_lookups;

void count_lookup(struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lookups_lock);
  g_lookups[name_of(dentry)]++;
}

// Cached names stay valid; each check is counted as a lookup that reached the file system.
int tfs_d_revalidate(struct dentry* dentry, unsigned int) {
  count_lookup(dentry);
  return 1;
}

const struct dentry_operations tfs_dops = [] {
  struct dentry_operations o = {};
  o.d_revalidate = tfs_d_revalidate;
  return o;
}();

// A missing name leaves inode null, and d_splice_alias then makes the dentry negative, so absence
// is not reported as an error. An error pointer from tfs_iget is passed through by the same call.
struct dentry* tfs_lookup(struct inode* dir, struct dentry* dentry, unsigned int) {
  count_lookup(dentry);
  tfs_rec* r = REC(dir);
  auto it = r->children.find(name_of(dentry));
  struct inode* inode = nullptr;
  if (it != r->children.end()) {
    tfs_rec* child;
    {
      std::lock_guard<std::mutex> g(TSB(dir->i_sb)->lock);
      child = TSB(dir->i_sb)->recs.at(it->second.first);
    }
    inode = tfs_iget(dir->i_sb, child);
  }
  return d_splice_alias(inode, dentry);
}

// Common path of create, mkdir, mknod and symlink; mode already holds the file type. The inode is
// built before the name is added, so a failure has only the unnamed record to undo.
int tfs_make(struct inode* dir, struct dentry* dentry, umode_t mode, const char* target) {
  tfs_rec* r = new_rec(dir->i_sb, mode);
  if (target) r->data = target;
  // Behaviour is chosen by how the name starts at creation: "blockfile" gets blocks. The flag
  // stays with the record, so a later rename or link doesn't change it.
  r->blocks = name_of(dentry).rfind("block", 0) == 0;
  r->holds = name_of(dentry).rfind("hold", 0) == 0;
  struct inode* inode = tfs_iget(dir->i_sb, r);
  if (IS_ERR(inode)) {
    free_rec(dir->i_sb, r);
    return (int)PTR_ERR(inode);
  }
  // Owner and group come from the caller, or the group from a setgid directory. The record still
  // has zeros there, so sync_rec has to follow or the owner would be lost when the inode is
  // evicted.
  inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  sync_rec(inode);
  add_child(REC(dir), name_of(dentry), r->ino);
  // The new directory's ".." is a link to its parent.
  if (S_ISDIR(mode)) inc_nlink(dir);
  dir->i_mtime = dir->i_ctime = current_time(dir);
  sync_rec(dir);
  d_instantiate(dentry, inode);
  return 0;
}

int tfs_create(struct mnt_idmap*, struct inode* dir, struct dentry* d, umode_t mode, bool) {
  return tfs_make(dir, d, (umode_t)(mode | S_IFREG), nullptr);
}
int tfs_mkdir(struct mnt_idmap*, struct inode* dir, struct dentry* d, umode_t mode) {
  return tfs_make(dir, d, (umode_t)(mode | S_IFDIR), nullptr);
}
int tfs_mknod(struct mnt_idmap*, struct inode* dir, struct dentry* d, umode_t mode, dev_t) {
  // Regular files and FIFOs are accepted; device nodes and sockets get -EPERM, as the device
  // number isn't stored.
  if (!S_ISREG(mode) && !S_ISFIFO(mode)) return -EPERM;
  return tfs_make(dir, d, mode, nullptr);
}
int tfs_symlink(struct mnt_idmap*, struct inode* dir, struct dentry* d, const char* target) {
  return tfs_make(dir, d, (umode_t)(S_IFLNK | 0777), target);
}

int tfs_link(struct dentry* old, struct inode* dir, struct dentry* d) {
  struct inode* inode = d_inode(old);
  add_child(REC(dir), name_of(d), inode->i_ino);
  inc_nlink(inode);
  inode->i_ctime = current_time(inode);
  sync_rec(inode);
  // d_instantiate takes over one inode reference, and the old dentry keeps its own, so the second
  // name needs another.
  ihold(inode);
  d_instantiate(d, inode);
  return 0;
}

// Removes the name and one link but leaves the record, even at zero links: a file still open keeps
// its inode and its bytes until tfs_evict_inode frees them.
int tfs_unlink(struct inode* dir, struct dentry* d) {
  struct inode* inode = d_inode(d);
  del_child(REC(dir), name_of(d));
  drop_nlink(inode);
  inode->i_ctime = dir->i_mtime = dir->i_ctime = current_time(dir);
  sync_rec(inode);
  sync_rec(dir);
  return 0;
}

int tfs_rmdir(struct inode* dir, struct dentry* d) {
  struct inode* inode = d_inode(d);
  // Checked before anything is changed, so a refused rmdir leaves both directories as they were.
  if (!REC(inode)->children.empty()) return -ENOTEMPTY;
  del_child(REC(dir), name_of(d));
  clear_nlink(inode);
  // The parent loses the link that the removed directory's ".." held.
  drop_nlink(dir);
  sync_rec(inode);
  sync_rec(dir);
  return 0;
}

// All checks on an existing target come before the first change, so a refused rename alters
// nothing. Exchange and whiteout flags are turned down with -EINVAL.
int tfs_rename(struct mnt_idmap*, struct inode* odir, struct dentry* od, struct inode* ndir, struct dentry* nd,
               unsigned int flags) {
  if (flags & ~(unsigned)RENAME_NOREPLACE) return -EINVAL;
  struct inode* inode = d_inode(od);
  struct inode* victim = d_inode(nd);
  bool isdir = S_ISDIR(inode->i_mode);
  if (victim) {
    if (isdir && !S_ISDIR(victim->i_mode)) return -ENOTDIR;
    if (!isdir && S_ISDIR(victim->i_mode)) return -EISDIR;
    if (isdir && !REC(victim)->children.empty()) return -ENOTEMPTY;
    // The replaced name goes before add_child puts the new one in, or its old position would
    // remain in by_pos.
    del_child(REC(ndir), name_of(nd));
    if (isdir) {
      clear_nlink(victim);
      drop_nlink(ndir);
    } else {
      drop_nlink(victim);
    }
    sync_rec(victim);
  }
  del_child(REC(odir), name_of(od));
  add_child(REC(ndir), name_of(nd), inode->i_ino);
  // A directory moved to another parent takes its ".." link along: the old parent loses one and
  // the new one gains one. Within a single parent the count stays.
  if (isdir && odir != ndir) {
    drop_nlink(odir);
    inc_nlink(ndir);
  }
  sync_rec(odir);
  sync_rec(ndir);
  return 0;
}

int tfs_iterate(struct file* file, struct dir_context* ctx) {
  if (!dir_emit_dots(file, ctx)) return 0;
  tfs_rec* r = REC(file_inode(file));
  // Resumes at the first position not below ctx->pos. With a, b and c at 2, 3 and 4, removing b
  // while the reader stands at 3 makes it go on with c, neither skipping nor repeating a name.
  for (auto it = r->by_pos.lower_bound(ctx->pos); it != r->by_pos.end(); ++it) {
    auto& child = r->children.at(it->second);
    std::lock_guard<std::mutex> g(TSB(file_inode(file)->i_sb)->lock);
    tfs_rec* c = TSB(file_inode(file)->i_sb)->recs.at(child.first);
    // Set before the emit, so when the caller's buffer is full the entry that didn't fit is the
    // first one of the next call.
    ctx->pos = it->first;
    if (!dir_emit(ctx, it->second.data(), (int)it->second.size(), c->ino, fs_umode_to_dtype(c->mode))) return 0;
  }
  // The position the next new entry will get, so a reader at the end sees nothing twice and finds
  // entries added later.
  ctx->pos = r->next_pos;
  return 0;
}

// --- files ----------------------------------------------------------------------------------------

int tfs_setattr(struct mnt_idmap* idmap, struct dentry* d, struct iattr* ia) {
  struct inode* inode = d_inode(d);
  // Permission and limit checks come first; nothing has been changed when they fail.
  int err = setattr_prepare(idmap, d, ia);
  if (err) return err;
  if (ia->ia_valid & ATTR_SIZE) {
    // Growing fills with zero bytes and shrinking cuts the tail. i_size has to follow, since the
    // size ioctl and appending writes go by it.
    REC(inode)->data.resize((size_t)ia->ia_size);
    i_size_write(inode, ia->ia_size);
  }
  setattr_copy(idmap, inode, ia);
  sync_rec(inode);
  return 0;
}

// The wait comes before the inode lock is taken, so a blocked reader doesn't hold up writers of
// the same file. Reading at or past the end gives 0.
ssize_t tfs_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  struct inode* inode = file_inode(iocb->ki_filp);
  if (REC(inode)->blocks) {
    g_blocked++;
    int err = wait_event_interruptible(g_block_wq, g_unblocked.load());
    g_blocked--;
    // A signal ended the wait: its error is returned with no bytes copied and the position
    // unmoved. The reader has already left g_blocked by then.
    if (err) return err;
  }
  inode_lock_shared(inode);
  const std::string& data = REC(inode)->data;
  ssize_t n = 0;
  if (iocb->ki_pos < (loff_t)data.size()) {
    size_t len = std::min(iov_iter_count(to), data.size() - (size_t)iocb->ki_pos);
    n = (ssize_t)copy_to_iter(data.data() + iocb->ki_pos, len, to);
    iocb->ki_pos += n;
  }
  inode_unlock_shared(inode);
  return n;
}

// Two ioctls on files: the size of the file's bytes, and a number doubled (in and out).
#define TESTFS_IOC_SIZE _IOR('t', 1, u64)
#define TESTFS_IOC_DOUBLE _IOWR('t', 2, u64)

// The argument is a user address, hence the copies each way. For the doubling call 21 is copied in
// and 42 copied back; a bad address gives -EFAULT and an unknown command -ENOTTY.
long tfs_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  void __user* user = (void __user*)arg;
  u64 v = 0;
  switch (cmd) {
    case TESTFS_IOC_SIZE:
      v = (u64)i_size_read(file_inode(file));
      return copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
    case TESTFS_IOC_DOUBLE:
      if (copy_from_user(&v, user, sizeof(v))) return -EFAULT;
      v *= 2;
      return copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
    default:
      return -ENOTTY;
  }
}

int tfs_flush(struct file* file, fl_owner_t) {
  if (REC(file_inode(file))->holds) wait_event(g_block_wq, g_unblocked.load());
  return 0;
}

ssize_t tfs_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  struct inode* inode = file_inode(iocb->ki_filp);
  inode_lock(inode);
  // Moves the position to i_size for an append and may shorten the count, so end must be worked
  // out after it. It runs under the inode lock so that two appends can't pick the same offset.
  ssize_t n = generic_write_checks(iocb, from);
  if (n > 0) {
    std::string& data = REC(inode)->data;
    size_t end = (size_t)iocb->ki_pos + (size_t)n;
    // Appending "def" to "abc" starts at 3 and gives end 6, so the string grows to 6 before the
    // copy. A write beyond the end leaves zero bytes in the gap; one inside the file leaves the
    // size alone.
    if (data.size() < end) data.resize(end);
    n = (ssize_t)copy_from_iter(data.data() + iocb->ki_pos, (size_t)n, from);
    iocb->ki_pos += n;
    i_size_write(inode, (loff_t)data.size());
    inode->i_mtime = inode->i_ctime = current_time(inode);
    sync_rec(inode);
  }
  inode_unlock(inode);
  return n;
}

// Points into the record, which outlives the inode, so there is nothing to free afterwards and the
// delayed_call is unused.
const char* tfs_get_link(struct dentry*, struct inode* inode, struct delayed_call*) { return REC(inode)->data.c_str(); }

// "user." attributes, kept in the record under the inode lock that the VFS holds.
int tfs_xattr_get(const struct xattr_handler*, struct dentry*, struct inode* inode, const char* name, void* buf,
                  size_t size) {
  auto& xs = REC(inode)->xattrs;
  auto it = xs.find(name);
  if (it == xs.end()) return -ENODATA;
  // Size 0 asks for the length needed, and a buffer too small gets -ERANGE instead of a cut value.
  if (size == 0) return (int)it->second.size();
  if (size < it->second.size()) return -ERANGE;
  memcpy(buf, it->second.data(), it->second.size());
  return (int)it->second.size();
}

int tfs_xattr_set(const struct xattr_handler*, struct mnt_idmap*, struct dentry*, struct inode* inode, const char* name,
                  const void* value, size_t size, int flags) {
  auto& xs = REC(inode)->xattrs;
  bool exists = xs.count(name) != 0;
  // A null value means removal; an empty value is not null and is stored as an attribute of zero
  // length.
  if (!value) {
    if (!exists) return -ENODATA;
    xs.erase(name);
    return 0;
  }
  if ((flags & XATTR_CREATE) && exists) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return -ENODATA;
  xs[name] = std::string((const char*)value, size);
  return 0;
}

// Builds the full list first, then answers by size as tfs_xattr_get does. Names regain their
// prefix and end in a zero byte: "colour" and "size" give 12 + 10 = 22 bytes.
ssize_t tfs_listxattr(struct dentry* d, char* buf, size_t size) {
  struct inode* inode = d_inode(d);
  inode_lock_shared(inode);
  std::string all;
  for (auto& [name, value] : REC(inode)->xattrs) all += XATTR_USER_PREFIX + name + '\0';
  inode_unlock_shared(inode);
  if (size == 0) return (ssize_t)all.size();
  if (size < all.size()) return -ERANGE;
  memcpy(buf, all.data(), all.size());
  return (ssize_t)all.size();
}

// The VFS picks the handler by prefix and passes on the rest of the name, which is why the record
// keeps names without "user.".
const struct xattr_handler tfs_user_xattr = {nullptr, XATTR_USER_PREFIX, 0, nullptr, tfs_xattr_get, tfs_xattr_set};
const struct xattr_handler* const tfs_xattr_handlers[] = {&tfs_user_xattr, nullptr};

const struct inode_operations tfs_dir_iops = [] {
  struct inode_operations o = {};
  o.lookup = tfs_lookup;
  o.create = tfs_create;
  o.link = tfs_link;
  o.unlink = tfs_unlink;
  o.symlink = tfs_symlink;
  o.mkdir = tfs_mkdir;
  o.rmdir = tfs_rmdir;
  o.mknod = tfs_mknod;
  o.rename = tfs_rename;
  o.setattr = tfs_setattr;
  o.listxattr = tfs_listxattr;
  return o;
}();
const struct inode_operations tfs_file_iops = [] {
  struct inode_operations o = {};
  o.setattr = tfs_setattr;
  o.listxattr = tfs_listxattr;
  return o;
}();
const struct inode_operations tfs_link_iops = [] {
  struct inode_operations o = {};
  o.get_link = tfs_get_link;
  o.setattr = tfs_setattr;
  o.listxattr = tfs_listxattr;
  return o;
}();
const struct file_operations tfs_dir_fops = [] {
  struct file_operations o = {};
  o.llseek = generic_file_llseek;
  o.iterate_shared = tfs_iterate;
  o.fsync = noop_fsync;
  return o;
}();
const struct file_operations tfs_file_fops = [] {
  struct file_operations o = {};
  o.llseek = generic_file_llseek;
  o.read_iter = tfs_read_iter;
  o.write_iter = tfs_write_iter;
  o.flush = tfs_flush;
  o.unlocked_ioctl = tfs_ioctl;
  o.fsync = noop_fsync;
  return o;
}();

// --- the super block ------------------------------------------------------------------------------

void tfs_evict_inode(struct inode* inode) {
  tfs_rec* r = REC(inode);
  clear_inode(inode);
  g_live--;
  r->cached = false;
  if (r->nlink == 0) free_rec(inode->i_sb, r);
}

int tfs_statfs(struct dentry* d, struct kstatfs* buf) {
  buf->f_type = 0x71e57f5;
  buf->f_bsize = 4096;
  buf->f_blocks = 1 << 20;
  buf->f_bfree = buf->f_bavail = 1 << 19;
  std::lock_guard<std::mutex> g(TSB(d->d_sb)->lock);
  buf->f_files = 1 << 20;
  buf->f_ffree = buf->f_files - TSB(d->d_sb)->recs.size();
  buf->f_namelen = 255;
  return 0;
}

const struct super_operations tfs_sops = [] {
  struct super_operations o = {};
  o.evict_inode = tfs_evict_inode;
  o.statfs = tfs_statfs;
  return o;
}();

// "export": handles of the inode number alone; a removed file's handle finds nothing.
int tfs_encode_fh(struct inode* inode, u32* fh, int* max_len, struct inode*) {
  // Lengths are in 32-bit words. When there is no room the needed length is handed back, so the
  // caller can tell how much to offer.
  if (*max_len < 1) {
    *max_len = 1;
    return FILEID_INVALID;
  }
  fh[0] = (u32)inode->i_ino;
  *max_len = 1;
  return FILEID_INO32_GEN;
}

// Searches the records, not the inode cache, so a handle still works after its inode was evicted.
// A record with no links left, held only by an open file, counts as removed and gives -ESTALE.
struct dentry* tfs_fh_to_dentry(struct super_block* sb, struct fid* fid, int fh_len, int) {
  if (fh_len < 1) return ERR_PTR<struct dentry>(-ESTALE);
  tfs_rec* r = nullptr;
  {
    std::lock_guard<std::mutex> g(TSB(sb)->lock);
    auto it = TSB(sb)->recs.find(fid->raw[0]);
    if (it != TSB(sb)->recs.end() && it->second->nlink) r = it->second;
  }
  if (!r) return ERR_PTR<struct dentry>(-ESTALE);
  struct inode* inode = tfs_iget(sb, r);
  if (IS_ERR(inode)) return reinterpret_cast<struct dentry*>(inode);
  return d_obtain_alias(inode);
}

const struct export_operations tfs_export_ops = [] {
  struct export_operations o = {};
  o.encode_fh = tfs_encode_fh;
  o.fh_to_dentry = tfs_fh_to_dentry;
  return o;
}();

// The options are plain text: "fail=" must stand at the start, the others are found anywhere.
// "fail=22" makes the mount end with -22, before s_fs_info is set, so tfs_kill_sb has no records
// to free.
int tfs_fill_super(struct super_block* sb, void* data, int) {
  const char* opts = (const char*)data;
  int fail = 0;
  if (opts && sscanf(opts, "fail=%d", &fail) == 1 && fail > 0) {
    printk(KERN_ERR "qelt_testfs: refusing the mount with %d\n", -fail);
    return -fail;
  }
  const char* neg = opts ? strstr(opts, "neg=") : nullptr;
  if (neg) sscanf(neg, "neg=%u", &sb->s_host_cache.neg_dentry_ms);
  // "locks": the file system keeps the locks (the kernel's table here), not the host kernel.
  if (opts && strstr(opts, "locks")) sb->s_iflags |= SB_I_FS_LOCKS;
  if (opts && strstr(opts, "export")) sb->s_export_op = &tfs_export_ops;
  sb->s_fs_info = new tfs_sb;
  g_last_sb = sb;
  sb->s_op = &tfs_sops;
  // Set before the root dentry is made, because dentries take their operations from the super
  // block when they are allocated.
  sb->s_d_op = &tfs_dops;
  sb->s_xattr = tfs_xattr_handlers;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  sb->s_time_gran = 1;
  tfs_rec* root = new_rec(sb, (umode_t)(S_IFDIR | 0755));
  struct inode* inode = tfs_iget(sb, root);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  sync_rec(inode);
  // d_make_root takes over the inode reference even when it fails, so no iput is needed here.
  sb->s_root = d_make_root(inode);
  return sb->s_root ? 0 : -ENOMEM;
}

struct dentry* tfs_mount(struct file_system_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, tfs_fill_super);
}

void tfs_kill_sb(struct super_block* sb) {
  struct super_block* self = sb;
  // Clears the pointer only if it still names this super block; a later mount's stays. The
  // exchange writes the found value into its first argument on a mismatch, hence the copy in self.
  g_last_sb.compare_exchange_strong(self, nullptr);
  // Evicts the remaining inodes, and tfs_evict_inode still uses the records and their lock. They
  // can therefore be freed only after this call.
  kill_anon_super(sb);
  tfs_sb* s = TSB(sb);
  if (!s) return;
  for (auto& [ino, r] : s->recs) delete r;
  delete s;
}

struct file_system_type tfs_type = {"qelt_testfs", 0, tfs_mount, tfs_kill_sb, THIS_MODULE, nullptr, {}};

// The inode number of the root directory's entry name, or 0. A directory's entries are kept
// under its inode lock, as the VFS holds it around every change of them.
unsigned long root_child(struct super_block* sb, const char* name) {
  struct inode* root = d_inode(sb->s_root);
  inode_lock_shared(root);
  const auto& children = REC(root)->children;
  auto it = children.find(name);
  unsigned long ino = it == children.end() ? 0 : it->second.first;
  inode_unlock_shared(root);
  return ino;
}

}  // namespace

void testfs_register() {
  // The test fixture calls this before each test, and a second registration of the same type would
  // be refused.
  static std::once_flag once;
  std::call_once(once, [] { register_filesystem(&tfs_type); });
}

long testfs_live_inodes() { return g_live.load(); }

int testfs_blocked_readers() { return g_blocked.load(); }

void testfs_unblock(bool unblocked) {
  // The flag is set before the wakeup, since woken waiters test it again and would go back to
  // sleep on false. Passing false wakes nobody; it makes later reads and flushes wait.
  g_unblocked = unblocked;
  if (unblocked) wake_up_all(&g_block_wq);
}

// Stands for a writer elsewhere: it changes the bytes without passing through tfs_write_iter. It
// works on names in the root of the newest mount and returns false if there is no mount or no such
// name.
bool testfs_rewrite(const char* name, long off, const char* bytes) {
  struct super_block* sb = g_last_sb.load();
  if (!sb) return false;
  tfs_sb* s = TSB(sb);
  unsigned long ino = root_child(sb, name);
  if (!ino) return false;
  const size_t len = strlen(bytes);
  auto put = [&](std::string& data) {
    if (data.size() < (size_t)off + len) data.resize((size_t)off + len);
    memcpy(data.data() + off, bytes, len);
  };
  struct inode* inode = ilookup(sb, ino);
  // With no inode cached there are no pages to drop, and the next tfs_iget takes the size from the
  // changed data.
  if (!inode) {
    std::lock_guard<std::mutex> g(s->lock);
    put(s->recs[ino]->data);
    return true;
  }
  inode_lock(inode);
  // The new bytes must be in place before the pages are dropped, so a reader that faults a page
  // back in gets them. The range end is inclusive: "WORLD" at 4096 covers 4096 to 4100.
  put(REC(inode)->data);
  i_size_write(inode, (loff_t)REC(inode)->data.size());
  inode_unlock(inode);
  // As a file system drops its cached pages of a range another writer changed.
  truncate_pagecache_range(inode, off, off + (loff_t)len - 1);
  iput(inode);
  return true;
}

// Locks hang on the inode, so a file without a cached inode has none and the answer is false, as
// it is for a missing name. ilookup's reference is given back before returning.
bool testfs_has_locks(const char* name) {
  struct super_block* sb = g_last_sb.load();
  if (!sb) return false;
  unsigned long ino = root_child(sb, name);
  struct inode* inode = ino ? ilookup(sb, ino) : nullptr;
  if (!inode) return false;
  bool held = locks_inode_has_locks(inode);
  iput(inode);
  return held;
}

int testfs_lookups(const char* name) {
  std::lock_guard<std::mutex> g(g_lookups_lock);
  auto it = g_lookups.find(name);
  return it == g_lookups.end() ? 0 : it->second;
}
