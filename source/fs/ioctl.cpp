// ioctl commands of files and directories. Every command waits for the metadata QoS of the
// file's directory first; copies between kernel and caller that fail give -EFAULT or -EINVAL by
// command, and the create commands check quota, permission and arguments before any request.
#include "source/fs/ioctl.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/uaccess.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/storage/file_event.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/fs/seqfs.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/create_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// The argument records are packed: their fields are copied by offset, never through a pointer
// to a member, which may be unaligned.
#define QELT_GET_FIELD(x, uarg, field)                                                                                 \
  ({                                                                                                                   \
    __typeof__((uarg)->field) __gf_val{};                                                                              \
    int __gf_err =                                                                                                     \
        copy_from_user(&__gf_val, (const char __user*)(uarg) + offsetof(__typeof__(*(uarg)), field), sizeof(__gf_val)) \
            ? -EFAULT                                                                                                  \
            : 0;                                                                                                       \
    (x) = __gf_val;                                                                                                    \
    __gf_err;                                                                                                          \
  })
// The value is converted to the field's own type before the copy, so exactly the field's size is
// written whatever the type of x. Like the reading macro it evaluates to 0 or -EFAULT, which lets
// callers chain several with ||.
#define QELT_PUT_FIELD(x, uarg, field)                                                                               \
  ({                                                                                                                 \
    __typeof__((uarg)->field) __pf_val = (x);                                                                        \
    copy_to_user((char __user*)(uarg) + offsetof(__typeof__(*(uarg)), field), &__pf_val, sizeof(__pf_val)) ? -EFAULT \
                                                                                                           : 0;      \
  })

#define QELT_IOC_TTY_TCGETS 0x5401u
#define QELT_IOC_TTY_TIOCGPGRP 0x540fu
#define QELT_IOC_TTY_TIOCGWINSZ 0x5413u
// Smallest non-zero chunk size a create command accepts: 64 KiB.
#define QELT_IOC_MIN_CHUNK 65536u
// Counts the terminating NUL, so the longest name accepted is 255 bytes.
#define QELT_IOC_NAME_MAX 256
// The two type numbers match DT_REG and DT_LNK of directory entries.
#define QELT_IOC_TYPE_REG 8u
#define QELT_IOC_TYPE_LNK 10u
// S_IFLNK with permission bits 0777: 0xA000 | 0x1FF.
#define QELT_IOC_SYMLINK_MODE 0xA1FFu

static void __user* __uptr(unsigned long arg) { return reinterpret_cast<void __user*>(arg); }

// Writes six bytes and no terminator, so the caller has to compare by length and not as a C
// string.
static long qelt_ops_ioctl_test_is_qelt(unsigned long arg) {
  const unsigned long left = copy_to_user(__uptr(arg), "_QeLT_", 6);
  if (left) {
    qelt_warn("failed to copy to user, uncopied bytes: %d", (int)left);
    return -EINVAL;
  }
  return 0;
}

// Reports the type, chunk size and target count of a file's pattern. An inode that has no pattern
// yet gives -EINVAL, and a directory is refused before the mutex is taken.
static long qelt_ops_ioctl_get_stripe_info(struct inode* inode, unsigned long arg) {
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  struct qelt_inode* qi = QELT_I(inode);
  struct qelt_ioc_stripe out = {};
  // The pattern is read under the handle mutex. After the unlock, p is only tested for null and no
  // longer dereferenced.
  mutex_lock(&qi->handle_mutex);
  struct pattern_stripe* p = qi->pattern;
  if (p) {
    out.pattern_type = p->type;
    out.chunk_size = p->stripe_size;
    // get_stripe_osds is optional in a pattern's operations; without it the count is reported as 0
    // and the command still succeeds.
    const struct uint16_vec* ids = p->ops->get_stripe_osds ? p->ops->get_stripe_osds(p) : nullptr;
    out.num_ids = ids ? (u16)uint16_vec_size(ids) : 0;
  }
  mutex_unlock(&qi->handle_mutex);
  if (!p) {
    qelt_warn("unexpect here, no stripe pattern");
    return -EINVAL;
  }
  if (copy_to_user(__uptr(arg), &out, 10)) return -EFAULT;
  return 0;
}

// Writes the text id of a node to the caller's buffer. An unknown node, or no node store at all,
// is not an error: the caller gets an empty string and 0. The buffer must hold
// QELT_IOC_NODE_NAME_LEN bytes, the bound checked here.
int resolve_node_to_string(struct node_host_lib* store, u32 node_id, char __user* dst) {
  struct node* node = store ? node_host_lib_ref_node(store, node_id) : nullptr;
  if (!node) {
    if (copy_to_user(dst, "", 1)) {
      qelt_warn("failed to copy to user");
      return -EINVAL;
    }
    return 0;
  }
  int ret = 0;
  // The id text is read from the node itself, so the reference is held until the copy is done and
  // dropped on one path for success and failure alike. The limit counts the NUL: a text of exactly
  // QELT_IOC_NODE_NAME_LEN bytes gives -ENOBUFS and is not cut.
  const size_t len = node->str_id ? strlen(node->str_id) : 0;
  if (len + 1 > QELT_IOC_NODE_NAME_LEN)
    ret = -ENOBUFS;
  else if (copy_to_user(dst, node->str_id ? node->str_id : "", len + 1))
    ret = -EFAULT;
  node_put(node);
  return ret;
}

// Common part of the two stripe-target commands: looks up the id at index, resolves its storage
// nodes and copies the node names straight to the caller. The numbers go back in *out for the
// command to copy. second_name may be null when the command has no place for the slave's name.
int get_pattern_stripe_lmpl(struct dentry*, struct inode* inode, u32 index, struct pattern_stripe_target* out,
                            char __user* first_name, char __user* second_name) {
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->handle_mutex);
  struct pattern_stripe* p = qi->pattern;
  // The id list belongs to the pattern, so the range test and the read of the id both happen
  // before the mutex is released. Only plain values (type, in_range, out->id) are used afterwards.
  const struct uint16_vec* ids = p && p->ops->get_stripe_osds ? p->ops->get_stripe_osds(p) : nullptr;
  const u32 type = p ? p->type : 0;
  // With four ids, index 3 is the last one accepted; index 4 leaves id at 0 and ends in -EINVAL
  // below. A pattern without a list is out of range for any index.
  bool in_range = ids && index < uint16_vec_size(ids);
  out->id = in_range ? uint16_vec_at(ids, index) : 0;
  mutex_unlock(&qi->handle_mutex);
  if (!p) {
    qelt_warn("unexpect here, no stripe pattern");
    return -EINVAL;
  }
  if (!in_range) return -EINVAL;
  // Only a mirrored pattern has its id translated to a master and a slave target. For other types
  // both stay 0, and *out reports them as 0.
  u16 m = 0, s = 0;
  if (type == PATTERN_STRIPE_MIRROR && app->storage_mirrors)
    mirror_mapper_get_mirror_osds(app->storage_mirrors, (u16)out->id, &m, &s);
  out->master = m;
  out->slave = s;
  // Without a master from the mirror mapper the id itself is taken as the target. An unmirrored id
  // 7 thus gives master 0 but the node of target 7; a mirrored one gives the node of its master.
  out->master_node = app->osd_mapper ? osd_mapper_get_node_id(app->osd_mapper, m ? m : (u16)out->id) : 0;
  // Node 0 stands for no slave here, and the name lookup below is skipped for it.
  out->slave_node = s && app->osd_mapper ? osd_mapper_get_node_id(app->osd_mapper, s) : 0;
  int ret = resolve_node_to_string(app->conn.oss_nodes, out->master_node, first_name);
  // The slave's name is written only when there is a slave node; otherwise that field of the
  // caller's record is left untouched, not emptied.
  if (!ret && second_name && out->slave_node)
    ret = resolve_node_to_string(app->conn.oss_nodes, out->slave_node, second_name);
  return ret;
}

// Takes the index from the caller's record and fills the rest of the same record. The node name is
// copied by the shared helper before the numbers, so after an error the record may be partly
// filled.
static long qelt_ops_ioctl_get_stripe_target(struct file* file, struct inode* inode, unsigned long arg) {
  auto* uarg = static_cast<struct qelt_ioc_stripe_target __user*>(__uptr(arg));
  u16 index;
  if (QELT_GET_FIELD(index, uarg, index)) return -EFAULT;
  struct pattern_stripe_target t;
  const int err = get_pattern_stripe_lmpl(file->f_path.dentry, inode, index, &t, uarg->node_name, nullptr);
  if (err) return err;
  if (QELT_PUT_FIELD((u16)t.id, uarg, id) || QELT_PUT_FIELD((u16)t.master_node, uarg, node_id)) return -EFAULT;
  return 0;
}

// Same flow as the single-target command, with a wider index and the master and slave targets and
// nodes reported separately, including the slave's name.
static long qelt_ops_ioctl_get_stripe_copies(struct file* file, struct inode* inode, unsigned long arg) {
  auto* uarg = static_cast<struct qelt_ioc_stripe_copies __user*>(__uptr(arg));
  u32 index;
  if (QELT_GET_FIELD(index, uarg, index)) return -EFAULT;
  struct pattern_stripe_target t;
  const int err =
      get_pattern_stripe_lmpl(file->f_path.dentry, inode, index, &t, uarg->node_name, uarg->slave_node_name);
  if (err) return err;
  if (QELT_PUT_FIELD(t.id, uarg, id) || QELT_PUT_FIELD(t.master, uarg, master) ||
      QELT_PUT_FIELD(t.slave, uarg, slave) || QELT_PUT_FIELD(t.master_node, uarg, master_node_id) ||
      QELT_PUT_FIELD(t.slave_node, uarg, slave_node_id))
    return -EFAULT;
  return 0;
}

// Computes the inode number for an entry id text given by the caller. Nothing is looked up for the
// opened file; its inode only supplies the super block.
static long qelt_ops_ioctl_get_inode_id(struct inode* inode, unsigned long arg) {
  auto* uarg = static_cast<struct qelt_ioc_inode_id __user*>(__uptr(arg));
  // One byte longer than the field and zeroed, so an id that fills the whole field without a NUL
  // is still terminated. strnlen then gives the real length of shorter ids.
  char text[QELT_IOC_INODE_ID_TEXT + 1] = {};
  if (copy_from_user(text, uarg->eid, QELT_IOC_INODE_ID_TEXT)) {
    qelt_warn("failed to copy from user");
    return -EFAULT;
  }
  const u64 ino = qelt_inode_generate_inode_id(inode->i_sb, text, strnlen(text, QELT_IOC_INODE_ID_TEXT));
  if (QELT_PUT_FIELD(ino, uarg, ino)) {
    qelt_warn("failed to put user inode id");
    return -EFAULT;
  }
  return 0;
}

// The entry record, its texts cut to their fields; the caller holds the entry-info read lock.
static void __qelt_ioc_fill_entry(struct qelt_inode* qi, struct qelt_ioc_entry_info* out) {
  const struct entry_info* ei = &qi->entry_info;
  *out = {};
  // The record was cleared first because strscpy need not write beyond the terminator: without
  // that, old stack bytes behind a short text would reach the caller.
  out->owner_id = ei->owner_id;
  strscpy(out->parent_eid, ei->peid ? ei->peid : "", sizeof(out->parent_eid));
  strscpy(out->eid, ei->eid ? ei->eid : "", sizeof(out->eid));
  out->entry_type = ei->entry_type;
  out->flags = ei->flags;
}

// The texts in entry_info can be replaced by a refresh, so they are read under the entry-info
// lock. The result of the copy is kept in a flag so that the warning and the return come after the
// unlock.
static long qelt_ops_ioctl_get_entry_info(struct inode* inode, unsigned long arg) {
  struct qelt_ioc_entry_info rec;
  qelt_inode_entry_info_read_lock(inode);
  __qelt_ioc_fill_entry(QELT_I(inode), &rec);
  const bool failed = copy_to_user(__uptr(arg), &rec, sizeof(rec)) != 0;
  qelt_inode_entry_info_read_unlock(inode);
  if (failed) {
    qelt_warn("failed to copy entryinfo to user space");
    return -EFAULT;
  }
  return 0;
}

// The record starts with the one of the entry-info command, which is therefore run first on the
// same address. The S3 layer and the creation time in seconds are then added by offset.
static long qelt_ops_ioctl_dump_file_info(struct inode* inode, unsigned long arg) {
  const long err = qelt_ops_ioctl_get_entry_info(inode, arg);
  if (err) return err;
  auto* uarg = static_cast<struct qelt_ioc_file_info __user*>(__uptr(arg));
  struct qelt_inode* qi = QELT_I(inode);
  if (QELT_PUT_FIELD((u32)s3info_get_file_Type(&qi->s3info), uarg, s3_layer)) {
    qelt_warn("failed to copy s3 layer to user space");
    return -EFAULT;
  }
  if (QELT_PUT_FIELD((u64)qi->btime.sec, uarg, crtime)) {
    qelt_warn("failed to copy file crtime to user space");
    return -EFAULT;
  }
  return 0;
}

// Returns the session id, the same text that names this mount's directory under /proc/fs/qelt. The
// size limit includes the NUL, and an id over it is refused, not cut.
static long qelt_ops_ioctl_get_mount_id(struct app* app, unsigned long arg) {
  const char* id = procfs_get_session_id(app);
  const size_t len = strlen(id);
  if (len + 1 > QELT_IOC_NODE_NAME_LEN) {
    qelt_warn("unexpect mount id too large buff: %d, %d", QELT_IOC_NODE_NAME_LEN, (int)(len + 1));
    return -ENOBUFS;
  }
  const unsigned long left = copy_to_user(__uptr(arg), id, len + 1);
  if (left) {
    qelt_warn("failed to copy to user, uncopied bytes: %d", (int)left);
    return -EINVAL;
  }
  return 0;
}

// True when the current task is not a kernel thread and the range lies in user address space.
// access_ok checks only the range, not that it is mapped, so the copy that follows must still be
// checked for failure.
static bool __qelt_ioc_user_ctx(unsigned long arg, size_t len) {
  return !(current->flags & PF_KTHREAD) && access_ok(__uptr(arg), len);
}

// Copies the configured file's path with its NUL; an unset path is answered with an empty string.
// Too long a path, a bad range and a failed copy all give -EINVAL.
static long qelt_ops_ioctl_get_cfg_file(struct app* app, unsigned long arg) {
  const char* path = app->conn.cfg->cfg_file ? app->conn.cfg->cfg_file : "";
  const size_t len = strlen(path) + 1;
  if (len > QELT_IOC_TEXT_LEN) {
    qelt_warn("cfg file path too long :%d, but max: %d", (int)len, QELT_IOC_TEXT_LEN);
    return -EINVAL;
  }
  // The range test covers the full text buffer plus four bytes, not just the path's length, so a
  // caller must offer a full-sized record even for a short path.
  if (!__qelt_ioc_user_ctx(arg, QELT_IOC_TEXT_LEN + 4)) {
    qelt_warn("failed to check is_userspace_ctx_addr write");
    return -EINVAL;
  }
  if (copy_to_user(__uptr(arg), path, len)) {
    qelt_warn("failed to copy to user");
    return -EINVAL;
  }
  return 0;
}

// Builds the path of this mount's config file under /proc from the session id. The text is put
// together in an allocated buffer, freed on the single exit below.
static long qelt_ops_ioctl_get_runtime_cfg_file(struct app* app, unsigned long arg) {
  if (!__qelt_ioc_user_ctx(arg, QELT_IOC_TEXT_LEN + 4)) {
    qelt_debug("is_userspace_ctx_addr write fail");
    return -EINVAL;
  }
  auto* buf = static_cast<char*>(os_kzalloc(QELT_IOC_TEXT_LEN));
  // scnprintf returns the characters actually stored without the NUL, so a long id is cut to the
  // buffer and n never exceeds its size minus one.
  const int n = scnprintf(buf, QELT_IOC_TEXT_LEN, "/proc/fs/qelt/%s/config", procfs_get_session_id(app));
  long ret = 0;
  if (n < 1) {
    qelt_warn("too small buff");
    ret = -EINVAL;
  } else if (copy_to_user(__uptr(arg), buf, strnlen(buf, QELT_IOC_TEXT_LEN - 1) + 1)) {
    qelt_warn("failed to copy to user");
    ret = -EINVAL;
  }
  kfree(buf);
  return ret;
}

// Copies the mount's source and destination paths into one record. Both lengths and the range are
// checked before the first copy, so a path that is too long leaves the caller's record unchanged.
static long qelt_ops_ioctl_get_mnt_path(struct app* app, unsigned long arg) {
  const char* src = app->conn.cfg->mnt_src_path ? app->conn.cfg->mnt_src_path : "";
  const char* dst = app->conn.cfg->mnt_dest_path ? app->conn.cfg->mnt_dest_path : "";
  const size_t src_len = strlen(src) + 1, dst_len = strlen(dst) + 1;
  if (src_len > QELT_IOC_TEXT_LEN) {
    qelt_warn("src path too long :%d, but max: %d", (int)src_len, QELT_IOC_TEXT_LEN);
    return -EINVAL;
  }
  if (dst_len > QELT_IOC_TEXT_LEN) {
    qelt_warn("dest path too long :%d, but max: %d", (int)dst_len, QELT_IOC_TEXT_LEN);
    return -EINVAL;
  }
  if (!__qelt_ioc_user_ctx(arg, sizeof(struct qelt_ioc_mnt_path))) {
    qelt_warn("failed to check is_userspace_ctx_addr write");
    return -EINVAL;
  }
  auto* uarg = static_cast<struct qelt_ioc_mnt_path __user*>(__uptr(arg));
  if (copy_to_user(uarg->src, src, src_len) || copy_to_user(uarg->dest, dst, dst_len)) {
    qelt_warn("failed to copy to user");
    return -EINVAL;
  }
  return 0;
}

// The project quota of the opened directory, which gets the new inode.
static int __qelt_ioc_check_quota(struct app* app, struct file* file) {
  // The switch is read once without a lock; while it is off no quota check is made and creation
  // goes on.
  if (!READ_ONCE(app->projquota_enabled)) return 0;
  const int err = check_projquota(file->f_path.dentry, 0);
  if (err) {
    char buf[512];
    qelt_info("file path: %s inode projquota exceeded", qelt_ops_dentry_path(file->f_path.dentry, buf, sizeof(buf)));
  }
  return err;
}

// A text of at most max bytes with its NUL from the caller: an owned copy or an error pointer.
static char* __qelt_ioc_strndup_user(const char __user* src, long max) {
  // The buffer has max bytes, and strncpy_from_user returns the length without the NUL, or max
  // when it found none. For max 256, a 255-byte name gives 255 and is accepted; 256 bytes without
  // a NUL give 256, an unterminated buffer, and are refused with -EINVAL.
  auto* buf = static_cast<char*>(os_kmalloc((size_t)max));
  const long n = strncpy_from_user(buf, src, max);
  if (n < 0) {
    kfree(buf);
    return ERR_PTR<char>(-EFAULT);
  }
  if (n >= max) {
    kfree(buf);
    return ERR_PTR<char>(-EINVAL);
  }
  return buf;
}

// A create event whose path is the opened directory's path and the new name; an empty path when
// the directory's path cannot be built or the whole does not fit, never a part of it.
static void __qelt_ioc_event(struct file_event* ev, u32 type, struct dentry* dir, const char* name) {
  file_event_init(ev, type, dir);
  // The directory's path is kept aside and ev->path cleared first, so each early return below
  // leaves the event without a path.
  const char* dpath = ev->path;
  ev->path = nullptr;
  if (!ev->path_buf || !dpath) return;
  size_t used = strlen(dpath);
  const size_t name_len = strlen(name);
  // The root directory's path already ends in a slash, so none is added and the result does not
  // become "//name".
  const bool slash = !used || dpath[used - 1] != '/';
  // Counts the NUL too: "/a/b" with the name "f" needs 4 + 1 + 1 + 1 = 7 bytes. The test comes
  // before the move, which overwrites the stored directory path.
  if (used + (slash ? 1 : 0) + name_len + 1 > FILE_EVENT_PATH_BUF_LEN) return;
  // dentry_path_raw wrote the directory's path at the end of the buffer.
  memmove(ev->path_buf, dpath, used);
  if (slash) ev->path_buf[used++] = '/';
  memcpy(ev->path_buf + used, name, name_len + 1);
  ev->path = ev->path_buf;
}

// Creates a regular file in the opened directory with a caller-chosen target count and chunk size.
// Quota, permission and record are checked first; then write access to the mount is taken, the
// request is sent, and the cached state of the directory and the name is dropped.
static long qelt_ops_ioctl_mkfile_with_stripe_hints(struct file* file, struct inode* dir, unsigned long arg) {
  struct app* app = qelt_inode_app(dir);
  qelt_debug("ioctl create file");
  if (!S_ISDIR(dir->i_mode)) return -ENOTDIR;
  int err = __qelt_ioc_check_quota(app, file);
  if (err) return err;
  err = generic_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
  if (err) return err;
  struct qelt_ioc_mkfile_stripe rec;
  if (copy_from_user(&rec, __uptr(arg), sizeof(rec))) return -EFAULT;
  // A chunk size of 0 passes and is handed on as it is. Any other must be a power of two of at
  // least 64 KiB: 131072 & 131071 is 0 and is accepted, while 196608 & 196607 leaves 131072 and is
  // refused.
  if (rec.chunk_size && (rec.chunk_size < QELT_IOC_MIN_CHUNK || (rec.chunk_size & (rec.chunk_size - 1))))
    return -EINVAL;
  // From here on, each way out must give the write access back with mnt_drop_write_file.
  err = mnt_want_write_file(file);
  if (err) return err;
  char* name = __qelt_ioc_strndup_user(reinterpret_cast<const char __user*>(rec.name), QELT_IOC_NAME_MAX);
  if (IS_ERR(name)) {
    mnt_drop_write_file(file);
    return PTR_ERR(name);
  }
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) __qelt_ioc_event(&ev, FILE_EVENT_CREATE, file->f_path.dentry, name);
  qelt_dcache_mapper_invalidate_cache(dir, file->f_path.dentry);
  struct create_info ci;
  // Only the permission, setuid, setgid and sticky bits are taken from the caller's mode; the file
  // type is fixed to a regular file.
  create_info_init(app, dir, name, (rec.mode & 07777u) | S_IFREG, current_umask(), false, has_ev ? &ev : nullptr, 0,
                   &ci);
  // The request gets a pointer to the directory's own entry info, so the read lock is held until
  // the answer has arrived.
  qelt_inode_entry_info_read_lock(dir);
  const int status = qelt_ops_reqresp_mkfile_with_stripe_hints(app, &QELT_I(dir)->entry_info, &ci, rec.target_count,
                                                               rec.chunk_size, nullptr);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, file->f_path.dentry);  // and after, for listings read meanwhile
  // The directory's cached attributes, such as its times, no longer match after a successful
  // creation.
  if (status == 0) qelt_inode_unvouch(dir);
  err = qelt_err_to_sys_err(status);
  // An entry kept for the name (absent, or another file) no longer holds, here or in the host
  // kernel: the file was made behind the dentry cache.
  if (status == 0 || err == -EEXIST) qelt_ops_drop_name(file->f_path.dentry, name);
  // The name is freed only now because the request and the dropping of the cached name both use
  // it.
  kfree(name);
  if (has_ev) file_event_uninit(&ev);
  mnt_drop_write_file(file);
  return err;
}

// The kernel copies of a create record's texts and target list.
struct qelt_ioc_create_copy {
  char* peid;
  char* eid;
  char* parent_name;
  char* name;
  char* target;
  u16* targets;
};

// kfree accepts null, so a copy that stopped halfway can be freed too, provided the structure was
// zeroed before filling.
static void __qelt_ioc_create_copy_free(struct qelt_ioc_create_copy* c) {
  kfree(c->peid);
  kfree(c->eid);
  kfree(c->parent_name);
  kfree(c->name);
  kfree(c->target);
  kfree(c->targets);
}

// No entry id, name or link target of a create record is as long as a path: a longer length is
// refused before the kernel buffer is taken, so a caller cannot make the kernel allocate at will.
#define QELT_IOC_CREATE_TEXT_MAX PATH_MAX
// Preferred target ids are 16 bits and distinct.
#define QELT_IOC_CREATE_TARGETS_MAX 65535

// A text of len bytes (no terminator needed) from the caller, terminated: 0, -EFAULT or -EINVAL.
static int __qelt_ioc_copy_text(u64 addr, s32 len, char** out) {
  // A length of 0 gives an empty string. The upper limit leaves room for the NUL, so the buffer is
  // never larger than QELT_IOC_CREATE_TEXT_MAX bytes.
  if (len < 0) return -EFAULT;
  if (len >= QELT_IOC_CREATE_TEXT_MAX) return -EINVAL;
  *out = static_cast<char*>(os_kmalloc((size_t)len + 1));
  // On failure *out keeps its buffer; the caller frees it with the rest of the copy.
  if (copy_from_user(*out, reinterpret_cast<const void __user*>(addr), (unsigned long)len)) return -EFAULT;
  (*out)[len] = '\0';
  return 0;
}

// Copies the texts and the target list of a create record into *c, stopping at the first error. It
// frees nothing itself: the caller calls __qelt_ioc_create_copy_free after success and failure
// alike.
static int __qelt_ioc_copy_create(const struct qelt_ioc_create_file* rec, struct qelt_ioc_create_copy* c) {
  if (!rec->parent_owner_id || !rec->parent_peid_len || !rec->parent_name_len || !rec->name_len) return -EINVAL;
  int err = __qelt_ioc_copy_text(rec->parent_peid, rec->parent_peid_len, &c->peid);
  if (!err) err = __qelt_ioc_copy_text(rec->parent_eid, rec->parent_eid_len, &c->eid);
  if (!err) err = __qelt_ioc_copy_text(rec->parent_name, rec->parent_name_len, &c->parent_name);
  if (!err) err = __qelt_ioc_copy_text(rec->name, rec->name_len, &c->name);
  // A link with no target length leaves c->target null, which the create command answers with
  // -EINVAL. For other file types the target fields are ignored.
  if (!err && rec->file_type == QELT_IOC_TYPE_LNK && rec->target_len > 0)
    err = __qelt_ioc_copy_text(rec->target, rec->target_len, &c->target);
  // Without preferred targets c->targets stays null, and the create command then sets no
  // preference.
  if (err || rec->num_targets <= 0) return err;
  if (rec->num_targets > QELT_IOC_CREATE_TARGETS_MAX) return -EINVAL;
  // Two bytes for each id and two for a closing zero: three targets need 8 bytes. The sum is taken
  // in 64 bits, and with the limit above it is at most 131072. A longer list is accepted, but only
  // these bytes are read.
  const s64 need = 2 * (s64)rec->num_targets + 2;
  if (rec->targets_len < need) {
    qelt_warn("too small prefer osds len: %d, we expect num osds: %d+1", rec->targets_len, rec->num_targets);
    return -EINVAL;
  }
  c->targets = static_cast<u16*>(os_kmalloc((size_t)need));
  if (copy_from_user(c->targets, reinterpret_cast<const void __user*>(rec->targets), (unsigned long)need)) {
    qelt_warn("failed to copy pref osds array");
    return -EFAULT;
  }
  if (c->targets[rec->num_targets] != 0) {
    qelt_warn("catch a err about prefer osds array is not end with zero");
    return -EINVAL;
  }
  return 0;
}

// Creates a regular file or a symbolic link from a record that carries its own description of the
// parent. After write access to the mount is taken, errors go through the label at the end, so
// whatever it releases is initialised before the first jump.
static long qelt_ops_ioctl_create_file(struct file* file, struct inode* inode, unsigned long arg) {
  struct app* app = qelt_inode_app(inode);
  qelt_debug("ioctl create file");
  int err = __qelt_ioc_check_quota(app, file);
  if (err) return err;
  err = generic_permission(&nop_mnt_idmap, inode, MAY_WRITE | MAY_EXEC);
  if (err) return err;
  err = mnt_want_write_file(file);
  if (err) return err;
  struct qelt_ioc_create_file rec;
  struct qelt_ioc_create_copy c = {};
  struct plist targets;
  plist_init(&targets);
  struct file_event ev = {};
  // Stays false until events are known to be wanted, so an early jump to the cleanup does not
  // release an event that was not set up.
  bool has_ev = false;
  struct create_info ci;
  struct entry_info parent = {};
  if (copy_from_user(&rec, __uptr(arg), sizeof(rec))) {
    err = -EFAULT;
  } else {
    err = __qelt_ioc_copy_create(&rec, &c);
  }
  if (err) {
    qelt_warn("failed to copy from user");
    goto out;
  }
  // The record names the parent; it must be the directory the command was issued on, so that
  // the permission checked above is the permission of the directory that gets the file.
  qelt_inode_entry_info_read_lock(inode);
  // The entry id of the opened directory may change under a refresh, so it is compared with the
  // caller's text under the read lock.
  if (!S_ISDIR(inode->i_mode) || !QELT_I(inode)->entry_info.eid || strcmp(QELT_I(inode)->entry_info.eid, c.eid))
    err = -EPERM;
  qelt_inode_entry_info_read_unlock(inode);
  if (err) {
    qelt_warn("parent eid: %s is not the opened directory", c.eid);
    goto out;
  }
  qelt_dcache_mapper_invalidate_cache(inode, file->f_path.dentry);
  has_ev = qelt_ops_link_op_events(app);
  // No event is passed yet because its type depends on the file type; each branch below sets
  // ci.event before its request.
  create_info_init(app, inode, c.name,
                   rec.file_type == QELT_IOC_TYPE_LNK ? QELT_IOC_SYMLINK_MODE : (rec.mode & 07777u) | S_IFREG,
                   current_umask(), false, nullptr, 0, &ci);
  ci.create_hint = rec.create_hint;
  if (c.targets) {
    for (s32 i = 0; i < rec.num_targets; i++) {
      // The closing zero was checked while copying; this catches a zero inside the list. For two
      // targets, {5, 0, 0} passes the first check and is refused here at index 1.
      if (!c.targets[i]) {
        qelt_warn("catch a invalid osd at this array idx: %d num osds: %d", i, rec.num_targets);
        err = -EINVAL;
        goto out;
      }
      plist_add_tail_val(&targets, c.targets[i]);
    }
    ci.prefer_oss = &targets;
  }
  // Only a caller acting as root may create in another user's name.
  if (uid_eq(current_fsuid(), GLOBAL_ROOT_UID)) {
    ci.uid = rec.uid;
    ci.gid = rec.gid;
  }
  // The parent entry borrows its texts from c, so it is not freed itself and must not be used
  // after c is released.
  parent.owner_id = rec.parent_owner_id;
  parent.owner_is_group = rec.parent_is_group != 0;
  parent.open_owner_id = parent.owner_id;
  parent.open_owner_is_group = parent.owner_is_group;
  parent.peid = c.peid;
  parent.eid = c.eid;
  parent.name = c.parent_name;
  parent.entry_type = ENTRY_TYPE_DIR;
  parent.flags = parent.owner_is_group ? 3u : 1u;
  if (rec.file_type == QELT_IOC_TYPE_REG) {
    if (has_ev) __qelt_ioc_event(&ev, FILE_EVENT_CREATE, file->f_path.dentry, c.name);
    ci.event = has_ev ? &ev : nullptr;
    // Unmounting takes s_umount for writing, so holding it for reading keeps the super block from
    // being shut down while the request runs.
    down_read(&inode->i_sb->s_umount);
    qelt_debug("will to create file %s", c.name);
    const int status = qelt_ops_reqresp_mkfile(app, &parent, &ci, nullptr);
    up_read(&inode->i_sb->s_umount);
    // The request returns the client's own status code, which is converted here; the symlink
    // helper's result below is used as an errno directly.
    err = qelt_err_to_sys_err(status);
  } else if (rec.file_type == QELT_IOC_TYPE_LNK) {
    if (!c.target) {
      err = -EINVAL;
      goto out;
    }
    if (has_ev) {
      __qelt_ioc_event(&ev, FILE_EVENT_SYMLINK, file->f_path.dentry, c.name);
      file_event_set_osd_str(&ev, c.target);
    }
    ci.event = has_ev ? &ev : nullptr;
    // Receives the entry info of the new link. It is not needed here, so its texts are freed
    // whether or not the creation succeeded.
    struct entry_info made = {};
    down_read(&inode->i_sb->s_umount);
    err = qelt_ops_assistant_symlink(app, &parent, c.target, &ci, &made);
    up_read(&inode->i_sb->s_umount);
    qelt_entry_info_copy_free(&made);
  } else {
    qelt_warn("unrecongized file type: %d", (int)rec.file_type);
    err = -EINVAL;
    goto out;
  }
  qelt_dcache_mapper_invalidate_cache(inode, file->f_path.dentry);  // and after, for listings read meanwhile
  // Attributes of the directory are invalidated only after a success. The name is dropped after
  // -EEXIST as well, since that answer shows that a cached missing name is out of date.
  if (err)
    qelt_warn("failed to make file");
  else
    qelt_inode_unvouch(inode);
  // An entry kept for the name (absent), here or in the host kernel, no longer holds.
  if (!err || err == -EEXIST) qelt_ops_drop_name(file->f_path.dentry, c.name);
// Common exit for success and failure. c, targets and ev are used by the request through ci and
// parent, so they are released only here, and the write access to the mount last.
out:
  __qelt_ioc_create_copy_free(&c);
  plist_uninit(&targets);
  if (has_ev) file_event_uninit(&ev);
  mnt_drop_write_file(file);
  return err;
}

// Dispatches the native commands. The wait for metadata QoS comes before the switch, so unknown
// and terminal commands wait as well.
long qelt_ops_unlocked_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  struct inode* inode = file_inode(file);
  struct app* app = qelt_inode_app(inode);
  qelt_debug("ioctl cmd: ox%x", cmd);
  check_dir_mds_qos_throttling(file->f_path.dentry);
  switch (cmd) {
    case QELT_IOC_TEST_IS_QELT:
      qelt_debug("ioctl test_is_qelt");
      return qelt_ops_ioctl_test_is_qelt(arg);
    case QELT_IOC_GET_VERSION:
    case QELT_IOC_GET_VERSION_V2:
      // Both version commands return the inode's generation number as an int.
      return put_user((int)inode->i_generation, static_cast<int __user*>(__uptr(arg)));
    case QELT_IOC_GET_STRIPE:
      qelt_debug("ioctl get_stripe");
      return qelt_ops_ioctl_get_stripe_info(inode, arg);
    case QELT_IOC_GET_STRIPE_TARGET:
      qelt_debug("ioctl get_stripe");
      return qelt_ops_ioctl_get_stripe_target(file, inode, arg);
    case QELT_IOC_GET_STRIPE_COPIES:
      qelt_debug("ioctl get_stripe");
      return qelt_ops_ioctl_get_stripe_copies(file, inode, arg);
    case QELT_IOC_GET_INODE_ID:
      qelt_debug("ioctl get_inode_id");
      return qelt_ops_ioctl_get_inode_id(inode, arg);
    case QELT_IOC_GET_ENTRY_INFO:
      qelt_debug("ioctl get_entry_info");
      return qelt_ops_ioctl_get_entry_info(inode, arg);
    case QELT_IOC_DUMP_FILE_INFO:
      qelt_debug("ioctl dump file info");
      return qelt_ops_ioctl_dump_file_info(inode, arg);
    case QELT_IOC_GET_MOUNT_ID:
      qelt_debug("ioctl get_mount_id");
      return qelt_ops_ioctl_get_mount_id(app, arg);
    case QELT_IOC_GET_CFG_FILE:
      qelt_debug("ioctl get_cfg_file");
      return qelt_ops_ioctl_get_cfg_file(app, arg);
    case QELT_IOC_GET_RUNTIME_CFG_FILE:
      qelt_debug("ioctl get_cfg_file");
      return qelt_ops_ioctl_get_runtime_cfg_file(app, arg);
    case QELT_IOC_GET_MNT_PATH:
      qelt_debug("ioctl get_mnt_path");
      return qelt_ops_ioctl_get_mnt_path(app, arg);
    case QELT_IOC_MKFILE_WITH_STRIPE:
      qelt_debug("ioctl mkfile_with_stripe");
      return qelt_ops_ioctl_mkfile_with_stripe_hints(file, inode, arg);
    case QELT_IOC_CREATE_FILE:
      qelt_debug("ioctl create_file");
      return qelt_ops_ioctl_create_file(file, inode, arg);
    // C libraries send such terminal requests to any open file, for example in isatty(). They get
    // -ENOTTY without being logged as unknown commands.
    case QELT_IOC_TTY_TCGETS:
    case QELT_IOC_TTY_TIOCGPGRP:
    case QELT_IOC_TTY_TIOCGWINSZ:
    case QELT_IOC_MTIOCGET:
      return -ENOTTY;
    default:
      qelt_debug("unrecongized ioctl cmd: 0x%x", cmd);
      // Tells the VFS that the command is not known here; user space sees it as -ENOTTY.
      return -ENOIOCTLCMD;
  }
}

// Entry point for 32-bit callers. Only the version commands are supported, because their argument
// is a plain int with the same layout in both worlds. Both are mapped to one native command, as
// the native switch answers the two alike, and compat_ptr widens the 32-bit pointer.
long qelt_ops_compat_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  if (cmd == QELT_IOC32_GET_VERSION || cmd == QELT_IOC32_GET_VERSION_V2)
    return qelt_ops_unlocked_ioctl(file, QELT_IOC_GET_VERSION, (unsigned long)compat_ptr((u32)arg));
  return -ENOIOCTLCMD;
}
