// FUSE operations over the kernel's /proc tree (kernel/proc_fs.h).
#include "host/lib/proc_bridge.h"

#include <cerrno>
#include <cstring>

#include "host/lib/fuse_task.h"
#include "kernel/host/kproc.h"
#include "kernel/proc_fs.h"

namespace {

// The entry at a FUSE path, with a reference the caller drops.
struct pde_ref {
  struct proc_dir_entry* de;
  explicit pde_ref(const char* path) : de(kproc_lookup(path)) {}
  ~pde_ref() {
    if (de) kproc_put(de);
  }
  pde_ref(const pde_ref&) = delete;
  pde_ref& operator=(const pde_ref&) = delete;
};

void* bridge_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Entries come and go with mounts, and every read renders anew: cache nothing.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->direct_io = 1;
  return nullptr;
}

int bridge_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  qelt_host_task_from_request();
  pde_ref r(path);
  if (!r.de) return -ENOENT;
  struct kproc_attr a;
  kproc_getattr(r.de, &a);
  memset(st, 0, sizeof(*st));
  st->st_mode = a.mode;
  st->st_ino = a.ino;
  st->st_nlink = a.nlink;
  st->st_uid = a.uid.val;
  st->st_gid = a.gid.val;
  st->st_size = 0;  // /proc files have no size until read
  st->st_blksize = 4096;
  return 0;
}

int bridge_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
                   enum fuse_readdir_flags) {
  qelt_host_task_from_request();
  pde_ref r(path);
  if (!r.de) return -ENOENT;
  std::vector<std::string> names;
  int err = kproc_list(r.de, &names);
  if (err) return err;
  filler(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
  filler(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
  for (const std::string& n : names)
    if (filler(buf, n.c_str(), nullptr, 0, (enum fuse_fill_dir_flags)0)) break;
  return 0;
}

bool wants_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Writers of the tree: uid 0 or gid 0, on top of the entry's mode bits, so that no local user
// changes a tunable whatever the modes say.
bool may_write(uid_t uid) { return uid == 0 || current->fsgid.val == 0; }

int bridge_open(const char* path, struct fuse_file_info* fi) {
  uid_t uid = qelt_host_task_from_request();
  if (wants_write(fi->flags) && !may_write(uid)) return -EACCES;
  pde_ref r(path);
  if (!r.de) return -ENOENT;
  if (wants_write(fi->flags)) {
    // Views have no write bit: refuse at open, as a read-only file would be refused.
    struct kproc_attr a;
    kproc_getattr(r.de, &a);
    if (!(a.mode & 0222)) return -EACCES;
  }
  struct kproc_file* f = kproc_open(r.de, fi->flags & (O_ACCMODE | O_APPEND | O_NONBLOCK));
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  fi->fh = reinterpret_cast<uint64_t>(f);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int bridge_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  qelt_host_task_from_request();
  ssize_t n = kproc_read(reinterpret_cast<struct kproc_file*>(fi->fh), buf, size, off);
  return (int)n;
}

int bridge_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  uid_t uid = qelt_host_task_from_request();
  if (!may_write(uid)) return -EACCES;
  ssize_t n = kproc_write(reinterpret_cast<struct kproc_file*>(fi->fh), buf, size, off);
  return (int)n;
}

// "echo 1 > tunable" opens with O_TRUNC; a /proc file has nothing to truncate.
int bridge_truncate(const char* path, off_t, struct fuse_file_info*) {
  uid_t uid = qelt_host_task_from_request();
  pde_ref r(path);
  if (!r.de) return -ENOENT;
  struct kproc_attr a;
  kproc_getattr(r.de, &a);
  if (S_ISDIR(a.mode)) return -EISDIR;
  if (!may_write(uid) || !(a.mode & 0222)) return -EACCES;
  return 0;
}

int bridge_release(const char*, struct fuse_file_info* fi) {
  qelt_host_task_from_request();
  kproc_release(reinterpret_cast<struct kproc_file*>(fi->fh));
  return 0;
}

struct fuse_operations make_ops() {
  struct fuse_operations ops = {};
  ops.init = bridge_init;
  ops.getattr = bridge_getattr;
  ops.readdir = bridge_readdir;
  ops.open = bridge_open;
  ops.read = bridge_read;
  ops.write = bridge_write;
  ops.truncate = bridge_truncate;
  ops.release = bridge_release;
  return ops;
}

const struct fuse_operations g_bridge_ops = make_ops();

}  // namespace

const struct fuse_operations* qelt_proc_bridge_ops() { return &g_bridge_ops; }
