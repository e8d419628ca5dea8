// A started client object against devcluster's whole small cluster (root owned by metadata
// mirror group 1 over mds 1 and 2), for the metadata request tests: the client sends through the
// real exchange; the wire client of dc_cluster_test sets entries up from outside. A tap keeps the
// requests of one op that either member serves, and then lets the member's own handler answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "source/app/app.h"
#include "source/module/ack_mgr.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/klog_test_capture.h"

namespace qelt_test {

struct mds_client_test : dc_cluster_test {
  klog_capture_scope klog;
  std::unique_ptr<client_env> env;

  struct tapped {
    struct msg_header hdr;
    std::vector<char> payload;
  };
  std::mutex tap_mu;
  std::vector<tapped> taps;

  void SetUp() override {
    dc_cluster_test::SetUp();
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    lines.push_back("mnt_wait_timeout_ms = 16000");
    env = std::make_unique<client_env>(lines);
    ASSERT_EQ(env->start(), 0);
  }
  void TearDown() override {
    // The ack manager sleeps on its queue, not on the stop request: ask it to stop and wake the
    // queue first, so the stop does not wait out its join timeout.
    if (struct ack_mgr* mgr = env->app->ack_mgr) {
      os_thread_self_terminate(&mgr->thread);
      mutex_lock(&mgr->queue_mutex);
      os_condition_wake_one(&mgr->queue_wait);
      mutex_unlock(&mgr->queue_mutex);
    }
    env->stop();
    EXPECT_EQ(atomic64_read(&env->app->conn.all_nodes_references), 0);
    env.reset();
  }
  struct app* app() {
    return env->app;
  }

  void tap(u16 op) {
    for (u32 id : {1u, 2u}) {
      auto own = cl.mds_srv(id).handler_of(op);
      ASSERT_TRUE(own);
      cl.mds_srv(id).on(op, [this, own](const devcluster::request& r) {
        if (!own || !*own) return devcluster::reply::generic(5, "no handler");
        {
          std::lock_guard<std::mutex> g(tap_mu);
          taps.push_back({r.hdr, std::vector<char>(r.payload(), r.payload() + r.payload_len())});
        }
        return (*own)(r);
      });
    }
  }
  // What the handlers served: a sequenced request sent before the group's base was known is
  // answered with a new base and sent again, and is left out.
  std::vector<tapped> tapped_requests() {
    std::lock_guard<std::mutex> g(tap_mu);
    std::vector<tapped> served;
    for (const auto& t : taps)
      if (!(t.hdr.flagsB & MSG_FLAGSB_SEQ) || t.hdr.seq != 0) served.push_back(t);
    return served;
  }
  // Both members answer op with these bytes, once each (only the master is asked).
  void raw_reply(u16 op, const std::vector<char>& frame) {
    for (u32 id : {1u, 2u}) cl.mds_srv(id).fault_raw(op, frame, 1);
  }
  void generic_reply(u16 op, u32 code) {
    for (u32 id : {1u, 2u}) cl.mds_srv(id).fault_generic(op, code, 0, 1);
  }
  void status_fault(u16 op, u32 status) { cl.space(1).fault_status(op, status, 1); }
};

// Little-endian pieces of hand-written byte vectors.
inline void put_le(std::vector<char>& b, u64 v, int n) {
  for (int i = 0; i < n; i++) b.push_back(i < 8 ? (char)((v >> (8 * i)) & 0xff) : 0);
}
// A padded string: u32 length, the bytes, a NUL, zeros until length + 1 is a multiple of 4.
inline void put_str4(std::vector<char>& b, const std::string& s) {
  put_le(b, s.size(), 4);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  for (size_t n = s.size() + 1; n % 4; n++) b.push_back(0);
}
// A plain string: u32 length, the bytes, a NUL.
inline void put_str(std::vector<char>& b, const std::string& s) {
  put_le(b, s.size(), 4);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// The wire form of an entry info.
inline void put_ei(std::vector<char>& b, const struct entry_info& ei) {
  put_le(b, ei.entry_type, 4);
  put_le(b, ei.flags, 4);
  put_str4(b, ei.peid ? ei.peid : "");
  put_str4(b, ei.eid ? ei.eid : "");
  put_str4(b, ei.name ? ei.name : "");
  put_le(b, ei.owner_id, 4);
  put_le(b, 0, 2);
}

}  // namespace qelt_test
