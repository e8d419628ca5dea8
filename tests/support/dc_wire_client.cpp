// The whole-cluster test client: the module's encoders out, its decoders in.
#include "tests/support/dc_wire_client.h"

#include "source/common/lib/codec.h"

namespace qelt_test {

bool dc_wire_client::connect(u16 port) { return c.connect_to("127.0.0.1", port) && c.send_hello(1001); }

// Sizes the buffer by msg_get_len and keeps the result only if the encoder filled exactly that
// much. An empty vector means it did not.
static std::vector<char> encode(struct msg* m, u32 uid) {
  m->uid = uid;
  m->flagsA = MSG_FLAGSA_REQUEST;
  m->msg_len = 0;
  std::vector<char> b(msg_get_len(m));
  if (msg_encode_to_buf(m, b.data(), b.size()) != b.size()) b.clear();
  return b;
}

bool dc_wire_client::call(struct msg* req, struct msg* resp, u16 resp_op) {
  std::vector<char> b = encode(req, uid);
  if (b.empty() || !c.send_bytes(b)) return false;
  last = c.recv_frame();
  if (last.size() < MSG_HEADER_LEN || dc_frame_op(last) != resp_op) return false;
  // The decoder gets only the payload, so the feature flags are taken from header bytes 4 and 5
  // beforehand, low byte first: 01 02 gives 0x0201.
  resp->feature_flags = (u16)((u8)last[4] | ((u8)last[5] << 8));
  struct decode_ctx d = decode_ctx_of(last.data() + MSG_HEADER_LEN, last.size() - MSG_HEADER_LEN);
  return resp->ops->decode_payload(resp, &d);
}

// *seq is written only when the expected reply came, so a caller must look at the return value
// first.
long dc_wire_client::generic_code(struct msg* req, u64* seq) {
  std::vector<char> b = encode(req, uid);
  if (b.empty() || !c.send_bytes(b)) return -1;
  last = c.recv_frame();
  if (last.size() < MSG_HEADER_LEN + 4 || dc_frame_op(last) != QELT_OP_GENERIC_RESP) return -1;
  if (seq) *seq = dc_frame_seq(last);
  return dc_frame_u32(last, 0);
}

bool dc_wire_client::write_chunk(struct msg* req, const std::string& bytes, s64* result) {
  std::vector<char> b = encode(req, uid);
  // The data is appended after the message was sized and encoded, so it follows the frame as raw
  // bytes.
  b.insert(b.end(), bytes.begin(), bytes.end());
  if (!c.send_bytes(b)) return false;
  last = c.recv_frame();
  if (last.size() != MSG_HEADER_LEN + 8 || dc_frame_op(last) != QELT_OP_WRITE_CHUNK_RESP) return false;
  *result = (s64)codec_get_le(last.data() + MSG_HEADER_LEN, 8);
  return true;
}

// The answer has no message header: it is a run of 8-byte signed lengths, each positive one
// followed by that many bytes. Lengths 4096, 100 and 0 give 4196 bytes and status 0. last keeps
// the frame of an earlier call.
bool dc_wire_client::read_chunk(struct msg* req, std::string* bytes, s64* status) {
  std::vector<char> b = encode(req, uid);
  if (!c.send_bytes(b)) return false;
  bytes->clear();
  *status = 0;
  for (;;) {
    char len_bytes[8];
    if (!c.recv_bytes(len_bytes, 8)) return false;
    s64 len = (s64)codec_get_le(len_bytes, 8);
    if (len <= 0) {
      *status = len;
      return true;
    }
    // Checked before the resize, so a garbled length cannot ask for a huge buffer; exactly 64 MiB
    // still passes.
    if (len > (64 << 20)) return false;
    size_t at = bytes->size();
    bytes->resize(at + (size_t)len);
    if (!c.recv_bytes(bytes->data() + at, (size_t)len)) return false;
  }
}

void owned_ei::set(const struct entry_info& src) {
  // Copied to locals first because src may be this object's own ei, whose pointers lead into the
  // strings assigned next. Null texts become empty ones.
  std::string p = src.peid ? src.peid : "", e = src.eid ? src.eid : "", n = src.name ? src.name : "";
  peid = p;
  eid = e;
  name = n;
  ei = src;
  // ei = src brought over the source's pointers; they must lead to this object's strings, or they
  // would dangle once the source is gone.
  ei.peid = peid.c_str();
  ei.eid = eid.c_str();
  ei.name = name.c_str();
}

owned_ei dc_root_ei(u32 owner, bool group) {
  struct entry_info r = {};
  r.owner_id = owner;
  r.owner_is_group = group;
  r.peid = "";
  r.eid = ROOT_ENTRY_ID;
  r.name = "";
  r.entry_type = ENTRY_TYPE_DIR;
  // The group ownership is told twice, in owner_is_group and in this flag, and both follow the
  // same argument.
  r.flags = group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
  return owned_ei(r);
}

// The storage mirror pairs a target of oss 3 with one of oss 4; targets 102 and 202 stay outside
// any group.
std::string dc_small_cluster_text() {
  return "mgr 1 127.0.0.1 0 master\n"
         "mds 1 127.0.0.1 0\n"
         "mds 2 127.0.0.1 0\n"
         "meta_mirror 1 1 2\n"
         "mds_state 1 0 0\n"
         "mds_state 2 0 0\n"
         "root group 1\n"
         "oss 3 127.0.0.1 0\n"
         "oss 4 127.0.0.1 0\n"
         "target 101 3\n"
         "target 102 3\n"
         "target 201 4\n"
         "target 202 4\n"
         "mirror 1 101 201\n"
         "chunk_size 65536\n"
         "root_mode 1777\n";
}

}  // namespace qelt_test
