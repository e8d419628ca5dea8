// The /proc tree: entries in name order under one lock, reference counts, and the rundown that
// lets removal wait for operations in progress and release the files still open.
#include "kernel/proc_fs.h"

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "kernel/host/kproc.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/wait.h"

// Keeps a tree of named entries whose contents come from caller-supplied handlers, and lets an
// entry be removed while files on it are open. Registration links an entry under its directory; an
// open takes a reference and builds a kproc_file, through which reads and writes reach the
// handlers. Removal unlinks the subtree and marks it removed under g_lock, waits for in_use to
// reach zero, runs proc_release for files nobody is closing yet, then drops the tree's references.
// References keep memory alive, while in_use and removed decide whether handlers may still run.
struct proc_dir_entry {
  std::string name;
  umode_t mode = 0;
  unsigned long ino = 0;
  const struct proc_ops* ops = nullptr;
  void* data = nullptr;
  int (*single_show)(struct seq_file*, void*) = nullptr;
  struct proc_dir_entry* parent = nullptr;  // a child holds a reference on its parent
  std::map<std::string, struct proc_dir_entry*> children;
  std::atomic<int> refcnt{1};  // the tree's own reference while linked
  int in_use = 0;              // operations running on the entry
  // Set once under g_lock and never cleared; from then on use_pde and use_file refuse new
  // operations.
  bool removed = false;
  // Files whose proc_open succeeded and whose proc_release has not finished; the rundown takes its
  // work from here.
  std::list<struct kproc_file*> openers;
};

// The file and inode are embedded, so the pointers given to handlers stay valid until
// kproc_release deletes the whole object, even when the entry's removal ran proc_release earlier.
struct kproc_file {
  struct file f;
  struct inode i;
  struct proc_dir_entry* de;
  bool closing;   // a release has begun, by the opener or by the entry's removal
  bool released;  // the entry's proc_release has run
};

namespace {

// Guards the child maps, removed, in_use, openers, closing and released. It is not recursive, so
// open, read, write and release handlers run without it and may call back into this interface.
std::mutex g_lock;
std::atomic<unsigned long> g_next_ino{1};

struct proc_tree {
  struct proc_dir_entry* root;
  wait_queue_head_t wq;
};

// Built on first use and never freed. xlate may get here with g_lock held, so the initializer
// links "fs" by hand: going through proc_register would lock g_lock again. The root gets inode
// number 1 and "fs" gets 2.
proc_tree& tree() {
  static proc_tree* t = [] {
    proc_tree* nt = new proc_tree{};
    init_waitqueue_head(&nt->wq);
    nt->root = new proc_dir_entry{};
    nt->root->mode = S_IFDIR | 0555;
    nt->root->ino = g_next_ino++;
    // The kernel's own /proc/fs, where file systems keep their directories.
    proc_dir_entry* fs = new proc_dir_entry{};
    fs->name = "fs";
    fs->mode = S_IFDIR | 0555;
    fs->ino = g_next_ino++;
    fs->parent = nt->root;
    nt->root->refcnt++;
    nt->root->children["fs"] = fs;
    return nt;
  }();
  return *t;
}

bool is_dir(const proc_dir_entry* de) { return S_ISDIR(de->mode); }

// Since "." and ".." can never be registered, kproc_lookup needs no special case for them: they
// are simply not found.
bool bad_component(const std::string& c) { return c.empty() || c == "." || c == ".." || c.size() > 255; }

// Finds the directory that holds the last component of name, below parent; g_lock held.
bool xlate(const char* name, proc_dir_entry* parent, proc_dir_entry** dir, std::string* last) {
  // For "fs/a/b" the loop walks "fs" and "a", and "b" is returned in last without checking that it
  // exists. A leading, doubled or trailing slash gives an empty component and fails. The removed
  // test catches a caller's parent that has already left the tree. No reference is taken on *dir,
  // so it may be used only while g_lock stays held.
  if (!name) return false;
  proc_dir_entry* d = parent ? parent : tree().root;
  const char* p = name;
  for (;;) {
    const char* slash = strchr(p, '/');
    if (!slash) break;
    std::string comp(p, (size_t)(slash - p));
    if (bad_component(comp) || d->removed || !is_dir(d)) return false;
    auto it = d->children.find(comp);
    if (it == d->children.end()) return false;
    d = it->second;
    p = slash + 1;
  }
  std::string comp(p);
  if (bad_component(comp) || d->removed || !is_dir(d)) return false;
  *dir = d;
  *last = comp;
  return true;
}

// The entry is complete (single_show included) before it is linked, so no opener finds it half made.
proc_dir_entry* proc_register(const char* name, umode_t mode, proc_dir_entry* parent, const proc_ops* ops, void* data,
                              int (*single_show)(struct seq_file*, void*) = nullptr) {
  std::lock_guard<std::mutex> g(g_lock);
  proc_dir_entry* dir;
  std::string last;
  if (!xlate(name, parent, &dir, &last)) return nullptr;
  if (dir->children.count(last)) {
    printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name.c_str(), last.c_str());
    return nullptr;
  }
  proc_dir_entry* de = new proc_dir_entry{};
  de->name = last;
  de->mode = mode;
  de->ino = g_next_ino++;
  de->ops = ops;
  de->data = data;
  de->single_show = single_show;
  de->parent = dir;
  // Pays for the child's parent pointer; kproc_put gives it back when the child is deleted. The
  // returned entry carries no reference for the caller, only the tree's own.
  dir->refcnt++;
  dir->children[last] = de;
  return de;
}

// Marks an entry and everything below it removed and collects them children first; g_lock held.
void collect_removed(proc_dir_entry* de, std::vector<proc_dir_entry*>* out) {
  de->removed = true;
  for (auto& c : de->children) collect_removed(c.second, out);
  // Only the links go: each collected entry keeps its parent pointer and its tree reference until
  // remove_subtree_locked_out puts it.
  de->children.clear();
  out->push_back(de);
}

// Takes g_lock itself because wait_event evaluates it repeatedly, so the waiter must not hold the
// lock.
bool pde_idle(proc_dir_entry* de) {
  std::lock_guard<std::mutex> g(g_lock);
  return de->in_use == 0;
}

bool file_released(kproc_file* f) {
  std::lock_guard<std::mutex> g(g_lock);
  return f->released;
}

// Waits for the entry's operations to end, then releases the files still open on it.
void pde_rundown(proc_dir_entry* de) {
  // The entry is already marked removed, so no new read, write or open can raise in_use. A handler
  // that counts in in_use must not remove its own entry, as this wait would never end.
  wait_event(tree().wq, pde_idle(de));
  std::vector<kproc_file*> open;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (kproc_file* f : de->openers) {
      if (!f->closing) {
        // Whoever turns closing from false to true runs proc_release, so it runs once per file
        // even when the opener closes during removal.
        f->closing = true;
        open.push_back(f);
      }
    }
  }
  for (kproc_file* f : open) {
    if (de->ops && de->ops->proc_release) de->ops->proc_release(&f->i, &f->f);
    std::lock_guard<std::mutex> g(g_lock);
    // Once released is visible, a waiting kproc_release may delete the file, so the list removal
    // shares this critical section and f is not touched afterwards.
    f->released = true;
    de->openers.remove(f);
  }
  if (!open.empty()) wake_up_all(&tree().wq);
}

// Called with lk held, returns with it unlocked, since the rundown sleeps and takes g_lock itself.
// The entry must have a parent.
void remove_subtree_locked_out(proc_dir_entry* de, std::unique_lock<std::mutex>& lk) {
  std::vector<proc_dir_entry*> list;
  de->parent->children.erase(de->name);
  collect_removed(de, &list);
  lk.unlock();
  for (proc_dir_entry* e : list) pde_rundown(e);
  // Drops the tree's reference. An entry with files still open lives on until the last
  // kproc_release.
  for (proc_dir_entry* e : list) kproc_put(e);
}

bool use_pde(proc_dir_entry* de) {
  std::lock_guard<std::mutex> g(g_lock);
  if (de->removed) return false;
  de->in_use++;
  return true;
}

void unuse_pde(proc_dir_entry* de) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(g_lock);
    de->in_use--;
    // Only the rundown of a removed entry waits for idleness, so other operations end without a
    // wakeup.
    wake = de->removed && de->in_use == 0;
  }
  if (wake) wake_up_all(&tree().wq);
}

// Relies on kproc_open having set i_private before it calls proc_open.
int single_proc_open(struct inode* inode, struct file* file) {
  proc_dir_entry* de = static_cast<proc_dir_entry*>(inode->i_private);
  return single_open(file, de->single_show, de->data);
}

const struct proc_ops single_proc_ops = {
    .proc_open = single_proc_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// Whether the caller's fsuid/fsgid may open the entry for the access wanted (4 read, 2 write).
bool may_open(const proc_dir_entry* de, int want) {
  struct task_struct* t = current;
  uid_t uid = t->fsuid.val;
  if (uid == 0) return true;
  unsigned int bits;
  bool in_group = t->fsgid.val == 0;
  for (int i = 0; i < t->ngroups && !in_group; i++) in_group = t->groups[i] == 0;
  // Every /proc entry here belongs to root:root.
  if (in_group)
    bits = (de->mode >> 3) & 7;
  else
    bits = de->mode & 7;
  // The classes do not add up: with mode 0604 a member of group 0 gets bits 0 and is refused a
  // read that others are allowed. The owner bits are never consulted, because uid 0 has already
  // passed.
  return (bits & (unsigned int)want) == (unsigned int)want;
}

}  // namespace

struct proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, struct proc_dir_entry* parent, void* data) {
  // Mode 0 becomes 0555, while 0700 stays as given; any type bits passed in are replaced by
  // S_IFDIR.
  if ((mode & 07777) == 0) mode |= 0555;
  return proc_register(name, (umode_t)(S_IFDIR | (mode & 07777)), parent, nullptr, data);
}

struct proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, struct proc_dir_entry* parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent) {
  return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry* proc_create_data(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                        const struct proc_ops* proc_ops, void* data) {
  // Mode 0 becomes a regular file with 0444, and 0200 stays write-only. A mode with another file
  // type, such as S_IFDIR, yields nullptr.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if ((mode & 0777) == 0) mode |= 0444;
  if (!S_ISREG(mode)) return nullptr;
  return proc_register(name, mode, parent, proc_ops, data);
}

struct proc_dir_entry* proc_create(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                   const struct proc_ops* proc_ops) {
  return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

struct proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                               int (*show)(struct seq_file*, void*), void* data) {
  if (!show) return nullptr;
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if ((mode & 0777) == 0) mode |= 0444;
  if (!S_ISREG(mode)) return nullptr;
  // All such entries share one ops table; single_proc_open finds the entry's own show function and
  // data through the inode.
  return proc_register(name, mode, parent, &single_proc_ops, data, show);
}

int remove_proc_subtree(const char* name, struct proc_dir_entry* parent) {
  std::unique_lock<std::mutex> lk(g_lock);
  proc_dir_entry* dir;
  std::string last;
  if (!xlate(name, parent, &dir, &last)) return -ENOENT;
  auto it = dir->children.find(last);
  if (it == dir->children.end()) return -ENOENT;
  remove_subtree_locked_out(it->second, lk);
  return 0;
}

void remove_proc_entry(const char* name, struct proc_dir_entry* parent) {
  std::unique_lock<std::mutex> lk(g_lock);
  proc_dir_entry* dir;
  std::string last;
  if (!xlate(name, parent, &dir, &last) || !dir->children.count(last)) {
    lk.unlock();
    printk(KERN_WARNING "remove_proc_entry: name '%s' not found\n", name ? name : "(null)");
    return;
  }
  proc_dir_entry* de = dir->children[last];
  // A directory with children only draws a warning; the whole subtree is still removed.
  if (!de->children.empty())
    printk(KERN_WARNING "remove_proc_entry: removing non-empty directory '%s/%s'\n", dir->name.c_str(),
           de->name.c_str());
  remove_subtree_locked_out(de, lk);
}

void proc_remove(struct proc_dir_entry* de) {
  if (!de) return;
  std::unique_lock<std::mutex> lk(g_lock);
  // The root and entries already removed are left alone. This test reads the entry, so a caller
  // that may come second needs a reference of its own.
  if (de->removed || !de->parent) return;
  remove_subtree_locked_out(de, lk);
}

// Needs no lock, as data is set before the entry is linked and not changed afterwards.
void* pde_data(const struct inode* inode) { return static_cast<proc_dir_entry*>(inode->i_private)->data; }

void* proc_get_parent_data(const struct inode* inode) {
  proc_dir_entry* de = static_cast<proc_dir_entry*>(inode->i_private);
  return de->parent ? de->parent->data : nullptr;
}

struct proc_dir_entry* kproc_lookup(const char* path) {
  std::lock_guard<std::mutex> g(g_lock);
  proc_dir_entry* d = tree().root;
  const char* p = path ? path : "";
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = strchr(p, '/');
    std::string comp = end ? std::string(p, (size_t)(end - p)) : std::string(p);
    p = end ? end : p + comp.size();
    if (!is_dir(d)) return nullptr;
    auto it = d->children.find(comp);
    if (it == d->children.end()) return nullptr;
    d = it->second;
  }
  // Taken under the lock, so a removal cannot drop the last reference between the search and this
  // step. The caller must kproc_put the result; a null or empty path gives the root.
  d->refcnt++;
  return d;
}

void kproc_get(struct proc_dir_entry* de) { de->refcnt++; }

void kproc_put(struct proc_dir_entry* de) {
  // Deleting an entry releases its reference on the parent, so the loop climbs. A directory with
  // one file has count 2: putting the file deletes it and leaves 1, and the directory's own put
  // then deletes it and moves on to its parent.
  while (de && --de->refcnt == 0) {
    proc_dir_entry* parent = de->parent;
    delete de;
    de = parent;
  }
}

void kproc_getattr(struct proc_dir_entry* de, struct kproc_attr* attr) {
  std::lock_guard<std::mutex> g(g_lock);
  attr->mode = de->mode;
  attr->uid = GLOBAL_ROOT_UID;
  attr->gid = GLOBAL_ROOT_GID;
  attr->ino = de->ino;
  attr->nlink = 1;
  if (is_dir(de)) {
    // Two links plus one per subdirectory: a directory with two subdirectories and three files
    // reports 4.
    attr->nlink = 2;
    for (auto& c : de->children)
      if (is_dir(c.second)) attr->nlink++;
  }
}

int kproc_list(struct proc_dir_entry* dir, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> g(g_lock);
  if (dir->removed) return -ENOENT;
  if (!is_dir(dir)) return -ENOTDIR;
  names->clear();
  for (auto& c : dir->children) names->push_back(c.first);
  return 0;
}

static std::atomic<int> g_open_files{0};

int kproc_open_files() { return g_open_files.load(); }

struct kproc_file* kproc_open(struct proc_dir_entry* de, int flags) {
  if (is_dir(de)) return ERR_PTR<kproc_file>(-EISDIR);
  int acc = flags & O_ACCMODE;
  int want = 0;
  if (acc == O_RDONLY || acc == O_RDWR) want |= 4;
  if (acc == O_WRONLY || acc == O_RDWR) want |= 2;
  if (!may_open(de, want)) return ERR_PTR<kproc_file>(-EACCES);
  // Holds off the rundown while proc_open runs without the lock.
  if (!use_pde(de)) return ERR_PTR<kproc_file>(-ENOENT);
  kproc_file* f = new kproc_file{};
  f->de = de;
  // The file's own reference, so the caller may put the one it got from kproc_lookup right after
  // opening.
  kproc_get(de);
  f->i.i_mode = de->mode;
  f->i.i_ino = de->ino;
  f->i.i_nlink = 1;
  f->i.i_private = de;
  f->f.f_inode = &f->i;
  f->f.f_flags = (unsigned int)flags;
  f->f.f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  if (want & 4) f->f.f_mode |= FMODE_READ;
  if (want & 2) f->f.f_mode |= FMODE_WRITE;
  f->f.f_hostfd = -1;
  int err = 0;
  if (de->ops && de->ops->proc_open) err = de->ops->proc_open(&f->i, &f->f);
  if (!err) {
    std::lock_guard<std::mutex> g(g_lock);
    de->openers.push_back(f);
  }
  // Must follow the insertion into openers: a removal waiting on this count then finds the file
  // and releases it. A failed open is never listed, so its proc_release does not run.
  unuse_pde(de);
  if (err) {
    kproc_put(de);
    delete f;
    return ERR_PTR<kproc_file>(err < 0 ? err : -EIO);
  }
  g_open_files.fetch_add(1);
  return f;
}

// Starts an operation on an open file; false once the file or its entry is gone.
static bool use_file(kproc_file* f) {
  std::lock_guard<std::mutex> g(g_lock);
  // Tested under the same lock that removal holds when it sets removed, so an operation is either
  // refused or counted in in_use.
  if (f->closing || f->de->removed) return false;
  f->de->in_use++;
  return true;
}

ssize_t kproc_read(struct kproc_file* f, char* buf, size_t n, loff_t off) {
  if (!(f->f.f_mode & FMODE_READ)) return -EBADF;
  if (!use_file(f)) return -EIO;
  // Also the result when the entry has no proc_read. The position is stored only on success.
  ssize_t ret = -EIO;
  loff_t pos = off;
  if (f->de->ops && f->de->ops->proc_read) ret = f->de->ops->proc_read(&f->f, buf, n, &pos);
  if (ret >= 0) f->f.f_pos = pos;
  unuse_pde(f->de);
  return ret;
}

ssize_t kproc_write(struct kproc_file* f, const char* buf, size_t n, loff_t off) {
  if (!(f->f.f_mode & FMODE_WRITE)) return -EBADF;
  if (!use_file(f)) return -EIO;
  ssize_t ret = -EIO;
  loff_t pos = off;
  if (f->de->ops && f->de->ops->proc_write) ret = f->de->ops->proc_write(&f->f, buf, n, &pos);
  if (ret >= 0) f->f.f_pos = pos;
  unuse_pde(f->de);
  return ret;
}

void kproc_release(struct kproc_file* f) {
  if (!f) return;
  proc_dir_entry* de = f->de;
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!f->closing) {
      f->closing = true;
      // Counted directly rather than through use_file, which would refuse a removed entry, and the
      // file has to be released in that case too. No other call may be using f, since it is
      // deleted below.
      de->in_use++;
      mine = true;
    }
  }
  if (mine) {
    if (de->ops && de->ops->proc_release) de->ops->proc_release(&f->i, &f->f);
    {
      std::lock_guard<std::mutex> g(g_lock);
      f->released = true;
      de->openers.remove(f);
    }
    unuse_pde(de);
  } else {
    // The entry's removal is releasing this file; wait for it to finish.
    wait_event(tree().wq, file_released(f));
  }
  kproc_put(de);
  delete f;
  g_open_files.fetch_sub(1);
}

int kproc_read_text(const char* path, std::string* out) {
  struct proc_dir_entry* de = kproc_lookup(path);
  if (!de) return -ENOENT;
  struct kproc_file* f = kproc_open(de, O_RDONLY);
  kproc_put(de);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  out->clear();
  char buf[4096];
  loff_t off = 0;
  ssize_t n;
  // The offset advances by the bytes returned until a read gives 0. If a later read fails, out
  // keeps the text gathered so far and the error is returned.
  while ((n = kproc_read(f, buf, sizeof(buf), off)) > 0) {
    out->append(buf, (size_t)n);
    off += n;
  }
  kproc_release(f);
  return n < 0 ? (int)n : 0;
}

ssize_t kproc_write_text(const char* path, const char* text, size_t len) {
  struct proc_dir_entry* de = kproc_lookup(path);
  if (!de) return -ENOENT;
  struct kproc_file* f = kproc_open(de, O_WRONLY);
  kproc_put(de);
  if (IS_ERR(f)) return PTR_ERR(f);
  // One write at offset 0, with no retry: the result may be less than len, or a negative error.
  ssize_t n = kproc_write(f, text, len, 0);
  kproc_release(f);
  return n;
}
