// Cached files: the record, its local copy below the cache directory, the load and the reads.
#include "source/fs/pcc_file.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/namei.h"
#include "kernel/slab.h"
#include "kernel/stat.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/vector/list_vec.h"
#include "source/common/net/msg/ops_state.h"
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

// Keeps a private on-disk copy of a cluster file for one user and serves reads from it. A record
// moves from INIT to LOADING when pcc_file_loadfile starts copying chunks, then to LOAD, or to
// DIRTY on failure. pcc_file_readfile takes the state and the count of loaded bytes together under
// stat_lock and reads only what that count covers. Load and reads share one open file, counted by
// pcc_file_getfd and pcc_file_putfd under the record's mutex. pcc_file_init must run first, in the
// context of the user who is to own the copy.
const char pcc_file_statStr[4][16] = {"INIT", "LOADING", "LOAD", "DIRTY"};

// The cast to u32 turns a negative value into a large one, so a single comparison keeps both ends
// of the range inside the table.
static const char* __pcc_stat_name(enum pcc_file_stat s) { return (u32)s < 4 ? pcc_file_statStr[s] : "UNKNOWN"; }

// The record's memory must be zeroed, or have gone through pcc_file_uninit, because the old entry
// pointers are tested before they are overwritten. The caller starts with the one reference set
// here.
void pcc_file_init(struct pcc_file* file, const struct entry_info* ei, struct app* client) {
  if (file->entry.peid || file->entry.eid || file->entry.name) qelt_notice_once("memleak here\n");
  file->client = client;
  qelt_entry_info_copy(&file->entry, ei);
  if (convert_entry_id_to_u32(ei->eid, &file->eid_u32)) file->eid_u32 = {};
  spin_lock_init(&file->stat_lock);
  file->refs.store(1);
  mutex_init(&file->mutex);
  file->open_count.store(0);
  file->local_file = nullptr;
  // The calling task's filesystem ids become the copy's owner. They later choose the user
  // directory, decide which existing entries are accepted and are the target of every chown, so
  // this must not run under the cache's own credentials.
  file->uid = current_fsuid().val;
  file->gid = current_fsgid().val;
  file->loaded_bytes = 0;
  file->fileStat = PCC_FILE_INIT;
  file->load_size = -1;
}

// Clearing the entry after freeing its strings keeps a second uninit from seeing stale pointers
// and lets pcc_file_init reuse the record without its leak notice.
void pcc_file_uninit(struct pcc_file* file) {
  qelt_entry_info_copy_free(&file->entry);
  file->entry = {};
}

void pcc_file_get(struct pcc_file* file) {
  file->refs.fetch_add(1);
  qelt_debug("et file: %s, filename: %s", file->entry.eid, file->entry.name);
}

// Returns true to the one caller that dropped the last reference; nothing is freed here. The debug
// line comes before the decrement because another holder may release the record as soon as this
// reference is gone.
bool pcc_file_put(struct pcc_file* file) {
  qelt_debug("put file: %s, filename: %s", file->entry.eid, file->entry.name);
  return file->refs.fetch_sub(1) == 1;
}

// The caller must hold stat_lock; the function neither takes nor releases it. DIRTY is final here,
// and only pcc_file_init, which writes the field directly, leads out of it.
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

// The result is a snapshot that may be outdated once the lock is released. Code that needs the
// state to agree with loaded_bytes must read both under one hold of stat_lock, as
// pcc_file_readfile does.
enum pcc_file_stat pcc_file_get_stat(struct pcc_file* file) {
  spin_lock(&file->stat_lock);
  enum pcc_file_stat s = file->fileStat;
  spin_unlock(&file->stat_lock);
  return s;
}

// LOADING counts as ready because the part already copied can be read; whether a given range is
// covered is decided in pcc_file_readfile.
bool pcc_file_stat_ready(struct pcc_file* file) {
  enum pcc_file_stat s = pcc_file_get_stat(file);
  return s == PCC_FILE_LOADING || s == PCC_FILE_LOAD;
}

// --- the local copy -----------------------------------------------------------------------------

static struct pcc_mgr* __pcc_mgr(struct pcc_file* file) { return file->client->pcc_mgr; }

// Names below the cache directory come from the cluster: each must be one plain component.
static bool __pcc_name_ok(const char* name) {
  // A slash would make the name more than one component, and 255 bytes is the usual Linux limit
  // for one component.
  if (!name || !name[0] || strlen(name) > 255 || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// What a user planted in place of our entries, or removed of them, in their own tree is refused
// as a miss, never as a broken disk (-ESTALE: the name went to another file since the lookup).
static int __pcc_refusal(int err) {
  // For example, -ELOOP becomes -EINVAL, which pcc_file_loadfile reports as QELT_STATUS_INTERNAL,
  // while -ENOSPC passes through unchanged and is reported there as QELT_STATUS_IO.
  return (err == -ELOOP || err == -ENOTDIR || err == -EISDIR || err == -EEXIST || err == -EPERM || err == -EXDEV ||
          err == -ENOENT || err == -ESTALE)
             ? -EINVAL
             : err;
}

// The path is built on the stack without taking references, so the caller must hold both the mount
// and the dentry during the call.
static int __pcc_getattr(struct vfsmount* mnt, struct dentry* dentry, struct kstat* st) {
  struct path p = {mnt, dentry};
  return vfs_getattr(&p, st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
}

// Gives the entry to the record's user, as chown does (set-id bits of a file are cleared).
static int __pcc_file_chown(struct pcc_file* file, struct dentry* dentry) {
  struct iattr ia = {};
  ia.ia_valid = ATTR_UID | ATTR_GID;
  ia.ia_uid = kuid_t{file->uid};
  ia.ia_gid = kgid_t{file->gid};
  // notify_change requires the inode's lock. When __pcc_open_copy calls this it already holds the
  // parent directory's lock, so the order is parent first, then child.
  inode_lock(d_inode(dentry));
  int r = notify_change(&nop_mnt_idmap, dentry, &ia, nullptr);
  inode_unlock(d_inode(dentry));
  if (r) qelt_err("ccf chown failed, err: %d", r);
  return r;
}

// The child name of parent under parent's lock, made a directory (0700) when it is missing and
// create is set: referenced, positive, or ERR_PTR. *made tells whether it was made here.
static struct dentry* __pcc_lookup_dir(struct dentry* parent, const char* name, bool create, bool* made) {
  struct inode* dir = d_inode(parent);
  *made = false;
  // Lookup and mkdir both need the parent's lock, and holding it across the two keeps the negative
  // dentry valid as the target of the mkdir.
  inode_lock(dir);
  struct dentry* d = lookup_one_len(name, parent, (int)strlen(name));
  // A second round when the user made the name meanwhile: theirs is looked up and checked.
  for (int round = 0; round < 2 && !IS_ERR(d) && d_really_is_negative(d); round++) {
    int r = create ? vfs_mkdir(&nop_mnt_idmap, dir, d, 0700) : -ENOENT;
    // A filesystem may report success and still leave this dentry negative; that is turned into an
    // error so that callers can rely on a positive result.
    if (!r && d_really_is_negative(d)) r = -ENOENT;
    if (!r) {
      *made = true;
      break;
    }
    dput(d);
    // Only -EEXIST in the first round leads to a new lookup. If that finds an entry, the loop ends
    // with *made still false, so the caller applies the full owner check; if it is negative again,
    // the second mkdir either succeeds or its error is returned.
    d = r == -EEXIST && round == 0 ? lookup_one_len(name, parent, (int)strlen(name)) : ERR_PTR<struct dentry>(r);
    if (IS_ERR(d) && create) qelt_err("openfile failed to mkdir: %s, err: %ld", name, (long)r);
  }
  inode_unlock(dir);
  return d;
}

// A directory of the user's tree, found below parent and given to the user: it must be a
// directory of the cache's device owned by the user (or just made by us). Referenced.
static struct dentry* __pcc_open_user_dir(struct pcc_file* file, struct vfsmount* mnt, struct dentry* parent,
                                          const char* name, u64 dev, bool create) {
  if (!__pcc_name_ok(name)) return ERR_PTR<struct dentry>(-EINVAL);
  bool made = false;
  struct dentry* d = __pcc_lookup_dir(parent, name, create, &made);
  if (IS_ERR(d)) return d;
  struct kstat st;
  int r = __pcc_getattr(mnt, d, &st);
  // A directory made just now still belongs to root until the chown below, so owner 0 is accepted
  // only together with made. An existing directory owned by root is refused unless the record's
  // user is root.
  if (!r && (!S_ISDIR(st.mode) || st.dev != dev || !(st.uid.val == file->uid || (made && st.uid.val == 0)))) {
    qelt_warn("refused local cache directory: %s, uid: %u, owner: %u", name, file->uid, st.uid.val);
    r = -EPERM;
  }
  // The chown also runs on a directory that already existed, which brings its group in line with
  // the record.
  if (!r && __pcc_file_chown(file, d)) r = -EINVAL;
  if (r) {
    dput(d);
    return ERR_PTR<struct dentry>(r);
  }
  return d;
}

// The parent-entry directory of the copy, referenced, with the mount in *mnt; ERR_PTR. *at_root
// says whether the cache directory itself failed, rather than the user's tree below it.
static struct dentry* __pcc_open_parent_dir(struct pcc_file* file, bool create, struct vfsmount** mnt, u64* dev,
                                            bool* at_root = nullptr) {
  struct path root;
  int r = pcc_mgr_root_path(__pcc_mgr(file), &root, dev);
  if (at_root) *at_root = r != 0;
  if (r) return ERR_PTR<struct dentry>(r);
  *mnt = root.mnt;
  // The copy lies two levels below the cache directory: a directory named from uid and gen, then
  // one named by peid, which holds the file named by eid. Both levels pass the same checks.
  char uname[32];
  pcc_user_dir_name(file->uid, file->gen, uname, sizeof(uname));
  struct dentry* udir = __pcc_open_user_dir(file, root.mnt, root.dentry, uname, *dev, create);
  path_put(&root);
  if (IS_ERR(udir)) return udir;
  struct dentry* pdir = __pcc_open_user_dir(file, *mnt, udir, file->entry.peid, *dev, create);
  // The child dentry keeps its parent alive, so the reference on the user directory can be dropped
  // whether or not the second lookup succeeded.
  dput(udir);
  return pdir;
}

// Requiring exactly one link refuses a file that is also reachable under another name, where
// loading the copy would overwrite data outside the cache.
static bool __pcc_copy_ok(const struct kstat* st, u32 uid, u64 dev) {
  return S_ISREG(st->mode) && st->nlink == 1 && st->uid.val == uid && st->dev == dev;
}

// The copy itself, opened read-write: a regular file of the cache's device with one link, owned
// by the user.
static struct file* __pcc_open_copy(struct pcc_file* file, struct vfsmount* mnt, struct dentry* pdir, u64 dev,
                                    bool create) {
  const char* name = file->entry.eid;
  if (!__pcc_name_ok(name)) return ERR_PTR<struct file>(-EINVAL);
  struct inode* dir = d_inode(pdir);
  // The directory stays locked over lookup, create and chown, so a new file has its final owner
  // before anyone else can look it up under this lock.
  inode_lock(dir);
  struct dentry* d = lookup_one_len(name, pdir, (int)strlen(name));
  bool made = false;
  int r = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
  if (!r && d_really_is_negative(d)) {
    r = create ? vfs_create(&nop_mnt_idmap, dir, d, 0600, true) : -ENOENT;
    if (!r && d_really_is_negative(d)) r = -ENOENT;
    if (r && create) qelt_err("openfile failed to create file: %s, err: %ld", name, (long)r);
    if (!r && __pcc_file_chown(file, d)) r = -EINVAL;
    made = !r;
  }
  inode_unlock(dir);
  if (r) {
    if (!IS_ERR(d)) dput(d);
    return ERR_PTR<struct file>(r);
  }
  struct kstat pre;
  // A file made above was created and handed over under the directory lock, so only one that
  // already existed is checked, once before the open and once after it.
  if (!made) {
    r = __pcc_getattr(mnt, d, &pre);
    if (!r && !__pcc_copy_ok(&pre, file->uid, dev)) {
      qelt_warn("refused local cache file: %s, uid: %u", name, file->uid);
      r = -EPERM;
    }
    if (r) {
      dput(d);
      return ERR_PTR<struct file>(r);
    }
  }
  struct path p = {mnt, d};
  // Opened with the credentials that pcc_file_getfd put in place, and read-write because the load
  // and the reads share this one file. The open file holds its own references, so the dentry is
  // dropped right after.
  struct file* f = dentry_open(&p, O_RDWR, current_cred());
  dput(d);
  if (IS_ERR(f)) {
    qelt_err("openfile failed to open file: %s, err: %d", name, (int)PTR_ERR(f));
    return f;
  }
  qelt_debug("open file: %s, file: %p", name, (void*)f);
  if (!made) {
    // Linked or given away between the check and the open.
    struct kstat st;
    r = vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
    if (r || !__pcc_copy_ok(&st, file->uid, dev) || st.ino != pre.ino) {
      qelt_warn("refused local cache file: %s, uid: %u", name, file->uid);
      fput(f);
      return ERR_PTR<struct file>(r ? r : -EPERM);
    }
  }
  return f;
}

// The first caller opens the copy and later ones only raise the count; create has no effect while
// it is open. The mutex is held during the open, so concurrent callers wait and share the result.
// Each return of 0 needs one pcc_file_putfd; an error leaves the count untouched.
int pcc_file_getfd(struct pcc_file* file, bool create) {
  mutex_lock(&file->mutex);
  if (file->open_count.load() > 0) {
    file->open_count.fetch_add(1);
    mutex_unlock(&file->mutex);
    return 0;
  }
  const struct cred* old = pcc_mgr_override_creds(__pcc_mgr(file));
  u64 dev = 0;
  bool at_root = false;
  struct vfsmount* mnt = nullptr;
  struct dentry* pdir = __pcc_open_parent_dir(file, create, &mnt, &dev, &at_root);
  struct file* f = IS_ERR(pdir) ? ERR_PTR<struct file>(PTR_ERR(pdir)) : __pcc_open_copy(file, mnt, pdir, dev, create);
  if (!IS_ERR(pdir)) dput(pdir);
  pcc_mgr_revert_creds(old);
  if (IS_ERR(f)) {
    int err = (int)PTR_ERR(f);
    // Errors of the cache directory itself keep their code so that a disk fault stays visible.
    // -ENOENT from the root is returned as it is, while -ENOENT from the user's tree becomes
    // -EINVAL.
    if (!at_root) err = __pcc_refusal(err);
    qelt_warn("failed to open local cache file: %s, err: %d", file->entry.eid, err);
    mutex_unlock(&file->mutex);
    return err;
  }
  file->local_file = f;
  file->open_count.store(1);
  qelt_debug("get file: %s, file: %p", file->entry.eid, (void*)f);
  mutex_unlock(&file->mutex);
  return 0;
}

// The last user closes the file and clears the pointer, both under the mutex, so the next
// pcc_file_getfd opens the copy afresh.
void pcc_file_putfd(struct pcc_file* file) {
  mutex_lock(&file->mutex);
  qelt_debug("put file: %s, file: %p", file->entry.eid, (void*)file->local_file);
  if (file->open_count.load() > 0 && file->open_count.fetch_sub(1) == 1) {
    qelt_debug("close file: %s, file: %p", file->entry.eid, (void*)file->local_file);
    fput(file->local_file);
    file->local_file = nullptr;
  }
  mutex_unlock(&file->mutex);
}

// Directories are looked up without creating them, and a missing one counts as success since there
// is then no copy to remove. Users who still have the copy open can go on reading it until their
// last pcc_file_putfd.
int pcc_file_unlink_local(struct pcc_file* file) {
  const struct cred* old = pcc_mgr_override_creds(__pcc_mgr(file));
  u64 dev = 0;
  struct vfsmount* mnt = nullptr;
  struct dentry* pdir = __pcc_open_parent_dir(file, false, &mnt, &dev);
  int ret;
  if (IS_ERR(pdir)) {
    ret = PTR_ERR(pdir) == -ENOENT ? 0 : (int)PTR_ERR(pdir);
  } else {
    ret = pcc_cleaner_unlink_file_directly("putFile", pdir, file->entry.eid) ? -EIO : 0;
    dput(pdir);
  }
  pcc_mgr_revert_creds(old);
  return ret;
}

// Returns the bytes read, 0 at the end of the file, or a negative error when the copy cannot serve
// the request. *pos moves only after a successful read.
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
    // With 10000 bytes loaded, a request for 4096 at 8192 is cut to 1808 in state LOAD.
    n = (size_t)min_t(s64, (s64)len, loaded - *pos);
    ok = true;
  } else if (st == PCC_FILE_LOADING) {
    // During a load the whole request must be covered, since a short result could be taken for the
    // end of the file. With 10000 bytes loaded, 4096 at 8192 would end at 12288 and is refused.
    ok = *pos + (s64)len <= loaded;
  }
  if (!ok) {
    qelt_debug("unreadable eid: %s file size: %zd, req_size: %zd req_pos: %llu stat: %s", file->entry.eid,
               (ssize_t)loaded, (ssize_t)len, (unsigned long long)*pos, __pcc_stat_name(st));
    return -EINVAL;
  }
  // A read must not create the copy: a new empty file would yield 0 bytes and look like the end of
  // the file.
  int err = pcc_file_getfd(file, false);
  if (err) {
    qelt_err("failed to get pcc file fd, eid: %s", file->entry.eid);
    return err;
  }
  if (!file->local_file) {
    qelt_notice_once("getfile and file is NULL\n");
    pcc_file_putfd(file);
    return -EINVAL;
  }
  qelt_debug("will read local cache eid: %s file: %s file size: %zd, req_size: %zd req_pos: %llu stat: %s",
             file->entry.eid, file->entry.name, (ssize_t)loaded, (ssize_t)n, (unsigned long long)*pos,
             __pcc_stat_name(st));
  loff_t at = *pos;
  ssize_t res = kernel_read(file->local_file, buf, n, &at);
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
  // This clock is monotonic, so setting the system time does not stretch or cut a retry window. 5
  // s and 250000000 ns give 5250.
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

// One chunk from the cluster, retried after an etag refresh while the window lasts.
static s64 __pcc_read_chunk(struct pcc_file* file, struct remote_io_info* rio, char* buf, size_t len, s64 off) {
  struct app* app = file->client;
  // The deadline is set anew for each chunk; a conn_rw_retry_sec of 10 allows 10000 ms. Only
  // -EREMCHG is retried, and the time is checked again after the refresh because that request may
  // itself take long.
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
    // When the refresh fails, the read's own -EREMCHG is returned rather than the refresh's error.
    if (qelt_ops_reqresp_refresh_etag(app, &file->entry, nullptr, rio->s3.s3_etag, etag, &size)) return r;
    // The new etag is stored in the caller's rio, so the chunks that follow use it as well.
    strscpy(rio->s3.s3_etag, etag, sizeof(rio->s3.s3_etag));
    if (__pcc_now_ms() > deadline) {
      qelt_info("pcc read timeout");
      return r;
    }
  }
}

// Returns 0 or an error status. A failed stat or open returns early and leaves the record's state
// as it was; after the open, every path runs through the common end, which closes the remote file,
// sets the state and frees the buffers.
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
    // A failed open may have filled some of these fields; rio started zeroed, so the ones it did
    // not reach are null, which kfree accepts.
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
  // Without a stripe pattern the chunk size is 0 and no buffer is allocated, so the load ends as
  // QELT_STATUS_INTERNAL but still closes the remote file.
  const u32 chunk = rio.pattern ? rio.pattern->stripe_size : 0;
  int result = 0;
  char* buf = chunk ? static_cast<char*>(os_kmalloc(chunk)) : nullptr;
  bool opened = false;
  if (!buf) {
    qelt_err("loadfile kmalloc of '%d' bytes failed. eid: %s", (int)chunk, file->entry.eid);
    result = QELT_STATUS_INTERNAL;
  } else {
    int err = pcc_file_getfd(file, true);
    if (err) {
      qelt_warn("loadfile file: %s, err: %d", file->entry.eid, err);
      result = err == -EINVAL ? QELT_STATUS_INTERNAL : QELT_STATUS_IO;
    } else {
      opened = true;
    }
  }
  if (opened) {
    // Size, version and state are published under one hold of the lock, so nobody who takes it
    // sees LOADING without the matching version.
    spin_lock(&file->stat_lock);
    file->load_size = (s64)est.size;
    file->load_version = version;
    pcc_file_set_stat_unlock(file, PCC_FILE_LOADING);
    spin_unlock(&file->stat_lock);
    s64 off = 0;
    s64 remaining = (s64)est.size;
    while (remaining > 0) {
      // With a size of 1200000 and a stripe of 524288, the chunks are 524288, 524288 and 151424
      // bytes.
      const size_t len = (size_t)min_t(s64, remaining, (s64)chunk);
      s64 r = __pcc_read_chunk(file, &rio, buf, len, off);
      // The size comes from the stat before the open, so a short read means the file no longer
      // matches it and the load fails. The cast keeps the comparison signed; otherwise a negative
      // error would pass as a huge length.
      if (r < (s64)len) {
        qelt_err("loadfile read remoting file failed. eid: %s", file->entry.eid);
        result = QELT_STATUS_INTERNAL;
        break;
      }
      // Asked again for each chunk, because the cache may have become invalid while the remote
      // read was waiting.
      if (!pcc_mgr_cache_valid(mgr)) {
        qelt_warn("local cache is readonly, mark it as IO ERROR");
        result = QELT_STATUS_INTERNAL;
        break;
      }
      pcc_mgr_upd_user_cache_stat(mgr, file->uid, (s64)len, PCC_STAT_CACHED);
      loff_t at = off;
      ssize_t w = kernel_write(file->local_file, buf, len, &at);
      if (w == (ssize_t)len) {
        off += (s64)len;
        remaining -= (s64)len;
        spin_lock(&file->stat_lock);
        // Raised only after the whole chunk has been written. Readers trust this count, so raising
        // it earlier would let them read bytes that are not in the copy yet.
        file->loaded_bytes = off;
        spin_unlock(&file->stat_lock);
        // Fullness matters only while data is left: a last chunk that fills the cache still
        // completes the load.
        if (remaining > 0 && pcc_mgr_is_cache_full(mgr)) {
          qelt_info("local cache is full");
          result = QELT_STATUS_NO_SPACE;
          break;
        }
        continue;
      }
      // A write that falls short is treated as lack of space; its bytes are not added to
      // loaded_bytes, so the readable part ends at the last complete chunk.
      if (w >= 0) {
        qelt_warn("loadFile need write: %zd, written: %zd", (ssize_t)len, w);
        result = QELT_STATUS_NO_SPACE;
      } else if (w == -EROFS) {
        qelt_warn("local cache is readonly, mark it as IO ERROR");
        result = QELT_STATUS_IO;
      } else if (w == -ENOSPC) {
        qelt_warn("local cache is full");
        result = QELT_STATUS_NO_SPACE;
      } else {
        qelt_warn("loadFile IO ERROR with res: %zd", w);
        result = QELT_STATUS_IO;
      }
      break;
    }
    pcc_file_putfd(file);
  }
  kfree(buf);
  // A failed close is only logged, since by then the result of the copy is settled. It must come
  // before the cleanup below, because the close still uses what rio points to.
  if (qelt_ops_reqresp_closefile(&file->entry, &rio, nullptr))
    qelt_err("loadfile failed to close file, entry info: %s", file->entry.eid);
  // Running out of space leaves the record in LOADING, so the chunks already copied stay readable.
  // Other failures make it DIRTY, and if something else marked it DIRTY during the load, even a
  // successful result does not change that.
  pcc_file_set_stat(file, result == 0                      ? PCC_FILE_LOAD
                          : result == QELT_STATUS_NO_SPACE ? PCC_FILE_LOADING
                                                           : PCC_FILE_DIRTY);
  bit_stor_uninit(&written);
  kfree((void*)rio.s3.s3_key);
  if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
  kfree((void*)rio.fh_id);
  qelt_debug("load file ret = %d, eid: %s", result, file->entry.eid);
  return result;
}
