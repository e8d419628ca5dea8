// Cached files: the record, its local copy below the cache directory, the load and the reads.
#include "source/fs/pcc_file.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/hostdir.h"
#include "kernel/slab.h"
#include "kernel/stat.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/vector/list_vec.h"
#include "source/common/storage/path_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/pcc_cleaner.h"
#include "source/fs/pcc_mgr.h"
#include "source/lib/bit_stor.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

const char pcc_file_statStr[4][16] = {"INIT", "LOADING", "LOAD", "DIRTY"};

static const char* __pcc_stat_name(enum pcc_file_stat s) { return (u32)s < 4 ? pcc_file_statStr[s] : "UNKNOWN"; }

void pcc_file_init(struct pcc_file* file, const struct entry_info* ei, struct app* client) {
  if (file->entry.peid || file->entry.eid || file->entry.name) qelt_notice_once("memleak here\n");
  file->client = client;
  qelt_entry_info_copy(&file->entry, ei);
  if (convert_entry_id_to_u32(ei->eid, &file->eid_u32)) file->eid_u32 = {};
  spin_lock_init(&file->stat_lock);
  file->refs.store(1);
  mutex_init(&file->mutex);
  file->open_count.store(0);
  file->local_fd = -1;
  file->uid = current_fsuid().val;
  file->gid = current_fsgid().val;
  file->loaded_bytes = 0;
  file->fileStat = PCC_FILE_INIT;
  file->load_size = -1;
}

void pcc_file_uninit(struct pcc_file* file) {
  qelt_entry_info_copy_free(&file->entry);
  file->entry = {};
}

void pcc_file_get(struct pcc_file* file) {
  file->refs.fetch_add(1);
  qelt_debug("et file: %s, filename: %s", file->entry.eid, file->entry.name);
}

bool pcc_file_put(struct pcc_file* file) {
  qelt_debug("put file: %s, filename: %s", file->entry.eid, file->entry.name);
  return file->refs.fetch_sub(1) == 1;
}

void pcc_file_set_stat_unlock(struct pcc_file* file, enum pcc_file_stat stat) {
  const enum pcc_file_stat old = file->fileStat;
  // A dropped or failed copy stays dropped, whatever a load still running finds afterwards.
  if (old == PCC_FILE_DIRTY) return;
  file->fileStat = stat;
  qelt_debug("eid: %X%04X%08X  set file stat %s to %s", file->eid_u32.first, file->eid_u32.middle, file->eid_u32.last,
             __pcc_stat_name(old), __pcc_stat_name(stat));
}

void pcc_file_set_stat(struct pcc_file* file, enum pcc_file_stat stat) {
  spin_lock(&file->stat_lock);
  pcc_file_set_stat_unlock(file, stat);
  spin_unlock(&file->stat_lock);
}

enum pcc_file_stat pcc_file_get_stat(struct pcc_file* file) {
  spin_lock(&file->stat_lock);
  enum pcc_file_stat s = file->fileStat;
  spin_unlock(&file->stat_lock);
  return s;
}

bool pcc_file_stat_ready(struct pcc_file* file) {
  enum pcc_file_stat s = pcc_file_get_stat(file);
  return s == PCC_FILE_LOADING || s == PCC_FILE_LOAD;
}

// --- the local copy -----------------------------------------------------------------------------

static struct pcc_mgr* __pcc_mgr(struct pcc_file* file) { return file->client->pcc_mgr; }

// Names below the cache directory come from the cluster: each must be one plain component.
static bool __pcc_name_ok(const char* name) {
  if (!name || !name[0] || strlen(name) > 255 || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// What a user planted in place of our entries, or removed of them, in their own tree is refused
// as a miss, never as a broken disk.
static int __pcc_refusal(int err) {
  return (err == -ELOOP || err == -ENOTDIR || err == -EISDIR || err == -EEXIST || err == -EPERM || err == -EXDEV ||
          err == -ENOENT)
             ? -EINVAL
             : err;
}

// A directory of the user's tree, opened below parent_fd and given to the user: it must be a
// directory of the cache's device owned by the user (or just made by us).
static int __pcc_open_user_dir(struct pcc_file* file, int parent_fd, const char* name, u64 dev, bool create) {
  if (!__pcc_name_ok(name)) return -EINVAL;
  bool made = false;
  int fd = host_dir_openat(parent_fd, name);
  if (fd == -ENOENT && create) {
    int r = host_mkdirat(parent_fd, name, 0700);
    if (r && r != -EEXIST) {
      qelt_err("openfile failed to mkdir: %s, err: %ld", name, (long)r);
      return r;
    }
    made = !r;
    fd = host_dir_openat(parent_fd, name);
  }
  if (fd < 0) return fd;
  struct host_stat st;
  int r = host_fstat(fd, &st);
  if (!r && (!S_ISDIR(st.mode) || st.dev != dev || !(st.uid == file->uid || (made && st.uid == 0)))) {
    qelt_warn("refused local cache directory: %s, uid: %u, owner: %u", name, file->uid, st.uid);
    r = -EPERM;
  }
  if (!r && host_fchown(fd, file->uid, file->gid)) {
    qelt_err("ccf chown failed, err: %d", -EINVAL);
    r = -EINVAL;
  }
  if (r) {
    host_close(fd);
    return r;
  }
  return fd;
}

// The parent-entry directory of the copy, opened; -errno. *at_root says whether the cache
// directory itself failed, rather than the user's tree below it.
static int __pcc_open_parent_dir(struct pcc_file* file, bool create, u64* dev, bool* at_root = nullptr) {
  int root = pcc_mgr_root_fd(__pcc_mgr(file), dev);
  if (at_root) *at_root = root < 0;
  if (root < 0) return root;
  char uname[32];
  pcc_user_dir_name(file->uid, file->gen, uname, sizeof(uname));
  int ufd = __pcc_open_user_dir(file, root, uname, *dev, create);
  host_close(root);
  if (ufd < 0) return ufd;
  int pfd = __pcc_open_user_dir(file, ufd, file->entry.peid, *dev, create);
  host_close(ufd);
  return pfd;
}

static bool __pcc_copy_ok(const struct host_stat* st, u32 uid, u64 dev) {
  return S_ISREG(st->mode) && st->nlink == 1 && st->uid == uid && st->dev == dev;
}

// The copy itself: a regular file of the cache's device with one link, owned by the user.
static int __pcc_open_copy(struct pcc_file* file, int pfd, u64 dev, bool create) {
  const char* name = file->entry.eid;
  if (!__pcc_name_ok(name)) return -EINVAL;
  struct host_stat pre;
  int r = host_fstatat(pfd, name, &pre);
  if (r == -ENOENT) {
    if (!create) return -ENOENT;
    int fd = host_file_openat(pfd, name, true, 0600);
    if (fd < 0) {
      qelt_err("openfile failed to create file: %s, err: %ld", name, (long)fd);
      return fd;
    }
    if (host_fchown(fd, file->uid, file->gid)) {
      qelt_err("ccf chown failed, err: %d", -EINVAL);
      host_close(fd);
      return -EINVAL;
    }
    return fd;
  }
  if (r) return r;
  if (!__pcc_copy_ok(&pre, file->uid, dev)) {
    qelt_warn("refused local cache file: %s, uid: %u", name, file->uid);
    return -EPERM;
  }
  int fd = host_file_openat(pfd, name, false, 0);
  if (fd < 0) {
    qelt_err("openfile failed to open file: %s, err: %d", name, fd);
    return fd;
  }
  struct host_stat st;
  r = host_fstat(fd, &st);
  if (r || !__pcc_copy_ok(&st, file->uid, dev) || st.ino != pre.ino) {
    qelt_warn("refused local cache file: %s, uid: %u", name, file->uid);
    host_close(fd);
    return r ? r : -EPERM;
  }
  return fd;
}

int pcc_file_getfd(struct pcc_file* file, bool create) {
  mutex_lock(&file->mutex);
  if (file->open_count.load() > 0) {
    file->open_count.fetch_add(1);
    mutex_unlock(&file->mutex);
    return 0;
  }
  u64 dev = 0;
  bool at_root = false;
  int fd = __pcc_open_parent_dir(file, create, &dev, &at_root);
  if (fd >= 0) {
    int pfd = fd;
    fd = __pcc_open_copy(file, pfd, dev, create);
    host_close(pfd);
  }
  if (fd < 0) {
    if (!at_root) fd = __pcc_refusal(fd);
    qelt_warn("failed to open local cache file: %s, err: %d", file->entry.eid, fd);
    mutex_unlock(&file->mutex);
    return fd;
  }
  file->local_fd = fd;
  file->open_count.store(1);
  qelt_debug("get file: %s, file: %d", file->entry.eid, fd);
  mutex_unlock(&file->mutex);
  return 0;
}

void pcc_file_putfd(struct pcc_file* file) {
  mutex_lock(&file->mutex);
  qelt_debug("put file: %s, file: %d", file->entry.eid, file->local_fd);
  if (file->open_count.load() > 0 && file->open_count.fetch_sub(1) == 1) {
    qelt_debug("close file: %s, file: %d", file->entry.eid, file->local_fd);
    host_close(file->local_fd);
    file->local_fd = -1;
  }
  mutex_unlock(&file->mutex);
}

int pcc_file_unlink_local(struct pcc_file* file) {
  u64 dev = 0;
  int pfd = __pcc_open_parent_dir(file, false, &dev);
  if (pfd < 0) return pfd == -ENOENT ? 0 : pfd;
  int failures = pcc_cleaner_unlink_file_directly("putFile", pfd, file->entry.eid);
  host_close(pfd);
  return failures ? -EIO : 0;
}

ssize_t pcc_file_readfile(struct pcc_file* file, char* buf, size_t len, loff_t* pos, loff_t isize) {
  spin_lock(&file->stat_lock);
  const enum pcc_file_stat st = file->fileStat;
  const s64 loaded = file->loaded_bytes;
  spin_unlock(&file->stat_lock);
  size_t n = len;
  bool ok = false;
  if (st == PCC_FILE_LOAD) {
    // Past the copy's end is the end of the file only when the copy holds the whole file.
    if (*pos >= loaded) return loaded >= isize ? 0 : -EINVAL;
    n = (size_t)min_t(s64, (s64)len, loaded - *pos);
    ok = true;
  } else if (st == PCC_FILE_LOADING) {
    ok = *pos + (s64)len <= loaded;
  }
  if (!ok) {
    qelt_debug("unreadable eid: %s file size: %zd, req_size: %zd req_pos: %llu stat: %s", file->entry.eid,
               (ssize_t)loaded, (ssize_t)len, (unsigned long long)*pos, __pcc_stat_name(st));
    return -EINVAL;
  }
  int err = pcc_file_getfd(file, false);
  if (err) {
    qelt_err("failed to get pcc file fd, eid: %s", file->entry.eid);
    return err;
  }
  if (file->local_fd < 0) {
    qelt_notice_once("getfile and file is NULL\n");
    pcc_file_putfd(file);
    return -EINVAL;
  }
  qelt_debug("will read local cache eid: %s file: %s file size: %zd, req_size: %zd req_pos: %llu stat: %s",
             file->entry.eid, file->entry.name, (ssize_t)loaded, (ssize_t)n, (unsigned long long)*pos,
             __pcc_stat_name(st));
  ssize_t res = host_pread(file->local_fd, buf, n, *pos);
  if (res < 0) {
    qelt_err("fail read local cache eid: %s file: %s file size: %zd, req_size: %zd req_pos: %llu res: %zd stat: %s",
             file->entry.eid, file->entry.name, (ssize_t)loaded, (ssize_t)n, (unsigned long long)*pos, res,
             __pcc_stat_name(st));
  } else {
    *pos += res;
    qelt_debug("succ read local cache eid: %s file: %s file size: %zd, req_size: %zd req_pos: %llu res: %zd stat: %s",
               file->entry.eid, file->entry.name, (ssize_t)loaded, (ssize_t)n, (unsigned long long)*pos, res,
               __pcc_stat_name(st));
  }
  pcc_file_putfd(file);
  return res;
}

// --- the load -----------------------------------------------------------------------------------

static u64 __pcc_now_ms() {
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

// One chunk from the cluster, retried after an etag refresh while the window lasts.
static s64 __pcc_read_chunk(struct pcc_file* file, struct remote_io_info* rio, char* buf, size_t len, s64 off) {
  struct app* app = file->client;
  const u64 deadline = __pcc_now_ms() + (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  for (;;) {
    s64 r = qelt_ops_reqresp_readfile(buf, len, off, rio, nullptr);
    if (r != -EREMCHG) return r;
    if (__pcc_now_ms() > deadline) {
      qelt_info("pcc read timeout");
      return r;
    }
    char etag[S3INFO_ETAG_LEN] = {};
    u64 size = 0;
    if (qelt_ops_reqresp_refresh_etag(app, &file->entry, nullptr, rio->s3.s3_etag, etag, &size)) return r;
    strscpy(rio->s3.s3_etag, etag, sizeof(rio->s3.s3_etag));
    if (__pcc_now_ms() > deadline) {
      qelt_info("pcc read timeout");
      return r;
    }
  }
}

int pcc_file_loadfile(struct pcc_file* file) {
  struct app* app = file->client;
  struct pcc_mgr* mgr = __pcc_mgr(file);
  struct entry_stat est = {};
  int st = qelt_ops_reqresp_stat_direct(app, &file->entry, &est);
  if (st) {
    qelt_err("loadfile stat failed. eid: %s", file->entry.eid);
    return st;
  }
  struct path_info pinfo = {};
  struct remote_io_info rio = {};
  rio.app = app;
  rio.access_flags = QELT_OPEN_READ;
  rio.path_info = &pinfo;
  // No highest-index word: the load's close must not tell the server that it wrote.
  rio.max_written_idx = nullptr;
  u64 version = 0;
  st = qelt_ops_reqresp_openfile(&file->entry, &rio, &version, nullptr);
  if (st) {
    qelt_err("loadfile open failed. eid: %s", file->entry.eid);
    kfree((void*)rio.fh_id);
    kfree((void*)rio.s3.s3_key);
    if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
    return st;
  }
  struct bit_stor written;
  bit_stor_init(&written);
  const struct uint16_vec* ids = rio.pattern ? rio.pattern->ops->get_stripe_osds(rio.pattern) : nullptr;
  bit_stor_set_size(&written, ids ? (u32)uint16_vec_size(ids) : 0);
  rio.written_targets = &written;
  const u32 chunk = rio.pattern ? rio.pattern->stripe_size : 0;
  int result = 0;
  char* buf = chunk ? static_cast<char*>(os_kmalloc(chunk)) : nullptr;
  bool opened = false;
  if (!buf) {
    qelt_err("loadfile kmalloc of '%d' bytes failed. eid: %s", (int)chunk, file->entry.eid);
    result = 1;
  } else {
    int err = pcc_file_getfd(file, true);
    if (err) {
      qelt_warn("loadfile file: %s, err: %d", file->entry.eid, err);
      result = err == -EINVAL ? 1 : 31;
    } else {
      opened = true;
    }
  }
  if (opened) {
    spin_lock(&file->stat_lock);
    file->load_size = (s64)est.size;
    file->load_version = version;
    pcc_file_set_stat_unlock(file, PCC_FILE_LOADING);
    spin_unlock(&file->stat_lock);
    s64 off = 0;
    s64 remaining = (s64)est.size;
    while (remaining > 0) {
      const size_t len = (size_t)min_t(s64, remaining, (s64)chunk);
      s64 r = __pcc_read_chunk(file, &rio, buf, len, off);
      if (r < (s64)len) {
        qelt_err("loadfile read remoting file failed. eid: %s", file->entry.eid);
        result = 1;
        break;
      }
      if (!pcc_mgr_cache_valid(mgr)) {
        qelt_warn("local cache is readonly, mark it as IO ERROR");
        result = 1;
        break;
      }
      pcc_mgr_upd_user_cache_stat(mgr, file->uid, (s64)len, PCC_STAT_CACHED);
      ssize_t w = host_pwrite(file->local_fd, buf, len, off);
      if (w == (ssize_t)len) {
        off += (s64)len;
        remaining -= (s64)len;
        spin_lock(&file->stat_lock);
        file->loaded_bytes = off;
        spin_unlock(&file->stat_lock);
        if (remaining > 0 && pcc_mgr_is_cache_full(mgr)) {
          qelt_info("local cache is full");
          result = 14;
          break;
        }
        continue;
      }
      if (w >= 0) {
        qelt_warn("loadFile need write: %zd, written: %zd", (ssize_t)len, w);
        result = 14;
      } else if (w == -EROFS) {
        qelt_warn("local cache is readonly, mark it as IO ERROR");
        result = 31;
      } else if (w == -ENOSPC) {
        qelt_warn("local cache is full");
        result = 14;
      } else {
        qelt_warn("loadFile IO ERROR with res: %zd", w);
        result = 31;
      }
      break;
    }
    pcc_file_putfd(file);
  }
  kfree(buf);
  if (qelt_ops_reqresp_closefile(&file->entry, &rio, nullptr))
    qelt_err("loadfile failed to close file, entry info: %s", file->entry.eid);
  pcc_file_set_stat(file, result == 0 ? PCC_FILE_LOAD : result == 14 ? PCC_FILE_LOADING : PCC_FILE_DIRTY);
  bit_stor_uninit(&written);
  kfree((void*)rio.s3.s3_key);
  if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
  kfree((void*)rio.fh_id);
  qelt_debug("load file ret = %d, eid: %s", result, file->entry.eid);
  return result;
}
