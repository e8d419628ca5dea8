// A client for whole-cluster tests of devcluster that speaks through the module's own message
// code over a plain socket: requests are encoded by the client's encoders, replies decoded by its
// decoders, and the data path's raw bytes and blocks are read as the client reads them.
#pragma once

#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "source/common/net/msg/msg.h"
#include "source/common/storage/entry_info.h"
#include "tests/support/dc_test_client.h"

namespace qelt_test {

struct dc_wire_client {
  dc_client c;
  u32 uid = 0;
  std::vector<char> last;  // the last reply frame: decoded texts point into it

  bool connect(u16 port);
  // Sends req (flagsA 1, the client's uid) and decodes a reply of resp_op into resp, whose type
  // table the caller set. False when another op came back, or nothing, or it did not decode.
  bool call(struct msg* req, struct msg* resp, u16 resp_op);
  // The code of a 4009 that came back for req (-1 for anything else).
  long generic_code(struct msg* req, u64* seq = nullptr);
  // Write chunk: the request, then the bytes; the 3010 value.
  bool write_chunk(struct msg* req, const std::string& bytes, s64* result);
  // Read chunk: the request, then blocks until 0 or a negative length; the bytes, or the
  // negative length in *status.
  bool read_chunk(struct msg* req, std::string* bytes, s64* status);
};

// The entry info of a decoded reply, with texts of its own.
struct owned_ei {
  std::string peid, eid, name;
  struct entry_info ei = {};
  owned_ei() = default;
  explicit owned_ei(const struct entry_info& src) { set(src); }
  owned_ei(const owned_ei& o) { set(o.ei); }
  owned_ei& operator=(const owned_ei& o) {
    set(o.ei);
    return *this;
  }
  void set(const struct entry_info& src);
};

// The root entry info of a cluster whose root is owned by metadata mirror group 1.
owned_ei dc_root_ei(u32 owner = 1, bool group = true);

// A small whole cluster with ports of 0 and a chunk size of 64 KiB: one mgr, two mds (up and
// clean) in mirror group 1 that owns the root, two oss with two targets each (101, 102 on oss 3; 201, 202 on
// oss 4) and storage mirror group 1 over 101 and 201.
std::string dc_small_cluster_text();

}  // namespace qelt_test
