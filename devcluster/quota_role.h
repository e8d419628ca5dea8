// devcluster's management-server side of project quotas, QoS and SLA: per-directory quotas and
// QoS limits set from a description file or by a test command, the answers to the client's
// quota and QoS requests (fetch, set, remove, usage report with a share per client, rename), and
// SLA queries sent to clients over UDP with their answers gathered. Any program or test that
// starts a server can attach it.
//
// Description lines (also accepted one at a time by command()):
//   projquota EID PATH INODE_LIMIT BYTE_LIMIT [INODES_USED BYTES_USED PROJECT_ID PARENT_PROJECT_ID]
//   qos EID PATH READ_BPS WRITE_BPS TOTAL_BPS READ_IOPS WRITE_IOPS TOTAL_IOPS QPS
//   qos_share CLIENT_NUM_ID PERCENT
//   master on|off
// and, on the command input, projquota_rm EID and qos_rm EID.
// With a namespace attached (a whole cluster), EID may be "-" in both: the directory at PATH is
// looked up at each fetch. Every quota directory then gets a project id of its own (numbered from 1
// unless given), its parent project is that of the nearest enclosing quota directory, its usage
// is counted from the namespace and the storage targets (entries and bytes below it, nested
// projects included), and the entries below it carry its project id. Without a namespace the
// figures of the line are served as they stand.
// QoS grants: a client's share of each limit is the limit divided among the clients that
// reported that directory within the last 3 seconds (itself included), or the percent that
// qos_share sets for it.
// A fetch answers with every directory of the cluster, whatever the mount source: the client
// finds the ones above and below its mount itself.
// EID is an entry id text ("%X%04X%08X" or "qecf"); blank lines and lines from '#' are ignored.
// A description file may hold these beside the other roles' statements, which this role skips.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "devcluster/dc_mds.h"
#include "devcluster/dc_server.h"
#include "devcluster/mgr_net.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/sla_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/storage/entry_info.h"

namespace devcluster {

struct quota_entry {
  struct entry_id_u32 eid;
  std::string path;
  u64 project_id, inodes_used, inode_limit, bytes_used, byte_limit, parent_project_id;
  bool by_path = false;  // EID "-": looked up in the namespace
  bool found = true;     // by_path: the directory exists
};

struct qos_entry {
  struct entry_id_u32 eid;
  std::string path;
  s64 read_bps, write_bps, total_bps, read_iops, write_iops, total_iops, qps;
  bool by_path = false;
  bool found = true;
};

// One usage record as a client reported it (wire order of the values).
struct qos_usage {
  struct entry_id_u32 eid;
  s64 read_bps, write_bps, total_bps, read_iops, write_iops, total_iops, qps;
};

// One SLA record as an answer carried it: the totals and rates, the latency and size bucket
// counts (read, write) and their rates.
struct sla_record {
  struct entry_id_u32 eid;
  u64 counters[8];
  u64 latency[SLA_BUCKET_COUNT][2];
  u64 latency_rate[SLA_BUCKET_COUNT][2];
  u64 sizes[SLA_IO_PATTERN_BUCKET_COUNT][2];
  u64 sizes_rate[SLA_IO_PATTERN_BUCKET_COUNT][2];
  std::string path;
};

// What an SLA query gathered: the record count of each answer in arrival order, and the records.
struct sla_answer {
  u32 scope = 0;
  std::vector<u32> batches;
  std::vector<sla_record> records;
  bool complete = false;  // an answer with fewer than 64 records arrived
};

class quota_role {
 public:
  // Registers the handlers of every quota, QoS and rename request on the server.
  void attach(server& srv);

  // One description line; false with *err set when it does not parse.
  bool command(const std::string& line, std::string* err = nullptr);

  // True for the statements this role reads; the cluster description's other statements belong
  // to the other roles.
  static bool is_own_statement(const std::string& line);

  // Reads this role's statements of a description file (the cluster description may hold them
  // beside the other roles'); false with *err naming the first bad line.
  bool load_file(const std::string& file, std::string* err = nullptr);

  void set_master(bool on);
  // The namespace whose usage the quotas count (the one holding the root); none: the figures of
  // the description lines.
  void attach_namespace(meta_space* space);
  // The quotas as the next fetch serves them (usage counted now when a namespace is attached).
  std::vector<quota_entry> quotas();
  std::vector<qos_entry> qos() const;
  // The last usage report of a client.
  std::vector<qos_usage> usage_of(u32 num_id) const;

  // Sends a "get sla" query to a client's UDP port (IPv4 literal) and gathers its answers until
  // one holds fewer than 64 records or timeout_ms passes without an answer, over a host socket
  // bound to from: clients take these queries only from a management server's address.
  static sla_answer sla_query(const char* addr, u16 port, u32 scope, const entry_id_u32* eid = nullptr,
                              int timeout_ms = 5000, const char* from = "0.0.0.0");

  // Queries every client of a registry (the management role's mgr_clients, or anything whose
  // snapshot() lists clients with an id, NIC records and a UDP port) at its first IPv4 interface;
  // the answers by client id.
  template <typename Registry>
  static std::map<u32, sla_answer> sla_query_registered(Registry& clients, u32 scope, const entry_id_u32* eid = nullptr,
                                                        int timeout_ms = 5000, const char* from = "0.0.0.0") {
    std::map<u32, sla_answer> out;
    for (const auto& c : clients.snapshot()) {
      for (const struct nic_addr& nic : c.nics) {
        if (nic.is_ipv6) continue;
        char addr[16];
        snprintf(addr, sizeof(addr), "%u.%u.%u.%u", nic.addr[0], nic.addr[1], nic.addr[2], nic.addr[3]);
        out[c.id] = sla_query(addr, c.udp_port, scope, eid, timeout_ms, from);
        break;
      }
    }
    return out;
  }

  // Decodes one 2134 answer into ans; false when it is not one.
  static bool take_sla_answer(const char* data, size_t len, sla_answer* ans);
  // What an operator reads of a gathered answer: one line per record.
  static std::string sla_text(u32 client_id, const sla_answer& ans);
  // The quota table as the command "quota" shows it.
  std::string quota_text();
  // True for the lines of the command input that the quota role answers (besides description lines).
  static bool is_command(const std::string& line);

 private:
  static bool fail(std::string* err, const std::string& why);

  void put_quota(const quota_entry& q);
  // With the namespace: directories, project numbers, parents, usage and labels, now.
  void recount_locked();
  u64 grant_locked(s64 limit, u32 client, const entry_id_u32& eid) const;
  void put_qos(const qos_entry& q);

  static reply int_reply(u16 op, u32 value);

  // The client's tables keep placeholders for the serving direction; these use the peer slots.
  static const struct msg_ops* get_projquota_peer_ops();
  static const struct msg_ops* projquota_resp_peer_ops();
  static const struct msg_ops* get_qos_peer_ops();
  static const struct msg_ops* qos_resp_peer_ops();

  // Decodes a request into the type made by the factory (or given ops); false when it does not.
  template <typename T>
  static bool decode_req(const request& r, T* m, u16 op, const struct msg_ops* ops) {
    *m = T{};
    msg_init(&m->base, op, ops);
    return r.decode(&m->base);
  }

  static std::string text_of(const struct wire_text& t) { return t.str ? std::string(t.str, t.len) : std::string(); }

  reply on_get_projquota(const request& r);

  reply on_set_projquota(const request& r);

  reply on_rm_projquota(const request& r);

  reply on_get_qos(const request& r);

  reply on_set_qos(const request& r);

  reply on_rm_qos(const request& r);

  // Records the client's usage and grants it its share of every configured limit.
  reply on_qos_client_info(const request& r);

  reply on_rename(const request& r, u16 reply_op, bool projquota);

  mutable std::mutex mu_;
  bool master_ = true;
  std::vector<quota_entry> quotas_;
  std::vector<qos_entry> qos_;
  std::map<u32, u32> shares_;  // percent of each limit granted to a client; 100 when not set
  std::map<u32, std::vector<qos_usage>> usage_;
  // When each client last reported each QoS directory, by entry id text.
  std::map<std::string, std::map<u32, std::chrono::steady_clock::time_point>> reported_;
  meta_space* space_ = nullptr;
};

}  // namespace devcluster
