// devcluster's management server role and the set of them that a description names.
#include "devcluster/mgr_role.h"

namespace devcluster {

namespace mgr_detail {

// The zeroed record also terminates the name, because strncpy copies at most one byte less than
// the field holds.
inline struct nic_addr nic_of_addr(const std::string& addr) {
  struct nic_addr n;
  memset(&n, 0, sizeof(n));
  bool v6 = false;
  mgr_net::addr_bytes(addr, n.addr, &v6);
  n.is_ipv6 = v6 ? 1 : 0;
  n.type = NIC_TYPE_TCP;
  strncpy(n.name, "lo", sizeof(n.name) - 1);
  return n;
}

// A plist over caller-owned records (freed with plist_uninit, records untouched).
struct ptr_list {
  struct plist l;
  ptr_list() { plist_init(&l); }
  ~ptr_list() { plist_uninit(&l); }
  // A copy would share the same list nodes, and both destructors would release them.
  ptr_list(const ptr_list&) = delete;
  ptr_list& operator=(const ptr_list&) = delete;
  // Only the pointer is kept, so the record must stay at its address until the message that uses
  // the list is encoded.
  void add(void* p) { plist_add_tail(&l, p); }
  void add_val(uint64_t v) { plist_add_tail_val(&l, v); }
};

// Decodes a request's payload into m, with the request's header flags, as the client encoded it.
inline bool decode_req(const request& req, struct msg* m) {
  m->feature_flags = req.hdr.feature_flags;
  m->msg_len = req.hdr.msg_len;
  return req.decode(m);
}

}  // namespace mgr_detail

// Each role has its own copy of the description, so an operator's change to one server is not seen
// by the others. The client registry is shared when one is passed in. install() comes last because
// mgr_cluster::start has already started the server, and a handler may read these fields as soon
// as it is registered.
mgr_role::mgr_role(server& srv, const mgr_desc& desc, uint32_t mgr_id, std::shared_ptr<mgr_clients> clients)
    : srv_(srv), desc_(desc), id_(mgr_id), clients_(clients ? clients : std::make_shared<mgr_clients>()) {
  const mgr_desc::node_desc* me = desc_.find_node(desc_.mgrs, mgr_id);
  // An id the description doesn't name gives a role that isn't master and uses the server's own
  // address.
  master_ = me && me->master;
  addr_ = me ? me->addr : srv.addr();
  access_mode_ = desc_.access_mode;
  install();
}

mgr_role::~mgr_role() { mgr_net::udp_close(push_fd_); }

// The change shows in the next stats_and_groups answer, which reads the states under the same
// lock; nothing is pushed to clients. The ranges (reach up to 3, consist up to 2) are checked by
// command(), not here.
bool mgr_role::set_target_state(uint16_t tid, uint8_t reach, uint8_t consist) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& t : desc_.targets)
    if (t.id == tid) {
      t.reach = reach;
      t.consist = consist;
      return true;
    }
  return false;
}

// Type 1 selects the meta mirrors and any other value the storage mirrors; standby groups can't be
// changed this way. Clients learn of it by asking again or through push_set_mirror_group, which is
// a separate call.
bool mgr_role::set_group_members(uint32_t type, uint16_t gid, uint16_t master, uint16_t slave) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& x : type == 1 ? desc_.meta_mirrors : desc_.mirrors)
    if (x.id == gid) {
      x.master = master;
      x.slave = slave;
      return true;
    }
  return false;
}

// Requests are counted before they are judged, so the figure includes those refused because this
// server isn't master and those dropped for coming over the wrong transport.
uint64_t mgr_role::requests_of(uint16_t op) {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[op];
}

struct msg_header mgr_role::last_header(uint16_t op) {
  std::lock_guard<std::mutex> g(mu_);
  return last_[op];
}

// push() calls the lambda once per client with a fresh ack id, so the message is built anew each
// time. The result is the number of clients that acknowledged in time, or -1 without a socket.
int mgr_role::push_map_osds(uint32_t node_id, const std::vector<uint16_t>& targets, int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    std::vector<char> pairs;
    for (uint16_t t : targets) {
      // Each target takes 4 bytes: the id with its low byte first, then two zero bytes. Target 258
      // (0x0102) becomes 02 01 00 00.
      pairs.push_back((char)(t & 0xff));
      pairs.push_back((char)(t >> 8));
      pairs.push_back(0);
      pairs.push_back(0);
    }
    struct map_osds_msg_ex m = {};
    msg_init(&m.base, QELT_OP_MAP_OSDS, &map_osds_msg_ex_ops);
    // The message only points into pairs, which therefore has to live until reply::of has encoded
    // it.
    m.pairs = list_view{pairs.data(), (u32)pairs.size(), (u32)targets.size()};
    m.node_id = node_id;
    m.ack_id = node_msg_text(ack.c_str());
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_unmap_osd(uint16_t target, int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    struct unmap_osd_msg_ex m = {};
    msg_init(&m.base, QELT_OP_UNMAP_OSD, &unmap_osd_msg_ex_ops);
    m.osd_id = target;
    m.ack_id = node_msg_text(ack.c_str());
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_set_mirror_group(uint32_t node_type, uint16_t gid, uint16_t master, uint16_t slave, int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    struct set_mirror_group_msg_ex m = {};
    msg_init(&m.base, QELT_OP_SET_MIRROR_GROUP, &set_mirror_group_msg_ex_ops);
    m.node_type = node_type;
    m.group_id = gid;
    m.master_id = master;
    m.slave_id = slave;
    m.ack_id = node_msg_text(ack.c_str());
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_refresh_osd_stats(int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    struct refresh_osd_stat_msg_ex m = {};
    msg_init(&m.base, QELT_OP_REFRESH_OSD_STATS, &refresh_osd_stat_msg_ex_ops);
    m.ack_id = node_msg_text(ack.c_str());
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_refresh_s3_info(int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    struct refresh_s3_info_msg_ex m = {};
    msg_init(&m.base, QELT_OP_REFRESH_S3_INFO, &refresh_s3_info_msg_ex_ops);
    m.ack_id = node_msg_text(ack.c_str());
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_refresh_nics_stats(uint16_t node_type) {
  // This message carries no ack id, so there is nothing to wait for: with timeout 0 push() returns
  // the number of clients it was sent to, not a number of acks.
  return push(0, [&](const std::string&) {
    struct refresh_nics_stat_msg_ex m = {};
    msg_init(&m.base, QELT_OP_REFRESH_NICS_STATS, &refresh_nics_stat_msg_ex_ops);
    m.node_type = node_type;
    return reply::of(&m.base).data;
  });
}

int mgr_role::push_check_client(int timeout_ms) {
  return push(timeout_ms, [&](const std::string& ack) {
    struct check_client_msg_ex m = {};
    msg_init(&m.base, QELT_OP_CHECK_CLIENT, &check_client_msg_ex_ops);
    m.ack_id = node_msg_text(ack.c_str());
    // push() stores the id of the current client here just before it calls this lambda, so each
    // client receives its own id.
    m.num_id = push_target_id_;
    return reply::of(&m.base).data;
  });
}

// Returns 0 for a changed setting, the client count from push() for a push, and -1 for anything
// unknown, malformed or out of range. mgr_program prints a negative result as a bad command.
int mgr_role::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  // Also false when the word is missing, so the conditions below can test an argument without a
  // separate bounds check. Numbers take the same decimal, hex and octal forms as in the
  // description.
  auto n = [&](size_t i, uint64_t max, uint64_t* out) {
    return i < w.size() && mgr_desc_detail::to_u64(w[i], max, out);
  };
  uint64_t a = 0, b = 0, c = 0, d = 0;
  if (w.size() == 2 && w[0] == "master" && (w[1] == "on" || w[1] == "off")) {
    set_master(w[1] == "on");
    return 0;
  }
  // What 1097 answers: read-write (the default), read-only, or refused.
  if (w.size() == 2 && w[0] == "access" && (w[1] == "rw" || w[1] == "ro" || w[1] == "refuse")) {
    // Only this member changes; desc_.access_mode just supplied its starting value. The next
    // access mode request gets the new one.
    access_mode_ = w[1] == "rw" ? 2 : w[1] == "ro" ? 1 : 0;
    return 0;
  }
  if (w.size() == 4 && w[0] == "target_state" && n(1, 0xffff, &a) && n(2, 3, &b) && n(3, 2, &c))
    return set_target_state((uint16_t)a, (uint8_t)b, (uint8_t)c) ? 0 : -1;
  // The limits on a leave 1 (meta mirrors) or 2 (storage mirrors). "group 1 7 3 4" makes 3 the
  // master and 4 the slave of meta mirror 7.
  if (w.size() == 5 && w[0] == "group" && n(1, 2, &a) && a >= 1 && n(2, 0xffff, &b) && n(3, 0xffff, &c) &&
      n(4, 0xffff, &d))
    return set_group_members((uint32_t)a, (uint16_t)b, (uint16_t)c, (uint16_t)d) ? 0 : -1;
  if (w.size() < 2 || w[0] != "push") return -1;
  const std::string& k = w[1];
  // Needs at least one target: "push map_osds 2 5 6" announces targets 5 and 6 on node 2. One bad
  // target id rejects the command before anything is sent.
  if (k == "map_osds" && w.size() >= 4 && n(2, 0xffffffffu, &a)) {
    std::vector<uint16_t> tids;
    for (size_t i = 3; i < w.size(); i++) {
      if (!n(i, 0xffff, &b)) return -1;
      tids.push_back((uint16_t)b);
    }
    return push_map_osds((uint32_t)a, tids);
  }
  if (k == "unmap_osd" && w.size() == 3 && n(2, 0xffff, &a)) return push_unmap_osd((uint16_t)a);
  if (k == "mirror" && w.size() == 6 && n(2, 2, &a) && n(3, 0xffff, &b) && n(4, 0xffff, &c) && n(5, 0xffff, &d))
    return push_set_mirror_group((uint32_t)a, (uint16_t)b, (uint16_t)c, (uint16_t)d);
  if (k == "refresh_osd_stats" && w.size() == 2) return push_refresh_osd_stats();
  if (k == "refresh_s3" && w.size() == 2) return push_refresh_s3_info();
  if (k == "refresh_nics" && w.size() == 3 && n(2, 0xffff, &a)) return push_refresh_nics_stats((uint16_t)a);
  if (k == "check_client" && w.size() == 2) return push_check_client();
  return -1;
}

// Works in two phases: one message to every registered client, then a wait for their acks on the
// same socket. Returns -1 without a socket, the number of clients addressed when timeout_ms is 0
// or less, and otherwise the number of clients that acknowledged before the deadline.
int mgr_role::push(int timeout_ms, const std::function<std::vector<char>(const std::string& ack)>& build) {
  if (!open_push_sock()) return -1;
  std::set<std::string> waiting;
  int sent = 0;
  for (const mgr_clients::client& c : clients_->snapshot()) {
    // The sequence number makes each ack id unique to one client and one push, as in "mgr1-7", so
    // a late ack from an earlier push matches nothing in waiting.
    std::string ack = "mgr" + std::to_string(id_) + "-" + std::to_string(++ack_seq_);
    // Must be set before build runs, because push_check_client reads it while building.
    push_target_id_ = c.id;
    std::vector<char> bytes = build(ack);
    // The same bytes go to each IPv4 TCP address of the client, so it may receive the message more
    // than once. All copies share one ack id, and sent counts clients, not datagrams.
    for (const struct nic_addr& n : c.nics)
      if (n.is_ipv6 != 1 && n.type == NIC_TYPE_TCP) mgr_net::udp_send_v4(push_fd_, n.addr, c.udp_port, bytes);
    sent++;
    waiting.insert(ack);
  }
  if (timeout_ms <= 0) return sent;
  int acked = 0;
  // One deadline covers the whole wait. The time left is worked out again for each datagram, so
  // stray traffic can't prolong it, and a steady clock ignores changes of the wall clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!waiting.empty()) {
    int left =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // left is in whole milliseconds, so a remainder below one counts as 0 and ends the wait.
    if (left <= 0) break;
    std::vector<char> buf;
    if (!mgr_net::udp_recv(push_fd_, &buf, left)) break;
    const size_t n = buf.size();
    // Datagrams that are too short, carry another op code or fail to decode are skipped, and the
    // wait goes on.
    if (n < MSG_HEADER_LEN) continue;
    struct ack_msg_ex a = {};
    ack_msg_ex_init(&a, "");
    struct decode_ctx ctx = decode_ctx_of(buf.data() + MSG_HEADER_LEN, (u64)n - MSG_HEADER_LEN);
    // The op code sits in header bytes 16 and 17, low byte first: 0x34 0x12 gives 0x1234. The u8
    // casts keep a char of 0x80 or more from being sign-extended into the high bits.
    uint16_t op = (uint16_t)((u8)buf[16] | ((u8)buf[17] << 8));
    if (op != QELT_OP_ACK || !ack_msg_ex_decode_payload(&a.base, &ctx)) continue;
    // erase returns 0 for an id that is unknown or already removed, so repeated acks from one
    // client count once.
    if (waiting.erase(std::string(a.ack_id.str, a.ack_id.len))) acked++;
  }
  return acked;
}

void mgr_role::count(const request& req) {
  std::lock_guard<std::mutex> g(mu_);
  counts_[req.hdr.op_code]++;
  last_[req.hdr.op_code] = req.hdr;
}

// Wraps a handler with the checks these requests share, in order: count, drop what came over UDP
// without an answer, refuse if not master. master_ is read per request, so "master off" takes
// effect without installing anything again.
void mgr_role::on_tcp(uint16_t op, std::function<reply(const request&)> h) {
  srv_.on(op, [this, h](const request& req) {
    count(req);
    if (req.over_udp) return reply::none();
    if (!master_) return reply::generic(QELT_GENERIC_MGR_NOT_MASTER, "not master");
    return h(req);
  });
}

// The handlers capture this, so the role has to outlive its server's serving; mgr_cluster::stop
// keeps that order. Heartbeat and manager address requests bypass on_tcp because they are answered
// over UDP only, and by servers that aren't master too.
void mgr_role::install() {
  srv_.on(QELT_OP_HB_REQ, [this](const request& req) {
    count(req);
    return req.over_udp ? heartbeat() : reply::none();
  });
  srv_.on(QELT_OP_GET_ALL_MGR_IP, [this](const request& req) {
    count(req);
    if (!req.over_udp) return reply::none();
    std::string list;
    for (const nd& m : desc_.mgrs) list += (list.empty() ? "" : ",") + m.addr;
    struct get_all_mgr_ip_resp_msg m;
    get_all_mgr_ip_resp_msg_init(&m, list.c_str(), (u32)list.size());
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_REGISTER_NODE, [this](const request& req) { return register_node(req); });
  on_tcp(QELT_OP_RM_NODE, [this](const request& req) {
    struct rm_node_msg_ex m = {};
    rm_node_msg_ex_init(&m, 0, 0, "");
    if (!mgr_detail::decode_req(req, &m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
    {
      // Removing an id that isn't registered erases nothing and still gets the normal answer, so a
      // client can safely repeat the request.
      std::lock_guard<std::mutex> g(clients_->mu);
      clients_->by_id.erase(m.num_id);
    }
    struct net_msg_int r;
    net_msg_int_init(&r, QELT_OP_RM_NODE_RESP, 0);
    return reply::of(&r.base);
  });
  on_tcp(QELT_OP_GET_NODES, [this](const request& req) { return get_nodes(req); });
  on_tcp(QELT_OP_GET_OSD_MAPS, [this](const request&) {
    // The two lists are matched by position: the nth target id belongs to the nth node id. They
    // are destroyed only after the return expression has encoded the message that points at them.
    mgr_detail::ptr_list tids, nids;
    for (const auto& t : desc_.targets) {
      tids.add_val(t.id);
      nids.add_val(t.oss);
    }
    struct get_osd_map_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_OSD_MAPS_RESP, &get_osd_map_resp_msg_ops);
    m.osd_ids.list = &tids.l;
    m.node_ids.list = &nids.l;
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_GET_ZONE_MAPS, [this](const request&) {
    mgr_detail::ptr_list tids, zids;
    // Read without mu_, since set_target_state changes only a target's reach and consist, never
    // its id or zone.
    for (const auto& t : desc_.targets) {
      tids.add_val(t.id);
      zids.add_val(t.zone);
    }
    struct get_zone_map_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_ZONE_MAPS_RESP, &get_zone_map_resp_msg_ops);
    m.osd_ids.list = &tids.l;
    m.zone_ids.list = &zids.l;
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_GET_STATS_AND_MIRROR_GROUPS, [this](const request& req) { return stats_and_groups(req); });
  on_tcp(QELT_OP_GET_STANDBY_GROUPS, [this](const request&) {
    mgr_detail::ptr_list g, ma, sl;
    // Needs no lock either: set_group_members works on the two mirror lists, not on the standbys.
    for (const auto& s : desc_.standbys) {
      g.add_val(s.id);
      ma.add_val(s.master);
      sl.add_val(s.slave);
    }
    struct get_standby_groups_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_STANDBY_GROUPS_RESP, &get_standby_groups_resp_msg_ops);
    m.group_ids.list = &g.l;
    m.master_ids.list = &ma.l;
    m.slave_ids.list = &sl.l;
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_GET_S3_INFO, [this](const request&) { return s3_info(); });
  on_tcp(QELT_OP_GET_CLIENT_ACL_MODE, [this](const request&) {
    struct get_client_access_mode_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_CLIENT_ACL_MODE_RESP, &get_client_access_mode_resp_msg_ops);
    m.access_mode = access_mode_.load();
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_GET_CLUSTER_INFO, [this](const request&) {
    struct get_cluster_info_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_CLUSTER_INFO_RESP, &get_cluster_info_resp_msg_ops);
    m.cluster_uuid = desc_.cluster_uuid;
    return reply::of(&m.base);
  });
  on_tcp(QELT_OP_GET_OSD_CAPACITY_REPORT, [this](const request&) {
    struct get_osd_capacity_report_resp_msg m = {};
    msg_init(&m.base, QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, &get_osd_capacity_report_resp_msg_ops);
    // These figures stand if the description stated a capacity, or if the callback is unset or
    // returns false.
    m.size_total = desc_.capacity_total;
    m.size_free = desc_.capacity_free;
    // The figures are asked outside the lock: counting the namespace's entries takes the
    // metadata store's lock, which a metadata request may hold while it takes others.
    std::function<bool(uint64_t*, uint64_t*)> capacity;
    std::function<uint64_t()> inodes_used;
    {
      // The callbacks are copied under the lock and called after it is released, so replacing them
      // meanwhile can't disturb a call in progress.
      std::lock_guard<std::mutex> g(inodes_mu_);
      capacity = capacity_;
      inodes_used = inodes_used_;
    }
    uint64_t total = 0, free = 0;
    if (!desc_.capacity_given && capacity && capacity(&total, &free)) {
      m.size_total = total;
      m.size_free = free;
    }
    m.value1 = inodes_used ? inodes_used() : 0;
    return reply::of(&m.base);
  });
}

// Shared by heartbeat() and get_nodes(), so that a server is described with the same feature bits
// in both answers.
void mgr_role::set_features(struct bit_stor* set) {
  bit_stor_set_size(set, 16);
  bit_stor_set_bit(set, 0, true);
  bit_stor_set_bit(set, 8, true);
}

reply mgr_role::heartbeat() {
  struct nic_addr nic = mgr_detail::nic_of_addr(addr_);
  mgr_detail::ptr_list nics;
  nics.add(&nic);
  struct bit_stor features;
  bit_stor_init(&features);
  set_features(&features);
  std::string sid = "mgr" + std::to_string(id_);
  struct hb_msg_ex m = {};
  hb_msg_ex_init(&m, HB_MSG_FLAG_VERSION_TEXT);
  m.str_id = node_msg_text(sid.c_str());
  // The same number by which get_nodes() selects the management servers.
  m.node_type = 4;
  m.version_code = 0x04060D01;
  m.version_text = node_msg_text("devcluster");
  m.num_id = id_;
  m.is_master = master_;
  m.udp_port = srv_.port();
  m.tcp_port = srv_.port();
  m.ack_id = node_msg_text("");
  m.features.set = &features;
  m.nics.nics = &nics.l;
  // Encoded before the feature bits are released, because the message only points at them and at
  // the local NIC list.
  reply r = reply::of(&m.base);
  bit_stor_uninit(&features);
  return r;
}

// Runs in three steps: look for a known client under the lock, take a new id without the lock if
// there is none, then lock again to settle the id and store the record.
reply mgr_role::register_node(const request& req) {
  struct register_node_msg m = {};
  register_node_msg_init(&m);
  if (!mgr_detail::decode_req(req, &m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  struct plist nics;
  plist_init(&nics);
  mgr_clients::client c;
  c.str_id.assign(m.str_id.str ? m.str_id.str : "", m.str_id.len);
  c.udp_port = m.udp_port;
  // The records are copied by value into the client, so the decoded list can be freed right after.
  // If decoding fails, the client is registered with no NICs from the message.
  if (decode_nic_list(&m.nics.view, &nics, false, false))
    plist_for_each(n, &nics) c.nics.push_back(*(const struct nic_addr*)n->data);
  nic_rec_list_free(&nics);
  uint32_t id = 0;
  // A known client keeps its id, whether it names it or only its string id.
  auto known = [&] {
    // A claimed id counts only if it is registered under the same string id; otherwise the string
    // id decides. A client that claims id 7 under another name therefore can't take over entry 7.
    // The count() test keeps the [] from adding an empty entry.
    if (m.num_id && clients_->by_id.count(m.num_id) && clients_->by_id[m.num_id].str_id == c.str_id) return m.num_id;
    for (auto& kv : clients_->by_id)
      if (kv.second.str_id == c.str_id) return kv.first;
    return 0u;
  };
  // A new id from the namespace's store is taken outside the clients' lock, which the lock
  // tables take while a metadata request holds that store; one taken for a client that another
  // registration added meanwhile is never handed out (ids are never given twice anyway).
  std::function<uint32_t()> take_id;
  {
    std::lock_guard<std::mutex> g(clients_->mu);
    id = known();
    take_id = clients_->take_id;
  }
  // Stays 0 when the client is already known, so no id is used up, and when there is no id source,
  // in which case the local counter is used below.
  const uint32_t fresh = id || !take_id ? 0 : take_id();
  {
    std::lock_guard<std::mutex> g(clients_->mu);
    // Looked up again because the lock was released in between: if another request registered the
    // same string id meanwhile, this one takes over that id instead of adding a second entry.
    if (!id) id = known();
    if (!id) id = take_id ? fresh : clients_->next_id++;
    // The whole record is replaced, so a client that registers again also updates its UDP port and
    // its NICs.
    c.id = id;
    // Without an id the client is told so (0) and registers again later.
    if (id) clients_->by_id[id] = c;
  }
  struct register_node_resp_msg r = {};
  msg_init(&r.base, QELT_OP_REGISTER_NODE_RESP, &register_node_resp_msg_ops);
  r.num_id = id;
  return reply::of(&r.base);
}

reply mgr_role::get_nodes(const request& req) {
  struct net_msg_int m;
  net_msg_int_init(&m, QELT_OP_GET_NODES, 0);
  if (!mgr_detail::decode_req(req, &m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  const uint32_t type = m.value;
  // Type 3, the clients, is answered only as a count. Its full listing is empty, as is that of an
  // unknown type.
  const std::vector<nd>* nodes = type == 1 ? &desc_.mdss : type == 2 ? &desc_.osss : type == 4 ? &desc_.mgrs : nullptr;
  struct get_nodes_resp_msg r = {};
  msg_init(&r.base, QELT_OP_GET_NODES_RESP, &get_nodes_resp_msg_ops);
  // A count-only request is answered before any records are built.
  if (req.hdr.feature_flags & GET_NODES_RESP_FLAG_COUNT_ONLY) {
    r.base.feature_flags = GET_NODES_RESP_FLAG_COUNT_ONLY;
    r.count = type == 3 ? (uint32_t)clients_->count() : nodes ? (uint32_t)nodes->size() : 0;
    return reply::of(&r.base);
  }
  // Echoes only those optional parts that the request asked for and that this answer knows; other
  // request flags are masked out.
  r.base.feature_flags = req.hdr.feature_flags & (GET_NODES_RESP_FLAG_VERSION_TEXT | GET_NODES_RESP_FLAG_NIC_STATE |
                                                  GET_NODES_RESP_FLAG_NIC_LINK_LAYER);
  std::vector<struct nic_addr> nic_store;
  std::vector<std::string> ids;
  std::vector<struct node_rec> recs;
  if (nodes) {
    // The records point into nic_store and ids, so neither may reallocate while it is filled.
    // Growing ids would move short strings, whose characters sit inside the string object, and
    // leave str_id dangling.
    nic_store.reserve(nodes->size());
    ids.reserve(nodes->size());
    recs.resize(nodes->size());
    for (size_t i = 0; i < nodes->size(); i++) {
      const nd& n = (*nodes)[i];
      nic_store.push_back(mgr_detail::nic_of_addr(n.addr));
      ids.push_back(std::string(type == 1 ? "mds" : type == 2 ? "oss" : "mgr") + std::to_string(n.id));
      struct node_rec& rec = recs[i];
      memset(&rec, 0, sizeof(rec));
      bit_stor_init(&rec.features);
      set_features(&rec.features);
      rec.str_id = const_cast<char*>(ids.back().c_str());
      plist_init(&rec.nics);
      plist_add_tail(&rec.nics, &nic_store.back());
      rec.version_code = 0x04060D01;
      rec.version_text = const_cast<char*>("devcluster");
      rec.num_id = n.id;
      rec.udp_port = n.port;
      rec.tcp_port = n.port;
      rec.node_type = (u8)type;
    }
  }
  mgr_detail::ptr_list list;
  for (struct node_rec& rec : recs) list.add(&rec);
  r.recs = &list.l;
  if (type == 1) {
    r.root_owner = desc_.root_owner;
    r.root_is_group = desc_.root_mirrored;
  }
  // Encoded into out first, since the cleanup below frees the feature bits and NIC lists that the
  // records refer to.
  reply out = reply::of(&r.base);
  for (struct node_rec& rec : recs) {
    bit_stor_uninit(&rec.features);
    plist_uninit(&rec.nics);
  }
  return out;
}

reply mgr_role::stats_and_groups(const request& req) {
  struct net_msg_int m;
  net_msg_int_init(&m, QELT_OP_GET_STATS_AND_MIRROR_GROUPS, 0);
  if (!mgr_detail::decode_req(req, &m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  const uint32_t type = m.value;
  // Two sets of three parallel lists: group, master and slave by position, and id, reach and
  // consist by position. For a type other than 1 or 2 all six stay empty.
  mgr_detail::ptr_list g, ma, sl, ids, reach, consist;
  if (type == 1 || type == 2) {
    // set_group_members can change these groups at any time. The lock ends with this block, which
    // matters because the next block takes mu_ again and a std::mutex can't be locked twice by one
    // thread.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& x : type == 1 ? desc_.meta_mirrors : desc_.mirrors) {
      g.add_val(x.id);
      ma.add_val(x.master);
      sl.add_val(x.slave);
    }
  }
  if (type == 2) {
    // Inside this block g is the lock and hides the list g.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& t : desc_.targets) {
      ids.add_val(t.id);
      reach.add_val(t.reach);
      consist.add_val(t.consist);
    }
  }
  if (type == 1)
    for (const auto& s : desc_.mds_states) {
      ids.add_val(s.id);
      reach.add_val(s.reach);
      consist.add_val(s.consist);
    }
  struct get_stats_and_mgroups_resp_msg r = {};
  msg_init(&r.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, &get_stats_and_mgroups_resp_msg_ops);
  r.base.feature_flags = GET_STATS_AND_MGROUPS_FLAG_NODE_TYPE;
  r.group_ids.list = &g.l;
  r.master_ids.list = &ma.l;
  r.slave_ids.list = &sl.l;
  r.state_ids.list = &ids.l;
  r.reach_states.list = &reach.l;
  r.consist_states.list = &consist.l;
  r.node_type = type;
  return reply::of(&r.base);
}

reply mgr_role::s3_info() {
  mgr_detail::ptr_list ids, cfgs;
  // Sized up front because cfgs keeps pointers to the elements, which must not move. The strings
  // aren't copied either: the records point into desc_.
  std::vector<struct s3_tiering_cfg> recs(desc_.tierings.size());
  for (size_t i = 0; i < desc_.tierings.size(); i++) {
    const auto& t = desc_.tierings[i];
    struct s3_tiering_cfg& c = recs[i];
    memset(&c, 0, sizeof(c));
    c.tiering_id = t.id;
    c.entry_id = const_cast<char*>(t.entry_id.c_str());
    c.path = const_cast<char*>(t.path.c_str());
    c.default_bid = t.default_bid;
    c.backup_bid = t.backup_bid;
    // An empty timer or policy was left out of the description and is passed on as null rather
    // than as an empty string.
    c.timer = t.timer.empty() ? nullptr : const_cast<char*>(t.timer.c_str());
    c.policy = t.policy.empty() ? nullptr : const_cast<char*>(t.policy.c_str());
    ids.add_val(t.id);
    cfgs.add(&c);
  }
  struct get_s3_info_resp_msg r = {};
  msg_init(&r.base, QELT_OP_GET_S3_INFO_RESP, &get_s3_info_resp_msg_ops);
  r.tiering_ids.list = &ids.l;
  r.cfgs_src = &cfgs.l;
  return reply::of(&r.base);
}

// Opened at the first push and then kept until the destructor. A failed attempt leaves the
// descriptor negative, so the next push tries again. udp_open_bound parses IPv4 only, so a server
// with an IPv6 address can't push.
bool mgr_role::open_push_sock() {
  if (push_fd_ >= 0) return true;
  push_fd_ = mgr_net::udp_open_bound(addr_);
  return push_fd_ >= 0;
}

// Starts one server and one role per mgr, all with the same client registry, so a client
// registered with one is known to the others. If one can't start, those already running are
// stopped and its error code is returned; callers read it as a negative errno.
int mgr_cluster::start(const mgr_desc& desc) {
  for (const mgr_desc::node_desc& m : desc.mgrs) {
    auto srv = std::make_unique<server>();
    int rc = srv->start(m.addr.c_str(), m.port, true);
    if (rc != 0) {
      stop();
      return rc;
    }
    // Must come before the move below, which empties srv. The role's reference stays valid because
    // moving the unique_ptr doesn't move the server itself.
    roles_.push_back(std::make_unique<mgr_role>(*srv, desc, m.id, clients_));
    servers_.push_back(std::move(srv));
  }
  return 0;
}

// For servers the caller has already made: they are matched to the description's mgrs by position,
// not by address. Surplus servers get no role and are destroyed with the argument.
void mgr_cluster::adopt(std::vector<std::unique_ptr<server>> servers, const mgr_desc& desc) {
  for (size_t i = 0; i < servers.size() && i < desc.mgrs.size(); i++) {
    roles_.push_back(std::make_unique<mgr_role>(*servers[i], desc, desc.mgrs[i].id, clients_));
    servers_.push_back(std::move(servers[i]));
  }
}

bool mgr_cluster::start_from_file(const std::string& path, std::string* err) {
  mgr_desc desc;
  if (!mgr_desc_load(path, &desc, err)) return false;
  int rc = start(desc);
  if (rc != 0) *err = "cannot listen: " + std::string(strerror(-rc));
  return rc == 0;
}

void mgr_cluster::stop() {
  // The order matters: servers stop first because their handlers use the roles, and roles go
  // before the servers they hold references to. Calling this with nothing started does no harm.
  for (auto& s : servers_) s->stop();
  roles_.clear();
  servers_.clear();
}

}  // namespace devcluster
