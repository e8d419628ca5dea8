// Namespace requests on the common request path: build the message, one exchange with the
// owner, copy out of the reply what the caller keeps (texts are duplicated, they point into the
// receive buffer), give reply and buffer back, return the reply status.
#include "source/net/fs/reqresp_namespace.h"

#include "kernel/byteorder.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/node.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"

// Builds each namespace request on the stack, sends it to the owner of the parent directory or of
// the entry itself, and turns the reply into a status and any output wanted. Requests answered by
// a bare status word share ns_int_reply; mkdir, mkfile, lookup and directory listing run the
// exchange themselves because they copy more out of the reply before freeing it. Optional fields
// travel with a flag bit set beside them. Lookup results and directory batches live in
// caller-owned structs that need their init before the first request and their uninit after the
// last.
#define NS_STATUS_EXISTS 7
#define NS_STATUS_NOENT 8
#define NS_STATUS_BUSY 9
#define NS_STATUS_NOTEMPTY 13
// Truncate hands this status to its caller like any other but writes no log line for it.
#define NS_STATUS_TRUNC_QUIET 19
// Set on this side, when a directory batch could not be stored in full.
#define NS_STATUS_NOMEM 26

// Header flags that the request types always carry.
#define MKDIR_MSG_FLAGS 0x40
#define MKFILE_MSG_FLAGS 0xa0
#define UNLINK_MSG_FLAGS 0x10
#define RENAME_MSG_FLAGS 0x60
#define SET_ATTR_MSG_FLAGS 0x18
#define SET_ATTR_MSG_FLAG_UID_QUOTA 0x1
#define TRUNC_MSG_FLAGS 0x10
#define TRUNC_MSG_FLAG_UID_QUOTA 0x1
#define LOOKUP_MSG_FLAGS 0x1f00
#define LOOKUP_MSG_FLAG_UID_QUOTA 0x1

static struct wire_text ns_text(const char* s) { return wire_text_of_cstr(s); }
// The text keeps the caller's pointer, so the string must live until the exchange is over. A null
// string becomes an empty text of length 0, whatever len says.
static struct wire_text ns_text_len(const char* s, u32 len) { return wire_text{s ? s : "", s ? len : 0u}; }

// Reads 0 as long as the connection has no local node.
static u32 ns_local_id(struct app* app) {
  struct node* local = app->conn.local_node;
  return local ? local->num_id : 0;
}

// A connection without a config counts as quota off.
static bool ns_uid_quota(struct app* app) { return app->conn.cfg && app->conn.cfg->enable_uid_quota; }

// An entry info to fill that still holds texts would lose them: warn once and free them.
static void ns_entry_out_reset(struct entry_info* out) {
  // out must come in zeroed or with texts it owns, because stray pointers in an uninitialised
  // struct would be freed here.
  if (out->peid || out->eid || out->name) {
    WARN_ONCE(1, "memleak here");
    qelt_entry_info_copy_free(out);
  }
}

// The reply's status word (the first payload field of the u32-status replies).
static int ns_int_reply(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op) {
  // The library's status and the server's come back through the same int, so the log branches of
  // the callers see both kinds.
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, req, expected_op, true, &args);
  // A failed exchange leaves no reply in args, so there is nothing to give back.
  if (st) return st;
  // The cast fits only replies laid out as net_msg_int; an expected_op with a richer reply needs
  // its own handling. The value is read before the reply is freed.
  st = (int)container_of(args.resp, struct net_msg_int, base)->value;
  msglib_free_resp(&app->conn, &args);
  return st;
}

// Flag and field are set together, and without an event both stay as they were. The message
// borrows the event, which must outlive the exchange.
static void ns_set_event(struct msg* m, u16 flag, struct msg_file_event* field, struct file_event* ev) {
  if (!ev) return;
  m->feature_flags |= flag;
  field->ev = ev;
}

// --- create ------------------------------------------------------------------------------------

int qelt_ops_reqresp_mkdir(struct app* app, const struct entry_info* parent, const struct create_info* ci,
                           struct entry_info* out) {
  struct dir_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
  // A plain assignment, so it has to come before ns_set_event, which ORs its bit in; the other way
  // round the event bit would be lost.
  m.base.feature_flags = MKDIR_MSG_FLAGS;
  m.uid = ci->uid;
  m.gid = ci->gid;
  m.mode = ci->mode;
  m.umask = ci->umask;
  // A shallow copy: the message shares the parent's texts during the call and nothing here frees
  // them.
  m.parent = *parent;
  m.name = ns_text(ci->name);
  m.prefer_mds.list = ci->prefer_mds;
  ns_set_event(&m.base, DIR_MK_MSG_FLAG_EVENT, &m.event, ci->event);
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, parent, &m.base, QELT_OP_MKDIR_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct dir_mk_resp_msg, base);
  st = (int)resp->status;
  // On any other status out is left untouched and keeps what it held before the call.
  if (st == 0 && out) {
    ns_entry_out_reset(out);
    qelt_entry_info_copy(out, &resp->entry);
  }
  msglib_free_resp(&app->conn, &args);
  // An existing name is logged at debug level, other server refusals at info. Library failures
  // have returned earlier and are not logged here.
  if (st == NS_STATUS_EXISTS)
    qelt_debug("mkdir owner id: %u%s peid: %s name: %s ret: %s", parent->owner_id, parent->owner_is_group ? "g" : "",
               parent->eid, ci->name, qelt_err_to_err_str(st));
  else if (st)
    qelt_info("mkdir owner id: %u%s peid: %s name: %s ret: %s", parent->owner_id, parent->owner_is_group ? "g" : "",
              parent->eid, ci->name, qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_mkfile_with_stripe_hints(struct app* app, const struct entry_info* parent,
                                              const struct create_info* ci, u32 target_count, u32 chunk_size,
                                              struct entry_info* out) {
  struct chunk_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MK_FILE, &chunk_mk_msg_ops);
  m.base.feature_flags = MKFILE_MSG_FLAGS;
  m.uid = ci->uid;
  m.gid = ci->gid;
  m.mode = ci->mode;
  m.umask = ci->umask;
  // One non-zero hint sends both. With target_count 4 and chunk_size 0 the flag is set, the stripe
  // count hint is 4 and the chunk size hint is 0, so the zero travels as a value of its own.
  if (target_count || chunk_size) {
    m.base.feature_flags |= CHUNK_MK_MSG_FLAG_HINTS;
    m.stripe_count_hint = target_count;
    m.chunk_size_hint = chunk_size;
  }
  // 0 stands for no create value, so a zero cannot be passed on explicitly.
  if (ci->create_hint) {
    m.base.feature_flags |= CHUNK_MK_MSG_FLAG_CREATE_VALUE;
    m.create_value = ci->create_hint;
  }
  m.parent = *parent;
  m.name = ns_text(ci->name);
  m.prefer_oss.list = ci->prefer_oss;
  ns_set_event(&m.base, CHUNK_MK_MSG_FLAG_EVENT, &m.event, ci->event);
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, parent, &m.base, QELT_OP_MK_FILE_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct chunk_mk_resp_msg, base);
  st = (int)resp->status;
  // As with mkdir, out is filled only on success, and its texts then belong to the caller.
  if (st == 0 && out) {
    ns_entry_out_reset(out);
    qelt_entry_info_copy(out, &resp->entry);
  }
  msglib_free_resp(&app->conn, &args);
  if (st == NS_STATUS_EXISTS)
    qelt_debug("mkfile owner id: %u%s peid: %s name: %s ret: %s", parent->owner_id, parent->owner_is_group ? "g" : "",
               parent->eid, ci->name, qelt_err_to_err_str(st));
  else if (st)
    qelt_info("mkfile owner id: %u%s peid: %s name: %s ret: %s", parent->owner_id, parent->owner_is_group ? "g" : "",
              parent->eid, ci->name, qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_mkfile(struct app* app, const struct entry_info* parent, const struct create_info* ci,
                            struct entry_info* out) {
  // Two zero hints keep the hints flag off, so the request carries no stripe wishes.
  return qelt_ops_reqresp_mkfile_with_stripe_hints(app, parent, ci, 0, 0, out);
}

// --- remove, rename, link ----------------------------------------------------------------------

int qelt_ops_reqresp_rmdir(struct app* app, const struct entry_info* parent, const char* name, struct file_event* ev,
                           u64 project_id, u32 tiering_id) {
  struct dir_rm_msg m = {};
  msg_init(&m.base, QELT_OP_RMDIR, &dir_rm_msg_ops);
  // Project id and tiering id are independent of each other; a 0 in either leaves its flag and
  // field out.
  if (project_id) {
    m.base.feature_flags |= DIR_RM_MSG_FLAG_PROJECT_ID;
    m.project_id = project_id;
  }
  if (tiering_id) {
    m.base.feature_flags |= DIR_RM_MSG_FLAG_TIERING_ID;
    m.tiering_id = tiering_id;
  }
  m.parent = *parent;
  m.name = ns_text(name);
  ns_set_event(&m.base, DIR_RM_MSG_FLAG_EVENT, &m.event, ev);
  // The request goes to the owner of the parent, not to the owner of the directory being removed.
  int st = ns_int_reply(app, parent, &m.base, QELT_OP_RMDIR_RESP);
  // A missing, busy or non-empty directory is logged at debug level. Any other failure, a library
  // status such as 3 for no answer included, goes to info.
  if (st == NS_STATUS_NOENT || st == NS_STATUS_BUSY || st == NS_STATUS_NOTEMPTY)
    qelt_debug("rm dir err ret: %s", qelt_err_to_err_str(st));
  else if (st)
    qelt_info("rm dir err ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_unlinkfile(struct app* app, const struct entry_info* parent, const char* name,
                                struct file_event* ev) {
  struct chunk_unlink_msg m = {};
  msg_init(&m.base, QELT_OP_UNLINK_FILE, &chunk_unlink_msg_ops);
  m.base.feature_flags = UNLINK_MSG_FLAGS;
  m.parent = *parent;
  m.name = ns_text(name);
  ns_set_event(&m.base, CHUNK_UNLINK_MSG_FLAG_EVENT, &m.event, ev);
  // The parent's owner is asked here too, and the file is identified by its name alone.
  int st = ns_int_reply(app, parent, &m.base, QELT_OP_UNLINK_FILE_RESP);
  if (st == NS_STATUS_NOENT)
    qelt_debug("failed to unlink file ret: %s", qelt_err_to_err_str(st));
  else if (st)
    qelt_info("failed to unlink file ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_rename(struct app* app, const char* old_name, u32 old_len, u32 entry_type,
                            const struct entry_info* src_dir, const char* new_name, u32 new_len,
                            const struct entry_info* dst_dir, struct file_event* ev) {
  struct rename_msg m = {};
  msg_init(&m.base, QELT_OP_RENAME, &rename_msg_ops);
  m.base.feature_flags = RENAME_MSG_FLAGS;
  m.entry_type = entry_type;
  m.src_dir = *src_dir;
  m.dst_dir = *dst_dir;
  // Names go by length, so the caller may pass a part of a longer buffer without a terminator.
  m.old_name = ns_text_len(old_name, old_len);
  m.new_name = ns_text_len(new_name, new_len);
  ns_set_event(&m.base, RENAME_MSG_FLAG_EVENT, &m.event, ev);
  // The source directory's owner gets the request even if the target directory belongs to another
  // one; the message carries both directories. Failures are returned without a log line.
  return ns_int_reply(app, src_dir, &m.base, QELT_OP_RENAME_RESP);
}

int qelt_ops_reqresp_hardlink(struct app* app, const char* src_name, u32 src_len, const struct entry_info* entry,
                              const struct entry_info* src_dir, const char* new_name, u32 new_len,
                              const struct entry_info* dst_dir, struct file_event* ev) {
  struct hard_link_msg m = {};
  msg_init(&m.base, QELT_OP_HARD_LINK, &hard_link_msg_ops);
  m.entry = *entry;
  // The new parent is the directory that receives the link, the old parent the one that already
  // holds the file's name.
  m.new_parent = *dst_dir;
  m.new_name = ns_text_len(new_name, new_len);
  m.old_parent = *src_dir;
  m.old_name = ns_text_len(src_name, src_len);
  ns_set_event(&m.base, HARD_LINK_MSG_FLAG_EVENT, &m.event, ev);
  // As with rename, the owner of the source directory is asked.
  int st = ns_int_reply(app, src_dir, &m.base, QELT_OP_HARD_LINK_RESP);
  // The log prints both names with %s, so they must be null-terminated even though the request
  // itself goes by length.
  if (st == NS_STATUS_EXISTS || st == NS_STATUS_NOENT || st == NS_STATUS_BUSY)
    qelt_debug("hard lind from peid: %s name: %s to peid: %s name: %s ret: %s", src_dir->eid, src_name, dst_dir->eid,
               new_name, qelt_err_to_err_str(st));
  else if (st)
    qelt_warn("hard lind from peid: %s name: %s to peid: %s name: %s ret: %s", src_dir->eid, src_name, dst_dir->eid,
              new_name, qelt_err_to_err_str(st));
  return st;
}

// --- attributes --------------------------------------------------------------------------------

int qelt_ops_reqresp_set_attr(struct app* app, const struct entry_info* ei, const struct set_attr_info* attr, u32 mask,
                              struct file_event* ev) {
  struct set_attr_msg m = {};
  msg_init(&m.base, QELT_OP_SET_ATTR, &set_attr_msg_ops);
  m.base.feature_flags = SET_ATTR_MSG_FLAGS;
  // The quota bit goes along only when the owner or group changes and quota is enabled. With quota
  // on, mask 0x3 (mode and uid) gives flags 0x18 | 0x1 = 0x19, while mask 0x8 (mtime alone) stays
  // at 0x18.
  if ((mask & (SET_ATTR_INFO_UID | SET_ATTR_INFO_GID)) && ns_uid_quota(app))
    m.base.feature_flags |= SET_ATTR_MSG_FLAG_UID_QUOTA;
  if (mask & SET_ATTR_INFO_MODE) qelt_debug("set attr with change mode");
  if (mask & SET_ATTR_INFO_UID) qelt_debug("set attr with change uid");
  if (mask & SET_ATTR_INFO_GID) qelt_debug("set attr with change gid");
  if (mask & SET_ATTR_INFO_MTIME) qelt_debug("set attr with change mtime");
  if (mask & SET_ATTR_INFO_ATIME) qelt_debug("set attr with change atime");
  // Every value is filled in regardless of the mask, so the mask must travel with them to mark
  // those that count.
  m.mask = mask;
  m.mode = attr->mode;
  m.mtime_sec = attr->mtime_sec;
  m.mtime_nsec = attr->mtime_nsec;
  m.atime_sec = attr->atime_sec;
  m.atime_nsec = attr->atime_nsec;
  m.uid = attr->uid;
  m.gid = attr->gid;
  m.entry = *ei;
  ns_set_event(&m.base, SET_ATTR_MSG_FLAG_EVENT, &m.event, ev);
  int st = ns_int_reply(app, ei, &m.base, QELT_OP_SET_ATTR_RESP);
  if (st == NS_STATUS_NOENT)
    qelt_debug("set attr fail ret: %s", qelt_err_to_err_str(st));
  else if (st)
    qelt_info("set attr fail ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_truncfile(struct app* app, const struct entry_info* ei, u64 size, struct file_event* ev) {
  struct chunk_trunc_msg m = {};
  msg_init(&m.base, QELT_OP_TRUNC_FILE, &chunk_trunc_msg_ops);
  // Unlike set attributes, the quota bit depends on the config alone: 0x11 with quota enabled,
  // 0x10 without.
  m.base.feature_flags = TRUNC_MSG_FLAGS | (ns_uid_quota(app) ? TRUNC_MSG_FLAG_UID_QUOTA : 0);
  m.size = size;
  m.entry = *ei;
  ns_set_event(&m.base, CHUNK_TRUNC_MSG_FLAG_EVENT, &m.event, ev);
  int st = ns_int_reply(app, ei, &m.base, QELT_OP_TRUNC_FILE_RESP);
  if (st == NS_STATUS_NOENT)
    qelt_debug("trunc file err ret: %s", qelt_err_to_err_str(st));
  else if (st && st != NS_STATUS_TRUNC_QUIET)
    qelt_warn("trunc file err ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_reqresp_refresh_entry(struct app* app, const struct entry_info* ei) {
  struct refresh_entry_info_msg m = {};
  msg_init(&m.base, QELT_OP_REFRESH_ENTRY_INFO, &refresh_entry_info_msg_ops);
  m.entry = *ei;
  int st = ns_int_reply(app, ei, &m.base, QELT_OP_REFRESH_ENTRY_INFO_RESP);
  // Every failure stays at debug level here, library failures included.
  if (st) qelt_debug("stat err ret: %s", qelt_err_to_err_str(st));
  return st;
}

// --- lookup with intents -----------------------------------------------------------------------

void lookup_info_out_init(struct lookup_info_out* out) {
  *out = lookup_info_out{};
  // Being non-zero, 1 keeps a caller that tests for 0 from taking a missing section's zeroed
  // fields for a result. revalidate_result starts at 0 and means something only with
  // LOOKUP_RESP_REVALIDATE in result_flags.
  out->lookup_status = out->stat_status = out->create_status = out->open_status = 1;
}

// The owned pointers are nulled, so a second call frees nothing. Statuses and flags keep their old
// values; run the init again before using the struct for another lookup.
void lookup_info_out_uninit(struct lookup_info_out* out) {
  qelt_entry_info_copy_free(&out->entry);
  kfree(out->fh_id);
  out->fh_id = nullptr;
  out->fh_id_len = 0;
  if (out->pattern) pattern_stripe_virt_dstruct(out->pattern);
  out->pattern = nullptr;
  kfree((void*)out->s3.s3_key);
  out->s3.s3_key = nullptr;
}

static void lookup_copy_open(const struct lookup_resp_msg* resp, struct lookup_info_out* out) {
  const u32 r = resp->result_flags;
  out->open_status = resp->open_status;
  // After a failed open, the handle, pattern and S3 record in out stay as they were.
  if (out->open_status) return;
  // out may still hold the result of an earlier open, so each owned field is released before it is
  // replaced.
  kfree(out->fh_id);
  out->fh_id = kstrndup(resp->fh_id.str ? resp->fh_id.str : "", resp->fh_id.len, GFP_KERNEL);
  out->fh_id_len = resp->fh_id.len;
  out->path_info = resp->path_info;
  if (out->pattern) pattern_stripe_virt_dstruct(out->pattern);
  // The pattern object is built while the reply is still held, and out owns it from here on.
  out->pattern = pattern_stripe_create_from_buf(resp->pattern, &resp->pattern_hdr);
  // A read-only open's project id and S3 record are copied only where the reply carried them.
  if (r & LOOKUP_RESP_PROJECT_ID) out->project_id = resp->project_id;
  if (r & LOOKUP_RESP_S3INFO) {
    // The old key must go first, since the struct assignment below overwrites the only pointer to
    // it.
    kfree((void*)out->s3.s3_key);
    out->s3 = resp->s3;
    // The assignment brought in the reply's own key pointer, which must not outlive the reply; the
    // duplicate takes its place.
    out->s3.s3_key = str_cpy_dup(resp->s3.s3_key ? resp->s3.s3_key : "");
    if (r & LOOKUP_RESP_RO_OPEN)
      qelt_debug(
          "lookup ro_fh_id: %s, s3_key: %s, s3_etag: %s, link_id: %d, strip_size: %d, s3_seek_mode: %d, "
          "default_bid: %d, backup_bid: %d",
          out->fh_id, out->s3.s3_key, out->s3.s3_etag, (int)out->s3.link_id, (int)out->s3.strip_size,
          (int)out->s3.s3_seek_mode, (int)out->s3.default_bid, (int)out->s3.backup_bid);
  }
}

int qelt_ops_reqresp_lookup_intent(struct app* app, const struct lookup_info* li, struct lookup_info_out* out) {
  struct lookup_msg m = {};
  msg_init(&m.base, QELT_OP_LOOKUP, &lookup_msg_ops);
  m.base.feature_flags = LOOKUP_MSG_FLAGS | (ns_uid_quota(app) ? LOOKUP_MSG_FLAG_UID_QUOTA : 0);
  m.intent = LOOKUP_INTENT_ALWAYS;
  m.parent = *li->parent;
  m.name = ns_text(li->name);
  // A known entry turns the lookup into a revalidation, and the name is sent all the same.
  if (li->entry) {
    m.intent |= LOOKUP_INTENT_REVALIDATE;
    m.entry = *li->entry;
  }
  if (li->open || li->ro_open) {
    m.intent |= li->open ? LOOKUP_INTENT_OPEN : 0;
    m.intent |= li->ro_open ? LOOKUP_INTENT_RO_OPEN : 0;
    // A read-only open by itself asks for read access; if both kinds are wanted, the caller's
    // open_flags win.
    m.open_value = li->open ? li->open_flags : CHUNK_OPEN_READ;
    m.client_node_id = ns_local_id(app);
  }
  if (li->create) {
    m.intent |= LOOKUP_INTENT_CREATE;
    // exclusive has an effect only together with create.
    if (li->exclusive) m.intent |= LOOKUP_INTENT_EXCLUSIVE;
    m.uid = li->create->uid;
    m.gid = li->create->gid;
    m.mode = li->create->mode;
    m.umask = li->create->umask;
    m.prefer_oss.list = li->create->prefer_oss;
    ns_set_event(&m.base, LOOKUP_MSG_FLAG_EVENT, &m.event, li->create->event);
  }
  // A plain lookup or a revalidation counts as no change and goes out without a mirror-group
  // sequence number. A create or either kind of open takes the numbered path.
  const bool changes = li->create || li->open || li->ro_open;
  qelt_debug("lookup peid: %s, entry_name: %s%s%s", li->parent->eid, li->name, li->create ? " with create" : "",
             changes && (li->open || li->ro_open) ? " with open" : "");
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner_mode(app, li->parent, &m.base, QELT_OP_LOOKUP_RESP, true,
                                          changes ? 0 : MSGLIB_MODE_NO_SEQ, &args);
  // Nothing has been written to out yet, so a failed exchange leaves it as the caller prepared it.
  if (st) return st;
  const auto* resp = container_of(args.resp, struct lookup_resp_msg, base);
  const u32 r = resp->result_flags;
  out->result_flags = r;
  out->lookup_status = resp->lookup_status;
  // Written only if the section was carried. For a missing one to read 1, out must come fresh from
  // lookup_info_out_init.
  if (r & LOOKUP_RESP_CREATE) out->create_status = resp->create_status;
  if (r & LOOKUP_RESP_STAT) {
    out->stat_status = resp->stat_status;
    if (resp->stat_status == 0) entry_stat_from_stat_data(&out->stat, &resp->stat);
  }
  // The reply's entry is usable if the name was found or has just been created. lookup_status 8
  // with a carried create_status of 0 counts; with create_status 7 it does not.
  const bool has_entry = resp->lookup_status == 0 || ((r & LOOKUP_RESP_CREATE) && resp->create_status == 0);
  // For a revalidation just the result and the flags word are taken; out->entry is not filled, as
  // the caller already has the entry.
  if (r & LOOKUP_RESP_REVALIDATE) {
    out->revalidate_result = resp->revalidate_result;
    if (has_entry) out->entry_flags = resp->entry.flags;
  } else if (has_entry) {
    ns_entry_out_reset(&out->entry);
    qelt_entry_info_copy(&out->entry, &resp->entry);
    // Must follow the copy, which overwrites the whole struct. The open owner starts out equal to
    // the entry's owner.
    out->entry.open_owner_id = out->entry.owner_id;
    out->entry.open_owner_is_group = out->entry.owner_is_group;
  }
  // Without an open section this step is skipped and open_status keeps its initial 1.
  if (r & (LOOKUP_RESP_OPEN | LOOKUP_RESP_RO_OPEN)) lookup_copy_open(resp, out);
  msglib_free_resp(&app->conn, &args);
  return 0;
}

// --- directory read ----------------------------------------------------------------------------

void fs_dir_info_init(struct fs_dir_info* di, struct app* app) {
  *di = fs_dir_info{};
  // Set after the reset above, which would wipe it; the listing call takes its app from here.
  di->app = app;
  di->kind = FS_DIR_INFO_KIND;
  // The four lists run in parallel: the same index in each describes one directory entry, so they
  // are filled, cleared and released together.
  str_cpy_vec_init(&di->names, FS_DIR_INFO_INIT_ENTRIES);
  uint8_vec_init(&di->types, FS_DIR_INFO_INIT_ENTRIES);
  str_cpy_vec_init(&di->eids, FS_DIR_INFO_INIT_ENTRIES);
  int64_cpy_vec_init(&di->offsets, FS_DIR_INFO_INIT_ENTRIES);
}

void fs_dir_info_uninit(struct fs_dir_info* di) {
  str_cpy_vec_uninit(&di->names);
  uint8_vec_uninit(&di->types);
  str_cpy_vec_uninit(&di->eids);
  int64_cpy_vec_uninit(&di->offsets);
}

// Resume offset, end mark and read index are left alone, so after a failed fill the same stretch
// can be requested again.
void fs_dir_info_clear_batch(struct fs_dir_info* di) {
  str_cpy_vec_clear(&di->names);
  uint8_vec_clear(&di->types);
  str_cpy_vec_clear(&di->eids);
  int64_cpy_vec_clear(&di->offsets);
}

// The batch from the reply's four lists, which the decoder checked to hold one count.
static bool list_dir_fill(struct fs_dir_info* di, const struct dir_list_by_offset_resp_msg* resp) {
  const char* name = resp->names.start;
  const char* eid = resp->eids.start;
  for (u32 i = 0; i < resp->offsets.count; i++) {
    s64 off;
    // Offsets lie packed at 8 bytes each, entry 2 at byte 16. memcpy copes with a buffer that is
    // not aligned for s64, and the byte order is converted on appending.
    memcpy(&off, resp->offsets.start + 8ull * i, sizeof(off));
    str_cpy_vec_append(&di->names, name);
    str_cpy_vec_append(&di->eids, eid);
    uint8_vec_append(&di->types, (u8)resp->types.start[i]);
    int64_cpy_vec_append(&di->offsets, le64_to_cpu(off));
    // Names and ids are null-terminated strings laid end to end. After "ab" at byte 0 the next one
    // starts at byte 3, so both pointers must advance once per entry.
    name += strlen(name) + 1;
    eid += strlen(eid) + 1;
  }
  // A failed append shows up as a list that is too short: 100 offsets but 99 ids give false. The
  // lists must be empty beforehand, or leftovers would break the same comparison.
  const u64 n = str_cpy_vec_size(&di->names);
  return n == resp->offsets.count && str_cpy_vec_size(&di->eids) == n && uint8_vec_size(&di->types) == n &&
         int64_cpy_vec_size(&di->offsets) == n;
}

int qelt_ops_reqresp_list_dir_from_offset(const struct entry_info* dir, struct fs_dir_info* di, u32 max) {
  struct app* app = di->app;
  struct dir_list_by_offset_msg m = {};
  msg_init(&m.base, QELT_OP_LIST_DIR_FROM_OFFSET, &dir_list_by_offset_msg_ops);
  // Continues where the last successful batch ended.
  m.offset = (u64)di->resume_offset;
  m.max_entries = max;
  m.dir = *dir;
  m.flag = 0;
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, dir, &m.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct dir_list_by_offset_resp_msg, base);
  st = (int)resp->status;
  if (st == 0) {
    // The old batch is dropped only once a good reply is there; after an error status its entries
    // are still in place.
    fs_dir_info_clear_batch(di);
    if (!list_dir_fill(di, resp)) {
      qelt_warn("failed to alloc mem");
      // A partial batch is thrown away so that no reader meets lists of unequal length. The resume
      // offset has not moved, so a repeat asks for the same entries.
      fs_dir_info_clear_batch(di);
      st = NS_STATUS_NOMEM;
    } else {
      di->resume_offset = (s64)resp->next_offset;
      // A short batch marks the end: with max 100, 40 entries set it, while exactly 100 do not and
      // a further call has to find out. max must be above 0, since a count of 0 is not below 0.
      di->end = resp->offsets.count < max;
      // The new batch is read from its first entry.
      di->read_idx = 0;
    }
  } else if (st == NS_STATUS_NOENT) {
    qelt_debug("list dir err ret: %s", qelt_err_to_err_str(st));
  } else {
    qelt_info("list dir err ret: %s", qelt_err_to_err_str(st));
  }
  // Reached on every status the server returned, after the lists have been copied out.
  msglib_free_resp(&app->conn, &args);
  return st;
}
