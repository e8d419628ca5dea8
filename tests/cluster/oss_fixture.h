// The data path against devcluster's storage servers: a cluster of two storage servers with
// four targets each (mirror groups 1 = 101/201 and 2 = 102/202, standby group 5 = 103/203), and a
// client object whose node store, target map, target states and group maps the test fills
// itself, so that each test sets exactly the target states it needs.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "kernel/host/klog.h"
#include "kernel/uio.h"
#include "source/common/lib/plist.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/common/nodes/zone_mapper.h"
#include "source/common/storage/path_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/lib/bit_stor.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_rw.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/mds_env.h"

namespace qelt_test {

// Port 0 leaves the choice of port to the cluster's start, and SetUp reads the real ones back
// through port_of.
inline std::string oss_cluster_text() {
  return "mgr 1 127.0.0.1 0 master\n"
         "mds 1 127.0.0.1 0\n"
         "root node 1\n"
         "oss 3 127.0.0.1 0\n"
         "oss 4 127.0.0.1 0\n"
         "target 101 3\n"
         "target 102 3\n"
         "target 103 3\n"
         "target 104 3\n"
         "target 201 4\n"
         "target 202 4\n"
         "target 203 4\n"
         "target 204 4\n"
         "mirror 1 101 201\n"
         "mirror 2 102 202\n"
         "standby 5 103 203\n"
         "chunk_size 65536\n";
}

// Bytes that differ along their length and with the seed.
inline std::string pattern_bytes(size_t n, u32 seed) {
  std::string s(n, '\0');
  // The product alone repeats every 256 bytes, so i >> 12 adds one per 4096 bytes to tell blocks
  // apart. With seed 1, byte 0 is 7, byte 1 is 138 and byte 4096 is 8. The whole sequence repeats
  // after 1 MiB, so a misplacement by exactly that much would not show.
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return s;
}

// A built pattern of the given kind over ids.
inline struct pattern_stripe* make_pattern(u32 type, u32 chunk, const std::vector<u16>& ids) {
  // The encoder runs twice with the same arguments: first against a sizing context that only
  // counts, then into a buffer of exactly that length. The caller owns the returned pattern and
  // releases it with pattern_stripe_virt_dstruct.
  struct encode_ctx sizing = encode_ctx_sizing();
  pattern_stripe_encode(&sizing, type, chunk, (u32)ids.size(), ids.data(), (u32)ids.size());
  std::vector<char> buf(sizing.len);
  struct encode_ctx ec = {buf.data(), 0};
  pattern_stripe_encode(&ec, type, chunk, (u32)ids.size(), ids.data(), (u32)ids.size());
  struct pattern_stripe_header hdr;
  EXPECT_TRUE(__pattern_stripe_decode_header(buf.data(), buf.size(), &hdr));
  return pattern_stripe_create_from_buf(buf.data(), &hdr);
}

// A test calls use_pattern, then moves data with write_at and read_at, changing target states in
// between with set_state. These all share rio, which points into other members: after assigning
// fh, set rio.fh_id again, since the string's buffer may have moved.
struct oss_cluster : ::testing::Test {
  klog_capture_scope klog;
  devcluster::dev_cluster cl;
  mds_env env{4};
  struct osd_mapper osds;
  struct osd_stat_stor states;
  struct mirror_mapper mirrors;
  struct standby_mapper standbys;
  struct zone_mapper zones;
  // The full set of states the client should see. set_state edits it and sync_states pushes all of
  // it.
  std::map<u16, std::pair<u32, u32>> state_of;  // target -> reach, consistency
  struct node* oss3 = nullptr;
  struct node* oss4 = nullptr;
  std::string eid = "1000000000001";
  std::string fh = "1001#1000000000001";
  struct path_info pinfo = {};
  struct bit_stor written;
  s64 highest = -1;
  struct remote_io_info rio = {};
  struct pattern_stripe* pattern = nullptr;

  struct app* app() {
    return env.app();
  }

  // Lines added to the cluster description.
  virtual std::string extra_text() { return ""; }
  // Whether a captured log line holds text.
  bool logged(const std::string& text) {
    for (const std::string& l : klog_captured_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // The servers start first because the client's nodes need the ports they got. An override that
  // changes env's configuration for the nodes does so before calling this.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(cl.start_text(oss_cluster_text() + extra_text(), "", &err)) << err;
    osd_mapper_init(&osds);
    osd_stat_stor_init(&states);
    mirror_mapper_init(&mirrors);
    standby_mapper_init(&standbys);
    zone_mapper_init(&zones);
    app()->osd_mapper = &osds;
    app()->osd_states = &states;
    app()->storage_mirrors = &mirrors;
    app()->standby_mapper = &standbys;
    app()->zone_mapper = &zones;
    env.pool.cfg.conn_num_comm_retries = 94;
    oss3 = env.pool.make_node(3, NODE_TYPE_OSD, port_of(3), {{"127.0.0.1"}});
    oss4 = env.pool.make_node(4, NODE_TYPE_OSD, port_of(4), {{"127.0.0.1"}});
    // Targets are mapped before the groups are added, as the group calls are handed this map.
    for (u16 t : {101, 102, 103, 104}) osd_mapper_map_osd(&osds, t, 3);
    for (u16 t : {201, 202, 203, 204}) osd_mapper_map_osd(&osds, t, 4);
    mirror_mapper_add_group(&mirrors, 8, &osds, 1, 101, 201, true);
    mirror_mapper_add_group(&mirrors, 8, &osds, 2, 102, 202, true);
    standby_mapper_add_group(&standbys, &osds, 5, 103, 203, true);
    for (u16 t : {101, 102, 103, 104, 201, 202, 203, 204}) state_of[t] = {OSD_REACH_UP, OSD_CONSIST_CLEAN};
    sync_states();
    bit_stor_init(&written);
    bit_stor_set_size(&written, 64);
    bit_stor_clear_bits(&written);
    rio.app = app();
    rio.fh_id = fh.c_str();
    rio.access_flags = 4;
    rio.max_written_idx = &highest;
    rio.path_info = &pinfo;
    rio.written_targets = &written;
  }
  void TearDown() override {
    // The servers stop and the node references are dropped while the mappers still exist. The
    // app's pointers are cleared before the mappers are torn down, so it never points at a
    // destroyed one, and teardown runs in the reverse order of SetUp.
    if (pattern) pattern_stripe_virt_dstruct(pattern);
    bit_stor_uninit(&written);
    cl.stop();
    node_put(oss3);
    node_put(oss4);
    env.pool.drain_xq();
    app()->osd_mapper = nullptr;
    app()->osd_states = nullptr;
    app()->storage_mirrors = nullptr;
    app()->standby_mapper = nullptr;
    app()->zone_mapper = nullptr;
    zone_mapper_uninit(&zones);
    standby_mapper_uninit(&standbys);
    mirror_mapper_uninit(&mirrors);
    osd_stat_stor_uninit(&states);
    osd_mapper_uninit(&osds);
  }

  // Gives 0 for an id the description doesn't have.
  u16 port_of(u32 oss_id) {
    for (const auto& n : cl.desc().osss)
      if (n.id == oss_id) return n.port;
    return 0;
  }
  // Replaces both values: leaving out consist sets the target back to clean, whatever it was
  // before.
  void set_state(u16 tid, u32 reach, u32 consist = OSD_CONSIST_CLEAN) {
    state_of[tid] = {reach, consist};
    sync_states();
  }
  void sync_states() {
    struct plist ids, reach, consist;
    plist_init(&ids);
    plist_init(&reach);
    plist_init(&consist);
    // The three lists are parallel: entry n of each belongs to the same target, so every pass must
    // add to all three.
    for (auto& [t, s] : state_of) {
      plist_add_tail_val(&ids, t);
      plist_add_tail_val(&reach, s.first);
      plist_add_tail_val(&consist, s.second);
    }
    osd_stat_stor_sync_states(&states, &ids, &reach, &consist);
    plist_uninit(&ids);
    plist_uninit(&reach);
    plist_uninit(&consist);
  }
  // The previous pattern is freed here, so no read or write using rio may still be running.
  void use_pattern(u32 type, u32 chunk, const std::vector<u16>& ids) {
    if (pattern) pattern_stripe_virt_dstruct(pattern);
    pattern = make_pattern(type, chunk, ids);
    rio.pattern = pattern;
  }
  // Takes a target id, not a mirror group id, and reads the server's file directly, bypassing the
  // client. A file that can't be opened gives an empty string. It looks up eid, so a test that
  // changes eid must change fh to match.
  std::string chunk_file(u16 tid) {
    std::ifstream f(cl.targets().path(tid, eid), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Through the planners, over one kernel buffer.
  s64 write_at(const std::string& bytes, s64 off) {
    // kvec has no const form; ITER_SOURCE marks the buffer as one that is only read from.
    struct kvec v = {const_cast<char*>(bytes.data()), bytes.size()};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, bytes.size());
    return qelt_ops_reqresp_writefile_vec(&it, off, &rio, false);
  }
  s64 read_at(std::string* out, size_t len, s64 off, struct inode* inode = nullptr) {
    // The filler makes bytes the read counted but never stored show up in a comparison. On success
    // the string shrinks to the result, so a 131072-byte read returning 98304 leaves 98304 bytes;
    // on an error it keeps its full length.
    out->assign(len, '\xee');
    struct kvec v = {out->data(), len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
    s64 r = qelt_ops_reqresp_readfile_vec(&it, off, &rio, inode);
    if (r >= 0) out->resize((size_t)r);
    return r;
  }
};

}  // namespace qelt_test
