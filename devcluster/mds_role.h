// devcluster's metadata server role, first form: it answers the client's acknowledged heartbeat
// (1020) with an ack (4003) as a test chooses, sends lock grants (3023) to a client over UDP on
// command and records the client's UDP and TCP confirmations, and answers lock and close
// requests with a chosen status. The TCP ack is one-way: nothing is ever sent back for it.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace devcluster {

class mds_role {
 public:
  enum class hb_ack { always, on_retry, never };

  // What one lock request carried.
  struct flock_seen {
    u16 op;
    u32 lock_type;
    u64 owner;
    u64 start, end;
    std::string ack_id;
    std::string eid;
  };

  mds_role(server& s, u32 node_id) : srv_(s), node_id_(node_id) {
    srv_.on(1020, [this](const request& r) { return on_hb(r); });
    srv_.on(4003, [this](const request& r) { return on_tcp_ack(r); });
    for (u16 op : {(u16)3025, (u16)3027, (u16)3029}) srv_.on(op, [this](const request& r) { return on_flock(r); });
    srv_.on(3003, [this](const request& r) { return on_close(r); });
    open_grant_socket();
  }
  ~mds_role();
  mds_role(const mds_role&) = delete;
  mds_role& operator=(const mds_role&) = delete;

  void set_hb_ack(hb_ack m) { hb_mode_ = m; }
  void set_flock_status(u32 st) { flock_status_ = st; }
  // Statuses for the next lock requests, in order, before the chosen one applies again.
  void push_flock_status(u32 st) {
    std::lock_guard<std::mutex> g(mu_);
    next_flock_status_.push_back(st);
  }
  void set_close_status(u32 st) { close_status_ = st; }

  // A lock grant from this server's grant socket to the client's UDP port (host order).
  bool send_grant(const char* client_ip, u16 client_port, const std::string& wait_id, const std::string& grant_id);

  std::vector<std::string> udp_acks() const { return copy(udp_acks_); }
  std::vector<std::string> tcp_acks() const { return copy(tcp_acks_); }
  std::vector<std::string> hb_ids() const { return copy(hb_ids_); }
  std::vector<flock_seen> flocks() const {
    std::lock_guard<std::mutex> g(mu_);
    return flocks_;
  }
  u32 closes() const { return closes_.load(); }
  // Every datagram that reached the grant socket that was not a 4003.
  u32 stray_datagrams() const { return stray_.load(); }

 private:
  static std::string text(const struct wire_text& t) { return std::string(t.str ? t.str : "", t.len); }
  std::vector<std::string> copy(const std::vector<std::string>& v) const {
    std::lock_guard<std::mutex> g(mu_);
    return v;
  }

  reply on_hb(const request& r) {
    struct hb_msg_ex hb = {};
    hb_msg_ex_init(&hb, r.hdr.feature_flags);
    if (!r.decode(&hb.base)) return reply::none();
    std::string id = text(hb.ack_id);
    u32 seen;
    {
      std::lock_guard<std::mutex> g(mu_);
      hb_ids_.push_back(id);
      seen = ++hb_seen_[id];
    }
    hb_ack mode = hb_mode_.load();
    if (id.empty() || mode == hb_ack::never || (mode == hb_ack::on_retry && seen < 2)) return reply::none();
    struct ack_msg_ex ack;
    ack_msg_ex_init(&ack, id.c_str());
    return reply::of(&ack.base);
  }

  reply on_tcp_ack(const request& r) {
    struct ack_msg_ex ack = {};
    ack_msg_ex_init(&ack, "");
    if (r.decode(&ack.base)) {
      std::lock_guard<std::mutex> g(mu_);
      (r.over_udp ? udp_acks_ : tcp_acks_).push_back(text(ack.ack_id));
    }
    return reply::none();
  }

  reply on_flock(const request& r) {
    flock_seen seen = {};
    seen.op = r.hdr.op_code;
    if (r.hdr.op_code == 3027) {
      struct flock_range_msg m = {};
      msg_init(&m.base, 3027, &flock_range_msg_ops);
      m.base.feature_flags = r.hdr.feature_flags;
      if (!r.decode(&m.base)) return reply::generic(5, "bad flock");
      seen.lock_type = m.lock_type;
      seen.start = m.start;
      seen.end = m.end;
      seen.ack_id = text(m.ack_id);
      seen.eid = m.entry.eid ? m.entry.eid : "";
    } else {
      struct flock_entry_msg m = {};
      msg_init(&m.base, r.hdr.op_code, r.hdr.op_code == 3025 ? &flock_entry_msg_ops : &flock_append_msg_ops);
      m.base.feature_flags = r.hdr.feature_flags;
      if (!r.decode(&m.base)) return reply::generic(5, "bad flock");
      seen.lock_type = m.lock_type;
      seen.owner = m.owner;
      seen.ack_id = text(m.ack_id);
      seen.eid = m.entry.eid ? m.entry.eid : "";
    }
    u32 status = flock_status_.load();
    {
      std::lock_guard<std::mutex> g(mu_);
      flocks_.push_back(seen);
      if (!next_flock_status_.empty()) {
        status = next_flock_status_.front();
        next_flock_status_.erase(next_flock_status_.begin());
      }
    }
    struct net_msg_int resp;
    net_msg_int_init(&resp, (u16)(r.hdr.op_code + 1), status);
    return reply::of(&resp.base);
  }

  reply on_close(const request&) {
    closes_++;
    struct chunk_close_resp_msg resp = {};
    msg_init(&resp.base, 3004, &chunk_close_resp_msg_ops);
    resp.status = close_status_.load();
    return reply::of(&resp.base);
  }

  // The grant socket and its receiver (they use the host's socket calls, kept out of this
  // header so that it can sit beside the module's kernel socket header).
  void open_grant_socket();
  void grant_rx();
  // The 4003 ack id of a datagram, or false.
  static bool decode_ack(const char* buf, size_t n, std::string* out) {
    if (n < MSG_HEADER_LEN) return false;
    struct decode_ctx hctx = decode_ctx_of(buf, (u64)n);
    struct msg_header hdr = {};
    __msg_decode_header(&hctx, &hdr);
    struct ack_msg_ex ack = {};
    ack_msg_ex_init(&ack, "");
    struct decode_ctx pctx = decode_ctx_of(buf + MSG_HEADER_LEN, (u64)n - MSG_HEADER_LEN);
    if (hdr.op_code != 4003 || !ack.base.ops->decode_payload(&ack.base, &pctx)) return false;
    *out = text(ack.ack_id);
    return true;
  }
  void record_udp_ack(const char* buf, size_t n) {
    std::string id;
    if (!decode_ack(buf, n, &id)) {
      stray_++;
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    udp_acks_.push_back(id);
  }
  std::vector<char> grant_bytes(const std::string& wait_id, const std::string& grant_id) const {
    struct lock_allow_msg_ex m = {};
    msg_init(&m.base, 3023, &lock_allow_msg_ex_ops);
    m.ack_id = {wait_id.c_str(), (u32)wait_id.size()};
    m.grant_ack_id = {grant_id.c_str(), (u32)grant_id.size()};
    m.mds_node_id = node_id_;
    std::vector<char> buf(msg_get_len(&m.base));
    if (msg_encode_to_buf(&m.base, buf.data(), buf.size()) != buf.size()) buf.clear();
    return buf;
  }

  server& srv_;
  u32 node_id_;
  std::atomic<hb_ack> hb_mode_{hb_ack::always};
  std::atomic<u32> flock_status_{0};
  std::atomic<u32> close_status_{0};
  std::atomic<u32> closes_{0};
  std::atomic<u32> stray_{0};
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::thread rx_;
  mutable std::mutex mu_;
  std::vector<std::string> udp_acks_, tcp_acks_, hb_ids_;
  std::map<std::string, u32> hb_seen_;
  std::vector<flock_seen> flocks_;
  std::vector<u32> next_flock_status_;
};

}  // namespace devcluster
