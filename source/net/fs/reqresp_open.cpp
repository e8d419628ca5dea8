// Open, close, version and etag requests on the common request path. The open copies out of the
// reply what the descriptor keeps (texts duplicated: they point into the receive buffer) and
// closes a handle whose pattern it cannot use, so that no handle stays open on the server.
#include "source/net/fs/reqresp_open.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/node.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"

#define OPEN_MSG_FLAGS 0xfc0
#define OPEN_MSG_FLAG_UID_QUOTA 0x1
#define CLOSE_MSG_FLAGS 0x1e0
#define CLOSE_MSG_FLAG_APPEND_LOCKED 0x2
#define BUMP_FILE_VER_MSG_FLAG_BUMP 0x1
#define REFRESH_ETAG_MSG_FLAGS 0x1

#define OPEN_STATUS_INTERNAL 1
#define OPEN_STATUS_INTERRUPTED 2
#define OPEN_STATUS_COMM 3
#define OPEN_STATUS_NOENT 8

// Supplies the client node id of the open and close requests. While the connection has no local
// node yet, the id is 0.
static u32 open_local_id(struct app* app) {
  struct node* local = app->conn.local_node;
  return local ? local->num_id : 0;
}

// --- open --------------------------------------------------------------------------------------

// Whether a kept pattern can take the new one's ids in place: every other field must agree.
static bool open_pattern_ids_fit(const struct pattern_stripe* kept, const struct pattern_stripe* got) {
  // The type, the stripe size and the default target count must be equal, since only the ids can
  // be exchanged in a pattern that is in use.
  if (kept->type != got->type || kept->stripe_size != got->stripe_size ||
      kept->ops->get_nr_default_osds(kept) != got->ops->get_nr_default_osds(got))
    return false;
  // The ids may differ, but not their number: {1,2,3} against {4,5,6} fits, {1,2,3} against {4,5}
  // does not. A pattern without an id vector never fits.
  const struct uint16_vec* a = kept->ops->get_stripe_osds(kept);
  const struct uint16_vec* b = got->ops->get_stripe_osds(got);
  return a && b && uint16_vec_size(a) == uint16_vec_size(b);
}

// Closes the handle an open just made (no event) and forgets what the open copied. The close
// path's retries take a close that failed for want of the server.
static void open_undo(const struct entry_info* ei, struct remote_io_info* rio) {
  // The close goes first to open_owner_id when that is set, so a value left from an earlier open
  // would send it to the wrong owner. The copy names the entry's present owner instead and leaves
  // the caller's entry alone.
  struct entry_info at = *ei;
  at.open_owner_id = ei->owner_id;
  at.open_owner_is_group = ei->owner_is_group;
  struct app* app = rio->app;
  // The retry hook is optional; without it one direct close is sent. Neither result is looked at,
  // because the caller returns the status that made the open fail.
  if (app->close_file_with_retries)
    app->close_file_with_retries(&at, rio, nullptr);
  else
    qelt_ops_reqresp_closefile(&at, rio, nullptr);
  // Freed only after the close, which reads the handle id and the S3 fields from this same
  // descriptor. The cleared pointers keep a later cleanup from freeing them again.
  kfree((void*)rio->fh_id);
  rio->fh_id = nullptr;
  rio->s3.s3_etag[0] = '\0';
  kfree((void*)rio->s3.s3_key);
  rio->s3.s3_key = nullptr;
}

// The pattern of a successful open: 0, or the status that fails the open.
static int open_take_pattern(const struct entry_info* ei, struct remote_io_info* rio,
                             const struct chunk_open_resp_msg* resp) {
  // From here got has one owner: it is destroyed on a bad type, handed to the descriptor when that
  // has no pattern yet, or destroyed after its ids were taken over.
  struct pattern_stripe* got = pattern_stripe_create_from_buf(resp->pattern, &resp->pattern_hdr);
  if (got->type == PATTERN_STRIPE_INVALID) {
    qelt_warn("unrecongized pattern from mds node: %u%s; file: %s", ei->owner_id, ei->owner_is_group ? "g" : "",
              ei->eid);
    pattern_stripe_virt_dstruct(got);
    open_undo(ei, rio);
    return OPEN_STATUS_INTERNAL;
  }
  // On a first open the descriptor takes the object itself, so this return must not destroy it.
  if (!rio->pattern) {
    rio->pattern = got;
    return 0;
  }
  int st = 0;
  // Zero means that both patterns agree and the kept one stays untouched. Otherwise the shape is
  // checked before the update, so the update never runs on a pattern with another number of ids.
  if (pattern_stripe_cmp(rio->pattern, got)) {
    // The kept pattern is shared with I/O in flight: it may only take new ids in place. Any
    // other change fails the open rather than leave I/O on the old layout.
    if (!open_pattern_ids_fit(rio->pattern, got) || pattern_stripe_update_group_ids(rio->pattern, got)) {
      qelt_err("eid: %s update group ids failed", ei->eid);
      open_undo(ei, rio);
      st = QELT_STATUS_REMOTE_CHANGED;
    }
  }
  pattern_stripe_virt_dstruct(got);
  return st;
}

// Sends the open to the entry's owner and fills the descriptor from the reply in two stages:
// handle, S3 fields and project id first, then the pattern, which can still fail the open and undo
// the first stage. The path info and *version are written only after the pattern was accepted, so
// a failed open leaves both as they were.
int qelt_ops_reqresp_openfile(const struct entry_info* ei, struct remote_io_info* rio, u64* version,
                              struct file_event* ev) {
  struct app* app = rio->app;
  const u32 acc = rio->access_flags;
  qelt_debug("eid: %s access: %s%s%s; ex-flag: %s%s", ei->eid, (acc & QELT_OPEN_READ) ? "r" : "",
             (acc & QELT_OPEN_WRITE) ? "w" : "", (acc & QELT_OPEN_RDWR) ? "rw" : "",
             (acc & QELT_OPEN_APPEND) ? "append " : "", (acc & QELT_OPEN_TRUNC) ? "with trunc" : "");
  struct chunk_open_msg m = {};
  msg_init(&m.base, QELT_OP_OPEN_FILE, &chunk_open_msg_ops);
  m.base.feature_flags = OPEN_MSG_FLAGS;
  if (app->conn.cfg && app->conn.cfg->enable_uid_quota) m.base.feature_flags |= OPEN_MSG_FLAG_UID_QUOTA;
  m.client_node_id = open_local_id(app);
  m.open_flags = acc;
  m.entry = *ei;
  // The flag and the pointer go together: without an event the message carries neither.
  if (ev) {
    m.base.feature_flags |= CHUNK_OPEN_MSG_FLAG_EVENT;
    m.event.ev = ev;
  }
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_OPEN_FILE_RESP, true, &args);
  // A failed exchange leaves no reply to give back, so this return skips msglib_free_resp. The
  // other requests here follow the same rule.
  if (st) return st;
  const auto* resp = container_of(args.resp, struct chunk_open_resp_msg, base);
  st = (int)resp->status;
  if (st == 0) {
    // A key the descriptor held before is the caller's to free.
    rio->s3 = resp->s3;
    // The struct copy above left s3_key pointing into the receive buffer. It must be replaced
    // before the buffer is released at the end.
    rio->s3.s3_key = str_cpy_dup(resp->s3.s3_key ? resp->s3.s3_key : "");
    // The handle id is copied by its length field, and a reply without one yields an empty text.
    rio->fh_id = kstrndup(resp->fh_id.str ? resp->fh_id.str : "", resp->fh_id.len, GFP_KERNEL);
    if (resp->base.feature_flags & CHUNK_OPEN_RESP_FLAG_PROJECT_ID) rio->project_id = resp->project_id;
    // Must come after fh_id and s3 are set: when the pattern is refused, open_undo closes the
    // handle with exactly these fields.
    st = open_take_pattern(ei, rio, resp);
    if (st == 0) {
      // The path info is stored only on a difference. The numbers are compared first, so the texts
      // are read only when the numbers agree.
      if (rio->path_info &&
          (rio->path_info->num != resp->path_info.num || strcmp(rio->path_info->str, resp->path_info.str) != 0))
        *rio->path_info = resp->path_info;
      if (!rio->pattern) qelt_notice_once("open with null pattern");
      if (version) *version = resp->file_version;
    }
    // After an undone open fh_id is null again, hence the fallback text.
    qelt_trace("fh: %s default_bid: %u backup_bid: %u default_state: %u s3_mode: %u", rio->fh_id ? rio->fh_id : "",
               rio->s3.default_bid, rio->s3.backup_bid, (u32)rio->s3.default_state, rio->s3.s3_seek_mode);
  } else if (st == OPEN_STATUS_NOENT) {
    qelt_info("open file eid: %s err ret: %s", ei->eid, "Path does not exist");
  } else {
    qelt_info("open file eid: %s err ret: %s%s", ei->eid, qelt_err_to_err_str(st), "");
  }
  // Reached for each reply, whatever its status. The pointer resp is dead after this, so new uses
  // of the reply belong above.
  msglib_free_resp(&app->conn, &args);
  return st;
}

// --- close -------------------------------------------------------------------------------------

static char* close_dup(const char* s) { return str_cpy_dup(s ? s : ""); }

// Replaces an owned text by a copy of next when they differ.
static void close_replace(const char** cur, const char* next) {
  // A missing next keeps the current text, and an equal one keeps the current pointer.
  if (!next || (*cur && strcmp(*cur, next) == 0)) return;
  // The old text goes before next is copied, so next must not point into it. The callers pass
  // texts from the reply.
  kfree((void*)*cur);
  *cur = close_dup(next);
}

// Sends the close, and sends it again to the new owner as long as replies redirect it. Entry and
// descriptor are const here: owner, parent id, name and handle id change only in the local copies
// work and fh, which every way out of the loop frees below it.
int qelt_ops_reqresp_closefile_ex(const struct entry_info* ei, const struct remote_io_info* rio, bool interruptible,
                                  struct file_event* ev) {
  struct app* app = rio->app;
  struct entry_info work;
  // The copy has to own its texts, because close_replace frees peid and name on a redirect.
  qelt_entry_info_copy(&work, ei);
  // The handle lives at the owner where it was opened; a record that never learnt it (0) is
  // closed at the entry's owner.
  if (ei->open_owner_id) work.owner_id = ei->open_owner_id;
  work.owner_is_group = (ei->flags & ENTRY_INFO_FLAG_OWNER_GROUP) != 0;
  char* fh = close_dup(rio->fh_id);
  int st = OPEN_STATUS_COMM;
  for (u32 redirects = 0;; redirects++) {
    // The first send has redirects at 0 and the last at 130, which makes at most 131 sends. If
    // that last one is redirected too, the loop ends here at 131.
    if (redirects > QELT_CLOSE_MAX_REDIRECTS) {
      qelt_err("close file: %s gave up after %u owner redirects", fh, QELT_CLOSE_MAX_REDIRECTS);
      st = OPEN_STATUS_COMM;
      break;
    }
    // The message is built anew on each pass, since it borrows fh and the texts of work, which a
    // redirect replaces.
    struct chunk_close_msg m = {};
    msg_init(&m.base, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops);
    m.base.feature_flags = CLOSE_MSG_FLAGS;
    if (rio->append_locked && *rio->append_locked) m.base.feature_flags |= CLOSE_MSG_FLAG_APPEND_LOCKED;
    m.client_node_id = open_local_id(app);
    m.s3 = rio->s3;
    m.fh_id = wire_text_of_cstr(fh);
    m.entry = work;
    // The 64-bit index is cut to 32 bits for the message: -1 would go out as 4294967295. A
    // descriptor without an index word sends the constant.
    m.max_written_idx = (u32)(rio->max_written_idx ? *rio->max_written_idx : REMOTE_IO_NO_WRITE_IDX);
    if (ev) {
      m.base.feature_flags |= CHUNK_CLOSE_MSG_FLAG_EVENT;
      m.event.ev = ev;
    }
    struct msglib_args args;
    st = qelt_ops_reqresp_to_owner(app, &work, &m.base, QELT_OP_CLOSE_FILE_RESP, interruptible, &args);
    if (st) {
      qelt_info("close file: %s ret: %s", fh, qelt_err_to_err_str(st));
      break;
    }
    const auto* resp = container_of(args.resp, struct chunk_close_resp_msg, base);
    st = (int)resp->status;
    // The redirect fields count only when the reply's flag says that they are there.
    const bool redirect = (resp->base.feature_flags & CHUNK_CLOSE_RESP_FLAG_ROF) && resp->rof.redirect;
    // These two statuses end the close even when the reply carries a redirect. With any other
    // status a redirect is followed, and the next pass overwrites that status.
    if (st == OPEN_STATUS_INTERRUPTED || st == OPEN_STATUS_COMM) {
      qelt_info("close file: %s ret: %s", fh, qelt_err_to_err_str(st));
      msglib_free_resp(&app->conn, &args);
      break;
    }
    if (!redirect) {
      msglib_free_resp(&app->conn, &args);
      break;
    }
    // The request that borrowed the old fh is finished, and the new id lies in the reply, so
    // freeing first does no harm.
    kfree(fh);
    fh = close_dup(resp->rof.handle_id);
    const u32 from = work.owner_id;
    work.owner_id = resp->rof.owner_id;
    // Parent id and name follow the redirect; the entry's own id stays the same.
    close_replace(&work.peid, resp->rof.peid);
    close_replace(&work.name, resp->rof.name);
    qelt_info("rof fh: %s, update owner id: %u -> %d", fh, from, (int)work.owner_id);
    // Comes after the copies above, whose sources lie in this buffer.
    msglib_free_resp(&app->conn, &args);
  }
  kfree(fh);
  qelt_entry_info_copy_free(&work);
  return st;
}

// The interruptible form, which open_undo also uses when no retry hook is set.
int qelt_ops_reqresp_closefile(const struct entry_info* ei, const struct remote_io_info* rio, struct file_event* ev) {
  return qelt_ops_reqresp_closefile_ex(ei, rio, true, ev);
}

// --- versions and etag -------------------------------------------------------------------------

int qelt_ops_reqresp_bump_file_version(struct app* app, const struct entry_info* ei, bool bump, struct file_event* ev) {
  struct bump_file_ver_msg m = {};
  msg_init(&m.base, QELT_OP_BUMP_FILE_VER, &bump_file_ver_msg_ops);
  // Without bump the request is still sent, only without this bit.
  if (bump) m.base.feature_flags |= BUMP_FILE_VER_MSG_FLAG_BUMP;
  m.entry = *ei;
  if (ev) {
    m.base.feature_flags |= BUMP_FILE_VER_MSG_FLAG_EVENT;
    m.event.ev = ev;
  }
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_BUMP_FILE_VER_RESP, true, &args);
  if (st) return st;
  // The reply is a bare number that serves as the status, and it is read before the buffer goes
  // back.
  st = (int)container_of(args.resp, struct net_msg_int, base)->value;
  msglib_free_resp(&app->conn, &args);
  if (st) qelt_debug("bump file err ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_get_file_version(struct app* app, const struct entry_info* ei, u64* version) {
  struct get_file_ver_msg m = {};
  msg_init(&m.base, QELT_OP_GET_FILE_VER, &get_file_ver_msg_ops);
  m.entry = *ei;
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_GET_FILE_VER_RESP, true, &args);
  // *version is stored only when a reply arrived. After a library status the caller's value is
  // unchanged.
  if (st) return st;
  const auto* resp = container_of(args.resp, struct get_file_ver_resp_msg, base);
  st = (int)resp->status;
  *version = resp->file_version;
  msglib_free_resp(&app->conn, &args);
  if (st) qelt_info("get file ver ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_refresh_etag(struct app* app, const struct entry_info* ei, struct dentry* dentry, const char* etag,
                                  char* new_etag, u64* size) {
  // The event only builds the path; it is not sent.
  struct file_event ev;
  // ev has to live until the exchange is over, because the message borrows ev.path.
  file_event_init(&ev, FILE_EVENT_ETAG_REFRESH, dentry);
  struct refresh_etag_msg m = {};
  msg_init(&m.base, QELT_OP_REFRESH_ETAG, &refresh_etag_msg_ops);
  m.base.feature_flags = REFRESH_ETAG_MSG_FLAGS;
  m.entry = *ei;
  m.etag = wire_text_of_cstr(etag);
  m.path = wire_text_of_cstr(ev.path);
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_REFRESH_ETAG_RESP, true, &args);
  // Nested instead of returning early, so that file_event_uninit below runs on failure too.
  if (st == 0) {
    const auto* resp = container_of(args.resp, struct refresh_etag_resp_msg, base);
    st = (int)resp->status;
    if (st == 0) {
      // The copy is cut to the buffer size and always terminated. On any failure new_etag and
      // *size keep their old contents.
      strscpy(new_etag, resp->etag, S3INFO_ETAG_LEN);
      *size = resp->size;
    } else {
      qelt_debug("refresh etag err ret: %s", qelt_err_to_err_str(st));
    }
    msglib_free_resp(&app->conn, &args);
  }
  file_event_uninit(&ev);
  return st;
}
