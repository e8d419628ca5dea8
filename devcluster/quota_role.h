// devcluster's management-server side of project quotas, QoS and SLA: per-directory quotas and
// QoS limits set from a description file or by a test command, the answers to the client's
// quota and QoS requests (fetch, set, remove, usage report with a share per client, rename), and
// SLA queries sent to clients over UDP with their answers gathered. Header-only so that any
// program or test that starts a server can attach it.
//
// Description lines (also accepted one at a time by command()):
//   projquota EID PATH INODE_LIMIT BYTE_LIMIT [INODES_USED BYTES_USED PROJECT_ID PARENT_PROJECT_ID]
//   qos EID PATH READ_BPS WRITE_BPS TOTAL_BPS READ_IOPS WRITE_IOPS TOTAL_IOPS QPS
//   qos_share CLIENT_NUM_ID PERCENT
//   master on|off
// EID is an entry id text ("%X%04X%08X" or "qecf"); blank lines and lines from '#' are ignored.
// A description file may hold these beside the other roles' statements, which this role skips.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/mgr_net.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/sla_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/storage/entry_info.h"

namespace devcluster {

constexpr u32 quota_status_not_master = 35;
constexpr u32 quota_status_no_path = 8;
// Codes of a generic reply: the requester reads 3 as "not master", 5 as a remote error.
constexpr u32 generic_not_master = 3;
constexpr u32 generic_remote_error = 5;

struct quota_entry {
  struct entry_id_u32 eid;
  std::string path;
  u64 project_id, inodes_used, inode_limit, bytes_used, byte_limit, parent_project_id;
};

struct qos_entry {
  struct entry_id_u32 eid;
  std::string path;
  s64 read_bps, write_bps, total_bps, read_iops, write_iops, total_iops, qps;
};

// One usage record as a client reported it (wire order of the values).
struct qos_usage {
  struct entry_id_u32 eid;
  s64 read_bps, write_bps, total_bps, read_iops, write_iops, total_iops, qps;
};

// One SLA record as an answer carried it.
struct sla_record {
  struct entry_id_u32 eid;
  u64 counters[8];
  std::string path;
};

// What an SLA query gathered: the record count of each answer in arrival order, and the records.
struct sla_answer {
  u32 scope = 0;
  std::vector<u32> batches;
  std::vector<sla_record> records;
  bool complete = false;  // an answer with fewer than 64 records arrived
};

inline bool quota_eid_eq(const entry_id_u32& a, const entry_id_u32& b) {
  return a.first == b.first && a.last == b.last && a.middle == b.middle;
}

// A directory path and everything below it take the new prefix.
inline bool quota_rename_prefix(std::string& path, const std::string& from, const std::string& to) {
  if (from.empty() || path.compare(0, from.size(), from) != 0) return false;
  if (path.size() > from.size() && from.back() != '/' && path[from.size()] != '/') return false;
  path = to + path.substr(from.size());
  return true;
}

class quota_role {
 public:
  // Registers the handlers of every quota, QoS and rename request on the server.
  void attach(server& srv) {
    srv.on(QELT_OP_GET_PROJQUOTA, [this](const request& r) { return on_get_projquota(r); });
    srv.on(QELT_OP_SET_PROJQUOTA, [this](const request& r) { return on_set_projquota(r); });
    srv.on(QELT_OP_RM_PROJQUOTA, [this](const request& r) { return on_rm_projquota(r); });
    srv.on(QELT_OP_GET_QOS, [this](const request& r) { return on_get_qos(r); });
    srv.on(QELT_OP_SET_QOS, [this](const request& r) { return on_set_qos(r); });
    srv.on(QELT_OP_RM_QOS, [this](const request& r) { return on_rm_qos(r); });
    srv.on(QELT_OP_GET_QOS_CLIENT_INFO, [this](const request& r) { return on_qos_client_info(r); });
    srv.on(QELT_OP_RENAME_PROJQUOTA,
           [this](const request& r) { return on_rename(r, QELT_OP_RENAME_PROJQUOTA_RESP, true); });
    srv.on(QELT_OP_RENAME_QOS, [this](const request& r) { return on_rename(r, QELT_OP_RENAME_QOS_RESP, false); });
  }

  // One description line; false with *err set when it does not parse.
  bool command(const std::string& line, std::string* err = nullptr) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') return true;
    std::lock_guard<std::mutex> g(mu_);
    if (word == "master") {
      std::string v;
      if (!(in >> v) || (v != "on" && v != "off")) return fail(err, "master wants on or off");
      master_ = v == "on";
      return true;
    }
    if (word == "qos_share") {
      u32 id;
      u32 pct;
      if (!(in >> id >> pct) || pct > 100) return fail(err, "qos_share wants a client id and a percent");
      shares_[id] = pct;
      return true;
    }
    if (word != "projquota" && word != "qos") return fail(err, "unknown line: " + word);
    std::string eid_text, path;
    struct entry_id_u32 eid;
    if (!(in >> eid_text >> path) || convert_entry_id_to_u32(eid_text.c_str(), &eid) != 0 || path[0] != '/')
      return fail(err, "bad entry id or path");
    if (word == "projquota") {
      quota_entry q = {eid, path, 0, 0, 0, 0, 0, 0};
      if (!(in >> q.inode_limit >> q.byte_limit)) return fail(err, "projquota wants two limits");
      in >> q.inodes_used >> q.bytes_used >> q.project_id >> q.parent_project_id;
      put_quota(q);
      return true;
    }
    qos_entry q = {eid, path, 0, 0, 0, 0, 0, 0, 0};
    if (!(in >> q.read_bps >> q.write_bps >> q.total_bps >> q.read_iops >> q.write_iops >> q.total_iops >> q.qps))
      return fail(err, "qos wants seven values");
    put_qos(q);
    return true;
  }

  // True for the statements this role reads; the cluster description's other statements belong
  // to the other roles.
  static bool is_own_statement(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return false;
    return word == "projquota" || word == "qos" || word == "qos_share" || word == "master";
  }

  // Reads this role's statements of a description file (the cluster description may hold them
  // beside the other roles'); false with *err naming the first bad line.
  bool load_file(const std::string& file, std::string* err = nullptr) {
    std::ifstream in(file);
    if (!in) return fail(err, "cannot read " + file);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
      no++;
      if (!is_own_statement(line)) continue;
      std::string why;
      if (!command(line, &why)) return fail(err, file + ":" + std::to_string(no) + ": " + why);
    }
    return true;
  }

  void set_master(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    master_ = on;
  }
  std::vector<quota_entry> quotas() const {
    std::lock_guard<std::mutex> g(mu_);
    return quotas_;
  }
  std::vector<qos_entry> qos() const {
    std::lock_guard<std::mutex> g(mu_);
    return qos_;
  }
  // The last usage report of a client.
  std::vector<qos_usage> usage_of(u32 num_id) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = usage_.find(num_id);
    return it == usage_.end() ? std::vector<qos_usage>{} : it->second;
  }

  // Sends a "get sla" query to a client's UDP port (IPv4 literal) and gathers its answers until
  // one holds fewer than 64 records or timeout_ms passes without an answer, over a host socket.
  static sla_answer sla_query(const char* addr, u16 port, u32 scope, const entry_id_u32* eid = nullptr,
                              int timeout_ms = 5000) {
    sla_answer ans;
    ans.scope = scope;
    uint8_t to[16];
    bool v6 = false;
    if (!mgr_net::addr_bytes(addr, to, &v6) || v6) return ans;
    int fd = mgr_net::udp_open_bound("0.0.0.0");
    if (fd < 0) return ans;
    struct get_sla_info_msg q;
    get_sla_info_msg_init(&q.base);
    q.scope = scope;
    if (eid) q.eid = *eid;
    q.base.flagsA = MSG_FLAGSA_REQUEST;
    reply frame = reply::of(&q.base);
    mgr_net::udp_send_v4(fd, to, port, frame.data);
    std::vector<char> buf;
    while (!ans.complete && mgr_net::udp_recv(fd, &buf, timeout_ms))
      if (buf.size() >= MSG_HEADER_LEN) take_sla_answer(buf.data(), buf.size(), &ans);
    mgr_net::udp_close(fd);
    return ans;
  }

  // Queries every client of a registry (the management role's mgr_clients, or anything whose
  // snapshot() lists clients with an id, NIC records and a UDP port) at its first IPv4 interface;
  // the answers by client id.
  template <typename Registry>
  static std::map<u32, sla_answer> sla_query_registered(Registry& clients, u32 scope, const entry_id_u32* eid = nullptr,
                                                        int timeout_ms = 5000) {
    std::map<u32, sla_answer> out;
    for (const auto& c : clients.snapshot()) {
      for (const struct nic_addr& nic : c.nics) {
        if (nic.kind != 0) continue;
        char addr[16];
        snprintf(addr, sizeof(addr), "%u.%u.%u.%u", nic.addr[0], nic.addr[1], nic.addr[2], nic.addr[3]);
        out[c.id] = sla_query(addr, c.udp_port, scope, eid, timeout_ms);
        break;
      }
    }
    return out;
  }

  // Decodes one 2134 answer into ans; false when it is not one.
  static bool take_sla_answer(const char* data, size_t len, sla_answer* ans) {
    struct get_sla_info_resp resp;
    get_sla_info_resp_msg_init(&resp, 0);
    struct decode_ctx ctx = decode_ctx_of(data, len);
    struct msg_header hdr = {};
    __msg_decode_header(&ctx, &hdr);
    if (hdr.op_code != QELT_OP_GET_SLA_RESP || !GetSlaInfoResp_decode_payload(&resp.base, &ctx)) return false;
    struct plist recs;
    plist_init(&recs);
    bool ok = decode_sla_data_list(&resp.view, &recs);
    ans->batches.push_back((u32)recs.count);
    plist_for_each(node, &recs) {
      auto* r = static_cast<struct sla_reply_record*>(node->data);
      sla_record out;
      out.eid = {r->eid[0], r->eid[1], r->eid[2]};
      memcpy(out.counters, r->counters, sizeof(out.counters));
      out.path = r->path ? r->path : "";
      ans->records.push_back(out);
      sla_reply_record_free(r);
    }
    plist_uninit(&recs);
    if (ans->batches.back() < SLA_RESP_MAX_RECORDS) ans->complete = true;
    return ok;
  }

 private:
  static bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
  }

  void put_quota(const quota_entry& q) {
    for (auto& e : quotas_)
      if (quota_eid_eq(e.eid, q.eid)) {
        e = q;
        return;
      }
    quotas_.push_back(q);
  }
  void put_qos(const qos_entry& q) {
    for (auto& e : qos_)
      if (quota_eid_eq(e.eid, q.eid)) {
        e = q;
        return;
      }
    qos_.push_back(q);
  }

  static reply int_reply(u16 op, u32 value) {
    struct net_msg_int m;
    net_msg_int_init(&m, op, value);
    return reply::of(&m.base);
  }

  // The client's tables keep placeholders for the serving direction; these use the peer slots.
  static const struct msg_ops* get_projquota_peer_ops() {
    static const struct msg_ops ops = {_msg_encode_dummy, get_projquota_info_msg_peer_decode_payload, msg_processing,
                                       msg_get_feature_mask, false};
    return &ops;
  }
  static const struct msg_ops* projquota_resp_peer_ops() {
    static const struct msg_ops ops = {get_projquota_info_resp_peer_encode_payload, _msg_decode_dummy, msg_processing,
                                       msg_get_feature_mask, false};
    return &ops;
  }
  static const struct msg_ops* get_qos_peer_ops() {
    static const struct msg_ops ops = {_msg_encode_dummy, get_qos_info_msg_peer_decode_payload, msg_processing,
                                       msg_get_feature_mask, false};
    return &ops;
  }
  static const struct msg_ops* qos_resp_peer_ops() {
    static const struct msg_ops ops = {get_qos_info_resp_peer_encode_payload, _msg_decode_dummy, msg_processing,
                                       msg_get_feature_mask, false};
    return &ops;
  }

  // Decodes a request into the type made by the factory (or given ops); false when it does not.
  template <typename T>
  static bool decode_req(const request& r, T* m, u16 op, const struct msg_ops* ops) {
    *m = T{};
    msg_init(&m->base, op, ops);
    return r.decode(&m->base);
  }

  static std::string text_of(const struct wire_text& t) { return t.str ? std::string(t.str, t.len) : std::string(); }

  reply on_get_projquota(const request& r) {
    struct get_projquota_info_msg req;
    if (!decode_req(r, &req, QELT_OP_GET_PROJQUOTA, get_projquota_peer_ops()))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return reply::generic(generic_not_master, "not master");
    const std::string root = req.kind == GET_PROJQUOTA_KIND_PATH ? text_of(req.path) : "/";
    std::vector<struct projquota_data> recs;
    for (auto& q : quotas_) {
      std::string p = q.path;
      if (!quota_rename_prefix(p, root, root)) continue;
      recs.push_back({q.project_id, q.inodes_used, q.inode_limit, q.bytes_used, q.byte_limit, 0, 0, q.eid,
                      q.parent_project_id, const_cast<char*>(q.path.c_str())});
    }
    struct plist list;
    plist_init(&list);
    for (auto& d : recs) plist_add_tail(&list, &d);
    struct get_projquota_info_resp resp = {};
    msg_init(&resp.base, QELT_OP_GET_PROJQUOTA_RESP, projquota_resp_peer_ops());
    resp.inode_data_valid = true;
    resp.space_data_valid = true;
    resp.recs_src = &list;
    reply out = reply::of(&resp.base);
    plist_uninit(&list);
    return out;
  }

  reply on_set_projquota(const request& r) {
    struct set_projquota_info_msg req;
    if (!decode_req(r, &req, QELT_OP_SET_PROJQUOTA, &AddProjectQuotaInfo_ops))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return int_reply(QELT_OP_SET_PROJQUOTA_RESP, quota_status_not_master);
    for (auto& q : quotas_)
      if (quota_eid_eq(q.eid, req.eid)) {
        q.path = text_of(req.path);
        return int_reply(QELT_OP_SET_PROJQUOTA_RESP, 0);
      }
    quotas_.push_back({req.eid, text_of(req.path), 0, 0, 0, 0, 0, 0});
    return int_reply(QELT_OP_SET_PROJQUOTA_RESP, 0);
  }

  reply on_rm_projquota(const request& r) {
    struct rm_projquota_info_msg req;
    if (!decode_req(r, &req, QELT_OP_RM_PROJQUOTA, &rm_projquota_info_ops))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return int_reply(QELT_OP_RM_PROJQUOTA_RESP, quota_status_not_master);
    for (size_t i = 0; i < quotas_.size(); i++)
      if (quota_eid_eq(quotas_[i].eid, req.eid)) {
        quotas_.erase(quotas_.begin() + (long)i);
        return int_reply(QELT_OP_RM_PROJQUOTA_RESP, 0);
      }
    return int_reply(QELT_OP_RM_PROJQUOTA_RESP, quota_status_no_path);
  }

  reply on_get_qos(const request& r) {
    struct get_qos_info_msg req;
    if (!decode_req(r, &req, QELT_OP_GET_QOS, get_qos_peer_ops()))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return reply::generic(generic_not_master, "not master");
    const std::string root = req.kind == GET_QOS_KIND_PATH ? text_of(req.path) : "/";
    std::vector<struct qos_data> recs;
    for (auto& q : qos_) {
      std::string p = q.path;
      if (!quota_rename_prefix(p, root, root)) continue;
      recs.push_back({q.eid, q.read_bps, q.write_bps, q.total_bps, q.read_iops, q.write_iops, q.total_iops, q.qps,
                      const_cast<char*>(q.path.c_str())});
    }
    struct plist list;
    plist_init(&list);
    for (auto& d : recs) plist_add_tail(&list, &d);
    struct get_qos_info_resp resp = {};
    msg_init(&resp.base, QELT_OP_GET_QOS_RESP, qos_resp_peer_ops());
    resp.recs_src = &list;
    reply out = reply::of(&resp.base);
    plist_uninit(&list);
    return out;
  }

  reply on_set_qos(const request& r) {
    struct set_qos_info_msg req;
    if (!decode_req(r, &req, QELT_OP_SET_QOS, &AddQosInfo_ops))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return int_reply(QELT_OP_SET_QOS_RESP, quota_status_not_master);
    for (auto& q : qos_)
      if (quota_eid_eq(q.eid, req.eid)) {
        q.path = text_of(req.path);
        return int_reply(QELT_OP_SET_QOS_RESP, 0);
      }
    qos_.push_back({req.eid, text_of(req.path), 0, 0, 0, 0, 0, 0, 0});
    return int_reply(QELT_OP_SET_QOS_RESP, 0);
  }

  reply on_rm_qos(const request& r) {
    struct rm_qos_info_msg req;
    if (!decode_req(r, &req, QELT_OP_RM_QOS, &RmQosInfo_ops))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return int_reply(QELT_OP_RM_QOS_RESP, quota_status_not_master);
    for (size_t i = 0; i < qos_.size(); i++)
      if (quota_eid_eq(qos_[i].eid, req.eid)) {
        qos_.erase(qos_.begin() + (long)i);
        return int_reply(QELT_OP_RM_QOS_RESP, 0);
      }
    return int_reply(QELT_OP_RM_QOS_RESP, quota_status_no_path);
  }

  // Records the client's usage and grants it its share of every configured limit.
  reply on_qos_client_info(const request& r) {
    struct get_qos_client_info_msg req;
    if (!decode_req(r, &req, QELT_OP_GET_QOS_CLIENT_INFO, &get_qos_client_info_ops))
      return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return reply::generic(generic_not_master, "not master");
    std::vector<qos_usage> used;
    struct decode_ctx ctx = decode_ctx_of(req.view.start, req.view.bytes);
    for (u32 i = 0; i < req.view.count; i++) {
      qos_usage u = {};
      u64 v[7];
      bool ok = decode_u32(&ctx, &u.eid.first) && decode_u32(&ctx, &u.eid.last) && decode_u32(&ctx, &u.eid.middle);
      for (int k = 0; k < 7 && ok; k++) ok = decode_u64(&ctx, &v[k]);
      if (!ok) return reply::generic(generic_remote_error, "bad usage record");
      u.read_bps = (s64)v[0];
      u.write_bps = (s64)v[1];
      u.total_bps = (s64)v[2];
      u.read_iops = (s64)v[3];
      u.write_iops = (s64)v[4];
      u.total_iops = (s64)v[5];
      u.qps = (s64)v[6];
      used.push_back(u);
    }
    usage_[req.num_id] = used;
    auto sh = shares_.find(req.num_id);
    const s64 pct = sh == shares_.end() ? 100 : sh->second;
    std::vector<struct qos_data> recs;
    for (auto& q : qos_)
      recs.push_back({q.eid, q.read_bps * pct / 100, q.write_bps * pct / 100, q.total_bps * pct / 100,
                      q.read_iops * pct / 100, q.write_iops * pct / 100, q.total_iops * pct / 100, q.qps * pct / 100,
                      nullptr});
    struct plist list;
    plist_init(&list);
    for (auto& d : recs) plist_add_tail(&list, &d);
    struct get_qos_client_info_resp resp = {};
    msg_init(&resp.base, QELT_OP_GET_QOS_CLIENT_INFO_RESP, &get_qos_client_info_resp_ops);
    resp.recs_src = &list;
    reply out = reply::of(&resp.base);
    plist_uninit(&list);
    return out;
  }

  reply on_rename(const request& r, u16 reply_op, bool projquota) {
    struct rename_path_msg req = {};
    msg_init(&req.base, projquota ? QELT_OP_RENAME_PROJQUOTA : QELT_OP_RENAME_QOS,
             projquota ? &rename_projquota_msg_ops : &rename_qos_msg_ops);
    if (!r.decode(&req.base)) return reply::generic(generic_remote_error, "bad request");
    std::lock_guard<std::mutex> g(mu_);
    if (!master_) return int_reply(reply_op, quota_status_not_master);
    const std::string from = text_of(req.old_path), to = text_of(req.new_path);
    u32 renamed = 0;
    if (projquota) {
      for (auto& q : quotas_) renamed += quota_rename_prefix(q.path, from, to);
    } else {
      for (auto& q : qos_) renamed += quota_rename_prefix(q.path, from, to);
    }
    return int_reply(reply_op, renamed ? 0 : quota_status_no_path);
  }

  mutable std::mutex mu_;
  bool master_ = true;
  std::vector<quota_entry> quotas_;
  std::vector<qos_entry> qos_;
  std::map<u32, u32> shares_;  // percent of each limit granted to a client; 100 when not set
  std::map<u32, std::vector<qos_usage>> usage_;
};

}  // namespace devcluster
