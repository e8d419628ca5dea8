// devcluster's metadata server role, first form: it answers the client's acknowledged heartbeat
// (1020) with an ack (4003) as a test chooses, sends lock grants (3023) to a client over UDP on
// command and records the client's UDP and TCP confirmations, and answers lock and close
// requests with a chosen status. The TCP ack is one-way: nothing is ever sent back for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"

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

  mds_role(server& s, u32 node_id);
  ~mds_role();
  mds_role(const mds_role&) = delete;
  mds_role& operator=(const mds_role&) = delete;

  void set_hb_ack(hb_ack m) { hb_mode_ = m; }
  void set_flock_status(u32 st) { flock_status_ = st; }
  // Statuses for the next lock requests, in order, before the chosen one applies again.
  void push_flock_status(u32 st);
  void set_close_status(u32 st) { close_status_ = st; }

  // A lock grant from this server's grant socket to the client's UDP port (host order).
  bool send_grant(const char* client_ip, u16 client_port, const std::string& wait_id, const std::string& grant_id);

  std::vector<std::string> udp_acks() const { return copy(udp_acks_); }
  std::vector<std::string> tcp_acks() const { return copy(tcp_acks_); }
  std::vector<std::string> hb_ids() const { return copy(hb_ids_); }
  std::vector<flock_seen> flocks() const;
  u32 closes() const { return closes_.load(); }
  // Every datagram that reached the grant socket that was not a 4003.
  u32 stray_datagrams() const { return stray_.load(); }

 private:
  std::vector<std::string> copy(const std::vector<std::string>& v) const;
  reply on_hb(const request& r);
  reply on_tcp_ack(const request& r);
  reply on_flock(const request& r);
  reply on_close(const request& r);
  void open_grant_socket();
  void grant_rx();
  void record_udp_ack(const char* buf, size_t n);
  std::vector<char> grant_bytes(const std::string& wait_id, const std::string& grant_id) const;

  server& srv_;
  u32 node_id_;
  std::atomic<hb_ack> hb_mode_{hb_ack::always};
  std::atomic<u32> flock_status_{0};
  std::atomic<u32> close_status_{0};
  std::atomic<u32> closes_{0};
  std::atomic<u32> stray_{0};
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: the destructor's stop
  std::thread rx_;
  mutable std::mutex mu_;
  std::vector<std::string> udp_acks_, tcp_acks_, hb_ids_;
  std::map<std::string, u32> hb_seen_;
  std::vector<flock_seen> flocks_;
  std::vector<u32> next_flock_status_;
};

}  // namespace devcluster
