// devcluster's management server: serves a cluster description (mgr_desc.h) to clients. Over
// UDP it answers the heartbeat request (1019, with a 1020 that says whether it is master) and the
// address list request (1173 with 1174); over TCP registration (1039), unregistration (1013),
// node lists (1017, and the count form), target and zone maps (1025, 1075), states and groups
// (1053), standby groups (1079), S3 information (1145), access mode (1097), cluster information
// (1230) and capacity (1163). A non-master answers TCP requests with a 4009 of code 3. Several
// roles may share one registry of client ids. On command it pushes map changes to the
// registered clients over UDP and counts their acks (4003).
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_net.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/lib/bit_stor.h"

namespace devcluster {

// Client ids handed out by registration, shared by the management servers of one cluster.
struct mgr_clients {
  struct client {
    uint32_t id;
    std::string str_id;
    std::vector<struct nic_addr> nics;
    uint16_t udp_port;
  };
  std::mutex mu;
  uint32_t next_id = 1001;
  // Where new ids come from when they must outlive the program (0: none can be given now);
  // else from next_id. Called under mu.
  std::function<uint32_t()> take_id;
  std::map<uint32_t, client> by_id;

  std::vector<client> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<client> out;
    for (auto& kv : by_id) out.push_back(kv.second);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return by_id.size();
  }
};

class mgr_role {
 public:
  // Serves the described mgr `mgr_id` on srv; clients may be shared with other roles.
  mgr_role(server& srv, const mgr_desc& desc, uint32_t mgr_id, std::shared_ptr<mgr_clients> clients = nullptr);
  ~mgr_role();
  mgr_role(const mgr_role&) = delete;
  mgr_role& operator=(const mgr_role&) = delete;

  void set_master(bool on) { master_ = on; }
  void set_access_mode(uint32_t mode) { access_mode_ = mode; }
  // The namespace's inodes in use, which the capacity report (1164) carries in its first spare
  // field; none: 0.
  void set_inodes_used(std::function<uint64_t()> fn) {
    std::lock_guard<std::mutex> g(inodes_mu_);
    inodes_used_ = std::move(fn);
  }
  // The storage targets' bytes for the capacity report when the description gives none; false
  // (or none) leaves the description's figures.
  void set_capacity(std::function<bool(uint64_t* total, uint64_t* free)> fn) {
    std::lock_guard<std::mutex> g(inodes_mu_);
    capacity_ = std::move(fn);
  }
  // The state that 1053 reports for a target: reachability 0 up, 1 wait, 2 down, 3 maint;
  // consistency 0 good, 1 dirty (needs resync), 2 crashed. False for an unknown target.
  bool set_target_state(uint16_t tid, uint8_t reach, uint8_t consist);
  // A mirror group's members as 1053 reports them from now on (a failover): type 1 metadata,
  // 2 storage. False for an unknown group.
  bool set_group_members(uint32_t type, uint16_t gid, uint16_t master, uint16_t slave);
  bool is_master() const { return master_; }
  mgr_clients& clients() { return *clients_; }
  uint64_t requests_of(uint16_t op);
  // The header of the last request of op (zeroed before the first).
  struct msg_header last_header(uint16_t op);

  // --- pushes to every registered client; each returns the number of acks that came back -------
  int push_map_osds(uint32_t node_id, const std::vector<uint16_t>& targets, int timeout_ms = 2000);
  int push_unmap_osd(uint16_t target, int timeout_ms = 2000);
  int push_set_mirror_group(uint32_t node_type, uint16_t gid, uint16_t master, uint16_t slave, int timeout_ms = 2000);
  int push_refresh_osd_stats(int timeout_ms = 2000);
  int push_refresh_s3_info(int timeout_ms = 2000);
  // No ack is wanted for a NIC refresh: the result is the number of clients sent to.
  int push_refresh_nics_stats(uint16_t node_type);
  int push_check_client(int timeout_ms = 2000);

  // A text command, as a program reads it from its operator:
  //   master on|off
  //   push map_osds NODE_ID TID...   | push unmap_osd TID | push mirror TYPE GID MASTER SLAVE
  //   push refresh_osd_stats | push refresh_s3 | push refresh_nics TYPE | push check_client
  // Returns the number of acks (or clients sent to), 0 for master, -1 for a malformed command.
  int command(const std::string& line);

  // One datagram to every registered client's interfaces at its UDP port, built per client with
  // a fresh ack id; then acks are gathered until each id is answered or the time is spent.
  int push(int timeout_ms, const std::function<std::vector<char>(const std::string& ack)>& build);

 private:
  std::mutex inodes_mu_;
  std::function<uint64_t()> inodes_used_;                          // under inodes_mu_
  std::function<bool(uint64_t* total, uint64_t* free)> capacity_;  // under inodes_mu_
  using nd = mgr_desc::node_desc;

  void count(const request& req);

  // TCP handlers answer only as master; UDP ones always.
  void on_tcp(uint16_t op, std::function<reply(const request&)> h);

  void install();

  // Bit 0 as every node has it; bit 8: a server recent enough to be asked for S3 information.
  static void set_features(struct bit_stor* set);

  reply heartbeat();

  reply register_node(const request& req);

  reply get_nodes(const request& req);

  reply stats_and_groups(const request& req);

  reply s3_info();

  bool open_push_sock();

  server& srv_;
  mgr_desc desc_;
  uint32_t id_;
  std::shared_ptr<mgr_clients> clients_;
  std::atomic<bool> master_{false};
  std::atomic<uint32_t> access_mode_{2};
  std::string addr_;
  int push_fd_ = -1;
  uint64_t ack_seq_ = 0;
  uint32_t push_target_id_ = 0;
  std::mutex mu_;
  std::map<uint16_t, uint64_t> counts_;
  std::map<uint16_t, struct msg_header> last_;
};

// Every management server of a description, each on its own address and port, sharing one
// registry of client ids: what qelt-devcluster runs for a description file.
class mgr_cluster {
 public:
  ~mgr_cluster() { stop(); }
  // 0, or the negative errno of the first server that cannot listen (the others are stopped).
  int start(const mgr_desc& desc);
  // Serves a description on servers that listen already, one per described mgr in order.
  void adopt(std::vector<std::unique_ptr<server>> servers, const mgr_desc& desc);
  // Loads a description file and starts its servers; false with a message.
  bool start_from_file(const std::string& path, std::string* err);
  void stop();
  size_t size() const { return roles_.size(); }
  mgr_role& role(size_t i) { return *roles_[i]; }
  server& srv(size_t i) { return *servers_[i]; }
  mgr_clients& clients() { return *clients_; }

 private:
  std::shared_ptr<mgr_clients> clients_ = std::make_shared<mgr_clients>();
  std::vector<std::unique_ptr<server>> servers_;
  std::vector<std::unique_ptr<mgr_role>> roles_;
};

}  // namespace devcluster
