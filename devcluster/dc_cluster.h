// devcluster as a whole cluster: every server of one description on loopback in one process —
// management servers, metadata servers over one namespace per metadata mirror group (or per
// server), storage servers with their targets — and the data directory that keeps the
// namespace (SQLite) and the chunk files (a directory per target). Tests start it in process;
// qelt-devcluster --cluster FILE --data DIR runs it as a program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/dc_mds.h"
#include "devcluster/dc_oss.h"
#include "devcluster/dc_server.h"
#include "devcluster/dc_targets.h"
#include "devcluster/mds_role.h"
#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "devcluster/quota_role.h"

namespace devcluster {

class dev_cluster {
 public:
  dev_cluster() = default;
  ~dev_cluster();
  dev_cluster(const dev_cluster&) = delete;
  dev_cluster& operator=(const dev_cluster&) = delete;

  // Starts every server of the description. data_dir "" makes a fresh temporary directory that
  // stop removes. Ports of 0 become free ports, which desc() and the mgrs then announce.
  // quota_lines: the quota and QoS statements of the description. False with a reason.
  bool start(const mgr_desc& desc, const std::string& data_dir, std::string* err,
             const std::vector<std::string>& quota_lines = {});
  bool start_text(const std::string& text, const std::string& data_dir, std::string* err);
  bool start_file(const std::string& path, const std::string& data_dir, std::string* err);
  void stop();

  // The description with the ports in use.
  const mgr_desc& desc() const { return desc_; }
  const std::string& data_dir() const { return data_dir_; }
  // The port the first (master) mgr listens on, and lines for a client configuration file.
  uint16_t mgr_port() const;
  std::string client_conf() const;

  size_t mgr_count() const { return mgrs_.size(); }
  mgr_role& mgr(size_t i) { return mgrs_.role(i); }
  server& mgr_srv(size_t i) { return mgrs_.srv(i); }
  server& mds_srv(uint32_t id) { return *mds_.at(id).srv; }
  meta_role& meta(uint32_t id) { return *mds_.at(id).meta; }
  mds_role& mds(uint32_t id) { return *mds_.at(id).base; }
  // The namespace that a metadata server serves.
  meta_space& space(uint32_t mds_id) { return mds_.at(mds_id).meta->space(); }
  server& oss_srv(uint32_t id) { return *oss_.at(id).srv; }
  oss_role& oss(uint32_t id) { return *oss_.at(id).role; }
  target_set& targets() { return targets_; }

  // A command as the program reads it: "mgr ID ...", "oss ID ...", "mds ID seq54 on|off",
  // "mds ID status OP CODE [TIMES]" (the reply status of chosen ops; op 0 every op), "mds ID clear",
  // "server mds|oss|mgr ID refuse|accept|generic OP CODE|delay OP MS|drop OP|clear",
  // "target TID down|up" (a mirror member: nothing reaches it while down; up resyncs it) and
  // "target TID state REACH CONSIST" (what the mgrs report). 0 or a count, -1 when malformed.
  int command(const std::string& line);
  // "requests by op": the requests every server answered so far, "OP:COUNT" for each op code met.
  std::string requests_by_op();
  // Every server of the cluster: the mgrs, the metadata and the storage servers.
  std::vector<server*> all_servers();
  // The quota role's commands (quota_role::is_command): "quota" shows every quota with the usage
  // counted now, "sla [EID]" queries every registered client and shows what it gathered, the
  // other lines set limits and shares on every mgr. The answer text.
  std::string quota_command(const std::string& line);
  quota_role& quotas(size_t i) { return *quotas_[i]; }

 private:
  struct mds_node {
    std::unique_ptr<server> srv;
    std::unique_ptr<mds_role> base;
    std::unique_ptr<meta_role> meta;
  };
  struct oss_node {
    std::unique_ptr<server> srv;
    std::unique_ptr<oss_role> role;
  };
  server* server_of(const std::string& kind, uint32_t id);

  mgr_desc desc_;
  std::string data_dir_;
  bool temp_dir_ = false;
  target_set targets_;
  mgr_cluster mgrs_;
  std::vector<std::unique_ptr<quota_role>> quotas_;
  std::map<uint32_t, std::shared_ptr<meta_space>> spaces_;  // by mirror group or node id
  std::map<uint32_t, mds_node> mds_;
  std::map<uint32_t, oss_node> oss_;
};

// The program's loop for --cluster: starts the cluster, prints where each server listens, runs
// commands from the stream (one per line, each answered with one line) until stopped() is true,
// asked when wake_fd becomes readable or, without one (-1), every 50 ms (run_commands_until).
// 0 after a stop; 1 when the file is refused or a server cannot start.
int cluster_program(const std::string& path, const std::string& data_dir, const std::function<bool()>& stopped,
                    std::istream* commands, std::ostream* out, int wake_fd = -1);

}  // namespace devcluster
