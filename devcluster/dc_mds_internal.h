// What the handler files of devcluster's metadata server share: decoding a request, the
// checks of names, entry ids and permissions, and the records a reply carries (entry info,
// stripe pattern, stat); the create checks and the pattern of a new file, which a create and a
// lookup that creates both use.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "devcluster/dc_acl.h"
#include "devcluster/dc_mds.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace devcluster::mds_shared {

inline constexpr uint32_t k_no_write_idx = 0xffffffffu;
inline constexpr uint32_t k_max_list = 10000;
inline constexpr size_t k_max_xattr_value = 65536;
inline constexpr size_t k_max_path = 4096;

inline meta_time now_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

inline std::string text(const struct wire_text& t) { return std::string(t.str ? t.str : "", t.str ? t.len : 0); }

// An entry info that a reply carries, with the texts it points at.
struct ei_out {
  std::string peid, eid, name;
  struct entry_info ei;
  ei_out(const meta_space& sp, const meta_entry& e, const std::string& parent, const std::string& n)
      : peid(parent), eid(e.eid), name(n) {
    memset(&ei, 0, sizeof(ei));
    ei.owner_id = sp.owner_id;
    ei.owner_is_group = sp.owner_group;
    ei.peid = peid.c_str();
    ei.eid = eid.c_str();
    ei.name = name.c_str();
    ei.entry_type = e.type;
    ei.flags = sp.owner_group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
  }
  ei_out(const ei_out&) = delete;
};

// A stripe pattern record as a reply carries it.
struct pattern_out {
  std::string bytes;
  struct pattern_stripe_header hdr = {};
  pattern_out(uint32_t type, uint32_t chunk, const std::vector<uint16_t>& ids) {
    auto put = [this](uint64_t v, int n) {
      for (int i = 0; i < n; i++) bytes.push_back((char)((v >> (8 * i)) & 0xff));
    };
    uint32_t total = PATTERN_STRIPE_HEADER_LEN + 4 + 8 + 2 * (uint32_t)ids.size();
    put(total, 4);
    put(type, 4);
    put(chunk, 4);
    put(0, 2);
    put(ids.size(), 4);
    put(8 + 2 * ids.size(), 4);
    put(ids.size(), 4);
    for (uint16_t id : ids) put(id, 2);
    hdr = {total, type, chunk, 0};
  }
};

// The default pattern: RAID0 over every target with the configured chunk size (the root: a
// mirror over the mirror groups when the description asks for one).
inline pattern_out pattern_of(const meta_space& sp, const meta_entry& e) {
  if (e.stripe_type) return pattern_out(e.stripe_type, e.chunk_size, e.targets);
  if (sp.root_pattern_mirror && e.eid == ROOT_ENTRY_ID && !sp.targets->mirrors().empty()) {
    std::vector<uint16_t> groups;
    for (const target_set::group& g : sp.targets->mirrors()) groups.push_back(g.id);
    return pattern_out(PATTERN_STRIPE_MIRROR, sp.chunk_size, groups);
  }
  return pattern_out(PATTERN_STRIPE_RAID0, sp.chunk_size, sp.targets->ids());
}

inline uint32_t type_of_mode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return ENTRY_TYPE_DIR;
    case S_IFLNK:
      return ENTRY_TYPE_LNK;
    case S_IFBLK:
      return ENTRY_TYPE_BLK;
    case S_IFCHR:
      return ENTRY_TYPE_CHR;
    case S_IFIFO:
      return ENTRY_TYPE_FIFO;
    case S_IFSOCK:
      return ENTRY_TYPE_SOCK;
    default:
      return ENTRY_TYPE_REG;
  }
}

// POSIX permission bits for want (4 read, 2 write, 1 search) of uid. The client does not send
// the caller's groups, so anyone but the owner passes on the group or the other bits.
inline bool may(const meta_entry& e, uint32_t uid, uint32_t want) {
  if (uid == 0) return true;
  if (uid == e.uid) return ((e.mode >> 6) & want) == want;
  return ((((e.mode >> 3) | e.mode) & 7) & want) == want;
}

// Removing or replacing a name in a sticky directory needs the entry's or the directory's owner.
inline bool sticky_applies(const meta_entry& dir, uint32_t uid) {
  return (dir.mode & S_ISVTX) && uid != 0 && uid != dir.uid;
}
inline bool sticky_ok(const meta_entry& dir, const meta_entry& e, uint32_t uid) {
  return !sticky_applies(dir, uid) || uid == e.uid;
}

inline bool ei_ok(const struct entry_info& ei) { return ei.eid && meta_store::valid_eid(ei.eid, strlen(ei.eid), true); }

template <typename M>
inline bool decode_as(const request& r, M& m, uint16_t op, const struct msg_ops* ops) {
  msg_init(&m.base, op, ops);
  m.base.feature_flags = r.hdr.feature_flags;
  m.base.msg_len = r.hdr.msg_len;
  return r.decode(&m.base);
}

inline reply u32_reply(uint16_t op, uint32_t st) {
  struct net_msg_int m;
  net_msg_int_init(&m, op, st);
  return reply::of(&m.base);
}

// A file made by the request being answered has no chunk file yet (entry ids are never used
// again), so its size and blocks come without a look at its targets (made_now).
inline struct stat_data stat_of(meta_space& sp, const meta_entry& e, bool made_now = false) {
  struct stat_data sd = {};
  sd.mode = e.mode;
  sd.uid = e.uid;
  sd.gid = e.gid;
  sd.nlink = e.nlink;
  sd.atime_sec = e.atime.sec;
  sd.atime_nsec = e.atime.nsec;
  sd.mtime_sec = e.mtime.sec;
  sd.mtime_nsec = e.mtime.nsec;
  sd.ctime_sec = e.ctime.sec;
  sd.ctime_nsec = e.ctime.nsec;
  sd.btime_sec = e.btime.sec;
  sd.btime_nsec = e.btime.nsec;
  if (e.type == ENTRY_TYPE_DIR) {
    sd.size = 4096;
    sd.blocks = 8;
  } else if (made_now) {
    sd.size = e.size;
  } else {
    uint64_t blocks = 0;
    sd.size = sp.file_size(e, &blocks);
    sd.blocks = blocks;
  }
  return sd;
}

// dc_mds_names.cpp: what a new entry takes from its directory, and the checks of a create.
// The xattrs of a directory that its new entries take: the stripe pattern and chunk size asked
// for its files, and its default ACL, read in one query.
struct new_entry_xattrs {
  std::string pattern, chunk_size, default_acl;
};
new_entry_xattrs xattrs_for_new(meta_space& sp, const std::string& dir);
// The pattern of a new file: a mirror over the storage mirror groups when the create hint or
// the directory's "user.devcluster.pattern" asks for "mirror", else RAID0 over the targets (the
// preferred ones that exist first, in their order; the first `count` of them when a count is
// hinted); a hinted chunk size when it is a power of two, else the directory's
// "user.devcluster.chunk_size" (decimal bytes) when that is one, else the cluster's.
void choose_pattern(meta_space& sp, const new_entry_xattrs& x, uint32_t count, uint32_t chunk, uint16_t hint,
                    const struct list_view& preferred, meta_entry* e);
// Checks of a create under parent: a valid name in a directory the caller may write.
uint32_t create_checks(meta_space& sp, const struct entry_info& parent, const struct wire_text& name, uint32_t uid,
                       meta_entry* dir);
// The mode of a new entry, and the ACLs it inherits from its directory's default ACL deflt
// (symlinks inherit none and keep their mode).
acl_inherit_result inherit_of(const std::string& deflt, uint32_t mode, uint32_t umask, uint32_t type);
// Stores what a new entry inherited; a failure here leaves the entry with its mode only.
void store_inherited(meta_space& sp, const meta_entry& e, const acl_inherit_result& in);

}  // namespace devcluster::mds_shared
