// FUSE low-level requests turned into the VFS calls on a registered file system type: one table
// from node ids to dentries with the kernel's lookup counts, open files as kernel files, data
// through a kiocb and an iterator over the request's buffer.
#define FUSE_USE_VERSION 312
#include "host/lib/vfs_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/lib/mem_trim.h"
#include "host/lib/vfs_statfs.h"
#include "kernel/dcache.h"
#include "kernel/delayed_call.h"
#include "kernel/exportfs.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/host/kdcache.h"
#include "kernel/host/kmm.h"
#include "kernel/host/task_request.h"
#include "kernel/host/user_window.h"
#include "kernel/namei.h"
#include "kernel/uio.h"
#include "kernel/xattr.h"

namespace {

struct bnode {
  uint64_t id;
  struct dentry* dentry;  // referenced; holds the inode
  uint64_t nlookup;
  // The attributes the kernel was last given and until when it may keep them (see held_attrs).
  uint64_t attr_print = 0;
  int64_t attr_until_ns = 0;
  int64_t attr_size = -1;   // the size in the attributes the kernel was last given
  bool open_again = false;  // an open was sent back to have the kernel look the node up
  bool kept = false;        // the kernel was last given attributes to keep for a while
};

}  // namespace

namespace {

// An invalidation for the kernel: of an inode's pages (name empty) or of a name's entry.
struct kinval {
  uint64_t ino;
  std::string name;
  loff_t off, len;
};

}  // namespace

struct qelt_vfs_mount {
  struct vfsmount* mnt = nullptr;
  struct fuse_session* se = nullptr;
  std::string mountpoint;
  std::thread loop;
  std::once_flag loop_joined;
  std::mutex stop_lock;
  bool stopped = false;
  bool session_over = false;  // under stop_lock: the session may not be touched by stop
  // Invalidations go to the kernel from this thread alone: sending one waits for the kernel,
  // which may wait for a request the sender would otherwise be serving.
  std::thread notifier;
  std::mutex nq_lock;
  std::condition_variable nq_cv;
  std::deque<kinval> nq;
  bool nq_end = false;
  // Invalidations of attributes alone go from a thread of their own: the kernel takes no lock
  // of the inode for them, so a request may wait until its own has been sent and reply after it.
  std::thread attr_notifier;
  std::condition_variable aq_cv, aq_sent_cv;
  std::deque<uint64_t> aq;  // node ids, under nq_lock
  uint64_t aq_queued = 0, aq_sent = 0;
  std::mutex lock;  // the node table
  std::unordered_map<uint64_t, bnode*> by_id;
  std::unordered_map<struct inode*, bnode*> by_inode;
  uint64_t next_id = FUSE_ROOT_ID + 1;
  // With export support the kernel hands out handles that carry node ids, and asks for them
  // again with lookups of "." after it forgot the node: the file system's handle of each
  // forgotten node is kept, and an entry keeps its node id for the session.
  std::atomic<bool> export_support{false};
  std::unordered_map<uint64_t, std::vector<uint32_t>> forgotten;  // id -> type word, then the handle
  std::unordered_map<unsigned long, uint64_t> id_of_ino;          // inode number -> node id
  std::mutex rename_lock;  // one rename at a time, as the kernel's per-super-block rename mutex
  std::mutex files_lock;
  // Files the kernel holds open; those it never released (an aborted connection, a lazy
  // unmount) are closed when the session ends, as the kernel closes a dead process's files.
  // Each with the process of its last flush: the kernel's release names no caller, and the
  // file system's release is the last closer's, as in the kernel.
  std::unordered_map<struct file*, pid_t> files;
  std::string devno;  // "major:minor" of the FUSE mount, to find it in mountinfo
  // The INIT request's id while its reply is due, and whether the kernel offered shared mmap of
  // direct-I/O files (see bridge_io).
  std::atomic<uint64_t> init_unique{0};
  bool kernel_allows_mmap = false;
  // The root's counterparts of bnode's attr_print and attr_until_ns (under lock).
  uint64_t root_attr_print = 0;
  int64_t root_attr_until_ns = 0;
};

namespace {

struct qelt_vfs_mount* mount_of(fuse_req_t req) {
  return (struct qelt_vfs_mount*)fuse_req_userdata(req);
}

void interrupt_task(fuse_req_t, void* data) { ktask_interrupt((struct task_struct*)data); }

// An invalidation for the kernel, sent by the notifier thread: of an inode's pages from off (its
// attributes alone when off < 0), or of a name's entry.
void queue_inval(struct super_block* sb, struct inode* inode, const char* name, size_t namelen, loff_t off, loff_t len);
// The node id the kernel knows inode by, or 0 when it holds none.
uint64_t known_node(struct qelt_vfs_mount* m, struct inode* inode);

// The supplementary groups of the caller's thread, from its /proc status in one read (libfuse's
// reader reads the file twice); below 0 when it cannot be read.
int caller_groups(pid_t pid, gid_t* out, int max) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task/%d/status", (int)pid, (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[8192];
  ssize_t len = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (len <= 0) return -EIO;
  buf[len] = 0;
  const char* p = strstr(buf, "\nGroups:");
  if (!p) return -EIO;
  p += 8;
  int n = 0;
  for (;;) {
    char* end;
    unsigned long g = strtoul(p, &end, 10);
    if (end == p) break;
    if (n < max) out[n] = (gid_t)g;
    n++;
    p = end;
  }
  return n;
}

// The caller of the request on the worker's task for the request's length. Its supplementary
// groups are read only when a check asks for them (a read of the caller's /proc status costs
// more than most requests); requests on an open file, whose access was checked at open, never
// read them.
struct request_scope {
  // tgid: the caller's process when known (0: the thread FUSE names); it also stands for a
  // caller that the request does not name.
  explicit request_scope(fuse_req_t req, bool with_groups = true, pid_t tgid = 0) {
    const struct fuse_ctx* ctx = fuse_req_ctx(req);
    const pid_t pid = ctx->pid ? ctx->pid : tgid;
    struct ktask_request r = {ctx->uid, ctx->gid, pid, tgid, (unsigned int)ctx->umask, 0, nullptr, nullptr};
    if (with_groups && ctx->pid) r.groups_of = caller_groups;
    ktask_begin_request(&r);
    fuse_req_interrupt_func(req, interrupt_task, current);
  }
  ~request_scope() { ktask_end_request(); }
};

// The process of the caller's thread: POSIX locks belong to processes, and FUSE names the
// thread. Costs a read of the caller's /proc status, so only lock paths ask.
pid_t caller_tgid(fuse_req_t req) {
  const pid_t pid = fuse_req_ctx(req)->pid;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "re");
  if (!f) return pid;
  pid_t tgid = pid;
  char line[256];
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
  fclose(f);
  return tgid > 0 ? tgid : pid;
}

// The node's dentry, referenced, or nullptr for an id the kernel does not hold.
struct dentry* node_dentry(struct qelt_vfs_mount* m, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return dget(m->mnt->mnt_root);
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_id.find(ino);
  return it == m->by_id.end() ? nullptr : dget(it->second->dentry);
}

// The file system's handle of an inode: the type word, then the handle's words; empty when it
// has none. Encoding asks nothing of the servers and switches nothing.
std::vector<uint32_t> inode_handle(struct inode* inode) {
  struct fid fid = {};
  int len = MAX_HANDLE_SZ / 4;
  int type = exportfs_encode_inode_fh(inode, &fid, &len, nullptr, 0);
  if (type < 0 || type == FILEID_INVALID || type == 0xfe || len <= 0) return {};
  std::vector<uint32_t> h(1 + (size_t)len);
  h[0] = (uint32_t)type;
  memcpy(h.data() + 1, fid.raw, (size_t)len * 4);
  return h;
}

// One more kernel lookup of dentry's inode; returns its node id.
uint64_t node_add(struct qelt_vfs_mount* m, struct dentry* dentry) {
  struct inode* inode = d_inode(dentry);
  if (dentry == m->mnt->mnt_root) return FUSE_ROOT_ID;
  struct dentry* old = nullptr;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it != m->by_inode.end()) {
      bnode* n = it->second;
      n->nlookup++;
      // A name that was removed gives way to one the kernel can still reach.
      if (n->dentry != dentry && d_unhashed(n->dentry) && !d_unhashed(dentry)) {
        old = n->dentry;
        n->dentry = dget(dentry);
      }
      id = n->id;
    } else {
      uint64_t nid = 0;
      // An inode seen before keeps its node id, so that the handles the kernel gave out for it
      // stay good (the kernel's handles carry node ids).
      if (m->export_support) {
        auto known = m->id_of_ino.find(inode->i_ino);
        if (known != m->id_of_ino.end() && !m->by_id.count(known->second)) nid = known->second;
      }
      if (!nid) {
        nid = m->next_id++;
        if (m->export_support) m->id_of_ino[inode->i_ino] = nid;
      }
      m->forgotten.erase(nid);
      bnode* n = new bnode{nid, dget(dentry), 1};
      m->by_id[n->id] = n;
      m->by_inode[inode] = n;
      id = n->id;
    }
  }
  if (old) dput(old);
  return id;
}

// Drops the node's reference to its dentry. The kernel's caches stand for ours: a name it let go
// is not kept here either, unless the file system still uses it (an open file, a directory's
// cached children), and neither are the directories above it that nothing uses any more.
void node_let_go(struct dentry* d) {
  while (d) {
    struct dentry* parent = IS_ROOT(d) ? nullptr : dget_parent(d);
    struct inode* inode = d_inode(d) ? igrab(d_inode(d)) : nullptr;
    dput(d);
    if (inode) {
      d_prune_aliases(inode);
      iput(inode);
    }
    // Only our reference left: its last child went, and the kernel holds no node of it.
    if (parent && d_count(parent) > 1) {
      dput(parent);
      break;
    }
    d = parent;
  }
}

// The kernel forgot nlookup lookups of the node; at zero the node's dentry is let go (with
// export support its handle is kept for the kernel's later lookups of "."). A removed file's
// handle could only ever answer ESTALE, so nothing of it is kept: a mount that creates and
// removes files keeps no memory for them.
void node_forget(struct qelt_vfs_mount* m, fuse_ino_t ino, uint64_t nlookup) {
  if (ino == FUSE_ROOT_ID) return;
  struct dentry* gone = nullptr;
  if (m->export_support) {
    struct dentry* d = nullptr;
    {
      std::lock_guard<std::mutex> g(m->lock);
      auto it = m->by_id.find(ino);
      if (it != m->by_id.end() && it->second->nlookup <= nlookup) d = dget(it->second->dentry);
    }
    if (d) {
      std::vector<uint32_t> h;
      if (d_inode(d)->i_nlink) h = inode_handle(d_inode(d));
      dput(d);
      std::lock_guard<std::mutex> g(m->lock);
      if (!h.empty()) m->forgotten[ino] = std::move(h);
    }
  }
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_id.find(ino);
    if (it == m->by_id.end()) return;
    bnode* n = it->second;
    n->nlookup = nlookup >= n->nlookup ? 0 : n->nlookup - nlookup;
    if (n->nlookup) return;
    m->by_id.erase(it);
    struct inode* inode = d_inode(n->dentry);
    m->by_inode.erase(inode);
    if (!inode->i_nlink) {
      m->forgotten.erase(ino);
      auto known = m->id_of_ino.find(inode->i_ino);
      if (known != m->id_of_ino.end() && known->second == ino) m->id_of_ino.erase(known);
    }
    gone = n->dentry;
    delete n;
  }
  node_let_go(gone);
  qelt_mem_trim_note(1);
}

void fill_stat(const struct kstat* ks, struct stat* st) {
  *st = {};
  st->st_ino = ks->ino;
  st->st_mode = ks->mode;
  st->st_nlink = ks->nlink;
  st->st_uid = ks->uid.val;
  st->st_gid = ks->gid.val;
  st->st_rdev = ks->rdev;
  st->st_size = ks->size;
  st->st_blksize = ks->blksize ? ks->blksize : 4096;
  st->st_blocks = (blkcnt_t)ks->blocks;
  st->st_atim = {ks->atime.tv_sec, ks->atime.tv_nsec};
  st->st_mtim = {ks->mtime.tv_sec, ks->mtime.tv_nsec};
  st->st_ctim = {ks->ctime.tv_sec, ks->ctime.tv_nsec};
}

// How long the kernel may keep an inode's attributes (seconds): as long as the file system says
// it would answer from its own cache, less a little for the reply's way and the kernel's clock
// tick (it counts from the reply's arrival). None with ACLs: the kernel's cache of them follows.
double attr_timeout(struct inode* inode) {
  struct super_block* sb = inode->i_sb;
  if (!sb->s_host_attr_ms || IS_POSIXACL(inode)) return 0.0;
  const unsigned int ms = sb->s_host_attr_ms(inode), kept_back = 10;
  return ms > kept_back ? (ms - kept_back) / 1000.0 : 0.0;
}

// How long the kernel may keep a name's entry (seconds): the file system trusts a dentry as long
// as its inode's attributes are valid, and revalidates it once they are not.
double entry_timeout(struct inode* inode) {
  struct super_block* sb = inode->i_sb;
  if (!sb->s_host_attr_ms) return 0.0;
  const unsigned int ms = sb->s_host_attr_ms(inode), kept_back = 10;
  return ms > kept_back ? (ms - kept_back) / 1000.0 : 0.0;
}

int64_t mono_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// A digest of what a stat shows (not the inode number or block size, which never change).
uint64_t attr_print(const struct stat* st) {
  const uint64_t words[] = {st->st_mode,
                            st->st_nlink,
                            st->st_uid,
                            st->st_gid,
                            st->st_rdev,
                            (uint64_t)st->st_size,
                            (uint64_t)st->st_blocks,
                            (uint64_t)st->st_atim.tv_sec,
                            (uint64_t)st->st_atim.tv_nsec,
                            (uint64_t)st->st_mtim.tv_sec,
                            (uint64_t)st->st_mtim.tv_nsec,
                            (uint64_t)st->st_ctim.tv_sec,
                            (uint64_t)st->st_ctim.tv_nsec};
  uint64_t h = 14695981039346656037ull;
  for (uint64_t w : words) h = (h ^ w) * 1099511628211ull;
  return h;
}

// The attribute slot of the node the kernel knows inode by (the caller holds m->lock), or none.
bool held_slot(struct qelt_vfs_mount* m, struct inode* inode, uint64_t** print, int64_t** until) {
  if (inode == d_inode(m->mnt->mnt_root)) {
    *print = &m->root_attr_print, *until = &m->root_attr_until_ns;
    return true;
  }
  auto it = m->by_inode.find(inode);
  if (it == m->by_inode.end()) return false;
  *print = &it->second->attr_print, *until = &it->second->attr_until_ns;
  return true;
}

// The kernel now holds st of inode for valid seconds (the node must be known to it by now).
void held_attrs(struct qelt_vfs_mount* m, struct inode* inode, const struct stat* st, double valid) {
  const int64_t until = valid > 0 ? mono_ns() + (int64_t)(valid * 1e9) : 0;
  std::lock_guard<std::mutex> g(m->lock);
  uint64_t* print;
  int64_t* u;
  if (!held_slot(m, inode, &print, &u)) return;
  *print = attr_print(st), *u = until;
  auto it = m->by_inode.find(inode);
  // Only a size the kernel may keep counts: one given for no time is asked for again anyway.
  if (it == m->by_inode.end()) return;
  it->second->attr_size = valid > 0 ? st->st_size : -1;
  it->second->kept = valid > 0;
  it->second->open_again = false;
}

// True once when an open found a size that the kernel was never given (another client's writes):
// the kernel's mapped reads trust its own size, and only an entry or attribute reply changes it.
bool size_behind(struct qelt_vfs_mount* m, struct inode* inode) {
  const loff_t size = i_size_read(inode);
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  if (it == m->by_inode.end() || it->second->attr_size < 0) return false;
  bnode* n = it->second;
  if (n->attr_size == size || n->open_again) {
    n->open_again = false;
    return false;
  }
  n->open_again = true;
  return true;
}

// A stat of a node whose attributes the file system no longer vouches for (a change of this
// client made them stale before their time): the kernel may have walked to it on an entry it still
// keeps, so the revalidation that would have refreshed them did not run; they are refreshed here.
int refresh_unvouched(struct qelt_vfs_mount* m, struct dentry* d) {
  struct inode* inode = d_inode(d);
  struct super_block* sb = inode->i_sb;
  if (IS_ROOT(d) || !sb->s_host_attr_ms || !sb->s_host_refresh || sb->s_host_attr_ms(inode)) return 0;
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it == m->by_inode.end() || !it->second->kept) return 0;
  }
  return sb->s_host_refresh(inode);
}

// The kernel drops the attributes it keeps of the node of inode before this returns, so that the
// caller's reply cannot be overtaken by a stat answered from them.
void inval_attrs_now(struct qelt_vfs_mount* m, struct inode* inode) {
  const uint64_t id = known_node(m, inode);
  if (!id) return;
  std::unique_lock<std::mutex> q(m->nq_lock);
  if (m->nq_end) return;
  m->aq.push_back(id);
  const uint64_t mine = ++m->aq_queued;
  m->aq_cv.notify_one();
  m->aq_sent_cv.wait(q, [m, mine] { return m->nq_end || m->aq_sent >= mine; });
}

// After a request that may have changed what inode shows without the kernel's knowing (an open
// that refreshed it, a close, a lock taken, an extended attribute): attributes the kernel still
// keeps that no longer match go, so that its next stat asks.
void attrs_follow(struct qelt_vfs_mount* m, struct inode* inode) {
  if (!inode || is_bad_inode(inode)) return;
  struct kstat ks = {};
  generic_fillattr(&nop_mnt_idmap, STATX_BASIC_STATS, inode, &ks);
  struct stat st;
  fill_stat(&ks, &st);
  const uint64_t now_print = attr_print(&st);
  {
    std::lock_guard<std::mutex> g(m->lock);
    uint64_t* print;
    int64_t* until;
    if (!held_slot(m, inode, &print, &until) || *until <= mono_ns() || *print == now_print) return;
    *until = 0;
  }
  inval_attrs_now(m, inode);
}

int do_getattr(struct qelt_vfs_mount* m, struct dentry* dentry, struct stat* st) {
  struct inode* inode = d_inode(dentry);
  if (!inode) return -ENOENT;
  if (is_bad_inode(inode)) return -EIO;
  struct kstat ks = {};
  struct path path = {m->mnt, dentry};
  if (inode->i_op && inode->i_op->getattr) {
    int err = inode->i_op->getattr(&nop_mnt_idmap, &path, &ks, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
    if (err) return err;
  } else {
    generic_fillattr(&nop_mnt_idmap, STATX_BASIC_STATS, inode, &ks);
  }
  fill_stat(&ks, st);
  return 0;
}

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

void reply_err(fuse_req_t req, long err) { fuse_reply_err(req, user_errno(err)); }

struct file* file_of(const struct fuse_file_info* fi) {
  return (struct file*)(uintptr_t)fi->fh;
}

// A file handed to the kernel is counted before the reply, so that its release cannot come first.
void file_track(struct qelt_vfs_mount* m, struct file* f) {
  std::lock_guard<std::mutex> g(m->files_lock);
  m->files.emplace(f, 0);
}

void file_put(struct qelt_vfs_mount* m, struct file* f) {
  {
    std::lock_guard<std::mutex> g(m->files_lock);
    m->files.erase(f);
  }
  fput(f);
}

void file_set_flusher(struct qelt_vfs_mount* m, struct file* f, pid_t tgid) {
  std::lock_guard<std::mutex> g(m->files_lock);
  auto it = m->files.find(f);
  if (it != m->files.end()) it->second = tgid;
}

pid_t file_flusher(struct qelt_vfs_mount* m, struct file* f) {
  std::lock_guard<std::mutex> g(m->files_lock);
  auto it = m->files.find(f);
  return it == m->files.end() ? 0 : it->second;
}

// Answers a request with the entry of a positive dentry (counting the kernel's lookup), or the
// error. Consumes the dentry reference. With fi (a create), a file the kernel did not take is
// released here, since no release request will come for it.
void reply_entry(fuse_req_t req, struct dentry* dentry, const struct fuse_file_info* fi = nullptr) {
  struct qelt_vfs_mount* m = mount_of(req);
  struct fuse_entry_param e = {};
  int err = do_getattr(m, dentry, &e.attr);
  if (err) {
    dput(dentry);
    if (fi) fput(file_of(fi));
    reply_err(req, err);
    return;
  }
  e.ino = node_add(m, dentry);
  e.generation = d_inode(dentry)->i_generation;
  e.attr_timeout = attr_timeout(d_inode(dentry));
  e.entry_timeout = entry_timeout(d_inode(dentry));
  held_attrs(m, d_inode(dentry), &e.attr, e.attr_timeout);
  dput(dentry);
  if (fi) file_track(m, file_of(fi));
  int sent = fi ? fuse_reply_create(req, &e, fi) : fuse_reply_entry(req, &e);
  // The kernel did not take the entry (the caller was interrupted): it holds no lookup.
  if (sent != 0) {
    node_forget(m, e.ino, 1);
    if (fi) file_put(m, file_of(fi));
  }
}

// The dentry of name under parent (negative when absent), referenced; the caller holds the
// directory's inode lock.
struct dentry* child_locked(struct dentry* parent, const char* name) {
  return lookup_one_len(name, parent, (int)strlen(name));
}

// --- operations ---------------------------------------------------------------------------------

void b_init(void* data, struct fuse_conn_info* conn) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)data;
  // The caller's umask comes with each request and is applied here (or by the file system's
  // ACL code), as the kernel's VFS does.
  unsigned want = FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_DONT_MASK | FUSE_CAP_IOCTL_DIR;
  // Handles of the mount (name_to_handle_at, an NFS export) only when the file system has them.
  if (m->mnt->mnt_sb->s_export_op) want |= FUSE_CAP_EXPORT_SUPPORT;
  if (m->mnt->mnt_sb->s_flags & SB_POSIXACL) want |= FUSE_CAP_POSIX_ACL;
  conn->want &= ~(unsigned)(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  // Locks reach the file system only when it keeps them for the cluster.
  if (m->mnt->mnt_sb->s_iflags & SB_I_FS_LOCKS) want |= FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS;
  // Spliced writes (b_write_buf's pipe) would reach the servers uncopied, but libfuse offers them
  // only to a device I/O that can splice in, and bridge_io reads every request into memory: here
  // the capability stays off and writes come as memory.
  want |= FUSE_CAP_SPLICE_READ;
  conn->want |= conn->capable & want;
  m->export_support = (conn->want & FUSE_CAP_EXPORT_SUPPORT) != 0;
  conn->max_write = 1u << 20;
  conn->max_read = 1u << 20;
}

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

void b_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  const bool dot = !strcmp(name, "."), dotdot = !strcmp(name, "..");
  if ((dot || dotdot) && m->export_support) return export_lookup(req, m, parent, dotdot);
  struct dentry* dir = node_dentry(m, parent);
  if (!dir) return reply_err(req, -ESTALE);
  struct dentry* d;
  if (!strcmp(name, "."))
    d = dget(dir);
  else if (!strcmp(name, ".."))
    d = dget_parent(dir);
  else
    d = lookup_one_len_unlocked(name, dir, (int)strlen(name));
  dput(dir);
  if (IS_ERR(d)) return reply_err(req, PTR_ERR(d));
  if (d_really_is_negative(d)) {
    dput(d);
    const unsigned int ms = m->mnt->mnt_sb->s_neg_dentry_ms;
    if (!ms) return reply_err(req, -ENOENT);
    // An entry of node 0 is a negative entry the kernel keeps for its timeout.
    struct fuse_entry_param e = {};
    e.entry_timeout = ms / 1000.0;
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

// A node whose inode is gone at the servers (its name replaced or removed by another client or
// process) is stale to the kernel, which then looks the name up again: the dentry the node holds
// is dropped, so that the lookup asks the servers. The kernel is told nothing more: a note to drop
// the name would come late and could hit the entry its new lookup just made.
int stale_if_gone(struct qelt_vfs_mount* m, struct dentry* d, int err) {
  if (err != -ENOENT) return err;
  if (d != m->mnt->mnt_root && !IS_ROOT(d)) d_drop(d);
  return -ESTALE;
}

void b_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct stat st;
  int err = refresh_unvouched(m, d);
  if (!err) err = do_getattr(m, d, &st);
  const double valid = err ? 0.0 : attr_timeout(d_inode(d));
  if (!err) held_attrs(m, d_inode(d), &st, valid);
  err = stale_if_gone(m, d, err);
  dput(d);
  if (err) return reply_err(req, err);
  fuse_reply_attr(req, &st, valid);
}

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
  if (!err) {
    inode_lock(inode);
    err = notify_change(&nop_mnt_idmap, d, &ia, nullptr);
    inode_unlock(inode);
  }
  struct stat st;
  if (!err) err = do_getattr(m, d, &st);
  const double valid = err ? 0.0 : attr_timeout(inode);
  if (!err) held_attrs(m, inode, &st, valid);
  dput(d);
  if (err) return reply_err(req, err);
  fuse_reply_attr(req, &st, valid);
}

// The named child of parent under the directory's inode lock, handed to fn(dir, child) (the
// child negative when absent). Returns the child referenced when fn answered 0, else nullptr
// with *err set.
template <typename F>
struct dentry* with_child(struct qelt_vfs_mount* m, fuse_ino_t parent, const char* name, int* err, F fn) {
  struct dentry* dir = node_dentry(m, parent);
  if (!dir) {
    *err = -ESTALE;
    return nullptr;
  }
  struct inode* dinode = d_inode(dir);
  inode_lock(dinode);
  struct dentry* d = child_locked(dir, name);
  if (IS_ERR(d))
    *err = (int)PTR_ERR(d), d = nullptr;
  else
    *err = fn(dinode, d);
  inode_unlock(dinode);
  dput(dir);
  if (*err && d) dput(d), d = nullptr;
  return d;
}

// The mode of a new inode: without ACLs the caller's umask cuts it; with them the file
// system's ACL code does.
umode_t create_mode(struct inode* dir, mode_t mode) {
  return (umode_t)(IS_POSIXACL(dir) ? mode : mode & ~current_umask());
}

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

void b_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  request_scope rs(req);
  struct dentry* old = node_dentry(mount_of(req), ino);
  if (!old) return reply_err(req, -ESTALE);
  make_entry(req, newparent, newname, [&](struct inode* dir, struct dentry* d) {
    if (!dir->i_op->link) return -EPERM;
    if (S_ISDIR(d_inode(old)->i_mode)) return -EPERM;
    struct inode* target = d_inode(old);
    inode_lock(target);
    int err = dir->i_op->link(old, dir, d);
    inode_unlock(target);
    // The kernel keeps the directory's attributes through a link of its own; ours changed.
    if (!err) inval_attrs_now(mount_of(req), dir);
    return err;
  });
  dput(old);
}

// unlink and rmdir: the named child removed by remove().
template <typename F>
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, F remove) {
  int err;
  struct dentry* d = with_child(mount_of(req), parent, name, &err, [&](struct inode* dir, struct dentry* d) {
    return d_really_is_negative(d) ? -ENOENT : remove(dir, d);
  });
  if (d) dput(d);
  reply_err(req, err);
}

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

// Opens the dentry as the kernel's open would: the file system's open sees O_TRUNC (and truncates
// at its servers), then an existing regular file is cut locally by a setattr with ATTR_OPEN.
struct file* open_dentry(struct qelt_vfs_mount* m, struct dentry* d, int flags, bool created) {
  struct inode* inode = d_inode(d);
  if (is_bad_inode(inode)) return ERR_PTR<struct file>(-EIO);
  const bool trunc = (flags & O_TRUNC) && !created && S_ISREG(inode->i_mode);
  struct path path = {m->mnt, d};
  // No credentials: the file keeps none, and the caller's would cost a read of its groups.
  struct file* f = dentry_open(&path, (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) & (trunc ? ~0 : ~O_TRUNC), nullptr);
  if (IS_ERR(f) || !trunc) return f;
  struct iattr ia = {};
  ia.ia_valid = ATTR_SIZE | ATTR_OPEN | ATTR_MTIME | ATTR_CTIME | ATTR_FILE;
  ia.ia_size = 0;
  ia.ia_file = f;
  inode_lock(inode);
  int err = notify_change(&nop_mnt_idmap, d, &ia, nullptr);
  inode_unlock(inode);
  if (err) {
    file_put(m, f);
    return ERR_PTR<struct file>(err);
  }
  return f;
}

void b_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct file* f = open_dentry(m, d, fi->flags, false);
  if (IS_ERR(f)) f = ERR_PTR<struct file>(stale_if_gone(m, d, (int)PTR_ERR(f)));
  dput(d);
  if (IS_ERR(f)) return reply_err(req, PTR_ERR(f));
  // The kernel walks the path again on ESTALE, asking for the entry, which brings it the size
  // this open found; it then opens anew. A truncating open sets the kernel's size itself.
  if (!(fi->flags & O_TRUNC) && S_ISREG(file_inode(f)->i_mode) && size_behind(m, file_inode(f))) {
    fput(f);
    return reply_err(req, -ESTALE);
  }
  fi->fh = (uintptr_t)f;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  file_track(m, f);
  attrs_follow(m, file_inode(f));
  if (fuse_reply_open(req, fi) != 0) file_put(m, f);
}

// The checks of an open that the host kernel leaves to a create which finds the name taken: it
// took the name for free, so the existing file is opened only as an open of it would be.
int may_open_existing(struct inode* inode, int flags) {
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  int mask = MAY_OPEN;
  if ((flags & O_ACCMODE) != O_WRONLY) mask |= MAY_READ;
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) mask |= MAY_WRITE;
  return inode_permission(&nop_mnt_idmap, inode, mask);
}

void b_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  bool created = false;
  int err;
  auto create = [&](struct inode* dir, struct dentry* d) {
    if (d_really_is_positive(d)) return (fi->flags & O_EXCL) ? -EEXIST : may_open_existing(d_inode(d), fi->flags);
    int e = vfs_create(&nop_mnt_idmap, dir, d, create_mode(dir, mode), fi->flags & O_EXCL);
    created = !e;
    return !e && d_really_is_negative(d) ? -ENOENT : e;
  };
  struct dentry* d = with_child(m, parent, name, &err, create);
  // The file system found the name taken by a file it did not know of and dropped its entry:
  // looked up afresh, the file is opened as an existing one.
  if (err == -ESTALE && !d) d = with_child(m, parent, name, &err, create);
  struct file* f = nullptr;
  if (!err) {
    f = open_dentry(m, d, fi->flags, created);
    if (IS_ERR(f)) err = (int)PTR_ERR(f), f = nullptr;
  }
  if (err) {
    if (d) dput(d);
    return reply_err(req, err);
  }
  fi->fh = (uintptr_t)f;
  fi->direct_io = 1;
  reply_entry(req, d, fi);
}

// A buffer of this worker of at least size bytes, kept for its next requests: a fresh, zeroed
// one per request cost more than a read.
char* worker_buffer(size_t size) {
  static thread_local std::unique_ptr<char[]> buf;
  static thread_local size_t cap = 0;
  if (cap < size) {
    buf.reset(new char[size]);
    cap = size;
  }
  return buf.get();
}

void b_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  if (!f->f_op->read_iter) return reply_err(req, -EINVAL);
  char* buf = worker_buffer(size);
  struct kvec kv = {buf, size};
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  ssize_t n = f->f_op->read_iter(&kio, &iter);
  if (n < 0) return reply_err(req, n);
  fuse_reply_buf(req, buf, (size_t)n);
}

void b_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  if (!f->f_op->write_iter) return reply_err(req, -EINVAL);
  struct kvec kv = {(void*)data, size};
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  kio.ki_flags |= IOCB_WRITE;
  ssize_t n = f->f_op->write_iter(&kio, &iter);
  if (n < 0) return reply_err(req, n);
  fuse_reply_write(req, (size_t)n);
}

// A write whose bytes the kernel handed over in a pipe: the file system gets them as a pipe
// iterator and sends them on by splice; one that wants them as memory has them read into a
// buffer of this thread. Whatever it leaves in the pipe is taken out before the next request.
void b_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* bufv, off_t off, struct fuse_file_info* fi) {
  const struct fuse_buf& b = bufv->buf[bufv->idx];
  const size_t size = fuse_buf_size(bufv);
  if (bufv->count - bufv->idx == 1 && !(b.flags & FUSE_BUF_IS_FD) && bufv->off == 0)
    return b_write(req, ino, static_cast<const char*>(b.mem), size, off, fi);
  char* buf = worker_buffer(size);
  if (bufv->count - bufv->idx != 1 || (b.flags & FUSE_BUF_FD_SEEK) || bufv->off) {
    struct fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
    dst.buf[0].mem = buf;
    const ssize_t got = fuse_buf_copy(&dst, bufv, (enum fuse_buf_copy_flags)0);
    if (got < 0) return reply_err(req, (int)got);
    return b_write(req, ino, buf, (size_t)got, off, fi);
  }
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct iov_pipe p;
  iov_pipe_init(&p, b.fd, size, buf);
  struct iov_iter iter;
  iov_iter_pipe(&iter, &p, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  kio.ki_flags |= IOCB_WRITE;
  const ssize_t n = f->f_op->write_iter ? f->f_op->write_iter(&kio, &iter) : -EINVAL;
  iov_pipe_finish(&p);
  bufv->idx = bufv->count;  // the pipe is empty: libfuse keeps it for the next request
  bufv->off = 0;
  if (n < 0) return reply_err(req, n);
  fuse_reply_write(req, (size_t)n);
}

void b_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  struct qelt_vfs_mount* m = mount_of(req);
  struct file* f = file_of(fi);
  // A close lets go of the closing process's POSIX locks on the file (the kernel sends no
  // unlock); with the file system's own locks its release cancels them for that process too.
  const bool locks = (file_inode(f)->i_sb->s_iflags & SB_I_FS_LOCKS) || locks_inode_has_locks(file_inode(f));
  const pid_t tgid = locks ? caller_tgid(req) : fuse_req_ctx(req)->pid;
  file_set_flusher(m, f, tgid);
  request_scope rs(req, false, locks ? tgid : 0);
  const int err = filp_flush(f, (fl_owner_t)(uintptr_t)fi->lock_owner);
  attrs_follow(m, file_inode(f));
  reply_err(req, err);
}

void b_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  struct qelt_vfs_mount* m = mount_of(req);
  request_scope rs(req, false, file_flusher(m, file_of(fi)));
  struct inode* inode = igrab(file_inode(file_of(fi)));
  file_put(m, file_of(fi));
  attrs_follow(m, inode);
  if (inode) iput(inode);
  reply_err(req, 0);
}

void b_fsync(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  const int err = vfs_fsync(file_of(fi), datasync);
  attrs_follow(mount_of(req), file_inode(file_of(fi)));
  reply_err(req, err);
}

void b_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct file* f = open_dentry(m, d, O_RDONLY | O_DIRECTORY, false);
  dput(d);
  if (IS_ERR(f)) return reply_err(req, PTR_ERR(f));
  fi->fh = (uintptr_t)f;
  file_track(m, f);
  if (fuse_reply_open(req, fi) != 0) file_put(m, f);
}

// Entries of one readdir reply. FUSE gives each entry the offset of the one after it, the VFS
// the position of the entry itself, so an entry is written once the next position is known.
struct bridge_dir_ctx {
  struct dir_context ctx;
  fuse_req_t req;
  std::unique_ptr<char[]> buf;
  size_t size = 0;
  size_t used = 0;
  bool have_pending = false;
  std::string pending_name;
  size_t pending_need = 0;  // its room in the reply
  struct stat pending_st = {};
};

bool put_pending(bridge_dir_ctx* b, loff_t next) {
  if (b->used + b->pending_need > b->size) return false;
  fuse_add_direntry(b->req, b->buf.get() + b->used, b->size - b->used, b->pending_name.c_str(), &b->pending_st, next);
  b->used += b->pending_need;
  b->have_pending = false;
  return true;
}

bool bridge_filldir(struct dir_context* ctx, const char* name, int namelen, loff_t offset, u64 ino,
                    unsigned int d_type) {
  bridge_dir_ctx* b = (bridge_dir_ctx*)ctx;
  if (b->have_pending && !put_pending(b, offset)) return false;
  b->pending_name.assign(name, (size_t)namelen);
  b->pending_need = fuse_add_direntry(b->req, nullptr, 0, b->pending_name.c_str(), nullptr, 0);
  // Only the number and the type go into a readdir entry.
  b->pending_st.st_ino = ino;
  b->pending_st.st_mode = (mode_t)(d_type << 12);
  b->have_pending = true;
  // One entry is kept back until the next position is known; stop when it could not fit.
  return b->used + b->pending_need <= b->size;
}

void b_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct file* f = file_of(fi);
  bridge_dir_ctx b{};
  b.ctx.actor = bridge_filldir;
  b.req = req;
  // Filled entry by entry; only the part written is sent.
  b.buf.reset(new char[size]);
  b.size = size;
  mutex_lock(&f->f_pos_lock);
  int err = 0;
  if (off != f->f_pos) {
    loff_t r = f->f_op->llseek ? f->f_op->llseek(f, off, SEEK_SET) : (f->f_pos = off);
    if (r < 0) err = (int)r;
  }
  if (!err) err = iterate_dir(f, &b.ctx);
  // The entry held back ends where the listing stopped.
  if (!err && b.have_pending && put_pending(&b, b.ctx.pos)) f->f_pos = b.ctx.pos;
  mutex_unlock(&f->f_pos_lock);
  if (err && b.used == 0) return reply_err(req, err);
  fuse_reply_buf(req, b.buf.get(), b.used);
}

void b_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  request_scope rs(req);
  file_put(mount_of(req), file_of(fi));
  reply_err(req, 0);
}

void b_statfs(fuse_req_t req, fuse_ino_t ino) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) d = dget(m->mnt->mnt_root);
  struct qelt_vfs_statfs ks = {};
  int err = qelt_vfs_statfs_of(m->mnt, d, &ks);
  dput(d);
  if (err) return reply_err(req, err);
  struct statvfs sv = {};
  sv.f_bsize = ks.bsize;
  sv.f_frsize = ks.frsize;
  sv.f_blocks = ks.blocks;
  sv.f_bfree = ks.bfree;
  sv.f_bavail = ks.bavail;
  sv.f_files = ks.files;
  sv.f_ffree = ks.ffree;
  sv.f_favail = ks.ffree;
  sv.f_namemax = ks.namelen;
  fuse_reply_statfs(req, &sv);
}

void b_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  request_scope rs(req);
  reply_err(req, vfs_fsync(file_of(fi), datasync));
}

void b_lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  loff_t r = f->f_op->llseek ? f->f_op->llseek(f, off, whence) : -ESPIPE;
  if (r < 0) return reply_err(req, r);
  fuse_reply_lseek(req, r);
}

// A lock of the request as the kernel's VFS builds it from fcntl's struct flock. The kernel
// sends an unlock without the process id; the lock's process is the caller's then.
void posix_lock_of(fuse_req_t req, struct file_lock* fl, struct file* f, const struct fuse_file_info* fi,
                   const struct flock* lock) {
  locks_init_lock(fl);
  fl->fl_flags = FL_POSIX;
  fl->fl_owner = (fl_owner_t)(uintptr_t)fi->lock_owner;
  fl->fl_pid = (unsigned int)(lock->l_pid > 0 ? lock->l_pid : caller_tgid(req));
  fl->fl_file = f;
  fl->fl_type = (unsigned char)lock->l_type;
  fl->fl_start = lock->l_start;
  fl->fl_end = lock->l_len == 0 ? OFFSET_MAX : lock->l_start + lock->l_len - 1;
}

void b_getlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  posix_lock_of(req, &fl, f, fi, lock);
  int err = vfs_test_lock(f, &fl);
  if (err) return reply_err(req, err);
  struct flock out = *lock;
  out.l_type = fl.fl_type;
  if (fl.fl_type != F_UNLCK) {
    out.l_start = fl.fl_start;
    out.l_len = fl.fl_end == OFFSET_MAX ? 0 : fl.fl_end - fl.fl_start + 1;
    out.l_pid = (pid_t)fl.fl_pid;
  }
  fuse_reply_lock(req, &out);
}

// A lock that may wait: the file system's lock call, or the kernel's table when it has none.
int set_lock(struct file* f, struct file_lock* fl, bool sleep, bool is_flock) {
  if (sleep) fl->fl_flags |= FL_SLEEP;
  int (*op)(struct file*, int, struct file_lock*) = is_flock ? f->f_op->flock : f->f_op->lock;
  if (op) return op(f, sleep ? F_SETLKW : F_SETLK, fl);
  return locks_lock_file_wait(f, fl);
}

void b_setlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock, int sleep) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  posix_lock_of(req, &fl, f, fi, lock);
  const int err = set_lock(f, &fl, sleep != 0, false);
  attrs_follow(mount_of(req), file_inode(f));
  reply_err(req, err);
}

void b_flock(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, int op) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  locks_init_lock(&fl);
  fl.fl_flags = FL_FLOCK;
  fl.fl_owner = (fl_owner_t)f;
  fl.fl_pid = (unsigned int)fuse_req_ctx(req)->pid;
  fl.fl_file = f;
  fl.fl_start = 0;
  fl.fl_end = OFFSET_MAX;
  switch (op & ~LOCK_NB) {
    case LOCK_SH:
      fl.fl_type = F_RDLCK;
      break;
    case LOCK_EX:
      fl.fl_type = F_WRLCK;
      break;
    case LOCK_UN:
      fl.fl_type = F_UNLCK;
      break;
    default:
      return reply_err(req, -EINVAL);
  }
  const int err = set_lock(f, &fl, !(op & LOCK_NB) && fl.fl_type != F_UNLCK, true);
  attrs_follow(mount_of(req), file_inode(f));
  reply_err(req, err);
}

// The kernel sends restricted ioctls only: the argument's bytes, as many as its _IOC size names,
// come with the request and go back with the answer; the file system reaches them through
// copy_from_user and copy_to_user at the caller's address.
void b_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, struct fuse_file_info* fi, unsigned flags,
             const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  request_scope rs(req);
  if (flags & FUSE_IOCTL_UNRESTRICTED) return reply_err(req, -ENOSYS);
  struct file* f = file_of(fi);
  if (!f->f_op->unlocked_ioctl) return reply_err(req, -ENOTTY);
  // The bytes go back whole: those the file system leaves alone keep what the caller had there.
  std::vector<char> out(out_bufsz);
  const pid_t caller = fuse_req_ctx(req)->pid;
  if (out_bufsz) {
    const size_t have = in_bufsz < out_bufsz ? in_bufsz : out_bufsz;
    if (have) memcpy(out.data(), in_buf, have);
    struct iovec local = {out.data() + have, out_bufsz - have};
    struct iovec remote = {(char*)arg + have, out_bufsz - have};
    if (have < out_bufsz && caller > 0) process_vm_readv(caller, &local, 1, &remote, 1, 0);
  }
  struct kuser_window w = {(unsigned long)(uintptr_t)arg,    in_buf, in_bufsz, out.data(), out_bufsz,
                           (flags & FUSE_IOCTL_COMPAT) != 0, caller};
  kuser_window_begin(&w);
  // A 32-bit caller reaches the compat entry, as in the kernel.
  const bool compat = (flags & FUSE_IOCTL_COMPAT) && f->f_op->compat_ioctl;
  long r = (compat ? f->f_op->compat_ioctl : f->f_op->unlocked_ioctl)(f, cmd, (unsigned long)(uintptr_t)arg);
  kuser_window_end();
  if (r < 0) return reply_err(req, r);
  // An ioctl may change a directory behind the kernel's back (a file made in it): the attributes
  // the kernel keeps of it go.
  struct inode* inode = file_inode(f);
  if (S_ISDIR(inode->i_mode))
    queue_inval(inode->i_sb, inode, nullptr, 0, -1, 0);
  else
    attrs_follow(mount_of(req), inode);
  fuse_reply_ioctl(req, (int)r, out_bufsz ? out.data() : nullptr, out_bufsz);
}

// getxattr and listxattr: size 0 asks for the length, otherwise the bytes are sent.
template <typename F>
void reply_xattr(fuse_req_t req, fuse_ino_t ino, size_t size, F get) {
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  std::vector<char> buf(size);
  ssize_t n = is_bad_inode(d_inode(d)) ? -EIO : get(d, size ? buf.data() : nullptr, size);
  dput(d);
  if (n < 0) return reply_err(req, n);
  if (size == 0) return (void)fuse_reply_xattr(req, (size_t)n);
  fuse_reply_buf(req, buf.data(), (size_t)n);
}

void b_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  request_scope rs(req);
  reply_xattr(req, ino, size,
              [&](struct dentry* d, char* buf, size_t len) { return vfs_getxattr(&nop_mnt_idmap, d, name, buf, len); });
}

void b_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  request_scope rs(req);
  reply_xattr(req, ino, size, [](struct dentry* d, char* buf, size_t len) { return vfs_listxattr(d, buf, len); });
}

void b_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  request_scope rs(req);
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  int err = is_bad_inode(d_inode(d)) ? -EIO : vfs_setxattr(&nop_mnt_idmap, d, name, value, size, flags);
  attrs_follow(mount_of(req), d_inode(d));
  dput(d);
  reply_err(req, err);
}

void b_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  request_scope rs(req);
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  int err = is_bad_inode(d_inode(d)) ? -EIO : vfs_removexattr(&nop_mnt_idmap, d, name);
  attrs_follow(mount_of(req), d_inode(d));
  dput(d);
  reply_err(req, err);
}

const struct fuse_lowlevel_ops bridge_ops = [] {
  struct fuse_lowlevel_ops o = {};
  o.init = b_init;
  o.lookup = b_lookup;
  o.forget = b_forget;
  o.forget_multi = b_forget_multi;
  o.getattr = b_getattr;
  o.setattr = b_setattr;
  o.readlink = b_readlink;
  o.mknod = b_mknod;
  o.mkdir = b_mkdir;
  o.unlink = b_unlink;
  o.rmdir = b_rmdir;
  o.symlink = b_symlink;
  o.rename = b_rename;
  o.link = b_link;
  o.open = b_open;
  o.read = b_read;
  o.write = b_write;
  o.write_buf = b_write_buf;
  o.flush = b_flush;
  o.release = b_release;
  o.fsync = b_fsync;
  o.opendir = b_opendir;
  o.readdir = b_readdir;
  o.releasedir = b_releasedir;
  o.statfs = b_statfs;
  o.create = b_create;
  o.fsyncdir = b_fsyncdir;
  o.lseek = b_lseek;
  o.setxattr = b_setxattr;
  o.getxattr = b_getxattr;
  o.listxattr = b_listxattr;
  o.removexattr = b_removexattr;
  o.getlk = b_getlk;
  o.setlk = b_setlk;
  o.flock = b_flock;
  o.ioctl = b_ioctl;
  return o;
}();

// Drops every node the kernel still held when the session ended (an unmount sends no forgets).
size_t drop_nodes(struct qelt_vfs_mount* m) {
  std::vector<struct dentry*> held;
  {
    std::lock_guard<std::mutex> g(m->lock);
    for (auto& [id, n] : m->by_id) {
      held.push_back(n->dentry);
      delete n;
    }
    m->by_id.clear();
    m->by_inode.clear();
  }
  for (struct dentry* d : held) dput(d);
  return held.size();
}

// Closes what the kernel never released.
void drop_files(struct qelt_vfs_mount* m) {
  std::unordered_map<struct file*, pid_t> left;
  {
    std::lock_guard<std::mutex> g(m->files_lock);
    left.swap(m->files);
  }
  for (auto& [f, flusher] : left) fput(f);
}

// "major:minor" of the newest mount at dir (as mountinfo names it), or "" when none is there.
std::string mount_devno(const std::string& dir) {
  int fd = open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  close(fd);
  std::string found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mountpoint ...
    size_t f2 = line.find(' ');
    size_t f3 = f2 == std::string::npos ? f2 : line.find(' ', f2 + 1);
    size_t f4 = f3 == std::string::npos ? f3 : line.find(' ', f3 + 1);
    size_t f5 = f4 == std::string::npos ? f4 : line.find(' ', f4 + 1);
    size_t f6 = f5 == std::string::npos ? f5 : line.find(' ', f5 + 1);
    if (f6 == std::string::npos) continue;
    if (line.compare(f5 + 1, f6 - f5 - 1, dir) == 0) found = line.substr(f3 + 1, f4 - f3 - 1);
  }
  return found;
}

// libfuse leaves an aborted connection mounted (it takes it for unmounted already): detach it
// when it is still ours at the mount point.
void detach_if_ours(struct qelt_vfs_mount* m) {
  if (!m->devno.empty() && mount_devno(m->mountpoint) == m->devno) umount2(m->mountpoint.c_str(), MNT_DETACH);
}

}  // namespace

namespace {

std::mutex g_mounts_lock;
std::unordered_map<struct super_block*, struct qelt_vfs_mount*> g_by_sb;

uint64_t known_node(struct qelt_vfs_mount* m, struct inode* inode) {
  if (inode == d_inode(m->mnt->mnt_root)) return FUSE_ROOT_ID;
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  return it == m->by_inode.end() ? 0 : it->second->id;
}

void queue_inval(struct super_block* sb, struct inode* inode, const char* name, size_t namelen, loff_t off,
                 loff_t len) {
  std::lock_guard<std::mutex> g(g_mounts_lock);
  auto it = g_by_sb.find(sb);
  if (it == g_by_sb.end()) return;
  struct qelt_vfs_mount* m = it->second;
  uint64_t id = known_node(m, inode);
  if (!id) return;
  std::lock_guard<std::mutex> q(m->nq_lock);
  m->nq.push_back(kinval{id, std::string(name ? name : "", namelen), off, len});
  m->nq_cv.notify_one();
}

// Our pages of a file went: the kernel's (those of shared mappings) go too.
void on_unmap(struct address_space* mapping, loff_t start, loff_t len) {
  if (mapping && mapping->host) queue_inval(mapping->host->i_sb, mapping->host, nullptr, 0, start, len);
}

// A name the file system no longer trusts: the kernel's entry for it goes too.
void on_d_invalidate(struct dentry* dentry) {
  if (IS_ROOT(dentry) || !dentry->d_name.len) return;
  struct inode* dir = d_inode(dentry->d_parent);
  if (dir) queue_inval(dentry->d_sb, dir, (const char*)dentry->d_name.name, dentry->d_name.len, 0, 0);
}

void attr_notifier_main(struct qelt_vfs_mount* m) {
  std::unique_lock<std::mutex> q(m->nq_lock);
  for (;;) {
    m->aq_cv.wait(q, [m] { return m->nq_end || !m->aq.empty(); });
    if (m->nq_end) return;
    const uint64_t id = m->aq.front();
    m->aq.pop_front();
    q.unlock();
    fuse_lowlevel_notify_inval_inode(m->se, id, -1, 0);
    q.lock();
    m->aq_sent++;
    m->aq_sent_cv.notify_all();
  }
}

void notifier_main(struct qelt_vfs_mount* m) {
  std::unique_lock<std::mutex> q(m->nq_lock);
  for (;;) {
    m->nq_cv.wait(q, [m] { return m->nq_end || !m->nq.empty(); });
    if (m->nq.empty()) return;
    kinval v = std::move(m->nq.front());
    m->nq.pop_front();
    q.unlock();
    // A node the kernel forgot meanwhile answers ENOENT, which is fine.
    if (v.name.empty())
      fuse_lowlevel_notify_inval_inode(m->se, v.ino, v.off, v.len);
    else
      fuse_lowlevel_notify_inval_entry(m->se, v.ino, v.name.c_str(), v.name.size());
    q.lock();
  }
}

// The FUSE option text of a mount: fsname is the device name as given (',' and '\\' escaped for
// libfuse's option parser). Mount flags become FUSE's mount options; nosuid and nodev stay on,
// as libfuse mounts.
std::string fuse_options(const char* dev_name, const char* fstype, int flags, bool rdonly) {
  std::string fsname;
  for (const char* p = dev_name ? dev_name : ""; *p; p++) {
    if (*p == ',' || *p == '\\') fsname += '\\';
    fsname += *p;
  }
  std::string subtype = strcmp(fstype, "qelt") == 0 ? "qelt" : std::string("qelt.") + fstype;
  std::string opts = "fsname=" + fsname + ",subtype=" + subtype + ",default_permissions,allow_other,max_read=1048576";
  if (rdonly) opts += ",ro";
  if (flags & SB_NOEXEC) opts += ",noexec";
  if (flags & SB_SYNCHRONOUS) opts += ",sync";
  if (flags & SB_DIRSYNC) opts += ",dirsync";
  if (flags & SB_NOATIME) opts += ",noatime";
  return opts;
}

// The session's device I/O: libfuse 3.14 cannot ask for FUSE_DIRECT_IO_ALLOW_MMAP (bit 4 of the
// INIT reply's flags2, which FUSE_INIT_EXT in flags makes the kernel read), without which a
// MAP_SHARED mapping of a direct-I/O file fails with ENODEV. The kernel's offer is seen in the
// INIT request and the one INIT reply gets the two bits. Wire layout: the request header is 40
// bytes (opcode at 4, unique at 8), INIT's argument has flags at 12 and flags2 at 16; the reply
// header is 16 bytes (error at 4, unique at 8), INIT's reply has flags at 12 and flags2 at 32.
constexpr uint32_t FUSE_OP_INIT = 26;
constexpr uint32_t INIT_FLAG_EXT = 1u << 30;
constexpr uint32_t INIT_FLAG2_DIRECT_IO_ALLOW_MMAP = 1u << 4;

uint32_t get32(const void* base, size_t at) {
  uint32_t v;
  memcpy(&v, (const char*)base + at, sizeof(v));
  return v;
}

// Requests read from /dev/fuse by every mount of this process, by opcode (those beyond the
// table in its last slot).
std::atomic<uint64_t> g_requests[QELT_VFS_OPCODES];

ssize_t bridge_read(int fd, void* buf, size_t len, void* userdata) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)userdata;
  ssize_t n = read(fd, buf, len);
  if (n >= 8) {
    const uint32_t op = get32(buf, 4);
    g_requests[op < QELT_VFS_OPCODES ? op : QELT_VFS_OPCODES - 1].fetch_add(1, std::memory_order_relaxed);
  }
  if (n >= 40 + 20 && get32(buf, 4) == FUSE_OP_INIT) {
    m->kernel_allows_mmap =
        (get32(buf, 40 + 12) & INIT_FLAG_EXT) && (get32(buf, 40 + 16) & INIT_FLAG2_DIRECT_IO_ALLOW_MMAP);
    uint64_t unique;
    memcpy(&unique, (const char*)buf + 8, sizeof(unique));
    m->init_unique = unique;
  }
  return n;
}

ssize_t bridge_writev(int fd, struct iovec* iov, int count, void* userdata) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)userdata;
  uint64_t init = m->init_unique.load();
  if (init && count >= 2 && iov[0].iov_len >= 16 && iov[1].iov_len >= 36 && iov[1].iov_len <= 256) {
    uint64_t unique;
    memcpy(&unique, (const char*)iov[0].iov_base + 8, sizeof(unique));
    if (unique == init && get32(iov[0].iov_base, 4) == 0 && m->kernel_allows_mmap) {
      m->init_unique = 0;
      char reply[256];
      memcpy(reply, iov[1].iov_base, iov[1].iov_len);
      uint32_t flags = get32(reply, 12) | INIT_FLAG_EXT, flags2 = get32(reply, 32) | INIT_FLAG2_DIRECT_IO_ALLOW_MMAP;
      memcpy(reply + 12, &flags, sizeof(flags));
      memcpy(reply + 32, &flags2, sizeof(flags2));
      std::vector<struct iovec> patched(iov, iov + count);
      patched[1].iov_base = reply;
      return writev(fd, patched.data(), count);
    }
  }
  return writev(fd, iov, count);
}

const struct fuse_custom_io bridge_io = {bridge_writev, bridge_read, nullptr, nullptr};

// True while the connection lives (libfuse's own test: the device polls POLLERR once it ended).
bool connection_alive(struct qelt_vfs_mount* m) {
  struct pollfd p = {fuse_session_fd(m->se), 0, 0};
  return poll(&p, 1, 0) == 0 || !(p.revents & POLLERR);
}

// Ends a connection that a detach did not end (files still open on it): fusectl's abort of it.
void abort_connection(struct qelt_vfs_mount* m) {
  size_t colon = m->devno.find(':');
  if (colon == std::string::npos) return;
  std::string path = "/sys/fs/fuse/connections/" + m->devno.substr(colon + 1) + "/abort";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "1", 1);
  close(fd);
}

}  // namespace

int qelt_vfs_mount_create(const char* fstype, const char* dev_name, const char* options, const char* mountpoint,
                          int flags, struct qelt_vfs_mount** out) {
  // The super block takes the flags a kernel mount gives it; the rest belong to the mount.
  const int sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC | SB_SILENT | SB_LAZYTIME);
  struct vfsmount* mnt = vfs_kern_mount_by_name(fstype, sb_flags, dev_name, (void*)options);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    kmm_set_unmap_hook(on_unmap);
    kdcache_set_invalidate_hook(on_d_invalidate);
  });
  struct qelt_vfs_mount* m = new qelt_vfs_mount;
  m->mnt = mnt;
  char* real = realpath(mountpoint, nullptr);
  m->mountpoint = real ? real : mountpoint;
  free(real);
  mnt->mnt_sb->s_mountpoint = m->mountpoint.c_str();
  std::string opts = fuse_options(dev_name, fstype, flags, mnt->mnt_sb->s_flags & SB_RDONLY);
  char arg0[] = "qeltd", dash_o[] = "-o";
  char* argv[] = {arg0, dash_o, opts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  m->se = fuse_session_new(&args, &bridge_ops, sizeof(bridge_ops), m);
  fuse_opt_free_args(&args);
  int err = m->se ? fuse_session_mount(m->se, m->mountpoint.c_str()) : -1;
  if (err == 0) err = fuse_session_custom_io(m->se, &bridge_io, fuse_session_fd(m->se));
  if (err != 0) {
    if (m->se) {
      fuse_session_unmount(m->se);
      fuse_session_destroy(m->se);
    }
    kern_unmount(mnt);
    delete m;
    return -EIO;
  }
  m->devno = mount_devno(m->mountpoint);
  {
    std::lock_guard<std::mutex> g(g_mounts_lock);
    g_by_sb[mnt->mnt_sb] = m;
  }
  m->notifier = std::thread(notifier_main, m);
  m->attr_notifier = std::thread(attr_notifier_main, m);
  m->loop = std::thread([m] {
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Requests that wait long (locks, throttling, retries) must not starve the rest. Idle
    // workers are kept: the loop counts a worker busy until its reply call has returned, so on
    // contended CPUs (a worker preempted by the caller its reply woke) it made and ended
    // threads by the thousand per second under a few jobs of small reads.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 64);
    fuse_session_loop_mt(m->se, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  *out = m;
  return 0;
}

void qelt_vfs_mount_stop(struct qelt_vfs_mount* m) {
  std::lock_guard<std::mutex> g(m->stop_lock);
  if (m->stopped || m->session_over) return;
  m->stopped = true;
  fuse_session_exit(m->se);
  // Detaching ends the connection, and with it the workers' reads of /dev/fuse, before anything
  // closes the device under them; a connection kept by open files is aborted.
  detach_if_ours(m);
  if (connection_alive(m)) abort_connection(m);
}

void qelt_vfs_mount_wait_session(struct qelt_vfs_mount* m) {
  std::call_once(m->loop_joined, [m] { m->loop.join(); });
}

size_t qelt_vfs_mount_wait(struct qelt_vfs_mount* m) {
  qelt_vfs_mount_wait_session(m);
  {
    std::lock_guard<std::mutex> g(m->stop_lock);
    m->session_over = true;
  }
  {
    std::lock_guard<std::mutex> g(g_mounts_lock);
    g_by_sb.erase(m->mnt->mnt_sb);
  }
  {
    std::lock_guard<std::mutex> q(m->nq_lock);
    m->nq_end = true;
    m->nq.clear();
    m->aq.clear();
    m->nq_cv.notify_one();
    m->aq_cv.notify_one();
    m->aq_sent_cv.notify_all();
  }
  m->notifier.join();
  m->attr_notifier.join();
  detach_if_ours(m);
  // The connection is over: this only closes the device (and unmounts nothing).
  fuse_session_unmount(m->se);
  fuse_session_destroy(m->se);
  drop_files(m);
  size_t held = drop_nodes(m);
  kern_unmount(m->mnt);
  delete m;
  // The super block's inodes, dentries and buffers all went at once.
  qelt_mem_trim_now();
  return held;
}

size_t qelt_vfs_mount_nodes(struct qelt_vfs_mount* m) {
  std::lock_guard<std::mutex> g(m->lock);
  return m->by_id.size();
}

void qelt_vfs_mount_kept(struct qelt_vfs_mount* m, size_t* handles, size_t* ids) {
  std::lock_guard<std::mutex> g(m->lock);
  *handles = m->forgotten.size();
  *ids = m->id_of_ino.size();
}

void qelt_vfs_requests(uint64_t out[QELT_VFS_OPCODES]) {
  for (size_t i = 0; i < QELT_VFS_OPCODES; i++) out[i] = g_requests[i].load(std::memory_order_relaxed);
}
