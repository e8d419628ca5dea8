// Extended-attribute requests on the common request path. The length word of a get or list
// reply says how much to copy; it is checked against the bytes the reply carries only when
// something is copied, since a size query may be answered with the length alone.
#include "source/net/fs/reqresp_xattr.h"

#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/net/fs/reqresp_mds.h"

#define XATTR_STATUS_INTERNAL 1
#define XATTR_STATUS_RANGE 27
#define XATTR_STATUS_TOO_BIG 41

// The shared result step of list and get: the status, the length, and the copy.
static int xattr_copy_out(u32 status, const char* bytes, u64 carried, u32 need, char* buf, u64 size, u64* len) {
  // A non-zero status from the server ends the step before anything is written, so *len keeps the
  // caller's value.
  if (status) return (int)status;
  if (!buf) {
    *len = need;
    return 0;
  }
  // The room test comes before the carried test, so a length-only reply to a short buffer gives 27
  // and not 1. With size 10 and need 24 it returns 27 and leaves *len untouched.
  if (size < need) return XATTR_STATUS_RANGE;
  // need is the server's own length word. Without this test, a need of 24 over 10 carried bytes
  // would make the memcpy read past the reply.
  if (need > carried) return XATTR_STATUS_INTERNAL;
  // An empty result may come with no bytes pointer at all, so memcpy is skipped and *len becomes
  // 0.
  if (need) memcpy(buf, bytes, need);
  *len = need;
  return 0;
}

int qelt_ops_reqresp_list_xattr(struct app* app, const struct entry_info* ei, char* buf, u64 size, u64* len) {
  struct list_xattr_msg m = {};
  msg_init(&m.base, QELT_OP_LIST_XATTR, &list_xattr_msg_ops);
  m.entry = *ei;
  m.size = (u32)size;
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_LIST_XATTR_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct list_xattr_resp_msg, base);
  // resp lies inside the reply held by args, so the copy has to finish before msglib_free_resp.
  st = xattr_copy_out(resp->status, resp->names.start, resp->names.bytes, resp->names_len, buf, size, len);
  msglib_free_resp(&app->conn, &args);
  return st;
}

int qelt_ops_reqresp_get_xattr(struct app* app, const struct entry_info* ei, const char* name, char* buf, u64 size,
                               u64* len) {
  struct get_xattr_msg m = {};
  msg_init(&m.base, QELT_OP_GET_XATTR, &get_xattr_msg_ops);
  m.entry = *ei;
  m.name = wire_text_of_cstr(name);
  m.size = (u32)size;
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &m.base, QELT_OP_GET_XATTR_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct get_xattr_resp_msg, base);
  // A reply without a value string counts as carrying 0 bytes, so a non-zero value_len ends in
  // status 1 when a buffer was given, and memcpy never gets the null pointer.
  st = xattr_copy_out(resp->status, resp->value.str, resp->value.str ? resp->value.len : 0, resp->value_len, buf, size,
                      len);
  msglib_free_resp(&app->conn, &args);
  return st;
}

// Set and remove share this exchange. expected_op must name a reply laid out as net_msg_int,
// because container_of converts the pointer without any check.
static int xattr_int_reply(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op) {
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, req, expected_op, true, &args);
  if (st) return st;
  st = (int)container_of(args.resp, struct net_msg_int, base)->value;
  msglib_free_resp(&app->conn, &args);
  return st;
}

int qelt_ops_reqresp_set_xattr(struct app* app, const struct entry_info* ei, const char* name, const void* value,
                               u64 value_len, u32 flags, struct file_event* ev) {
  // A name of 245 bytes passes and one of 246 is refused. Get and remove do no such check before
  // sending.
  if (strlen(name) > QELT_XATTR_NAME_MAX) return XATTR_STATUS_RANGE;
  if (value_len > QELT_XATTR_VALUE_MAX) return XATTR_STATUS_TOO_BIG;
  struct set_xattr_msg m = {};
  msg_init(&m.base, QELT_OP_SET_XATTR, &set_xattr_msg_ops);
  m.entry = *ei;
  m.name = wire_text_of_cstr(name);
  // With value_len 0 the value pointer is not used, so it may be null. The cast to u32 loses
  // nothing, as the length is at most 60000 here.
  m.value = wire_text{value_len ? static_cast<const char*>(value) : "", (u32)value_len};
  m.flags = flags;
  // The event pointer and its feature flag are set together or not at all. The request borrows ev,
  // so it must stay valid until the call returns.
  if (ev) {
    m.base.feature_flags |= SET_XATTR_MSG_FLAG_EVENT;
    m.event.ev = ev;
  }
  return xattr_int_reply(app, ei, &m.base, QELT_OP_SET_XATTR_RESP);
}

int qelt_ops_reqresp_rm_xattr(struct app* app, const struct entry_info* ei, const char* name, struct file_event* ev) {
  struct rm_xattr_msg m = {};
  msg_init(&m.base, QELT_OP_RM_XATTR, &rm_xattr_msg_ops);
  m.entry = *ei;
  m.name = wire_text_of_cstr(name);
  if (ev) {
    m.base.feature_flags |= RM_XATTR_MSG_FLAG_EVENT;
    m.event.ev = ev;
  }
  return xattr_int_reply(app, ei, &m.base, QELT_OP_RM_XATTR_RESP);
}
