// Kernel file access over host descriptors, and the registry of file system types.
#include "kernel/fs.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kernel/host/kfault.h"
#include "kernel/host/path_redirect.h"

// Opens host files as kernel file objects and keeps a linked list of file system types. filp_open
// wraps a host descriptor in a file that kernel_read and kernel_write use until filp_close frees
// it. Failure rules and path redirects, set through the kfault_ and kfs_ functions, are consulted
// on the way in. g_open_lock guards the per-path tables, while g_fs_lock guards the type list and
// its two failure rules.
struct module __this_module = {"qelt"};

namespace {

struct fault_rule {
  int err = 0;
  int count = 0;  // < 0: until cleared
};

// Takes one failure from a rule; returns the errno to fail with, or 0.
int fault_take(fault_rule& r) {
  // A rule of {-5, 2} yields -5 twice, then 0. Callers return err unchanged, so it must already be
  // negative.
  if (r.count == 0) return 0;
  if (r.count > 0) r.count--;
  return r.err;
}

std::mutex g_open_lock;
std::map<std::string, fault_rule> g_open_faults;
std::map<std::string, std::string> g_redirects;

// A file from filp_open and its inode, allocated together.
struct host_file {
  struct file f;
  struct inode i;
};

std::mutex g_fs_lock;
struct file_system_type* g_fs_list;
fault_rule g_reg_fault;
fault_rule g_unreg_fault;

// Returns the link rather than the type: the one pointing at the match, or the final null link,
// through which register_filesystem appends. The caller holds g_fs_lock.
struct file_system_type** find_fs(const char* name) {
  struct file_system_type** p = &g_fs_list;
  for (; *p; p = &(*p)->next)
    if (strcmp((*p)->name, name) == 0) break;
  return p;
}

}  // namespace

struct file* filp_open(const char* filename, int flags, umode_t mode) {
  if (!filename || !*filename) return ERR_PTR<struct file>(-ENOENT);
  std::string path = filename;
  {
    std::lock_guard<std::mutex> g(g_open_lock);
    // Failure rules match the path as the caller spelled it, before any redirect. The redirect is
    // then applied once, so its target is not looked up again.
    auto f = g_open_faults.find(path);
    if (f != g_open_faults.end()) {
      int err = fault_take(f->second);
      if (err) return ERR_PTR<struct file>(err);
    }
    auto r = g_redirects.find(path);
    if (r != g_redirects.end()) path = r->second;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ERR_PTR<struct file>(-errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return ERR_PTR<struct file>(-err);
  }
  host_file* hf = new host_file{};
  hf->i.i_mode = (umode_t)st.st_mode;
  hf->i.i_uid = kuid_t{st.st_uid};
  hf->i.i_gid = kgid_t{st.st_gid};
  hf->i.i_ino = (unsigned long)st.st_ino;
  hf->i.i_nlink = (unsigned int)st.st_nlink;
  hf->i.i_size = st.st_size;
  hf->f.f_inode = &hf->i;
  hf->f.f_flags = (unsigned int)flags;
  // O_RDONLY is zero on Linux, so access is compared as a value instead of tested as a bit.
  int acc = flags & O_ACCMODE;
  hf->f.f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  if (acc == O_RDONLY || acc == O_RDWR) hf->f.f_mode |= FMODE_READ;
  if (acc == O_WRONLY || acc == O_RDWR) hf->f.f_mode |= FMODE_WRITE;
  hf->f.f_hostfd = fd;
  return &hf->f;
}

ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos) {
  if (IS_ERR_OR_NULL(file)) return -EBADF;
  if (!(file->f_mode & FMODE_READ)) return -EBADF;
  // With *pos at 100 and 20 bytes left in the file, a read of 50 returns 20 and leaves *pos at
  // 120.
  loff_t* p = pos ? pos : &file->f_pos;
  if (*p < 0) return -EINVAL;
  if (file->f_hostfd < 0) {
    if (!file->f_op || !file->f_op->read) return -EINVAL;
    return file->f_op->read(file, static_cast<char*>(buf), count, p);
  }
  ssize_t n;
  do {
    // pread leaves the descriptor's own offset alone, so the position lives only in *p.
    n = ::pread(file->f_hostfd, buf, count, *p);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  *p += n;
  return n;
}

ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos) {
  if (IS_ERR_OR_NULL(file)) return -EBADF;
  if (!(file->f_mode & FMODE_WRITE)) return -EBADF;
  loff_t* p = pos ? pos : &file->f_pos;
  if (*p < 0) return -EINVAL;
  if (file->f_hostfd < 0) {
    if (!file->f_op || !file->f_op->write) return -EINVAL;
    return file->f_op->write(file, static_cast<const char*>(buf), count, p);
  }
  ssize_t n;
  do {
    // An O_APPEND file writes at its end whatever the position says, as the kernel does.
    n = (file->f_flags & O_APPEND) ? ::write(file->f_hostfd, buf, count) : ::pwrite(file->f_hostfd, buf, count, *p);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  *p += n;
  return n;
}

int filp_close(struct file* file, fl_owner_t) {
  // Only files of filp_open are closed here; other files belong to their own layer.
  if (IS_ERR_OR_NULL(file) || file->f_hostfd < 0) return -EBADF;
  int ret = 0;
  // Linux releases the descriptor even on EINTR, and a retry could close a number another thread
  // has just been given.
  if (::close(file->f_hostfd) != 0 && errno != EINTR) ret = -errno;
  delete container_of(file, host_file, f);
  return ret;
}

int register_filesystem(struct file_system_type* fs) {
  if (!fs || !fs->name || !*fs->name || strchr(fs->name, '.')) return -EINVAL;
  std::lock_guard<std::mutex> g(g_fs_lock);
  if (int err = fault_take(g_reg_fault)) return err;
  // A non-null next means the type is already linked. The last type in the list has a null next,
  // and the name search below catches that one.
  if (fs->next) return -EBUSY;
  struct file_system_type** p = find_fs(fs->name);
  if (*p) return -EBUSY;
  *p = fs;
  return 0;
}

int unregister_filesystem(struct file_system_type* fs) {
  if (!fs) return -EINVAL;
  std::lock_guard<std::mutex> g(g_fs_lock);
  if (int err = fault_take(g_unreg_fault)) return err;
  // Matches by address, so a different type with the same name is not removed.
  for (struct file_system_type** p = &g_fs_list; *p; p = &(*p)->next) {
    if (*p == fs) {
      *p = fs->next;
      // Needed for a later registration, which refuses a type whose next is set.
      fs->next = nullptr;
      return 0;
    }
  }
  return -EINVAL;
}

struct file_system_type* get_fs_type(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(g_fs_lock);
  return *find_fs(name);
}

void put_filesystem(struct file_system_type*) {}

void kfault_fail_filp_open(const char* path, int err, int count) {
  std::lock_guard<std::mutex> g(g_open_lock);
  // Replaces any earlier rule for this path, including its remaining count.
  g_open_faults[path] = fault_rule{err, count};
}

void kfault_fail_register_filesystem(int err, int count) {
  std::lock_guard<std::mutex> g(g_fs_lock);
  g_reg_fault = fault_rule{err, count};
}

void kfault_fail_unregister_filesystem(int err, int count) {
  std::lock_guard<std::mutex> g(g_fs_lock);
  g_unreg_fault = fault_rule{err, count};
}

// Path redirects survive this call. The inner block releases g_open_lock before g_fs_lock is
// taken, so the two are not held together.
void kfault_clear_fs() {
  {
    std::lock_guard<std::mutex> g(g_open_lock);
    g_open_faults.clear();
  }
  std::lock_guard<std::mutex> g(g_fs_lock);
  g_reg_fault = fault_rule{};
  g_unreg_fault = fault_rule{};
}

void kfs_set_path_redirect(const char* from, const char* to) {
  std::lock_guard<std::mutex> g(g_open_lock);
  if (!to || !*to)
    g_redirects.erase(from);
  else
    g_redirects[from] = to;
}

void kfs_clear_path_redirects() {
  std::lock_guard<std::mutex> g(g_open_lock);
  g_redirects.clear();
}
