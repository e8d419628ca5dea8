// Requests on open directories, listings in readdir's form (with each entry's attributes among
// them), and the file system's statfs.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/vfs_bridge_internal.h"
#include "host/lib/vfs_statfs.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/host_cache.h"
#include "kernel/host/task_request.h"
#include "kernel/namei.h"

namespace vfs_bridge_internal {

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

namespace {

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

}  // namespace

namespace {

// The listing's position taken to the kernel's offset, under f_pos_lock: 0, or the seek's error.
int seek_dir(struct file* f, off_t off) {
  if (off == f->f_pos) return 0;
  const loff_t r = f->f_op->llseek ? f->f_op->llseek(f, off, SEEK_SET) : (f->f_pos = off);
  return r < 0 ? (int)r : 0;
}

}  // namespace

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
  int err = seek_dir(f, off);
  if (!err) err = iterate_dir(f, &b.ctx);
  // The entry held back ends where the listing stopped.
  if (!err && b.have_pending && put_pending(&b, b.ctx.pos)) f->f_pos = b.ctx.pos;
  mutex_unlock(&f->f_pos_lock);
  if (err && b.used == 0) return reply_err(req, err);
  fuse_reply_buf(req, b.buf.get(), b.used);
}

namespace {

// One entry of a listing with attributes: what the listing gave, then what its lookup found.
struct plus_entry {
  std::string name;
  u64 ino;
  unsigned int type;
  loff_t next = 0;             // the position after it
  struct dentry* d = nullptr;  // referenced and positive; none: the entry goes without attributes
  struct stat st = {};
  bool dropped = false;  // its lookup dropped names of the node
};

// The entries of one reply, as many as fit in its size: each with its attributes (the larger
// form), so that the kernel needs no lookup of any of them.
struct plus_dir_ctx {
  struct dir_context ctx;
  fuse_req_t req;
  size_t size = 0;
  size_t used = 0;
  std::vector<plus_entry> entries;
};

bool plus_filldir(struct dir_context* ctx, const char* name, int namelen, loff_t offset, u64 ino, unsigned int d_type) {
  plus_dir_ctx* b = (plus_dir_ctx*)ctx;
  plus_entry e;
  e.name.assign(name, (size_t)namelen);
  e.ino = ino;
  e.type = d_type;
  const size_t need = fuse_add_direntry_plus(b->req, nullptr, 0, e.name.c_str(), nullptr, 0);
  // Refused, it stays the listing's next entry.
  if (b->used + need > b->size) return false;
  b->used += need;
  // FUSE gives each entry the position after it, the VFS the position of the entry itself.
  if (!b->entries.empty()) b->entries.back().next = offset;
  b->entries.push_back(std::move(e));
  return true;
}

bool dot_or_dotdot(const std::string& n) { return n == "." || n == ".."; }

// The lookups of one listing, shared between the request's worker and the lookup threads: each
// takes the next entry until none is left. Every lookup runs as the caller, as the kernel's
// lookup of the name would.
struct plus_lookups {
  struct dentry* dir;
  std::vector<plus_entry>* entries;
  std::vector<size_t> asked;  // the entries the servers must answer, by index
  struct ktask_request caller;
  std::atomic<size_t> next{0};
  // Under the pool's lock: the threads working on it, their tasks, and whether the request was
  // interrupted (each of those tasks then has a signal pending).
  int active = 0;
  std::vector<struct task_struct*> tasks;
  bool interrupted = false;
  std::condition_variable idle;
};

void plus_lookup_one(struct qelt_vfs_mount* m, struct dentry* dir, plus_entry* e) {
  t_names_dropped = false;
  struct dentry* d = lookup_one_len_unlocked(e->name.c_str(), dir, (int)e->name.size());
  e->dropped = t_names_dropped;
  t_names_dropped = false;
  if (IS_ERR(d)) return;
  // An entry that went meanwhile, or whose attributes cannot be had, goes without them: the
  // kernel then asks for it as for any name.
  if (d_really_is_negative(d) || do_getattr(m, d, &e->st)) {
    dput(d);
    return;
  }
  e->d = d;
}

void plus_lookup_all(struct qelt_vfs_mount* m, plus_lookups* l) {
  for (size_t i; (i = l->next.fetch_add(1)) < l->asked.size();) plus_lookup_one(m, l->dir, &(*l->entries)[l->asked[i]]);
}

// Whether the file system still vouches for the name's node, so that its lookup needs no server.
bool plus_held(struct dentry* dir, const plus_entry& e) {
  struct qstr q = QSTR_INIT(e.name.c_str(), (u32)e.name.size());
  struct dentry* d = d_lookup(dir, &q);
  if (!d) return false;
  const bool held = d->d_inode && host_cache_attr_ms(d->d_inode) > 0;
  dput(d);
  return held;
}

// The threads that look up a listing's entries beside the request's worker, each a lookup at the
// servers at a time: a listing's lookups go out side by side instead of one after the other.
// One set for the process, started at the first listing with attributes; idle, they wait.
struct plus_pool {
  std::mutex lock;
  std::condition_variable work;
  std::deque<std::pair<struct qelt_vfs_mount*, plus_lookups*>> queue;
};
constexpr size_t PLUS_THREADS = 16;

void plus_thread(plus_pool* p) {
  std::unique_lock<std::mutex> g(p->lock);
  for (;;) {
    p->work.wait(g, [p] { return !p->queue.empty(); });
    auto [m, l] = p->queue.front();
    p->queue.pop_front();
    l->active++;
    l->tasks.push_back(current);
    g.unlock();
    ktask_begin_request(&l->caller);
    g.lock();
    // An interrupt that came before the task took the caller's place was cleared with it.
    if (l->interrupted) ktask_interrupt(current);
    g.unlock();
    plus_lookup_all(m, l);
    ktask_end_request();
    g.lock();
    l->tasks.erase(std::find(l->tasks.begin(), l->tasks.end(), current));
    if (--l->active == 0) l->idle.notify_all();
  }
}

plus_pool* the_plus_pool() {
  // Never destroyed: its threads wait for work until the process ends.
  static plus_pool* pool = [] {
    plus_pool* p = new plus_pool;
    for (size_t i = 0; i < PLUS_THREADS; i++) std::thread(plus_thread, p).detach();
    return p;
  }();
  return pool;
}

// An interrupt of the request reaches every task that works on its lookups.
void plus_interrupt(fuse_req_t, void* data) {
  plus_lookups* l = (plus_lookups*)data;
  std::lock_guard<std::mutex> g(the_plus_pool()->lock);
  l->interrupted = true;
  for (struct task_struct* t : l->tasks) ktask_interrupt(t);
}

void interrupt_worker(fuse_req_t, void* data) { ktask_interrupt((struct task_struct*)data); }

// Looks up every entry of the reply but "." and "..": those the file system still vouches for on
// this worker, one after the other (answered from its caches, they would only contend for the
// caches' locks side by side); the rest, which the servers must answer, with the pool's threads
// beside it.
void plus_lookup_entries(fuse_req_t req, struct qelt_vfs_mount* m, struct dentry* dir,
                         std::vector<plus_entry>* entries) {
  plus_lookups l;
  l.dir = dir;
  l.entries = entries;
  for (size_t i = 0; i < entries->size(); i++) {
    plus_entry* e = &(*entries)[i];
    if (dot_or_dotdot(e->name)) continue;
    if (plus_held(dir, *e))
      plus_lookup_one(m, dir, e);
    else
      l.asked.push_back(i);
  }
  if (l.asked.size() < 2) {
    plus_lookup_all(m, &l);
    return;
  }
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  l.caller = {ctx->uid, ctx->gid, ctx->pid, 0, (unsigned int)ctx->umask, 0, nullptr, nullptr};
  if (ctx->pid) l.caller.groups_of = caller_groups;
  plus_pool* p = the_plus_pool();
  {
    std::lock_guard<std::mutex> g(p->lock);
    l.tasks.push_back(current);
    for (size_t k = 0; k < std::min(l.asked.size() - 1, PLUS_THREADS); k++) p->queue.emplace_back(m, &l);
  }
  p->work.notify_all();
  fuse_req_interrupt_func(req, plus_interrupt, &l);
  plus_lookup_all(m, &l);
  {
    std::unique_lock<std::mutex> g(p->lock);
    // Threads that did not take their turn yet need not: every entry has been taken.
    p->queue.erase(std::remove_if(p->queue.begin(), p->queue.end(), [&l](const auto& q) { return q.second == &l; }),
                   p->queue.end());
    l.idle.wait(g, [&l] { return l.active == 0; });
  }
  // Once this returns, no interrupt reaches l (libfuse runs the function under the request's lock).
  fuse_req_interrupt_func(req, interrupt_worker, current);
}

}  // namespace

// A listing with each entry's attributes and entry, as a lookup of it would answer (its lookup
// counted): a walk of the tree then needs no lookup of its own per name. "." and ".." go without
// (the kernel counts no lookup of them).
void b_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct file* f = file_of(fi);
  struct dentry* dir = dget(f->f_path.dentry);
  plus_dir_ctx b{};
  b.ctx.actor = plus_filldir;
  b.req = req;
  b.size = size;
  mutex_lock(&f->f_pos_lock);
  int err = seek_dir(f, off);
  if (!err) err = iterate_dir(f, &b.ctx);
  // The last entry taken ends where the listing stopped.
  if (!b.entries.empty()) b.entries.back().next = b.ctx.pos;
  mutex_unlock(&f->f_pos_lock);
  if (err && b.entries.empty()) {
    dput(dir);
    return reply_err(req, err);
  }
  plus_lookup_entries(req, m, dir, &b.entries);
  dput(dir);
  std::unique_ptr<char[]> buf(new char[size]);
  size_t used = 0;
  std::vector<uint64_t> counted;
  for (plus_entry& e : b.entries) {
    struct fuse_entry_param p = {};
    if (e.d) {
      fill_entry(m, e.d, &e.st, e.dropped, &p);
      counted.push_back(p.ino);
      dput(e.d);
      e.d = nullptr;
    } else {
      // Node 0: the kernel takes the name and type alone.
      p.attr.st_ino = e.ino;
      p.attr.st_mode = (mode_t)(e.type << 12);
    }
    used += fuse_add_direntry_plus(req, buf.get() + used, size - used, e.name.c_str(), &p, e.next);
  }
  // The kernel did not take the reply (the caller was interrupted): it holds none of its lookups.
  if (fuse_reply_buf(req, buf.get(), used) != 0)
    for (uint64_t id : counted) node_forget(m, id, 1);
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

}  // namespace vfs_bridge_internal
