// Server handles of an inode: reference and release, the shared read-only id, truncation at
// open, and deferred closes on "dq" with their per-mount tree.
#include "source/fs/inode_handle.h"

#include <atomic>

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/mutex.h"
#include "kernel/rwsem.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/node.h"
#include "source/common/storage/file_event.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/file_open.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Size of the id buffer, its NUL included: snprintf cuts a longer id to 127 characters.
#define QELT_RO_FH_ID_LEN 128

// Log lines here pass a dentry that may be null, as when a read-only release closes a handle; the
// literal then stands in and buf is left untouched. Use the result only while buf is in scope.
static const char* __qelt_dentry_text(struct dentry* dentry, char* buf, int len) {
  if (!dentry) return "invalid";
  return svc_dentry_path(dentry, buf, len);
}

// Only the low three bits choose the record. A value that is neither plain write nor read-write,
// zero included, falls to the read-only record.
u32 __qelt_inode_open_flags_to_handle_type(u32 access_flags) {
  switch (access_flags & 0x7u) {
    case QELT_OPEN_WRITE:
      return QELT_HANDLE_WO;
    case QELT_OPEN_RDWR:
      return QELT_HANDLE_RW;
    default:
      return QELT_HANDLE_RO;
  }
}

// The reverse mapping, for the close: it gives the bare access mode, so flags of the opens that
// shared the handle, such as truncation, do not reach the close request.
static u32 __qelt_handle_type_access(u32 handle_type) {
  if (handle_type == QELT_HANDLE_RW) return QELT_OPEN_RDWR;
  if (handle_type == QELT_HANDLE_WO) return QELT_OPEN_WRITE;
  return QELT_OPEN_READ;
}

// A null pattern, or one whose operations offer no target list, counts as 0 targets, which gives
// the handle an empty written-target set.
static u32 __qelt_pattern_targets(const struct pattern_stripe* p) {
  if (!p || !p->ops || !p->ops->get_stripe_osds) return 0;
  return (u32)uint16_vec_size(p->ops->get_stripe_osds(p));
}

// The key is lent, not copied: the inode stays its owner, so the filled record must not be used
// after the inode's key is replaced.
static void __qelt_copy_s3(const struct qelt_s3info* from, struct s3info* to) {
  *to = {};
  to->default_bid = from->default_bid;
  to->backup_bid = from->backup_bid;
  to->default_state = (u8)from->default_state;
  to->s3_seek_mode = from->s3_seek_mode;
  to->link_id = from->link_id;
  to->strip_size = from->strip_size;
  memcpy(to->s3_etag, from->s3_etag, sizeof(to->s3_etag));
  to->s3_key = from->s3_key;
}

// Fills the request record from the inode and one of its handles, taking no lock and no reference.
// Id, pattern, path info and key are lent pointers, so the caller keeps the handle and the inode
// alive for as long as it uses the record.
void __qelt_inode_init_open_io_info(struct inode* inode, struct qelt_inode_file_handle* fh, u32 access_flags,
                                    struct path_info* path_info, bool close_now, struct remote_io_info* out) {
  struct qelt_inode* qi = QELT_I(inode);
  *out = {};
  out->app = qelt_inode_app(inode);
  out->fh_id = fh->fh_id;
  out->pattern = qi->pattern;
  out->path_info = path_info;
  out->access_flags = access_flags;
  // These two point into the handle itself, so what the I/O code stores through them is seen by
  // every later user of the same handle.
  out->append_locked = &fh->append_locked;
  out->max_written_idx = &fh->max_written_idx;
  // Opens and closes go without the target set; at an open it is not sized yet.
  // qelt_inode_get_ref_io_info adds it for I/O on a handle already referenced.
  out->written_targets = nullptr;
  out->uid = i_uid_read(inode);
  out->gid = i_gid_read(inode);
  out->project_id = qi->project_id;
  __qelt_copy_s3(&qi->s3info, &out->s3);
  out->close_now = close_now;
  out->inode = qi;
}

// For a caller that already holds a reference on this handle type: the last release frees or
// forgets the id that the record points at. handle_type must be the one qelt_inode_ref_handle gave
// back, which can differ from what the access flags suggest.
void qelt_inode_get_ref_io_info(struct inode* inode, u32 handle_type, u32 access_flags, struct remote_io_info* out) {
  struct qelt_inode* qi = QELT_I(inode);
  struct qelt_inode_file_handle* fh = &qi->handles[handle_type];
  __qelt_inode_init_open_io_info(inode, fh, access_flags, &qi->path_info, false, out);
  out->written_targets = &fh->written_targets;
}

// Takes the handle mutex, so it must not be called with it held. The answer can be out of date as
// soon as the mutex is dropped.
bool qelt_inode_has_write_handle(struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->handle_mutex);
  bool has = qi->handles[QELT_HANDLE_RW].ref_count || qi->handles[QELT_HANDLE_WO].ref_count;
  mutex_unlock(&qi->handle_mutex);
  return has;
}

// The id "%X#%s" of the local node and the entry, which every client can build alike.
static char* __qelt_build_ro_fh_id(struct qelt_inode* qi) {
  struct app* app = qelt_inode_app(&qi->vfs_inode);
  auto* id = static_cast<char*>(os_kzalloc(QELT_RO_FH_ID_LEN));
  u32 num = app->conn.local_node ? app->conn.local_node->num_id : 0;
  // With node number 26 and entry id "A-B-1" the text is "1A#A-B-1". Without a local node the
  // number is 0, and a null entry id leaves nothing after the "#".
  snprintf(id, QELT_RO_FH_ID_LEN, "%X#%s", num, qi->entry_info.eid ? qi->entry_info.eid : "");
  return id;
}

// Compares pointers, not texts: the question is whether a record still refers to this very
// allocation, which decides if it may be freed.
static bool __qelt_ro_fh_id_in_use(struct qelt_inode* qi, const char* id) {
  for (auto& h : qi->handles)
    if (h.fh_id && h.fh_id == id) return true;
  return false;
}

// Makes sure the inode has its own read-only id when the mount's settings call for one. Runs under
// the handle mutex, before the handle is chosen, because __qelt_inode_open_new may lend ro_fh_id
// to the handle.
static void __qelt_inode_ro_open_id(struct qelt_inode* qi, struct dentry* dentry, u32 access_flags) {
  struct app* app = qelt_inode_app(&qi->vfs_inode);
  // In this mode the id is rebuilt at each call, whatever the access flags. A record left with the
  // previous id then holds a pointer that differs from ro_fh_id, so __qelt_inode_clear_handle
  // frees it along with the record's use.
  if (READ_ONCE(app->no_rw_open)) {
    char* old = qi->ro_fh_id;
    qi->ro_fh_id = __qelt_build_ro_fh_id(qi);
    // A record that still uses the previous id keeps it until it lets go of it.
    if (old && !__qelt_ro_fh_id_in_use(qi, old)) kfree(old);
    return;
  }
  // Otherwise the id is made only for opens that include read access, and never for an inode with
  // a hard-link mark.
  if (!READ_ONCE(app->ro_open) || !(access_flags & QELT_OPEN_READ) || qi->hardlink_mark) return;
  if (qi->s3info.link_id && !qi->s3info.default_bid) {
    WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
    return;
  }
  // Files with an object-store link or bucket id get no id here. One that already exists is kept,
  // since handles may be pointing at it.
  if (qi->s3info.link_id || qi->s3info.default_bid || qi->ro_fh_id) return;
  qi->ro_fh_id = __qelt_build_ro_fh_id(qi);
  qelt_debug("enable_ro_open peid: %s, dentry: %s, ro_fh_id: %s, s3_key: %s, s3_etag: %s, link_id: %d, default_bid: %d",
             qi->entry_info.peid, dentry ? (const char*)dentry->d_name.name : "null", qi->ro_fh_id,
             qi->s3info.s3_key ? qi->s3info.s3_key : "", qi->s3info.s3_etag, (int)qi->s3info.link_id,
             (int)qi->s3info.default_bid);
}

// Takes the entry-info lock while the caller holds the handle mutex. The functions here that need
// both take them in this order; the reverse order elsewhere could deadlock.
static int __qelt_inode_get_version(struct qelt_inode* qi, u64* version) {
  struct app* app = qelt_inode_app(&qi->vfs_inode);
  qelt_inode_entry_info_read_lock(&qi->vfs_inode);
  int st = qelt_ops_reqresp_get_file_version(app, &qi->entry_info, version);
  qelt_inode_entry_info_read_unlock(&qi->vfs_inode);
  return st;
}

// Sends one truncation to size 0 and reports its status, without any retry.
static int __qelt_inode_trunc_once(struct qelt_inode* qi, struct app* app, struct dentry* dentry) {
  struct inode* inode = &qi->vfs_inode;
  // Read once into a local, so that the unlock at the end matches the lock taken here even if the
  // mount's flag changes during the request.
  const bool single = READ_ONCE(app->single_mode);
  if (single)
    qelt_inode_entry_info_write_lock(inode);
  else
    qelt_inode_entry_info_read_lock(inode);
  struct file_event ev = {};
  bool has_ev = dentry && (app->conn.cfg->file_event_log_mask & CFG_FILE_EVENT_TRUNC);
  if (has_ev) file_event_init(&ev, FILE_EVENT_TRUNCATE, dentry);
  int st = qelt_ops_reqresp_truncfile(app, &qi->entry_info, 0, has_ev ? &ev : nullptr);
  char buf[512];
  if (!st) {
    qelt_debug("file path: %s trunc ret: %s", __qelt_dentry_text(dentry, buf, sizeof(buf)), qelt_err_to_err_str(st));
    // The size remembered from before the truncation no longer holds; -1 marks it unknown. A
    // failed truncation leaves it as it was.
    WRITE_ONCE(qi->cached_size, -1);
  } else {
    qelt_info("file path: %s trunc ret: %s", __qelt_dentry_text(dentry, buf, sizeof(buf)), qelt_err_to_err_str(st));
  }
  if (has_ev) file_event_uninit(&ev);
  if (single)
    qelt_inode_entry_info_write_unlock(inode);
  else
    qelt_inode_entry_info_read_unlock(inode);
  return st;
}

// The handle mutex is held.
static int __qelt_inode_trunc(struct qelt_inode* qi, struct app* app, struct dentry* dentry) {
  // Only a linked object-store file whose remote object changed gets a second try: its etag and
  // size are fetched anew, stored in the inode, and the truncation is sent again. Any other status
  // goes straight back to the caller.
  int st = __qelt_inode_trunc_once(qi, app, dentry);
  if (st != QELT_STATUS_REMOTE_CHANGED || !qi->s3info.link_id) return st;
  if (!qi->s3info.default_bid) {
    WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
    return st;
  }
  char etag[S3INFO_ETAG_LEN] = {};
  u64 size = 0;
  // The refresh only reads the entry info, so the read lock is enough; it must be released before
  // the write lock below, as this thread would otherwise wait for itself.
  qelt_inode_entry_info_read_lock(&qi->vfs_inode);
  st = qelt_ops_reqresp_refresh_etag(app, &qi->entry_info, dentry, qi->s3info.s3_etag, etag, &size);
  qelt_inode_entry_info_read_unlock(&qi->vfs_inode);
  if (st) return st;
  // The size is written under the inode spinlock, which serialises it with other size writers that
  // take the same lock.
  spin_lock(&qi->vfs_inode.i_lock);
  i_size_write(&qi->vfs_inode, (loff_t)size);
  spin_unlock(&qi->vfs_inode.i_lock);
  qelt_inode_entry_info_write_lock(&qi->vfs_inode);
  qelt_inode_update_s3_etag_unlock(&qi->vfs_inode, etag);
  qelt_inode_entry_info_write_unlock(&qi->vfs_inode);
  // The second result is final: another remote change is reported, not retried, so the handle
  // mutex is not held for an unbounded number of rounds.
  return __qelt_inode_trunc_once(qi, app, dentry);
}

// An open without the truncate flag returns 0 and sends nothing. qelt_inode_ref_handle calls this
// for a handle that is already open, where no open request would carry the truncation.
int qelt_inode_ref_trunc(struct inode* inode, struct app* app, u32 access_flags, struct dentry* dentry) {
  if (!(access_flags & QELT_OPEN_TRUNC)) return 0;
  return __qelt_inode_trunc(QELT_I(inode), app, dentry);
}

// The reply's object-store record against the inode's; the handle mutex is held.
static void __qelt_inode_take_s3(struct qelt_inode* qi, struct remote_io_info* rio, struct dentry* dentry) {
  struct s3info* r = &rio->s3;
  struct qelt_s3info* s = &qi->s3info;
  const char* dname = dentry ? (const char*)dentry->d_name.name : "null";
  qelt_debug(
      "open peid: %s, dentry: %s, fh_id: %s, resp s3_key: %s, s3_etag: %s, link_id: %d, default_bid: %d, "
      "backup_bid: %d",
      qi->entry_info.peid, dname, rio->fh_id, r->s3_key ? r->s3_key : "", r->s3_etag, (int)r->link_id,
      (int)r->default_bid, (int)r->backup_bid);
  // The etag follows the reply in all cases below, also when the key is unchanged and the other
  // fields are kept.
  if (strcmp(s->s3_etag, r->s3_etag)) memcpy(s->s3_etag, r->s3_etag, sizeof(s->s3_etag));
  // From here the reply's key belongs to this function: each branch either moves it into the inode
  // or frees it.
  char* key = const_cast<char*>(r->s3_key);
  const bool inode_has_key = s->s3_key && s->s3_key[0];
  const bool reply_has_key = key && key[0];
  // Neither side has a key, and an empty text counts as none: the plain fields are copied and an
  // empty reply key is freed.
  if (!inode_has_key && !reply_has_key) {
    s->default_bid = r->default_bid;
    s->backup_bid = r->backup_bid;
    s->default_state = r->default_state;
    s->s3_seek_mode = r->s3_seek_mode;
    s->link_id = r->link_id;
    s->strip_size = r->strip_size;
    kfree(key);
  } else if (!inode_has_key || strcmp(s->s3_key, key)) {
    // The inode had no key or a different one, for example "a/b" against a reply of "a/c": the old
    // text is freed and the reply's becomes the inode's, together with its fields.
    kfree(s->s3_key);
    s->default_bid = r->default_bid;
    s->backup_bid = r->backup_bid;
    s->default_state = r->default_state;
    s->s3_seek_mode = r->s3_seek_mode;
    s->link_id = r->link_id;
    s->strip_size = r->strip_size;
    s->s3_key = key;
  } else {
    // Same key on both sides: the inode keeps its own text and its other fields, and the duplicate
    // goes.
    kfree(key);
  }
  // The key has been moved or freed, so the reply must not refer to it any more.
  r->s3_key = nullptr;
  qelt_debug(
      "open peid: %s, dentry: %s, fh_id: %s, inode s3_key: %s, s3_etag: %s, link_id: %d, default_bid: %d, "
      "backup_bid: %d",
      qi->entry_info.peid, dname, rio->fh_id, s->s3_key ? s->s3_key : "", s->s3_etag, (int)s->link_id,
      (int)s->default_bid, (int)s->backup_bid);
}

// The pattern an open handed back: the inode keeps its own object, which the open may have given
// new ids in place; a second object is not taken.
static void __qelt_inode_take_pattern(struct qelt_inode* qi, struct pattern_stripe* got) {
  // Takes over ownership of the object: it becomes the inode's, is already the inode's, or is
  // destroyed. The caller must not use a differing pointer afterwards.
  if (!got) return;
  if (!qi->pattern) {
    qi->pattern = got;
  } else if (got != qi->pattern) {
    qelt_notice_once("mem of pattern changed, inode: %p/%p", (void*)qi->pattern, (void*)got);
    pattern_stripe_virt_dstruct(got);
  }
}

// Fills an unused handle in one of two ways: from the result of an earlier lookup or atomic open,
// with no open request, or by sending an open to the server. A failure returns before an id is
// stored, so the record stays unused; raising the count is left to the caller.
static int __qelt_inode_open_new(struct qelt_inode* qi, struct qelt_inode_file_handle* fh, struct dentry* dentry,
                                 u32 access_flags, struct lookup_info_out* open_res, u64* version) {
  struct inode* inode = &qi->vfs_inode;
  struct app* app = qelt_inode_app(inode);
  struct remote_io_info rio;
  __qelt_inode_init_open_io_info(inode, fh, access_flags, &qi->path_info, false, &rio);
  if (fh->fh_id) qelt_notice_once("fh_id should be null");
  if (open_res) {
    // Asked first, so that a failure leaves the id and the pattern in open_res, still owned by the
    // caller.
    if (version) {
      int st = __qelt_inode_get_version(qi, version);
      if (st) return st;
    }
    if (!open_res->pattern) qelt_notice_once("ro_open or atomic_open with null pattern");
    // A read-only open's result carries no id: it uses the inode's; an atomic open's id is
    // handed over.
    if (!open_res->fh_id) {
      // The id is borrowed from the inode and server_held stays 0, which lets
      // qelt_inode_release_handle_in_ro_open drop the last reference without a request to the
      // server.
      fh->fh_id = qi->ro_fh_id;
    } else {
      fh->fh_id = open_res->fh_id;
      fh->server_held = 1;
      // The handle now owns the id and frees it when it is cleared; a pointer left in the result
      // could get it freed twice.
      open_res->fh_id = nullptr;
    }
    qi->project_id = open_res->project_id;
    if (open_res->pattern != qi->pattern) {
      __qelt_inode_take_pattern(qi, open_res->pattern);
      // The object now belongs to the inode or is already destroyed, so the result lets go of it.
      open_res->pattern = nullptr;
    }
    path_info_update(&qi->path_info, &open_res->path_info);
    return 0;
  }
  const bool trunc = access_flags & QELT_OPEN_TRUNC;
  // Decided once, so that lock and unlock match. Only a truncating open in single mode excludes
  // others; the rest share the entry-info lock and can run side by side for different inodes and
  // users of it.
  const bool wlock = READ_ONCE(app->single_mode) && trunc;
  if (wlock)
    qelt_inode_entry_info_write_lock(inode);
  else
    qelt_inode_entry_info_read_lock(inode);
  struct file_event ev = {};
  bool has_ev = trunc && dentry && (app->conn.cfg->file_event_log_mask & CFG_FILE_EVENT_TRUNC);
  if (has_ev) file_event_init(&ev, FILE_EVENT_TRUNCATE, dentry);
  int st = qelt_ops_reqresp_openfile(&qi->entry_info, &rio, version, has_ev ? &ev : nullptr);
  // Released before the status is looked at, so a failed open gives the event's resources back
  // too.
  if (has_ev) file_event_uninit(&ev);
  // The close goes first to the owner that issued the handle. Under the read lock the fields
  // are written only when they change, which opens of an unmoved entry never do.
  if (!st && (qi->entry_info.open_owner_id != qi->entry_info.owner_id ||
              qi->entry_info.open_owner_is_group != qi->entry_info.owner_is_group)) {
    WRITE_ONCE(qi->entry_info.open_owner_id, qi->entry_info.owner_id);
    WRITE_ONCE(qi->entry_info.open_owner_is_group, qi->entry_info.owner_is_group);
  }
  if (wlock)
    qelt_inode_entry_info_write_unlock(inode);
  else
    qelt_inode_entry_info_read_unlock(inode);
  // The entry-info lock is already dropped here. The write lock further down could not be taken on
  // top of it, because an rw_semaphore cannot be upgraded from read to write.
  if (st) return st;
  if (READ_ONCE(app->single_mode) && trunc) WRITE_ONCE(qi->cached_size, -1);
  // Ownership of the issued id passes to the handle, and __qelt_inode_clear_handle frees it after
  // the close.
  fh->fh_id = const_cast<char*>(rio.fh_id);
  fh->server_held = 1;
  qi->project_id = rio.project_id;
  __qelt_inode_take_pattern(qi, rio.pattern);
  // A revalidate reads the S3 fields under the entry-info lock.
  qelt_inode_entry_info_write_lock(inode);
  __qelt_inode_take_s3(qi, &rio, dentry);
  qelt_inode_entry_info_write_unlock(inode);
  return 0;
}

// Gives the caller one reference on a handle that fits the access flags, opening it if nobody has.
// On success handle_type names the record really used, and the release must be made with that
// value. On failure no reference is held, although handle_type is set, so nothing may be released.
int qelt_inode_ref_handle(struct inode* inode, struct dentry* dentry, u32 access_flags, bool allow_rw_handle,
                          struct lookup_info_out* open_res, u32* handle_type, u64* version) {
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  u32 type = __qelt_inode_open_flags_to_handle_type(access_flags);
  *handle_type = type;
  int st = 0;
  mutex_lock(&qi->handle_mutex);
  __qelt_inode_ro_open_id(qi, dentry, access_flags);
  struct qelt_inode_file_handle* fh = &qi->handles[type];
  // A read-write handle can serve a caller that allows it, but only when the exact type is not
  // open. With write-only at 0 and read-write at 2 references, a write-only open returns
  // read-write and raises it to 3; with write-only at 1, that record goes to 2 instead.
  if (!fh->ref_count && allow_rw_handle && qi->handles[QELT_HANDLE_RW].ref_count) {
    type = QELT_HANDLE_RW;
    *handle_type = type;
    fh = &qi->handles[type];
  }
  // The handle is open already, so only the truncation and the version, if wanted, go to the
  // server. Both come before the count is raised, so a failure leaves it unchanged. open_res is
  // not looked at here: its id and pattern stay with the caller.
  if (fh->ref_count) {
    st = qelt_inode_ref_trunc(inode, app, access_flags, dentry);
    if (!st && version) st = __qelt_inode_get_version(qi, version);
    if (st) goto fail;
    WRITE_ONCE(fh->ref_count, fh->ref_count + 1);
    qelt_debug("eid: %s handle_type: %d, ref_count: %d", qi->entry_info.eid, (int)type, (int)fh->ref_count);
    mutex_unlock(&qi->handle_mutex);
    return 0;
  }
  st = __qelt_inode_open_new(qi, fh, dentry, access_flags, open_res, version);
  if (st) goto fail;
  if (!qi->pattern) qelt_notice_once("pattern is null");
  // Must follow the open, which may have given the inode its first pattern: the set needs one bit
  // for each target of it.
  bit_stor_set_size(&fh->written_targets, __qelt_pattern_targets(qi->pattern));
  bit_stor_clear_bits(&fh->written_targets);
  fh->max_written_idx = REMOTE_IO_NO_WRITE_IDX;
  // Raised last, so a nonzero count under the mutex means that the id and the write tracking are
  // set up.
  WRITE_ONCE(fh->ref_count, fh->ref_count + 1);
  qelt_debug("do open eid: %s handle_type: %d allow_rw_handle: %d ref_count: %d", qi->entry_info.eid, (int)type,
             (int)allow_rw_handle, (int)fh->ref_count);
  mutex_unlock(&qi->handle_mutex);
  return 0;
fail:
  qelt_info("file: %s eid %s ret: %d", qi->entry_info.name, qi->entry_info.eid, st);
  mutex_unlock(&qi->handle_mutex);
  return st;
}

// Forgets the handle's id and what was written through it; the handle mutex is held.
static void __qelt_inode_clear_handle(struct qelt_inode* qi, struct qelt_inode_file_handle* fh) {
  // The inode owns ro_fh_id and other opens may use it again, so only an id of the record's own is
  // freed. The test is on the pointer, as a borrowed id is the same allocation.
  if (fh->fh_id != qi->ro_fh_id) kfree(fh->fh_id);
  fh->fh_id = nullptr;
  fh->server_held = 0;
  fh->append_locked = 0;
  fh->max_written_idx = REMOTE_IO_NO_WRITE_IDX;
  bit_stor_clear_bits(&fh->written_targets);
}

// Sends the close of the handle nobody uses any more and clears it; the handle mutex is held.
static int __qelt_inode_close_handle(struct inode* inode, u32 handle_type, struct dentry* dentry, bool close_now) {
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode_file_handle* fh = &qi->handles[handle_type];
  struct remote_io_info rio;
  // The access mode comes from the handle type, since the flags of the individual opens are not
  // kept.
  __qelt_inode_init_open_io_info(inode, fh, __qelt_handle_type_access(handle_type), &qi->path_info, close_now, &rio);
  qelt_inode_entry_info_read_lock(inode);
  struct file_event ev = {};
  // A close event is made only for handles that could write, and only when there is a dentry and
  // the mount's mask asks for it.
  bool has_ev = handle_type != QELT_HANDLE_RO && dentry && (app->conn.cfg->file_event_log_mask & CFG_FILE_EVENT_CLOSE);
  if (has_ev) file_event_init(&ev, FILE_EVENT_CLOSE, dentry);
  int st = qelt_ops_assistant_close_file(&qi->entry_info, &rio, has_ev ? &ev : nullptr);
  qelt_inode_entry_info_read_unlock(inode);
  char buf[512];
  // Logged before the handle is cleared, because that frees the id printed here.
  qelt_trace("file path: %s handleID: %s remoting finish ret: %s", __qelt_dentry_text(dentry, buf, sizeof(buf)),
             fh->fh_id, qelt_err_to_err_str(st));
  // Cleared even when the close failed: the status is only reported, and the next open of this
  // type starts from an empty record.
  __qelt_inode_clear_handle(qi, fh);
  return st;
}

// Returns the close status when this was the last reference and 0 otherwise. The mutex stays held
// during the close request, so an open of the same type waits and then opens anew instead of
// joining an id that is being closed.
int qelt_inode_release_handle(struct inode* inode, u32 handle_type, struct dentry* dentry, bool close_now) {
  struct qelt_inode* qi = QELT_I(inode);
  struct qelt_inode_file_handle* fh = &qi->handles[handle_type];
  mutex_lock(&qi->handle_mutex);
  if (!fh->ref_count) {
    qelt_notice_once("ref count already 0");
    mutex_unlock(&qi->handle_mutex);
    return 0;
  }
  int st = 0;
  WRITE_ONCE(fh->ref_count, fh->ref_count - 1);
  if (!fh->ref_count) st = __qelt_inode_close_handle(inode, handle_type, dentry, close_now);
  mutex_unlock(&qi->handle_mutex);
  return st;
}

// Drops a reference taken by a read-only open. Another handle type is refused with 1 and nothing
// is changed. The last reference on a borrowed id just clears the record; the status of a real
// close is not passed on.
int qelt_inode_release_handle_in_ro_open(struct inode* inode, u32 handle_type) {
  if (handle_type != QELT_HANDLE_RO) {
    qelt_notice_once("unexpected handle_type: %d\n", (int)handle_type);
    return 1;
  }
  struct qelt_inode* qi = QELT_I(inode);
  struct qelt_inode_file_handle* fh = &qi->handles[handle_type];
  mutex_lock(&qi->handle_mutex);
  if (!fh->ref_count) {
    qelt_notice_once("ref count already 0");
  } else {
    WRITE_ONCE(fh->ref_count, fh->ref_count - 1);
    // A read-only open that shared a handle a normal open had opened is its last user: the
    // server counts that handle, and keeps the file for it until it is closed.
    if (fh->ref_count == 0 && fh->server_held)
      __qelt_inode_close_handle(inode, handle_type, nullptr, false);
    else if (fh->ref_count == 0)
      __qelt_inode_clear_handle(qi, fh);
  }
  mutex_unlock(&qi->handle_mutex);
  return 0;
}

// --- deferred closes ----------------------------------------------------------------------------

static int __qelt_defer_key_cmp(const struct entry_id_u32* a, u32 ta, const struct entry_id_u32* b, u32 tb) {
  // Orders by last, first, middle and then handle type, so the handles of one entry are separate
  // neighbouring keys. Insert and find must share this order. Values are compared, not subtracted:
  // 0 against 4000000000 is less, where a 32-bit difference would wrap.
  const u32 ka[4] = {a->last, a->first, a->middle, ta};
  const u32 kb[4] = {b->last, b->first, b->middle, tb};
  for (int i = 0; i < 4; i++)
    if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
  return 0;
}

// The tree's write lock is held.
static bool __qelt_defer_insert(struct app* app, struct defer_gc_fh* rec) {
  struct rb_node** link = &app->defer_close_tree.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    auto* cur = rb_entry(*link, struct defer_gc_fh, node);
    int c = __qelt_defer_key_cmp(&rec->eid, rec->handle_type, &cur->eid, cur->handle_type);
    // One entry and handle type can have only one deferred close in the tree; the caller keeps
    // ownership of a refused record.
    if (!c) return false;
    parent = *link;
    link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
  }
  rb_link_node(&rec->node, parent, link);
  rb_insert_color(&rec->node, &app->defer_close_tree);
  return true;
}

// The caller holds the tree's lock. Once it is dropped, a worker may close and free the record
// unless the caller has taken it out of the tree.
static struct defer_gc_fh* __qelt_defer_find(struct app* app, const struct entry_id_u32* eid, u32 type) {
  struct rb_node* n = app->defer_close_tree.rb_node;
  while (n) {
    auto* cur = rb_entry(n, struct defer_gc_fh, node);
    int c = __qelt_defer_key_cmp(eid, type, &cur->eid, cur->handle_type);
    if (!c) return cur;
    n = c < 0 ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

// The root inode, and an id that convert_entry_id_to_u32 reports as failed, get the fake root id.
// Insert and flush both build their key here, so they find the same record.
static void __qelt_inode_eid_u32(struct qelt_inode* qi, struct entry_id_u32* out) {
  *out = {};
  if (qi->vfs_inode.i_ino == QELT_ROOT_INO || convert_entry_id_to_u32(qi->entry_info.eid, out))
    root_dir_fill_fake_entryid(out);
}

int qelt_inode_release_handle_in_defer(struct inode* inode, u32 handle_type, struct dentry* dentry, u32 delay_ms) {
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode_file_handle* fh = &qi->handles[handle_type];
  mutex_lock(&qi->handle_mutex);
  // Only the last reference is deferred, and it stays counted while it waits. An open during the
  // delay therefore finds the handle at 1, raises it to 2 and needs no server open; when that user
  // releases, the count goes back to 1 and the pending record still makes the close.
  if (fh->ref_count > 1) {
    WRITE_ONCE(fh->ref_count, fh->ref_count - 1);
    mutex_unlock(&qi->handle_mutex);
    return 0;
  }
  if (!fh->ref_count) qelt_notice_once("ref count already 0");
  mutex_unlock(&qi->handle_mutex);

  auto* rec = static_cast<struct defer_gc_fh*>(os_kzalloc(sizeof(struct defer_gc_fh)));
  INIT_DELAYED_WORK(&rec->work, qelt_inode_release_handle_defer_work_cb);
  RB_CLEAR_NODE(&rec->node);
  __qelt_inode_eid_u32(qi, &rec->eid);
  rec->handle_type = handle_type;
  rec->inode = inode;
  rec->remaining_ms = delay_ms;
  down_write(&app->defer_close_lock);
  bool inserted = __qelt_defer_insert(app, rec);
  up_write(&app->defer_close_lock);
  // A record for this key is already pending. The new one has taken no references and was never
  // queued, so freeing it is enough.
  if (!inserted) {
    char buf[512];
    qelt_err("file path: %s failed to insert to map", __qelt_dentry_text(dentry, buf, sizeof(buf)));
    kfree(rec);
    return 0;
  }
  // The inode stays while its handle is pending: the record holds a reference of its own.
  ihold(inode);
  rec->dentry = dentry ? dget(dentry) : nullptr;
  // Both counts are given back in __qelt_inode_release_handle_and_gc, after the close.
  conn_ctx_inflight_inc(&app->conn);
  __atomic_add_fetch(&app->current_defer_close_files, 1, __ATOMIC_SEQ_CST);
  // The delay is spent in slices, so the worker can notice an unmount or a disabled interval
  // early. A delay of two and a half slices runs the work three times: after one slice, after
  // another, and after the remaining half.
  queue_delayed_work(app->dq_wq, &rec->work, msecs_to_jiffies(min_t(u32, delay_ms, QELT_DEFER_CLOSE_SLICE_MS)));
  return 0;
}

// Closes the handle and gives back what the record held; the caller frees the record.
static void __qelt_inode_release_handle_and_gc(struct defer_gc_fh* rec) {
  // Fetched before the references are dropped, since iput may release the inode it is read from.
  struct app* app = qelt_inode_app(rec->inode);
  int st = qelt_inode_release_handle(rec->inode, rec->handle_type, rec->dentry, rec->close_now);
  if (st) {
    char buf[512];
    qelt_info("file path: %s failed to close ret: %s", __qelt_dentry_text(rec->dentry, buf, sizeof(buf)),
              qelt_err_to_err_str(st));
  }
  if (rec->dentry) dput(rec->dentry);
  iput(rec->inode);
  u64 max = READ_ONCE(app->max_defer_close_files);
  u32 sum = (u32)(__atomic_load_n(&app->current_open_files, __ATOMIC_SEQ_CST) +
                  __atomic_load_n(&app->current_defer_close_files, __ATOMIC_SEQ_CST));
  // The sum still includes this file, so it tells whether the limit was reached before this close.
  // With a limit of 100, 90 open and 10 deferred files wake a waiter; 89 and 10 do not. A limit of
  // 0 turns this off.
  if (max && sum >= max) complete(&app->open_slot_freed);
  __atomic_sub_fetch(&app->current_defer_close_files, 1, __ATOMIC_SEQ_CST);
  conn_ctx_inflight_dec(&app->conn);
  // Signalled after the in-flight count has dropped, so whoever waits for the unmount finds the
  // new value when it wakes.
  if (app->unmounting.load()) complete(&app->conn.async_works_done);
}

// Runs at the end of each slice and either queues the next one or makes the close. The decision is
// taken under the tree's write lock, so it cannot interleave with a flush that sets remaining_ms
// to 0 and claims the record.
void qelt_inode_release_handle_defer_work_cb(struct work_struct* work) {
  auto* rec = container_of(to_delayed_work(work), struct defer_gc_fh, work);
  struct app* app = qelt_inode_app(rec->inode);
  down_write(&app->defer_close_lock);
  // The minimum keeps the unsigned value from wrapping: with 300 ms left and a longer slice, 300
  // is subtracted and 0 remains.
  rec->remaining_ms -= min_t(u32, rec->remaining_ms, QELT_DEFER_CLOSE_SLICE_MS);
  if (rec->remaining_ms && READ_ONCE(app->defer_close_interval_ms) && !app->unmounting.load()) {
    queue_delayed_work(app->dq_wq, &rec->work,
                       msecs_to_jiffies(min_t(u32, rec->remaining_ms, QELT_DEFER_CLOSE_SLICE_MS)));
    up_write(&app->defer_close_lock);
    return;
  }
  // A flush may have taken the record out of the tree already. Erasing only when the lookup
  // returns this very record keeps a node from being erased twice.
  struct defer_gc_fh* found = __qelt_defer_find(app, &rec->eid, rec->handle_type);
  if (found == rec)
    rb_erase(&rec->node, &app->defer_close_tree);
  else if (found)
    qelt_info("bug here");
  // A flush that waits for this close frees the record once told; nothing here touches it then.
  struct completion* done = rec->done;
  up_write(&app->defer_close_lock);
  // Made without the tree lock, because the close waits for the server and would hold up all other
  // deferred closes of the mount.
  __qelt_inode_release_handle_and_gc(rec);
  if (done)
    complete(done);
  else
    kfree(rec);
}

// Takes the record out of the tree (its write lock held) so that it closes at once.
static void __qelt_defer_take_now(struct app* app, struct defer_gc_fh* rec, struct completion* done) {
  rb_erase(&rec->node, &app->defer_close_tree);
  RB_CLEAR_NODE(&rec->node);
  // A callback that gets the lock after this sees no time left and closes instead of queueing
  // another slice.
  rec->remaining_ms = 0;
  rec->close_now = 1;
  // Set for a worker that may already be running: a non-null pointer tells it to signal and leave
  // the freeing to the flush.
  rec->done = done;
}

// The record is out of the tree: a pending work is taken back and the close made here; a work
// running now ends with the close (its next slice, when it was waiting, is taken back the same
// way).
static void __qelt_defer_run_now(struct app* app, struct defer_gc_fh* rec, struct completion* done) {
  // Call without the tree lock, which a running callback needs to finish. A successful cancel
  // means the callback will not run, so the close is made here. Otherwise it is running or about
  // to signal: wait 10 jiffies, then try again in case it has queued another slice.
  for (;;) {
    if (cancel_delayed_work(&rec->work)) {
      __qelt_inode_release_handle_and_gc(rec);
      break;
    }
    if (wait_for_completion_timeout(done, 10)) break;
  }
  // Reached only after the close, made here or signalled by the worker, so nobody else still uses
  // the record.
  kfree(rec);
  (void)app;
}

// Makes this inode's pending closes happen now and returns when they are done. The caller needs
// its own inode reference, as each close drops the record's, and must not hold the handle mutex,
// which the close takes.
void qelt_inode_flush_defer_gc_fh(struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  bool used[QELT_HANDLE_TYPES];
  mutex_lock(&qi->handle_mutex);
  // A pending record keeps its reference counted, so a type at 0 has nothing to flush and the tree
  // need not be searched for it.
  for (u32 t = 0; t < QELT_HANDLE_TYPES; t++) used[t] = qi->handles[t].ref_count != 0;
  mutex_unlock(&qi->handle_mutex);
  struct entry_id_u32 eid;
  __qelt_inode_eid_u32(qi, &eid);
  for (u32 t = 0; t < QELT_HANDLE_TYPES; t++) {
    if (!used[t]) continue;
    // It lives on this stack, which is why __qelt_defer_run_now must not return before the worker
    // has signalled or been cancelled.
    struct completion done;
    init_completion(&done);
    down_write(&app->defer_close_lock);
    struct defer_gc_fh* rec = __qelt_defer_find(app, &eid, t);
    if (rec) {
      __qelt_defer_take_now(app, rec, &done);
      qelt_trace("succ to erase from map, eid: %s", qi->entry_info.eid);
    }
    up_write(&app->defer_close_lock);
    if (rec) __qelt_defer_run_now(app, rec, &done);
  }
}

// Closes until the tree is empty, including records added meanwhile. Each round starts again at
// the first node, because the lock is dropped for the close and the tree may have changed by then.
// A mount without the queue has nothing to do.
void qelt_inode_flush_all_defer_gc_fh(struct app* app) {
  if (!app || !app->dq_wq) return;
  for (;;) {
    struct completion done;
    init_completion(&done);
    down_write(&app->defer_close_lock);
    struct rb_node* first = rb_first(&app->defer_close_tree);
    struct defer_gc_fh* rec = first ? rb_entry(first, struct defer_gc_fh, node) : nullptr;
    if (rec) __qelt_defer_take_now(app, rec, &done);
    up_write(&app->defer_close_lock);
    if (!rec) return;
    __qelt_defer_run_now(app, rec, &done);
  }
}

// Counts by walking the tree under the read lock. A record whose close is in progress has left the
// tree and is not counted, while current_defer_close_files still includes it.
u64 qelt_inode_defer_gc_fh_count(struct app* app) {
  u64 n = 0;
  down_read(&app->defer_close_lock);
  for (struct rb_node* p = rb_first(&app->defer_close_tree); p; p = rb_next(p)) n++;
  up_read(&app->defer_close_lock);
  return n;
}

// --- range-lock pids ----------------------------------------------------------------------------

bool qelt_inode_add_range_lock_pid(struct inode* inode, u32 pid) {
  // The set holds each pid once. Adding 5, 5 and 9 returns true, false and true and leaves both
  // counters at 2, so they count thread groups and not lock calls.
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->range_lock_mutex);
  struct rb_node** link = &qi->range_lock_pids.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    auto* cur = rb_entry(*link, struct qelt_range_lock_pid, node);
    if (cur->pid == pid) {
      mutex_unlock(&qi->range_lock_mutex);
      return false;
    }
    parent = *link;
    link = pid < cur->pid ? &(*link)->rb_left : &(*link)->rb_right;
  }
  // Allocated only after the search found no match; parent and link stay valid because the mutex
  // is held from the search to the insertion.
  auto* rec = static_cast<struct qelt_range_lock_pid*>(os_kzalloc(sizeof(struct qelt_range_lock_pid)));
  rec->pid = pid;
  rb_link_node(&rec->node, parent, link);
  rb_insert_color(&rec->node, &qi->range_lock_pids);
  qi->range_lock_pid_count++;
  qi->nr_range_lock_holders.fetch_add(1);
  mutex_unlock(&qi->range_lock_mutex);
  return true;
}

bool qelt_inode_remove_range_lock_pid(struct inode* inode, u32 pid) {
  // One removal undoes any number of adds of the same pid. True goes only to the call that took
  // the pid out; an unknown pid returns false and leaves both counters alone.
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->range_lock_mutex);
  struct rb_node* n = qi->range_lock_pids.rb_node;
  while (n) {
    auto* cur = rb_entry(n, struct qelt_range_lock_pid, node);
    if (cur->pid == pid) {
      rb_erase(n, &qi->range_lock_pids);
      kfree(cur);
      qi->range_lock_pid_count--;
      qi->nr_range_lock_holders.fetch_sub(1);
      mutex_unlock(&qi->range_lock_mutex);
      return true;
    }
    n = pid < cur->pid ? n->rb_left : n->rb_right;
  }
  mutex_unlock(&qi->range_lock_mutex);
  return false;
}
