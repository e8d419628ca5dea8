// A whole devcluster in process and the requests of the metadata and data paths, built with the
// module's message code, for the tests of devcluster's servers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devcluster/dc_cluster.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "tests/support/dc_wire_client.h"

namespace qelt_test {

// A file made at the metadata server behind mds (create_value 2: mirrored); the reply status,
// ~0u when no reply decoded.
inline u32 dc_mkfile(dc_wire_client& mds, const owned_ei& parent, const std::string& name, owned_ei* out = nullptr,
                     u16 create_value = 0, u32 mode = 0100644) {
  // The zeroed struct only borrows its texts: the name and the parent's ids stay in the caller's
  // strings, so both must live until the call returns.
  struct chunk_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MK_FILE, &chunk_mk_msg_ops);
  // The create value has its own feature flag, set only for a nonzero value: 0 sends 0xa0 alone, 2
  // sends 0xa0 with the flag.
  m.base.feature_flags = 0xa0 | (create_value ? CHUNK_MK_MSG_FLAG_CREATE_VALUE : 0);
  m.uid = mds.uid;
  m.mode = mode;
  m.create_value = create_value;
  m.parent = parent.ei;
  // The length comes from size(), not strlen, so a name with a zero byte goes out whole: "a\0b"
  // built with length 3 is sent as 3 bytes, which the bad-name test needs.
  m.name = {name.c_str(), (u32)name.size()};
  struct chunk_mk_resp_msg r = {};
  msg_init(&r.base, QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops);
  if (!mds.call(&m.base, &r.base, QELT_OP_MK_FILE_RESP)) return ~0u;
  // A refused create leaves *out as it was, so a caller must check the status before using the
  // entry.
  if (r.status == 0 && out) out->set(r.entry);
  return r.status;
}

// gtest builds a new fixture object for each test, so each test gets its own cluster and client.
// The restart test instead derives from it, sets data_dir and calls start() by hand, twice on one
// directory.
struct dc_cluster_test : ::testing::Test {
  devcluster::dev_cluster cl;
  dc_wire_client mds;
  owned_ei root = dc_root_ei();
  // Read by start(), so it must be set before that call; a second start on the same directory
  // finds what the first one stored.
  std::string data_dir;  // "" for a temporary one

  void SetUp() override { start(); }
  // Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only this function,
  // so a test that calls start() directly still runs on after it.
  void start() {
    std::string err;
    ASSERT_TRUE(cl.start_text(dc_small_cluster_text(), data_dir, &err)) << err;
    // A fresh client drops the connection and uid left from an earlier start. The connect has to
    // follow the cluster's start, which supplies the port.
    mds = dc_wire_client();
    ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
  }
  u16 oss_port(u32 oss_id) {
    for (const auto& n : cl.desc().osss)
      if (n.id == oss_id) return n.port;
    // An unknown id yields 0 rather than a test failure, so the caller has to notice it.
    return 0;
  }

  // --- metadata requests; each returns the reply status (~0u when no reply decoded) ----------
  u32 mkdir(const owned_ei& parent, const std::string& name, owned_ei* out = nullptr, u32 mode = 0755) {
    struct dir_mk_msg m = {};
    msg_init(&m.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
    m.base.feature_flags = 0x40;
    // The uid is read at the moment of the call, so a test acts as another user by setting mds.uid
    // between requests.
    m.uid = mds.uid;
    // The default 0755 holds permission bits only, while mkfile's default 0100644 also carries the
    // regular-file type bit 0100000.
    m.mode = mode;
    m.parent = parent.ei;
    m.name = {name.c_str(), (u32)name.size()};
    struct dir_mk_resp_msg r = {};
    msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
    if (!mds.call(&m.base, &r.base, QELT_OP_MKDIR_RESP)) return ~0u;
    if (r.status == 0 && out) out->set(r.entry);
    return r.status;
  }
  u32 mkfile(const owned_ei& parent, const std::string& name, owned_ei* out = nullptr, u16 create_value = 0,
             u32 mode = 0100644) {
    return dc_mkfile(mds, parent, name, out, create_value, mode);
  }
  // For requests whose reply is a single integer, the status. A reply with more fields needs its
  // own response struct, as in stat or open.
  u32 status_call(struct msg* m, u16 resp_op) {
    struct net_msg_int r;
    net_msg_int_init(&r, resp_op, ~0u);
    return mds.call(m, &r.base, resp_op) ? r.value : ~0u;
  }
  u32 unlink(const owned_ei& parent, const std::string& name) {
    struct chunk_unlink_msg m = {};
    msg_init(&m.base, QELT_OP_UNLINK_FILE, &chunk_unlink_msg_ops);
    m.base.feature_flags = 0x10;
    m.parent = parent.ei;
    m.name = {name.c_str(), (u32)name.size()};
    return status_call(&m.base, QELT_OP_UNLINK_FILE_RESP);
  }
  u32 rmdir(const owned_ei& parent, const std::string& name) {
    struct dir_rm_msg m = {};
    msg_init(&m.base, QELT_OP_RMDIR, &dir_rm_msg_ops);
    m.parent = parent.ei;
    m.name = {name.c_str(), (u32)name.size()};
    return status_call(&m.base, QELT_OP_RMDIR_RESP);
  }
  u32 rename(const owned_ei& src, const std::string& from, const owned_ei& dst, const std::string& to) {
    struct rename_msg m = {};
    msg_init(&m.base, QELT_OP_RENAME, &rename_msg_ops);
    m.base.feature_flags = 0x60;
    m.src_dir = src.ei;
    m.dst_dir = dst.ei;
    m.old_name = {from.c_str(), (u32)from.size()};
    m.new_name = {to.c_str(), (u32)to.size()};
    return status_call(&m.base, QELT_OP_RENAME_RESP);
  }
  u32 link(const owned_ei& entry, const owned_ei& dir, const std::string& name) {
    struct hard_link_msg m = {};
    msg_init(&m.base, QELT_OP_HARD_LINK, &hard_link_msg_ops);
    m.entry = entry.ei;
    m.new_parent = dir.ei;
    m.new_name = {name.c_str(), (u32)name.size()};
    // The file to link is given by m.entry; the old parent sent is the root in every call,
    // whatever directory holds the entry.
    m.old_parent = root.ei;
    m.old_name = {"", 0};
    return status_call(&m.base, QELT_OP_HARD_LINK_RESP);
  }
  // No uid is set in this message, yet the access test changes just mds.uid and sees the status go
  // from 0 to 24: the user travels with the client.
  u32 truncate(const owned_ei& e, u64 size) {
    struct chunk_trunc_msg m = {};
    msg_init(&m.base, QELT_OP_TRUNC_FILE, &chunk_trunc_msg_ops);
    m.base.feature_flags = 0x10;
    m.size = size;
    m.entry = e.ei;
    return status_call(&m.base, QELT_OP_TRUNC_FILE_RESP);
  }
  u32 stat(const owned_ei& e, struct stat_data* sd, std::string* parent = nullptr) {
    struct stat_msg m = {};
    msg_init(&m.base, QELT_OP_STAT, &stat_msg_ops);
    // The parent's id is requested only when the caller passes somewhere to put it.
    m.base.feature_flags = STAT_MSG_FLAG_ALWAYS | (parent ? STAT_MSG_FLAG_PARENT_OWNER : 0);
    m.entry = e.ei;
    struct stat_resp_msg r = {};
    msg_init(&r.base, QELT_OP_STAT_RESP, &stat_resp_msg_ops);
    if (!mds.call(&m.base, &r.base, QELT_OP_STAT_RESP)) return ~0u;
    // Filled from any decoded reply, even one with a nonzero status, so *sd means something only
    // when the result is 0. Without a reply it is untouched.
    if (sd) *sd = r.stat;
    if (parent) *parent = std::string(r.parent_eid.str ? r.parent_eid.str : "", r.parent_eid.len);
    return r.status;
  }
  // A lookup; the reply stays in mds.last for the texts of *r.
  bool lookup(const owned_ei& parent, const std::string& name, u32 intent, struct lookup_resp_msg* r,
              u32 open_flags = 0, u32 mode = 0100644, const owned_ei* known = nullptr) {
    struct lookup_msg m = {};
    msg_init(&m.base, QELT_OP_LOOKUP, &lookup_msg_ops);
    m.base.feature_flags = 0x1f00;
    // The always bit is added here, so an intent of 0 makes a plain lookup.
    m.intent = intent | LOOKUP_INTENT_ALWAYS;
    m.parent = parent.ei;
    m.name = {name.c_str(), (u32)name.size()};
    m.open_value = open_flags;
    // The same client id goes into open, close, reads and writes. It shows in handles: 1001 is 3E9
    // in hex, and the read-only open test expects "3E9#" followed by the entry id.
    m.client_node_id = 1001;
    m.uid = mds.uid;
    m.mode = mode;
    if (known) m.entry = known->ei;
    *r = {};
    // Tests pass one *r to many lookups; without the reset above, flags and texts of the previous
    // reply could be taken for this one's.
    msg_init(&r->base, QELT_OP_LOOKUP_RESP, &lookup_resp_msg_ops);
    // True means only that a reply decoded. A missing name also returns true, with lookup_status 8
    // in *r.
    return mds.call(&m.base, &r->base, QELT_OP_LOOKUP_RESP);
  }
  // Opens e; the handle id, or "" with the status in *st.
  std::string open(const owned_ei& e, u32 flags, u32* st = nullptr, u64* version = nullptr) {
    struct chunk_open_msg m = {};
    msg_init(&m.base, QELT_OP_OPEN_FILE, &chunk_open_msg_ops);
    m.base.feature_flags = 0xfc0;
    m.client_node_id = 1001;
    m.open_flags = flags;
    m.entry = e.ei;
    struct chunk_open_resp_msg r = {};
    msg_init(&r.base, QELT_OP_OPEN_FILE_RESP, &chunk_open_resp_msg_ops);
    // Without a reply *st and *version stay unset, so a caller that reads them should initialise
    // them first.
    if (!mds.call(&m.base, &r.base, QELT_OP_OPEN_FILE_RESP)) return "";
    if (st) *st = r.status;
    if (version) *version = r.file_version;
    return r.status ? "" : std::string(r.fh_id.str, r.fh_id.len);
  }
  u32 close(const owned_ei& e, const std::string& fh, u32 max_written_idx = 0xffffffffu) {
    struct chunk_close_msg m = {};
    msg_init(&m.base, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops);
    m.base.feature_flags = 0x1e0;
    m.client_node_id = 1001;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.entry = e.ei;
    // The default 0xffffffff says the handle wrote nothing. In the version test a close with 0
    // raises the file's version by one, and a close with the default leaves it.
    m.max_written_idx = max_written_idx;
    struct chunk_close_resp_msg r = {};
    msg_init(&r.base, QELT_OP_CLOSE_FILE_RESP, &chunk_close_resp_msg_ops);
    return mds.call(&m.base, &r.base, QELT_OP_CLOSE_FILE_RESP) ? r.status : ~0u;
  }
  u64 version(const owned_ei& e) {
    struct get_file_ver_msg m = {};
    msg_init(&m.base, QELT_OP_GET_FILE_VER, &get_file_ver_msg_ops);
    m.entry = e.ei;
    struct get_file_ver_resp_msg r = {};
    msg_init(&r.base, QELT_OP_GET_FILE_VER_RESP, &get_file_ver_resp_msg_ops);
    // No reply and a refused request both give ~0ull, so this result cannot tell them apart.
    return mds.call(&m.base, &r.base, QELT_OP_GET_FILE_VER_RESP) && r.status == 0 ? r.file_version : ~0ull;
  }
  u32 set_xattr(const owned_ei& e, const std::string& name, const std::string& value, u32 flags = 0) {
    struct set_xattr_msg m = {};
    msg_init(&m.base, QELT_OP_SET_XATTR, &set_xattr_msg_ops);
    m.entry = e.ei;
    m.name = {name.c_str(), (u32)name.size()};
    // data() and size() keep zero bytes inside a value: "v\0w" is stored and read back as 3 bytes.
    m.value = {value.data(), (u32)value.size()};
    // 1 means create only, giving 7 when the name exists; 2 means replace only, giving 28 when it
    // does not; 0 allows both.
    m.flags = flags;
    return status_call(&m.base, QELT_OP_SET_XATTR_RESP);
  }
  u32 get_xattr(const owned_ei& e, const std::string& name, std::string* value) {
    struct get_xattr_msg m = {};
    msg_init(&m.base, QELT_OP_GET_XATTR, &get_xattr_msg_ops);
    m.entry = e.ei;
    m.name = {name.c_str(), (u32)name.size()};
    struct get_xattr_resp_msg r = {};
    msg_init(&r.base, QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops);
    if (!mds.call(&m.base, &r.base, QELT_OP_GET_XATTR_RESP)) return ~0u;
    // The value is overwritten on any decoded reply, whatever its status, and a null text is
    // replaced by an empty one because assign must not get a null pointer.
    value->assign(r.value.str ? r.value.str : "", r.value_len);
    return r.status;
  }
  // Names of a directory from offset, at most max; *next gets the next offset.
  u32 list(const owned_ei& dir, u64 offset, u32 max, std::vector<std::string>* names, u64* next) {
    struct dir_list_by_offset_msg m = {};
    msg_init(&m.base, QELT_OP_LIST_DIR_FROM_OFFSET, &dir_list_by_offset_msg_ops);
    // 0 starts a listing; later calls pass the *next of the previous batch. A batch with fewer
    // than max names marks the end.
    m.offset = offset;
    m.max_entries = max;
    m.dir = dir.ei;
    struct dir_list_by_offset_resp_msg r = {};
    msg_init(&r.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops);
    if (!mds.call(&m.base, &r.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP)) return ~0u;
    // The names lie back to back, each closed by a zero byte. For ".", "..", "sub" the pointer
    // moves by 2, 3 and 4. They are appended, so a caller reusing its vector must clear it.
    const char* p = r.names.start;
    for (u32 i = 0; i < r.names.count; i++) {
      names->push_back(p);
      p += names->back().size() + 1;
    }
    *next = r.next_offset;
    return r.status;
  }

  // --- data path ----------------------------------------------------------------------------
  s64 write_chunk(dc_wire_client& oss, u16 tid, const std::string& fh, u64 local_offset, const std::string& bytes,
                  u16 flags = 0x0f00) {
    struct chunk_write_msg m = {};
    msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
    m.base.feature_flags = flags;
    // The target id is sent twice, in the header and in stripe_target_id below, and both must name
    // the same target.
    m.base.target_id = tid;
    m.offset = local_offset;
    // Taken from bytes itself, so the announced count matches the data that oss.write_chunk gets
    // beside the message.
    m.count = bytes.size();
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.client_node_id = 1001;
    m.stripe_target_id = tid;
    // -999 is a marker: if it comes back, the exchange ended before a result was stored. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    s64 result = -999;
    EXPECT_TRUE(oss.write_chunk(&m.base, bytes, &result));
    return result;
  }
  // The bytes a read returns; *status gets the closing length.
  std::string read_chunk(dc_wire_client& oss, u16 tid, const std::string& fh, u64 local_offset, u64 count,
                         s64* status = nullptr, const char* path_info = "", u16 flags = 0x01e0) {
    struct chunk_read_msg m = {};
    msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
    m.base.feature_flags = flags;
    m.base.target_id = tid;
    m.offset = local_offset;
    m.count = count;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.client_node_id = 1001;
    // snprintf cuts a path longer than the fixed array and still ends it with a zero byte.
    snprintf(m.path_info.str, sizeof(m.path_info.str), "%s", path_info);
    m.stripe_target_id = tid;
    std::string out;
    s64 st = -999;
    // Bytes are returned even if this check fails, so a test should compare *status as well as the
    // data.
    EXPECT_TRUE(oss.read_chunk(&m.base, &out, &st));
    if (status) *status = st;
    return out;
  }
};

}  // namespace qelt_test
