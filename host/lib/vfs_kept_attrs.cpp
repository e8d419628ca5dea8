// What the host kernel keeps of ours, and how it learns that it changed: how long it may keep
// attributes and entries, the attributes it was last given, and the invalidations sent to it from
// the notifier's two threads (of attributes before a reply; of pages and names queued).
#include <time.h>

#include <chrono>
#include <mutex>

#include "host/lib/vfs_bridge_internal.h"
#include "kernel/atomic.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/host_cache.h"
#include "kernel/spinlock.h"
#include "kernel/time.h"

namespace vfs_bridge_internal {

std::mutex g_mounts_lock;
std::unordered_map<struct super_block*, struct qelt_vfs_mount*> g_by_sb;

int64_t mono_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

namespace {

// A digest of what a stat shows (not the inode number or block size, which never change); without
// the size, blocks and the change and modification times when modsize is false.
uint64_t attr_print(const struct stat* st, bool modsize = true) {
  const uint64_t words[] = {st->st_mode,
                            st->st_nlink,
                            st->st_uid,
                            st->st_gid,
                            st->st_rdev,
                            (uint64_t)st->st_atim.tv_sec,
                            (uint64_t)st->st_atim.tv_nsec,
                            modsize ? (uint64_t)st->st_size : 0,
                            modsize ? (uint64_t)st->st_blocks : 0,
                            modsize ? (uint64_t)st->st_mtim.tv_sec : 0,
                            modsize ? (uint64_t)st->st_mtim.tv_nsec : 0,
                            modsize ? (uint64_t)st->st_ctim.tv_sec : 0,
                            modsize ? (uint64_t)st->st_ctim.tv_nsec : 0};
  uint64_t h = 14695981039346656037ull;
  for (uint64_t w : words) h = (h ^ w) * 1099511628211ull;
  return h;
}

// The attribute slot of the node the kernel knows inode by (the caller holds m->lock), or none;
// with its node where node is asked for (none for the root, whose slot is the mount's).
bool held_slot(struct qelt_vfs_mount* m, struct inode* inode, uint64_t** print, int64_t** until,
               bnode** node = nullptr) {
  if (node) *node = nullptr;
  if (inode == d_inode(m->mnt->mnt_root)) {
    *print = &m->root_attr_print, *until = &m->root_attr_until_ns;
    return true;
  }
  auto it = m->by_inode.find(inode);
  if (it == m->by_inode.end()) return false;
  *print = &it->second->attr_print, *until = &it->second->attr_until_ns;
  if (node) *node = it->second;
  return true;
}

// Whether st differs from what the kernel keeps of the node whose slot holds print (n: its node,
// if not the root; the caller holds m->lock). After a write through it the kernel dropped the
// size, blocks and times itself, and asks for them at its next stat: only the rest counts then.
bool differs_from_kept(const bnode* n, const uint64_t* print, const struct stat* st) {
  if (n && n->written) return attr_print(st, false) != n->attr_print_unwritten;
  return attr_print(st) != *print;
}

}  // namespace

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

void held_stat(struct inode* inode, struct stat* st) {
  struct kstat ks = {};
  spin_lock(&inode->i_lock);
  generic_fillattr(&nop_mnt_idmap, STATX_BASIC_STATS, inode, &ks);
  spin_unlock(&inode->i_lock);
  fill_stat(&ks, st);
}

// How long the kernel may keep an inode's attributes (seconds): as long as the file system says
// it would answer from its own cache, less a little for the reply's way and the kernel's clock
// tick (it counts from the reply's arrival). None with ACLs: the kernel's cache of them follows.
double attr_timeout(struct inode* inode) {
  if (IS_POSIXACL(inode)) return 0.0;
  const unsigned int ms = host_cache_attr_ms(inode), kept_back = 10;
  return ms > kept_back ? (ms - kept_back) / 1000.0 : 0.0;
}

// How long the kernel may keep a name's entry (seconds): the file system trusts a dentry as long
// as its inode's attributes are valid, and revalidates it once they are not.
double entry_timeout(struct inode* inode) {
  const unsigned int ms = host_cache_attr_ms(inode), kept_back = 10;
  return ms > kept_back ? (ms - kept_back) / 1000.0 : 0.0;
}

// How long the kernel may keep a missing name that a lookup begun at since (mono_ns) found absent
// (seconds): the file system keeps its own negative dentry for its negative window from its lookup,
// which began after since; less what has passed and the little kept back as for attributes.
double negative_timeout(struct super_block* sb, int64_t since) {
  const int64_t ms = host_cache_neg_ms(sb), kept_back = 10;
  const int64_t left = ms - (mono_ns() - since) / 1000000 - kept_back;
  return ms && left > 0 ? left / 1000.0 : 0.0;
}

// The kernel now holds st of inode for valid seconds (the node must be known to it by now).
void held_attrs(struct qelt_vfs_mount* m, struct inode* inode, const struct stat* st, double valid) {
  const int64_t until = valid > 0 ? mono_ns() + (int64_t)(valid * 1e9) : 0;
  // From the first attributes the kernel keeps, the file system tells of changes it makes to
  // them on its own (refreshes on its threads or for other nodes, inodes made bad).
  if (valid > 0) host_cache_watch(inode->i_sb, &on_host_changed);
  std::lock_guard<std::mutex> g(m->lock);
  uint64_t* print;
  int64_t* u;
  bnode* n;
  if (!held_slot(m, inode, &print, &u, &n)) return;
  *print = attr_print(st), *u = until;
  if (!n) return;
  n->attr_print_unwritten = attr_print(st, false);
  n->written = false;
  // Only a size the kernel may keep counts: one given for no time is asked for again anyway.
  n->attr_size = valid > 0 ? st->st_size : -1;
  n->kept = valid > 0;
  if (until > n->entry_until_ns) n->entry_until_ns = until;
  n->open_again = false;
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

// An open after another client's close must show what that client wrote: the size that its
// reads return in its fstat, and in the kernel's own size, which bounds its mappings. The
// attributes the kernel keeps are what this client vouches for, which another client's close
// does not end, so an open that may read asks the servers; a size they moved sends the kernel
// back for it (size_behind), and the retry that brings it asks no more.
int open_sees_closes(struct qelt_vfs_mount* m, struct inode* inode, bool reads) {
  bool refresh = reads && host_cache_refreshes(inode->i_sb);
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it == m->by_inode.end() || it->second->attr_size < 0) return 0;
    if (it->second->open_fresh) refresh = false;
    it->second->open_fresh = false;
  }
  // A failed refresh leaves the inode as it was; the open itself succeeded.
  if (refresh) host_cache_refresh(inode, true);
  if (!size_behind(m, inode)) return 0;
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  if (it != m->by_inode.end()) it->second->open_fresh = refresh;
  return -ESTALE;
}

void size_written(struct qelt_vfs_mount* m, struct inode* inode, int64_t end, bool kernel_drops) {
  // The servers move the file's times at its close; until then the inode shows the write's own,
  // as the kernel's write path sets them on a local file.
  const struct timespec64 now = current_time(inode);
  spin_lock(&inode->i_lock);
  if (timespec64_compare(&inode->i_mtime, &now) < 0) inode->i_mtime = now;
  if (timespec64_compare(&inode->i_ctime, &now) < 0) inode->i_ctime = now;
  spin_unlock(&inode->i_lock);
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  if (it == m->by_inode.end()) return;
  if (kernel_drops) it->second->written = true;
  if (it->second->attr_size >= 0 && end > it->second->attr_size) it->second->attr_size = end;
}

// The kernel drops an attribute reply that an invalidation of the node's inode overtook (it
// counts its changes of the inode, and the reply's began before this one), its size too: a mapped
// read then faults past the size it kept. So while a GETATTR of the node is being answered, or
// once one asked after a change, that change's invalidation is left to the reply, which shows it.
// The token returned counts the changes so left, for attrs_answered.
uint64_t attrs_asked(struct qelt_vfs_mount* m, struct inode* inode) {
  std::lock_guard<std::mutex> g(m->lock);
  uint64_t* print;
  int64_t* until;
  bnode* n;
  if (!held_slot(m, inode, &print, &until, &n)) return 0;
  *until = 0;
  if (!n) return 0;
  n->asking++;
  n->asked_at = ++m->asks;
  return n->changes_left;
}

// Whether the attributes read for a GETATTR still hold: no change was left to its reply since
// *seen (otherwise *seen moves on and they are to be read again). The GETATTR ends here when they
// hold or when this is its last try: what changes from then on is invalidated again.
bool attrs_answered(struct qelt_vfs_mount* m, struct inode* inode, uint64_t* seen, bool last) {
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  if (it == m->by_inode.end()) return true;
  bnode* n = it->second;
  const bool held = n->changes_left == *seen;
  *seen = n->changes_left;
  if ((held || last) && n->asking) n->asking--;
  return held;
}

namespace {

// For the attribute thread, about to invalidate node id for a change made when the mount had
// counted asks GETATTRs: whether a GETATTR's reply shows that change instead (see attrs_asked).
bool left_to_reply(struct qelt_vfs_mount* m, uint64_t id, uint64_t asks) {
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_id.find(id);
  if (it == m->by_id.end()) return false;
  bnode* n = it->second;
  if (n->asked_at > asks) return true;
  if (!n->asking) return false;
  n->changes_left++;
  return true;
}

}  // namespace

// A stat of a node whose attributes the file system no longer vouches for (a change of this
// client made them stale before their time): the kernel may have walked to it on an entry it still
// keeps, so the revalidation that would have refreshed them did not run; they are refreshed here.
int refresh_unvouched(struct qelt_vfs_mount* m, struct dentry* d) {
  struct inode* inode = d_inode(d);
  struct super_block* sb = inode->i_sb;
  if (IS_ROOT(d) || !host_cache_keeps_attrs(sb) || !host_cache_refreshes(sb) || host_cache_attr_ms(inode)) return 0;
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it == m->by_inode.end() || it->second->entry_until_ns <= mono_ns()) return 0;
  }
  return host_cache_refresh(inode, false);
}

// The kernel drops the attributes it keeps of the node of inode before this returns, so that the
// caller's reply cannot be overtaken by a stat answered from them.
void inval_attrs_now(struct qelt_vfs_mount* m, struct inode* inode) {
  const uint64_t id = known_node(m, inode);
  if (!id) return;
  const uint64_t asks = m->asks.load();
  std::unique_lock<std::mutex> q(m->notifier.lock);
  if (m->notifier.end) return;
  m->notifier.attrs.emplace_back(id, asks);
  const uint64_t mine = ++m->notifier.attrs_queued;
  m->notifier.attr_cv.notify_one();
  m->notifier.attr_sent_cv.wait(q, [m, mine] { return m->notifier.end || m->notifier.attrs_sent >= mine; });
}

// After a request that may have changed what inode shows without the kernel's knowing (an open
// that refreshed it, a close, a lock taken, an extended attribute): attributes the kernel still
// keeps that no longer match go, so that its next stat asks.
void attrs_follow(struct qelt_vfs_mount* m, struct inode* inode) {
  if (!inode || is_bad_inode(inode)) return;
  struct stat st;
  held_stat(inode, &st);
  {
    std::lock_guard<std::mutex> g(m->lock);
    uint64_t* print;
    int64_t* until;
    bnode* n;
    if (!held_slot(m, inode, &print, &until, &n) || *until <= mono_ns() || !differs_from_kept(n, print, &st)) return;
    *until = 0;
  }
  inval_attrs_now(m, inode);
}

namespace {

// Whether the kernel keeps attributes of node id that the file system no longer shows, or keeps
// them longer than it still vouches for them; if so they count as dropped (the caller tells the
// kernel). Checked when the invalidation is about to go: a reply that gave the kernel the new
// attributes meanwhile makes it needless.
bool kept_stale(struct qelt_vfs_mount* m, uint64_t id) {
  std::lock_guard<std::mutex> g(m->lock);
  struct inode* inode;
  if (id == FUSE_ROOT_ID) {
    inode = d_inode(m->mnt->mnt_root);
  } else {
    auto it = m->by_id.find(id);
    if (it == m->by_id.end()) return false;
    inode = d_inode(it->second->dentry);
  }
  uint64_t* print;
  int64_t* until;
  bnode* n;
  const int64_t now = mono_ns();
  if (!held_slot(m, inode, &print, &until, &n) || *until <= now) return false;
  struct stat st;
  held_stat(inode, &st);
  const int64_t vouched = is_bad_inode(inode) ? 0 : host_cache_attr_ms(inode);
  if (!differs_from_kept(n, print, &st) && *until <= now + vouched * 1000000) return false;
  *until = 0;
  return true;
}

}  // namespace

thread_local struct inode* t_kernel_drops = nullptr;

void on_host_changed(struct inode* inode) {
  std::lock_guard<std::mutex> g(g_mounts_lock);
  auto it = g_by_sb.find(inode->i_sb);
  if (it == g_by_sb.end()) return;
  struct qelt_vfs_mount* m = it->second;
  uint64_t id = 0;
  struct dentry* named = nullptr;
  {
    std::lock_guard<std::mutex> l(m->lock);
    uint64_t* print;
    int64_t* until;
    if (!held_slot(m, inode, &print, &until)) return;
    // The kernel drops them itself at the reply of the unlink it sent (its link count and change
    // time, all an unlink changes): nothing to send, and no wait for the notifier.
    if (inode == t_kernel_drops && !is_bad_inode(inode)) {
      *until = 0;
      return;
    }
    id = inode == d_inode(m->mnt->mnt_root) ? FUSE_ROOT_ID : m->by_inode[inode]->id;
    // A bad inode's names go too: the file system no longer trusts any dentry of it.
    if (is_bad_inode(inode) && id != FUSE_ROOT_ID) named = dget(m->by_inode[inode]->dentry);
    if (*until <= mono_ns() && !named) return;
  }
  std::string name;
  uint64_t dir_id = 0;
  if (named) {
    if (!IS_ROOT(named)) {
      struct dentry* parent = dget_parent(named);
      name.assign((const char*)named->d_name.name, named->d_name.len);
      dir_id = d_inode(parent) ? known_node(m, d_inode(parent)) : 0;
      dput(parent);
    }
    dput(named);
  }
  std::unique_lock<std::mutex> q(m->notifier.lock);
  if (m->notifier.end) return;
  if (dir_id && !name.empty()) {
    m->notifier.queue.push_back(kinval{dir_id, std::move(name), 0, 0});
    m->notifier.queued++;
    m->notifier.cv.notify_one();
  }
  // Sent before this returns, as inval_attrs_now's: a request that made the change (a rename's
  // refresh of the file it moves, a read that found a new size) replies after it.
  m->notifier.changed.emplace_back(id, m->asks.load());
  const uint64_t mine = ++m->notifier.changed_queued;
  m->notifier.attr_cv.notify_one();
  m->notifier.attr_sent_cv.wait(q, [m, mine] { return m->notifier.end || m->notifier.changed_sent >= mine; });
}

namespace {

// The node a GETATTR on this thread is answering, and the drops of its pages that its refresh
// made meanwhile: they reach the kernel after the reply, for any invalidation that overtakes the
// reply has the kernel drop it (see attrs_asked), and a reply with another size drops the kernel's
// pages itself.
thread_local struct inode* t_asked = nullptr;
thread_local std::vector<std::pair<loff_t, loff_t>> t_asked_pages;

}  // namespace

pages_after_reply::pages_after_reply(struct inode* inode) : inode_(igrab(inode)) {
  t_asked = inode_;
  t_asked_pages.clear();
}

pages_after_reply::~pages_after_reply() {
  t_asked = nullptr;
  if (!inode_) return;
  for (auto [off, len] : t_asked_pages) queue_inval(inode_->i_sb, inode_, nullptr, 0, off, len);
  t_asked_pages.clear();
  iput(inode_);
}

void queue_inval(struct super_block* sb, struct inode* inode, const char* name, size_t namelen, loff_t off,
                 loff_t len) {
  if (inode == t_asked && !name && off >= 0) {
    t_asked_pages.emplace_back(off, len);
    return;
  }
  std::lock_guard<std::mutex> g(g_mounts_lock);
  auto it = g_by_sb.find(sb);
  if (it == g_by_sb.end()) return;
  struct qelt_vfs_mount* m = it->second;
  uint64_t id = known_node(m, inode);
  if (!id) return;
  std::lock_guard<std::mutex> q(m->notifier.lock);
  m->notifier.queue.push_back(kinval{id, std::string(name ? name : "", namelen), off, len});
  m->notifier.queued++;
  m->notifier.cv.notify_one();
}

// For a request that handed the kernel's pages over (a lock taken, an open that found them
// stale): its reply follows their invalidation, as a stat right after it would otherwise race
// that invalidation, and the kernel drops the size of an attribute reply that an invalidation
// overtook (a mapped read then faults past the size it kept). Only for requests whose caller
// holds none of the kernel's page locks, which the invalidation may wait for; the wait is
// bounded, for workers all waiting here would leave those locks' reads unanswered.
namespace {

// The notifier has sent the invalidations queued up to upto (0: all queued so far) before this
// returns, or wait has passed: the kernel may hold a lock that one of them waits for.
void invals_sent_up_to(struct qelt_vfs_mount* m, uint64_t upto, std::chrono::seconds wait) {
  std::unique_lock<std::mutex> q(m->notifier.lock);
  if (!upto) upto = m->notifier.queued;
  m->notifier.sent_cv.wait_for(q, wait, [m, upto] { return m->notifier.end || m->notifier.sent >= upto; });
}

}  // namespace

void invals_sent_now(struct qelt_vfs_mount* m) { invals_sent_up_to(m, 0, std::chrono::seconds(1)); }

// Before an unlock (or a truncating open): what the host kernel's shared mappings of the file
// stored reaches the file system, so that the unlock hands it over (or the cut removes it). The
// kernel keeps those dirty pages and sends nothing for them at an unlock, but writes them back
// before it drops them: an invalidation of its pages of the file does both, and its notification
// returns once they are written. Only a file open for writing here can be mapped so. The wait is
// long enough for the write-back of a large mapping.
void mapped_writes_in(struct qelt_vfs_mount* m, struct inode* inode) {
  if (!m->kernel_allows_mmap || !S_ISREG(inode->i_mode) || atomic_read(&inode->i_writecount) <= 0) return;
  queue_inval(inode->i_sb, inode, nullptr, 0, 0, 0);
  invals_sent_up_to(m, 0, std::chrono::seconds(30));
}

// Our pages of a file went: the kernel's (those of shared mappings) go too.
void on_unmap(struct address_space* mapping, loff_t start, loff_t len) {
  if (mapping && mapping->host) queue_inval(mapping->host->i_sb, mapping->host, nullptr, 0, start, len);
}

thread_local bool t_names_dropped = false;

// A name the file system no longer trusts: the kernel's entry for it goes too.
void on_d_invalidate(struct dentry* dentry) {
  if (IS_ROOT(dentry) || !dentry->d_name.len) return;
  struct inode* dir = d_inode(dentry->d_parent);
  if (!dir) return;
  queue_inval(dentry->d_sb, dir, (const char*)dentry->d_name.name, dentry->d_name.len, 0, 0);
  t_names_dropped = true;
}

void names_sent(struct qelt_vfs_mount* m, struct inode* inode) {
  uint64_t due = 0;
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it == m->by_inode.end() || !it->second->names_due) return;
    due = it->second->names_due;
    it->second->names_due = 0;
  }
  invals_sent_up_to(m, due, std::chrono::seconds(1));
}

void attr_notifier_main(struct qelt_vfs_mount* m) {
  std::unique_lock<std::mutex> q(m->notifier.lock);
  for (;;) {
    m->notifier.attr_cv.wait(
        q, [m] { return m->notifier.end || !m->notifier.attrs.empty() || !m->notifier.changed.empty(); });
    if (m->notifier.end) return;
    if (m->notifier.attrs.empty()) {
      const auto [id, asks] = m->notifier.changed.front();
      m->notifier.changed.pop_front();
      q.unlock();
      if (!left_to_reply(m, id, asks) && kept_stale(m, id)) fuse_lowlevel_notify_inval_inode(m->se, id, -1, 0);
      q.lock();
      m->notifier.changed_sent++;
      m->notifier.attr_sent_cv.notify_all();
      continue;
    }
    const auto [id, asks] = m->notifier.attrs.front();
    m->notifier.attrs.pop_front();
    q.unlock();
    if (!left_to_reply(m, id, asks)) fuse_lowlevel_notify_inval_inode(m->se, id, -1, 0);
    q.lock();
    m->notifier.attrs_sent++;
    m->notifier.attr_sent_cv.notify_all();
  }
}

void notifier_main(struct qelt_vfs_mount* m) {
  std::unique_lock<std::mutex> q(m->notifier.lock);
  for (;;) {
    m->notifier.cv.wait(q, [m] { return m->notifier.end || !m->notifier.queue.empty(); });
    if (m->notifier.queue.empty()) return;
    kinval v = std::move(m->notifier.queue.front());
    m->notifier.queue.pop_front();
    q.unlock();
    // A node the kernel forgot meanwhile answers ENOENT, which is fine.
    if (v.name.empty())
      fuse_lowlevel_notify_inval_inode(m->se, v.ino, v.off, v.len);
    else
      fuse_lowlevel_notify_inval_entry(m->se, v.ino, v.name.c_str(), v.name.size());
    q.lock();
    m->notifier.sent++;
    m->notifier.sent_cv.notify_all();
  }
}

}  // namespace vfs_bridge_internal
