// devcluster's cluster description file: the nodes of each type with their addresses and ports,
// storage targets with their server, zone and state, metadata node states, mirror and standby
// groups, the root owner, S3 tiering rules and a few cluster values. The management role serves
// exactly what the file describes.
//
// One statement per line; blank lines and text from '#' are ignored:
//   mgr ID ADDR PORT [master]          management server (several may be given; one master)
//   mds ID ADDR PORT                   metadata server
//   oss ID ADDR PORT                   storage server
//   target TID OSS_ID [zone Z] [state REACH CONSIST]
//   mds_state MDS_ID REACH CONSIST     reachability 0 up, 1 wait, 2 down, 3 maint; consistency 0-2
//   mirror GID MASTER_TID SLAVE_TID    storage mirror group
//   meta_mirror GID MASTER_MDS SLAVE_MDS
//   standby GID MASTER_TID SLAVE_TID
//   root group GID | root node MDS_ID  owner of the root directory (the mount wants a group)
//   tiering ID ENTRY_ID PATH DEFAULT_BID BACKUP_BID [TIMER [POLICY]]
//   cluster_uuid N | access_mode N | capacity TOTAL FREE
//   chunk_size BYTES                   chunk size of new files (a power of two, 4 KiB to 64 MiB)
//   root_mode OCTAL                    permission bits of a new namespace's root directory
//   root_pattern raid0|mirror          the stripe pattern that the root directory reports
//   busy_poll_us US                    how long (µs, 0 to 1000; 0 none) the servers' connection
//                                      threads may spin for the next request before they sleep
// A port of 0 asks for any free port; the whole-cluster program announces the ports it got.
// Lines of the other roles (projquota, qos, qos_share, master) are left to them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace devcluster {

struct mgr_desc {
  struct node_desc {
    uint32_t id;
    std::string addr;
    uint16_t port;
    bool master;
  };
  struct target_desc {
    uint16_t id;
    uint32_t oss;
    uint16_t zone;
    uint8_t reach;
    uint8_t consist;
  };
  struct state_desc {
    uint16_t id;
    uint8_t reach;
    uint8_t consist;
  };
  struct group_desc {
    uint16_t id;
    uint16_t master;
    uint16_t slave;
  };
  struct tiering_desc {
    uint32_t id;
    std::string entry_id;
    std::string path;
    uint32_t default_bid;
    uint32_t backup_bid;
    std::string timer;
    std::string policy;
  };

  std::vector<node_desc> mgrs, mdss, osss;
  std::vector<target_desc> targets;
  std::vector<state_desc> mds_states;
  std::vector<group_desc> mirrors, meta_mirrors, standbys;
  std::vector<tiering_desc> tierings;
  uint32_t root_owner = 0;
  bool root_mirrored = false;
  uint64_t cluster_uuid = 1;
  uint32_t access_mode = 2;
  uint64_t capacity_total = 1ull << 40;
  uint64_t capacity_free = 1ull << 39;
  bool capacity_given = false;  // a capacity line; else the targets of this process answer
  uint32_t chunk_size = 1u << 20;
  uint32_t root_mode = 0755;
  bool root_pattern_mirror = false;
  // A server that polls its connections for the next request spares the client's wake-up of a
  // sleeping thread per round trip (util/busy_poll.h), but it cost devcluster three times the
  // CPU of a 4 KiB read for a fifth more reads at one stream and none at four: off unless asked.
  uint32_t busy_poll_us = 0;

  const node_desc* find_node(const std::vector<node_desc>& v, uint32_t id) const {
    for (const node_desc& n : v)
      if (n.id == id) return &n;
    return nullptr;
  }
  const target_desc* find_target(uint32_t id) const {
    for (const target_desc& t : targets)
      if (t.id == id) return &t;
    return nullptr;
  }
};

namespace mgr_desc_detail {

// A whole unsigned number (decimal, or 0x hexadecimal) no larger than max.
bool to_u64(const std::string& s, uint64_t max, uint64_t* out);

}  // namespace mgr_desc_detail

// Parses a description; false with a message naming the line for anything malformed or
// inconsistent (an unknown id, a duplicate id, two masters, no master).
bool mgr_desc_parse(std::istream& in, mgr_desc* d, std::string* err);
bool mgr_desc_load(const std::string& path, mgr_desc* d, std::string* err);
bool mgr_desc_parse_text(const std::string& text, mgr_desc* d, std::string* err);

}  // namespace devcluster
