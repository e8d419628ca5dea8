// What the pieces of the VFS bridge share: a mount's state (node table, open files, the queues
// of invalidations for the kernel, the session) and the calls the request handlers make.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/lib/fuse_ring.h"
#include "host/lib/vfs_bridge.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "util/busy_poll.h"

struct kstat;

namespace vfs_bridge_internal {

struct bnode {
  uint64_t id;
  struct dentry* dentry;  // referenced; holds the inode
  uint64_t nlookup;
  // The attributes the kernel was last given and until when it may keep them (see held_attrs).
  uint64_t attr_print = 0;
  int64_t attr_until_ns = 0;
  int64_t attr_size = -1;   // the size in the attributes the kernel was last given
  bool open_again = false;  // an open was sent back to have the kernel look the node up
  // The attributes the kernel was sent back for were refreshed by that open: its retry needs none.
  bool open_fresh = false;
  bool kept = false;  // the kernel was last given attributes to keep for a while
  // A write through the kernel since: it dropped the size and times it kept (see
  // differs_from_kept), and keeps the rest, whose digest this is.
  bool written = false;
  uint64_t attr_print_unwritten = 0;
  // Until when the kernel may still hold an entry to the node (entries are given for as long as
  // attributes): a path walk on it skips the revalidation that would refresh what it leads to.
  int64_t entry_until_ns = 0;
  // The invalidations of names queued up to this count must reach the kernel before it is next
  // given the node's attributes (0: none): names of it that a lookup found gone.
  uint64_t names_due = 0;
  // The GETATTRs of the node being answered, the mount's ask count at the arrival of the last one,
  // and the changes whose invalidation was left to those replies (see attrs_asked).
  unsigned asking = 0;
  uint64_t asked_at = 0, changes_left = 0;
};

// An invalidation for the kernel: of an inode's pages (name empty) or of a name's entry.
struct kinval {
  uint64_t ino;
  std::string name;
  loff_t off, len;
};

// The invalidations a mount sends the kernel, each from a thread of the bridge's own, never from
// the thread that asks for them (a request handler, or a thread of the file system):
// - Pages and names, and attributes nobody waits for (thread, queue): sending an invalidation of
//   pages or of a name waits for the kernel, which takes the inode's page locks or the parent
//   directory's lock for it, and may hold them while it waits for a request (a read of those
//   pages, a lookup in that directory) that the sender could be the one serving. Those who must
//   see them sent wait for the count, with a bound.
// - Attributes that the asker waits for (attr_thread): the kernel takes no lock for them, so the
//   asker waits until they have been sent and then replies; they have a thread of their own so as
//   not to wait behind a page or name invalidation that waits for the kernel's locks.
struct notifier {
  std::mutex lock;   // everything below
  bool end = false;  // the session is over: nothing more is sent, nobody waits
  std::thread thread;
  std::condition_variable cv, sent_cv;
  std::deque<kinval> queue;
  uint64_t queued = 0, sent = 0;  // of queue, counted from the mount's start
  std::thread attr_thread;
  std::condition_variable attr_cv, attr_sent_cv;
  // Node ids, each with the mount's count of GETATTRs asked when it was queued (inval_attrs_now).
  std::deque<std::pair<uint64_t, uint64_t>> attrs;
  uint64_t attrs_queued = 0, attrs_sent = 0;
  // Nodes whose attributes the file system changed on its own (on_host_changed), as attrs: sent by
  // the attribute thread once it finds the kernel still keeping what no longer holds.
  std::deque<std::pair<uint64_t, uint64_t>> changed;
  uint64_t changed_queued = 0, changed_sent = 0;
};

}  // namespace vfs_bridge_internal

struct qelt_vfs_mount {
  struct vfsmount* mnt = nullptr;
  struct fuse_session* se = nullptr;
  std::string mountpoint;
  std::thread loop;
  std::once_flag loop_joined;
  std::mutex stop_lock;
  bool stopped = false;
  bool session_over = false;  // under stop_lock: the session may not be touched by stop
  vfs_bridge_internal::notifier notifier;
  std::mutex lock;  // the node table
  std::unordered_map<uint64_t, vfs_bridge_internal::bnode*> by_id;
  std::unordered_map<struct inode*, vfs_bridge_internal::bnode*> by_inode;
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
  // The kernel leaves the set-id bits that a chown or a cut clears to the file system (the INIT
  // reply says so where it offers it): b_setattr and open_dentry clear them as the kernel's own
  // chown and truncate do, and the kernel asks for no attributes first (a GETATTR for each chown
  // of a tar x) nor sends a SETATTR after a truncating open.
  bool kernel_leaves_killpriv = false;
  bool kernel_parallel_dirops = false;  // FUSE_PARALLEL_DIROPS in the INIT request
  // Whether the INIT request offered FUSE over io_uring, and the ring queues that serve the
  // mount's requests when the reply asked for them (host/lib/fuse_ring.h).
  bool kernel_offers_ring = false;
  std::atomic<struct fuse_ring*> ring{nullptr};
  // One worker at a time (the turn) polls the device for the next request before it sleeps in its
  // read (read_request), over the turn's figures.
  std::atomic<bool> reader_spinning{false};
  busy_poll::figures request_waits;
  // The root's counterparts of bnode's attr_print and attr_until_ns (under lock).
  uint64_t root_attr_print = 0;
  int64_t root_attr_until_ns = 0;
  std::atomic<uint64_t> asks{0};  // GETATTRs asked since the mount's start (bumped under lock)
};

namespace vfs_bridge_internal {

inline struct qelt_vfs_mount* mount_of(fuse_req_t req) { return (struct qelt_vfs_mount*)fuse_req_userdata(req); }

inline struct file* file_of(const struct fuse_file_info* fi) { return (struct file*)(uintptr_t)fi->fh; }

// vfs_creds.cpp: the caller of a request.
// The caller of the request on the worker's task for the request's length. Its supplementary
// groups are read only when a check asks for them (a read of the caller's /proc status costs
// more than most requests); requests on an open file, whose access was checked at open, never
// read them.
struct request_scope {
  // tgid: the caller's process when known (0: the thread FUSE names); it also stands for a
  // caller that the request does not name.
  explicit request_scope(fuse_req_t req, bool with_groups = true, pid_t tgid = 0);
  ~request_scope();
};
pid_t caller_tgid(fuse_req_t req);
// The supplementary groups of pid's thread (their number; below 0 when they cannot be read), for
// a task that serves a part of a request (ktask_request's groups_of).
int caller_groups(pid_t pid, gid_t* out, int max);

// vfs_nodes.cpp: the node table and the files the kernel holds open.
struct dentry* node_dentry(struct qelt_vfs_mount* m, fuse_ino_t ino);
std::vector<uint32_t> inode_handle(struct inode* inode);
uint64_t node_add(struct qelt_vfs_mount* m, struct dentry* dentry);
void node_forget(struct qelt_vfs_mount* m, fuse_ino_t ino, uint64_t nlookup);
// The node id the kernel knows inode by, or 0 when it holds none.
uint64_t known_node(struct qelt_vfs_mount* m, struct inode* inode);
size_t drop_nodes(struct qelt_vfs_mount* m);
void file_track(struct qelt_vfs_mount* m, struct file* f);
void file_put(struct qelt_vfs_mount* m, struct file* f);
void file_set_flusher(struct qelt_vfs_mount* m, struct file* f, pid_t tgid);
pid_t file_flusher(struct qelt_vfs_mount* m, struct file* f);
void drop_files(struct qelt_vfs_mount* m);

// vfs_kept_attrs.cpp: what the host kernel keeps, and the invalidations sent to it.
// The mounts by super block, for the file system's invalidations.
extern std::mutex g_mounts_lock;
extern std::unordered_map<struct super_block*, struct qelt_vfs_mount*> g_by_sb;
void fill_stat(const struct kstat* ks, struct stat* st);
// What inode shows now, as a stat shows it, without asking the file system to refresh it.
void held_stat(struct inode* inode, struct stat* st);
// The monotonic clock, in nanoseconds.
int64_t mono_ns();
double attr_timeout(struct inode* inode);
double entry_timeout(struct inode* inode);
double negative_timeout(struct super_block* sb, int64_t since);
void held_attrs(struct qelt_vfs_mount* m, struct inode* inode, const struct stat* st, double valid);
bool size_behind(struct qelt_vfs_mount* m, struct inode* inode);
// An open of a regular file (reads: one that may read it): 0, or -ESTALE to have the kernel look
// the node up for the size the servers have now.
int open_sees_closes(struct qelt_vfs_mount* m, struct inode* inode, bool reads);
// A write through the kernel ended at end: the kernel keeps at least that size from then on, and
// the file's times are those of the write.
void size_written(struct qelt_vfs_mount* m, struct inode* inode, int64_t end, bool kernel_drops);
int refresh_unvouched(struct qelt_vfs_mount* m, struct dentry* d);
// The kernel asked for the attributes of inode's node: it keeps none of them until the reply.
uint64_t attrs_asked(struct qelt_vfs_mount* m, struct inode* inode);
// For the scope of a GETATTR's answer: drops of the node's pages reach the kernel after its reply.
class pages_after_reply {
 public:
  explicit pages_after_reply(struct inode* inode);
  ~pages_after_reply();
  pages_after_reply(const pages_after_reply&) = delete;
  pages_after_reply& operator=(const pages_after_reply&) = delete;

 private:
  struct inode* inode_;
};
bool attrs_answered(struct qelt_vfs_mount* m, struct inode* inode, uint64_t* seen, bool last);
void inval_attrs_now(struct qelt_vfs_mount* m, struct inode* inode);
void attrs_follow(struct qelt_vfs_mount* m, struct inode* inode);
// An invalidation for the kernel, sent by the notifier thread: of an inode's pages from off (its
// attributes alone when off < 0), or of a name's entry.
void queue_inval(struct super_block* sb, struct inode* inode, const char* name, size_t namelen, loff_t off, loff_t len);
// The invalidations queued so far are sent before this returns (for at most a second).
void invals_sent_now(struct qelt_vfs_mount* m);
// What the kernel's shared mappings of the file stored reaches the file system before this
// returns; for a caller that holds none of the kernel's locks of it.
void mapped_writes_in(struct qelt_vfs_mount* m, struct inode* inode);
void on_unmap(struct address_space* mapping, loff_t start, loff_t len);
void on_d_invalidate(struct dentry* dentry);
// Names this worker's request queued invalidations of (on_d_invalidate), until its entry reply.
extern thread_local bool t_names_dropped;
// The invalidations of names due before the kernel is given inode's attributes were sent.
void names_sent(struct qelt_vfs_mount* m, struct inode* inode);
// The super block's s_host_cache.changed: attributes the file system changed or stopped vouching
// for outside a request that answers with them.
void on_host_changed(struct inode* inode);
// The inode whose attributes the kernel drops itself once this worker's reply reaches it (the
// victim of an unlink or rmdir it sent): a change of them meanwhile needs no notification.
extern thread_local struct inode* t_kernel_drops;
void attr_notifier_main(struct qelt_vfs_mount* m);
void notifier_main(struct qelt_vfs_mount* m);

// vfs_reply.cpp: answers.
int do_getattr(struct qelt_vfs_mount* m, struct dentry* dentry, struct stat* st);
void reply_err(fuse_req_t req, long err);
void reply_entry(fuse_req_t req, struct dentry* dentry, const struct fuse_file_info* fi = nullptr);
// The entry of a positive dentry whose attributes are st, as an entry reply gives it: counts one
// lookup of the kernel (the caller forgets it when the kernel does not take the answer). dropped:
// finding it dropped names of the node (t_names_dropped).
void fill_entry(struct qelt_vfs_mount* m, struct dentry* dentry, const struct stat* st, bool dropped,
                struct fuse_entry_param* e);

// vfs_entry_ops.cpp: names, and what the other handlers borrow of them.
struct dentry* child_locked(struct dentry* parent, const char* name);
umode_t create_mode(struct inode* dir, mode_t mode);
int stale_if_gone(struct qelt_vfs_mount* m, struct dentry* d, int err);
// The regular file d's name holds now, looked up at the servers (d is dropped first), when that
// is another file than d's; else nullptr.
struct dentry* name_now(struct qelt_vfs_mount* m, struct dentry* d);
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

// vfs_file_ops.cpp: opening a node as the kernel's open would.
struct file* open_dentry(struct qelt_vfs_mount* m, struct dentry* d, int flags, bool created);

// The request handlers, by family (vfs_entry_ops.cpp, vfs_file_ops.cpp, vfs_dir_ops.cpp,
// vfs_xattr_lock_ops.cpp); the session's table (vfs_bridge.cpp) names them.
void b_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void b_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void b_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets);
void b_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*);
void b_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi);
void b_readlink(fuse_req_t req, fuse_ino_t ino);
void b_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void b_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void b_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void b_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void b_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void b_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags);
void b_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);

void b_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void b_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);
void b_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi);
void b_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, struct fuse_file_info* fi);
void b_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* bufv, off_t off, struct fuse_file_info* fi);
void b_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi);
void b_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi);
void b_fsync(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi);
void b_lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, struct fuse_file_info* fi);
void b_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, struct fuse_file_info* fi, unsigned flags,
             const void* in_buf, size_t in_bufsz, size_t out_bufsz);

void b_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void b_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi);
void b_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi);
void b_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi);
void b_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi);
void b_statfs(fuse_req_t req, fuse_ino_t ino);

void b_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void b_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void b_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
void b_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
void b_getlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock);
void b_setlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock, int sleep);
void b_flock(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, int op);

}  // namespace vfs_bridge_internal
