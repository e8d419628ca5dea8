// devcluster's metadata server role: each request decoded with the message code that the client
// encodes with, checked (names, entry ids, permissions from the header uid) before anything is
// written, answered with the reply the client decodes.
#include "devcluster/dc_mds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "devcluster/dc_acl.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace devcluster {

namespace {

constexpr uint32_t k_no_write_idx = 0xffffffffu;
constexpr uint32_t k_max_list = 10000;
constexpr size_t k_max_xattr_value = 65536;
constexpr size_t k_max_path = 4096;

meta_time now_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

std::string text(const struct wire_text& t) { return std::string(t.str ? t.str : "", t.str ? t.len : 0); }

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
pattern_out pattern_of(const meta_space& sp, const meta_entry& e) {
  if (e.stripe_type) return pattern_out(e.stripe_type, e.chunk_size, e.targets);
  if (sp.root_pattern_mirror && e.eid == ROOT_ENTRY_ID && !sp.targets->mirrors().empty()) {
    std::vector<uint16_t> groups;
    for (const target_set::group& g : sp.targets->mirrors()) groups.push_back(g.id);
    return pattern_out(PATTERN_STRIPE_MIRROR, sp.chunk_size, groups);
  }
  return pattern_out(PATTERN_STRIPE_RAID0, sp.chunk_size, sp.targets->ids());
}

uint32_t type_of_mode(uint32_t mode) {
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
bool may(const meta_entry& e, uint32_t uid, uint32_t want) {
  if (uid == 0) return true;
  if (uid == e.uid) return ((e.mode >> 6) & want) == want;
  return ((((e.mode >> 3) | e.mode) & 7) & want) == want;
}

// Removing or replacing a name in a sticky directory needs the entry's or the directory's owner.
bool sticky_applies(const meta_entry& dir, uint32_t uid) { return (dir.mode & S_ISVTX) && uid != 0 && uid != dir.uid; }
bool sticky_ok(const meta_entry& dir, const meta_entry& e, uint32_t uid) {
  return !sticky_applies(dir, uid) || uid == e.uid;
}

bool ei_ok(const struct entry_info& ei) { return ei.eid && meta_store::valid_eid(ei.eid, strlen(ei.eid), true); }

template <typename M>
bool decode_as(const request& r, M& m, uint16_t op, const struct msg_ops* ops) {
  msg_init(&m.base, op, ops);
  m.base.feature_flags = r.hdr.feature_flags;
  m.base.msg_len = r.hdr.msg_len;
  return r.decode(&m.base);
}

reply u32_reply(uint16_t op, uint32_t st) {
  struct net_msg_int m;
  net_msg_int_init(&m, op, st);
  return reply::of(&m.base);
}

// A file made by the request being answered has no chunk file yet (entry ids are never used
// again), so its size and blocks come without a look at its targets (made_now).
struct stat_data stat_of(meta_space& sp, const meta_entry& e, bool made_now = false) {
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

}  // namespace

// --- meta_space --------------------------------------------------------------------------------

bool meta_space::open(const std::string& path, uint32_t root_mode, std::string* err) {
  if (!store.open(path, owner_id, root_mode, err)) return false;
  for (const std::string& eid : store.orphans()) {
    meta_entry e;
    if (store.get(eid, &e)) remove_chunks(e);
    store.drop(eid);
  }
  // Each run gives bases of its own, far above every number of the runs before it.
  const uint64_t run = store.next_run();
  if (run == 0 || run >= (1ull << 23)) {
    *err = path + ": cannot record a new run of the namespace";
    return false;
  }
  // Read before mu is taken: the store's lock is never taken under mu.
  std::vector<meta_store::stored_answer> stored = store.answers(k_kept_answers);
  std::lock_guard<std::mutex> g(mu);
  seq_base = run << k_run_shift;
  answers.clear();
  answer_order.clear();
  for (meta_store::stored_answer& a : stored) {
    const auto key = std::make_pair(a.client, a.seq);
    if (answers.emplace(key, kept_answer{a.op, reply::raw(std::move(a.data))}).second) answer_order.push_back(key);
  }
  return true;
}

uint64_t meta_space::file_size(const meta_entry& e, uint64_t* blocks) {
  uint64_t size = e.size, used = 0;
  const uint64_t n = e.targets.size(), c = e.chunk_size;
  for (uint64_t i = 0; c && i < n; i++) {
    int64_t len = -1;
    uint64_t b = 0;
    // A mirror's copies hold the same bytes; the longer one counts.
    for (uint16_t t : targets->members(e.stripe_type, e.targets[i])) {
      uint64_t tb = 0;
      int64_t l = targets->chunk_len(t, e.eid, &tb);
      if (l > len) {
        len = l;
        b = tb;
      }
    }
    used += b;
    if (len <= 0) continue;
    uint64_t last = (uint64_t)len - 1;
    uint64_t end = ((last / c) * n + i) * c + (last % c) + 1;
    if (end > size) size = end;
  }
  if (blocks) *blocks = used;
  return size;
}

void meta_space::cut_chunks(const meta_entry& e, uint64_t size) {
  const uint64_t n = e.targets.size(), c = e.chunk_size;
  if (!n || !c) return;
  const uint64_t row = n * c, full = size / row, rem = size % row;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t part = rem > i * c ? std::min<uint64_t>(rem - i * c, c) : 0;
    for (uint16_t t : targets->members(e.stripe_type, e.targets[i])) targets->cut(t, e.eid, full * c + part);
  }
}

void meta_space::remove_chunks(const meta_entry& e) {
  for (uint16_t id : e.targets)
    for (uint16_t t : targets->members(e.stripe_type, id)) targets->remove(t, e.eid);
}

bool meta_space::is_open(const std::string& eid) {
  std::lock_guard<std::mutex> g(mu);
  auto it = open_count.find(eid);
  return it != open_count.end() && it->second > 0;
}

void meta_space::name_removed(const meta_entry& e, bool dropped) {
  if (e.nlink != 0 || e.type == ENTRY_TYPE_DIR) return;
  // The caller's request holds dispose_mu exclusively (meta_role::route).
  if (!dropped && is_open(e.eid)) return;  // the last close removes it
  // The chunk files go once the entry's removal is committed, never before it.
  store.after_commit([this, e] { remove_chunks(e); });
  if (!dropped) store.drop(e.eid);
}

void meta_space::fault_status(uint16_t op, uint32_t status, int times) {
  std::lock_guard<std::mutex> g(mu);
  status_faults.push_back({op, status, times});
}

void meta_space::clear_faults() {
  std::lock_guard<std::mutex> g(mu);
  status_faults.clear();
  answer_54 = false;
}

bool meta_space::take_status_fault(uint16_t op, uint32_t* status) {
  std::lock_guard<std::mutex> g(mu);
  for (size_t i = 0; i < status_faults.size(); i++) {
    status_fault& f = status_faults[i];
    if (f.op != 0 && f.op != op) continue;
    *status = f.status;
    if (f.times > 0 && --f.times == 0) status_faults.erase(status_faults.begin() + (long)i);
    return true;
  }
  return false;
}

// The reply of a request type that carries only a failure status.
static reply status_reply(meta_space& sp, uint16_t op, uint32_t st) {
  switch (op) {
    case QELT_OP_LOOKUP: {
      struct lookup_resp_msg m = {};
      msg_init(&m.base, QELT_OP_LOOKUP_RESP, &lookup_resp_msg_ops);
      m.lookup_status = st;
      m.create_status = QELT_STATUS_INTERNAL;
      return reply::of(&m.base);
    }
    case QELT_OP_STAT: {
      struct stat_resp_msg m = {};
      msg_init(&m.base, QELT_OP_STAT_RESP, &stat_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    case QELT_OP_LIST_DIR_FROM_OFFSET: {
      struct dir_list_by_offset_resp_msg m = {};
      msg_init(&m.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    case QELT_OP_LIST_XATTR: {
      struct list_xattr_resp_msg m = {};
      msg_init(&m.base, QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    case QELT_OP_GET_XATTR: {
      struct get_xattr_resp_msg m = {};
      msg_init(&m.base, QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    case QELT_OP_GET_ENTRY_INFO:
    case QELT_OP_OPEN_FILE: {
      meta_entry none;
      pattern_out p = pattern_of(sp, none);
      if (op == QELT_OP_GET_ENTRY_INFO) {
        struct get_entry_info_resp_msg m = {};
        msg_init(&m.base, QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops);
        m.result = st;
        m.pattern_hdr = p.hdr;
        m.pattern = p.bytes.data();
        return reply::of(&m.base);
      }
      struct chunk_open_resp_msg m = {};
      msg_init(&m.base, QELT_OP_OPEN_FILE_RESP, &chunk_open_resp_msg_ops);
      m.status = st;
      m.pattern_hdr = p.hdr;
      m.pattern = p.bytes.data();
      return reply::of(&m.base);
    }
    case QELT_OP_GET_FILE_VER: {
      struct get_file_ver_resp_msg m = {};
      msg_init(&m.base, QELT_OP_GET_FILE_VER_RESP, &get_file_ver_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    case QELT_OP_REFRESH_ETAG: {
      struct refresh_etag_resp_msg m = {};
      msg_init(&m.base, QELT_OP_REFRESH_ETAG_RESP, &refresh_etag_resp_msg_ops);
      m.status = st;
      return reply::of(&m.base);
    }
    default:
      // Every other reply starts with its status, and a failure carries nothing after it.
      return u32_reply((uint16_t)(op + 1), st);
  }
}

// --- meta_role ---------------------------------------------------------------------------------

meta_role::meta_role(server& srv, std::shared_ptr<meta_space> space, uint32_t node_id)
    : srv_(srv), space_(std::move(space)), node_id_(node_id) {
  route(QELT_OP_STAT, false, &meta_role::on_stat);
  route(QELT_OP_FIND_OWNER, false, &meta_role::on_find_owner);
  route(QELT_OP_GET_ENTRY_INFO, false, &meta_role::on_entry_info);
  route(QELT_OP_MKDIR, true, &meta_role::on_mkdir);
  route(QELT_OP_MK_FILE, true, &meta_role::on_mkfile);
  route(QELT_OP_RMDIR, true, &meta_role::on_rmdir);
  route(QELT_OP_UNLINK_FILE, true, &meta_role::on_unlink);
  route(QELT_OP_TRUNC_FILE, false, &meta_role::on_trunc);
  route(QELT_OP_RENAME, true, &meta_role::on_rename);
  route(QELT_OP_SET_ATTR, true, &meta_role::on_set_attr);
  route(QELT_OP_LIST_DIR_FROM_OFFSET, false, &meta_role::on_list_dir);
  route(QELT_OP_REFRESH_ENTRY_INFO, true, &meta_role::on_refresh);
  route(QELT_OP_LOOKUP, true, &meta_role::on_lookup);
  route(QELT_OP_HARD_LINK, true, &meta_role::on_hard_link);
  route(QELT_OP_LIST_XATTR, false, &meta_role::on_list_xattr);
  route(QELT_OP_GET_XATTR, false, &meta_role::on_get_xattr);
  route(QELT_OP_RM_XATTR, true, &meta_role::on_rm_xattr);
  route(QELT_OP_SET_XATTR, true, &meta_role::on_set_xattr);
  route(QELT_OP_OPEN_FILE, true, &meta_role::on_open);
  route(QELT_OP_CLOSE_FILE, true, &meta_role::on_close);
  route(QELT_OP_BUMP_FILE_VER, true, &meta_role::on_bump_ver);
  route(QELT_OP_GET_FILE_VER, false, &meta_role::on_get_ver);
  route(QELT_OP_REFRESH_ETAG, false, &meta_role::on_refresh_etag);
  locks_ = std::make_unique<lock_port>(srv_, space_->locks, node_id_, [this](const std::string& eid) {
    meta_entry e;
    return space_->store.get(eid, &e);
  });
  route(QELT_OP_FLOCK_ENTRY, true, &meta_role::on_flock);
  route(QELT_OP_FLOCK_RANGE, true, &meta_role::on_flock);
  route(QELT_OP_FLOCK_APPEND, false, &meta_role::on_flock);
}

const reply* meta_space::kept(uint32_t client, uint64_t seq, uint16_t op) const {
  auto it = answers.find({client, seq});
  return it != answers.end() && it->second.op == op ? &it->second.answer : nullptr;
}

bool meta_space::keep(uint32_t client, uint64_t seq, uint16_t op, const reply& answer) {
  // A kept answer must stand alone: bytes referenced from the request would be gone by then.
  if (answer.refs.nr) return false;
  if (!answers.emplace(std::make_pair(client, seq), kept_answer{op, answer}).second) return false;
  answer_order.push_back({client, seq});
  if (answer_order.size() > k_kept_answers) {
    answers.erase(answer_order.front());
    answer_order.pop_front();
  }
  return true;
}

// Requests of the sequenced types to a group carry a number: without one they get the group's
// base; with one it is recorded, and a number already answered gets that answer again (only
// from a client that named itself on the connection). The test switch answers every such
// request with 54.
void meta_role::route(uint16_t op, bool sequenced, reply (meta_role::*fn)(const request&)) {
  srv_.on(op, [this, op, sequenced, fn](const request& r) {
    if (r.over_udp) return reply::none();
    uint32_t st = 0;
    if (space_->take_status_fault(op, &st)) return status_reply(*space_, op, st);
    const bool numbered = sequenced && (r.hdr.flagsB & MSG_FLAGSB_SEQ);
    if (numbered) {
      if (space_->answer_54.load()) return status_reply(*space_, op, QELT_STATUS_NEW_SEQ_BASE);
      std::lock_guard<std::mutex> g(space_->mu);
      if (r.hdr.seq == 0) return reply::generic(QELT_GENERIC_NEW_SEQ_BASE, "new sequence base", space_->seq_base);
      space_->seq_requests++;
      if (r.hdr.seq > space_->seq_max) space_->seq_max = r.hdr.seq;
      if (r.peer_node_id)
        if (const reply* again = space_->kept(r.peer_node_id, r.hdr.seq, op)) return *again;
    }
    // An answer stored for a restart commits with the request's changes: stored after them, a
    // stop between the two would leave a done request that a resend runs again (a create that
    // made its file answered "exists").
    // The entry an open finds and the handle it counts are one step against a removal, which
    // looks for handles and drops the entry in one step too. Taken here, before any change holds
    // the store for its answer, so that this lock always comes before the store's.
    std::shared_lock<std::shared_mutex> opening(space_->dispose_mu, std::defer_lock);
    std::unique_lock<std::shared_mutex> removing(space_->dispose_mu, std::defer_lock);
    switch (op) {
      case QELT_OP_OPEN_FILE:
      case QELT_OP_LOOKUP:
        opening.lock();
        break;
      case QELT_OP_UNLINK_FILE:
      case QELT_OP_RENAME:
      case QELT_OP_CLOSE_FILE:
        removing.lock();
        break;
      default:
        break;
    }
    std::optional<meta_store::answer_scope> lasting;
    if (numbered && r.peer_node_id && outlives_the_program(r)) lasting.emplace(space_->store);
    reply out = (this->*fn)(r);
    if (numbered && r.peer_node_id && out.k == reply::kind::bytes) {
      // Changes that could not be committed with their answer (a full store) are gone: the
      // request runs again to answer that failure, as a change that failed on its own would.
      if (lasting && !lasting->finish({r.peer_node_id, r.hdr.seq, op, out.data}, meta_space::k_kept_answers)) {
        meta_store::answer_scope failing(space_->store, lasting->failure_rc());
        out = (this->*fn)(r);
        if (out.k != reply::kind::bytes) return out;
      }
      std::lock_guard<std::mutex> g(space_->mu);
      space_->keep(r.peer_node_id, r.hdr.seq, op, out);
    }
    return out;
  });
}

// Whether a request's answer must be given again after a restart of the program (a store write
// per answer costs as much as the request). A close sent again after a restart finds its handle
// gone, which succeeds as the first close did; an open's handle dies with the program, so only
// an open that also cut the file must not run twice. A refresh changes nothing, and a lookup
// nothing unless it creates (the handle of its open intent dies with the program too): run again,
// they answer what holds then.
bool meta_role::outlives_the_program(const request& r) {
  switch (r.hdr.op_code) {
    case QELT_OP_CLOSE_FILE:
    case QELT_OP_REFRESH_ENTRY_INFO:
      return false;
    case QELT_OP_OPEN_FILE: {
      struct chunk_open_msg m = {};
      return !decode_as(r, m, QELT_OP_OPEN_FILE, &chunk_open_msg_ops) || (m.open_flags & CHUNK_OPEN_TRUNC);
    }
    case QELT_OP_LOOKUP: {
      struct lookup_msg m = {};
      return !decode_as(r, m, QELT_OP_LOOKUP, &lookup_msg_ops) || (m.intent & LOOKUP_INTENT_CREATE);
    }
    default:
      return true;
  }
}

reply meta_role::on_stat(const request& r) {
  struct stat_msg m = {};
  if (!decode_as(r, m, QELT_OP_STAT, &stat_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad stat");
  struct stat_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_STAT_RESP, &stat_resp_msg_ops);
  meta_entry e;
  std::string parent, name;
  if (!space_->store.get(m.entry.eid, &e)) {
    resp.status = QELT_STATUS_NOT_EXIST;
    return reply::of(&resp.base);
  }
  resp.stat = stat_of(*space_, e);
  if (m.base.feature_flags & STAT_MSG_FLAG_PARENT_OWNER) {
    space_->store.parent_of(e.eid, &parent, &name);
    resp.base.feature_flags = STAT_RESP_MSG_FLAG_PARENT;
    resp.parent_eid = {parent.c_str(), (u32)parent.size()};
    resp.parent_owner_id = space_->owner_id;
  }
  return reply::of(&resp.base);
}

reply meta_role::on_find_owner(const request& r) {
  struct find_owner_msg m = {};
  if (!decode_as(r, m, QELT_OP_FIND_OWNER, &find_owner_msg_ops) || !ei_ok(m.start) || m.path.len > k_max_path)
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad find owner");
  std::vector<std::string> comps;
  std::string path = text(m.path);
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) comps.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (m.num_components != comps.size() || m.num_resolved > comps.size())
    return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_INVALID);
  meta_entry cur;
  std::string parent = m.start.peid ? m.start.peid : "", name = m.start.name ? m.start.name : "";
  if (!space_->store.get(m.start.eid, &cur)) return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_NOT_EXIST);
  for (size_t i = m.num_resolved; i < comps.size(); i++) {
    if (cur.type != ENTRY_TYPE_DIR) return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_NOT_DIR);
    if (meta_store::check_name(comps[i].data(), comps[i].size()) != QELT_STATUS_SUCCESS)
      return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_INVALID);
    meta_entry next;
    uint32_t st = space_->store.lookup(cur.eid, comps[i], &next);
    if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_FIND_OWNER_RESP, st);
    parent = cur.eid;
    name = comps[i];
    cur = next;
  }
  ei_out out(*space_, cur, parent, name);
  struct find_owner_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_FIND_OWNER_RESP, &find_owner_resp_msg_ops);
  resp.entry = out.ei;
  resp.num_resolved = (u32)comps.size();
  return reply::of(&resp.base);
}

reply meta_role::on_entry_info(const request& r) {
  struct get_entry_info_msg m = {};
  if (!decode_as(r, m, QELT_OP_GET_ENTRY_INFO, &get_entry_info_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad entry info");
  meta_entry e;
  struct get_entry_info_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops);
  if (!space_->store.get(m.entry.eid, &e)) resp.result = QELT_STATUS_NOT_EXIST;
  pattern_out p = pattern_of(*space_, e);
  resp.pattern_hdr = p.hdr;
  resp.pattern = p.bytes.data();
  return reply::of(&resp.base);
}

// The xattrs of a directory that its new entries take: the stripe pattern and chunk size asked
// for its files, and its default ACL, read in one query.
struct new_entry_xattrs {
  std::string pattern, chunk_size, default_acl;
};
static new_entry_xattrs xattrs_for_new(meta_space& sp, const std::string& dir) {
  static const std::vector<std::string> names = {"user.devcluster.pattern", "user.devcluster.chunk_size",
                                                 ACL_DEFAULT_NAME};
  std::vector<std::string> v;
  sp.store.xattrs_get(dir, names, &v);
  return {std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

// The pattern of a new file: a mirror over the storage mirror groups when the create hint or
// the directory's "user.devcluster.pattern" asks for "mirror", else RAID0 over the targets (the
// preferred ones that exist first, in their order; the first `count` of them when a count is
// hinted); a hinted chunk size when it is a power of two, else the directory's
// "user.devcluster.chunk_size" (decimal bytes) when that is one, else the cluster's.
static void choose_pattern(meta_space& sp, const new_entry_xattrs& x, uint32_t count, uint32_t chunk, uint16_t hint,
                           const struct list_view& preferred, meta_entry* e) {
  auto usable = [](uint64_t c) { return c >= 4096 && c <= (64u << 20) && (c & (c - 1)) == 0; };
  const std::string& want = x.pattern;
  const std::string& dir_chunk = x.chunk_size;
  uint64_t from_dir = 0;
  if (!dir_chunk.empty() && dir_chunk.size() <= 9 && dir_chunk.find_first_not_of("0123456789") == std::string::npos)
    from_dir = std::stoull(dir_chunk);
  e->chunk_size = usable(chunk) ? chunk : usable(from_dir) ? (uint32_t)from_dir : sp.chunk_size;
  if ((hint == 2 || want == "mirror") && !sp.targets->mirrors().empty()) {
    e->stripe_type = PATTERN_STRIPE_MIRROR;
    for (const target_set::group& g : sp.targets->mirrors()) e->targets.push_back(g.id);
  } else {
    e->stripe_type = PATTERN_STRIPE_RAID0;
    std::vector<uint16_t> all = sp.targets->ids();
    for (u32 i = 0; i < preferred.count; i++) {
      const uint16_t id = (uint16_t)((uint8_t)preferred.start[2 * i] | ((uint8_t)preferred.start[2 * i + 1] << 8));
      auto it = std::find(all.begin(), all.end(), id);
      if (it == all.end()) continue;
      e->targets.push_back(id);
      all.erase(it);
    }
    e->targets.insert(e->targets.end(), all.begin(), all.end());
  }
  if (count && count < e->targets.size()) e->targets.resize(count);
}

// Checks of a create under parent: a valid name in a directory the caller may write.
static uint32_t create_checks(meta_space& sp, const struct entry_info& parent, const struct wire_text& name,
                              uint32_t uid, meta_entry* dir) {
  if (!ei_ok(parent)) return QELT_STATUS_INVALID;
  uint32_t st = meta_store::check_name(name.str, name.len);
  if (st != QELT_STATUS_SUCCESS) return st;
  if (!sp.store.get(parent.eid, dir)) return QELT_STATUS_NOT_EXIST;
  if (dir->type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  if (!may(*dir, uid, 3)) return QELT_STATUS_PERM_DENIED;
  return QELT_STATUS_SUCCESS;
}

// The mode of a new entry, and the ACLs it inherits from its directory's default ACL deflt
// (symlinks inherit none and keep their mode).
static acl_inherit_result inherit_of(const std::string& deflt, uint32_t mode, uint32_t umask, uint32_t type) {
  return acl_inherit(type == ENTRY_TYPE_LNK ? std::string() : deflt, mode, umask, type == ENTRY_TYPE_DIR);
}

// Stores what a new entry inherited; a failure here leaves the entry with its mode only.
static void store_inherited(meta_space& sp, const meta_entry& e, const acl_inherit_result& in) {
  if (!in.access.empty()) sp.store.xattr_set(e.eid, ACL_ACCESS_NAME, in.access, 0);
  if (!in.default_acl.empty()) sp.store.xattr_set(e.eid, ACL_DEFAULT_NAME, in.default_acl, 0);
}

reply meta_role::on_mkdir(const request& r) {
  struct dir_mk_msg m = {};
  if (!decode_as(r, m, QELT_OP_MKDIR, &dir_mk_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad mkdir");
  meta_entry dir, e;
  uint32_t st = create_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MKDIR_RESP, st);
  meta_entry tmpl;
  tmpl.type = ENTRY_TYPE_DIR;
  std::string deflt;
  if (space_->store.xattr_get(dir.eid, ACL_DEFAULT_NAME, &deflt) != QELT_STATUS_SUCCESS) deflt.clear();
  acl_inherit_result in = inherit_of(deflt, m.mode & 07777, m.umask, ENTRY_TYPE_DIR);
  tmpl.mode = S_IFDIR | in.mode;
  tmpl.uid = m.uid;
  tmpl.gid = m.gid;
  std::string name = text(m.name);
  st = space_->store.create(dir.eid, name, tmpl, &e);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MKDIR_RESP, st);
  store_inherited(*space_, e, in);
  ei_out out(*space_, e, dir.eid, name);
  struct dir_mk_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
  resp.entry = out.ei;
  return reply::of(&resp.base);
}

reply meta_role::on_mkfile(const request& r) {
  struct chunk_mk_msg m = {};
  if (!decode_as(r, m, QELT_OP_MK_FILE, &chunk_mk_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad mkfile");
  meta_entry dir, e;
  uint32_t st = create_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MK_FILE_RESP, st);
  meta_entry tmpl;
  tmpl.type = type_of_mode(m.mode);
  if (tmpl.type == ENTRY_TYPE_DIR) return u32_reply(QELT_OP_MK_FILE_RESP, QELT_STATUS_INVALID);
  const new_entry_xattrs x = xattrs_for_new(*space_, dir.eid);
  acl_inherit_result in = inherit_of(x.default_acl, m.mode & 07777, m.umask, tmpl.type);
  tmpl.mode = (m.mode & S_IFMT ? m.mode & S_IFMT : S_IFREG) | in.mode;
  tmpl.uid = m.uid;
  tmpl.gid = m.gid;
  choose_pattern(*space_, x, m.stripe_count_hint, m.chunk_size_hint, m.create_value, m.prefer_oss.view, &tmpl);
  std::string name = text(m.name);
  st = space_->store.create(dir.eid, name, tmpl, &e);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MK_FILE_RESP, st);
  store_inherited(*space_, e, in);
  ei_out out(*space_, e, dir.eid, name);
  struct chunk_mk_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops);
  resp.entry = out.ei;
  return reply::of(&resp.base);
}

// Checks of a removal of name from parent: the caller may write the directory, and the sticky
// bit lets it remove that entry. Unless want_entry, a name is looked up only for the sticky bit
// (the removal itself finds a missing one).
static uint32_t remove_checks(meta_space& sp, const struct entry_info& parent, const struct wire_text& name,
                              uint32_t uid, meta_entry* dir, bool want_entry = false) {
  if (!ei_ok(parent)) return QELT_STATUS_INVALID;
  uint32_t st = meta_store::check_name(name.str, name.len);
  if (st != QELT_STATUS_SUCCESS) return st;
  if (!sp.store.get(parent.eid, dir)) return QELT_STATUS_NOT_EXIST;
  if (!may(*dir, uid, 3)) return QELT_STATUS_PERM_DENIED;
  if (!want_entry && !sticky_applies(*dir, uid)) return QELT_STATUS_SUCCESS;
  meta_entry e;
  st = sp.store.lookup(dir->eid, text(name), &e);
  if (st != QELT_STATUS_SUCCESS) return st;
  return sticky_ok(*dir, e, uid) ? QELT_STATUS_SUCCESS : QELT_STATUS_PERM_DENIED;
}

reply meta_role::on_rmdir(const request& r) {
  struct dir_rm_msg m = {};
  if (!decode_as(r, m, QELT_OP_RMDIR, &dir_rm_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rmdir");
  meta_entry dir, gone;
  uint32_t st = remove_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st == QELT_STATUS_SUCCESS) st = space_->store.remove(dir.eid, text(m.name), true, &gone);
  return u32_reply(QELT_OP_RMDIR_RESP, st);
}

reply meta_role::on_unlink(const request& r) {
  struct chunk_unlink_msg m = {};
  if (!decode_as(r, m, QELT_OP_UNLINK_FILE, &chunk_unlink_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad unlink");
  meta_entry dir, gone;
  uint32_t st = remove_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  // A file without handles goes with its last name, in the transaction of the removal.
  bool dropped = false;
  if (st == QELT_STATUS_SUCCESS)
    st = space_->store.remove(
        dir.eid, text(m.name), false, &gone, [this](const std::string& eid) { return space_->is_open(eid); }, &dropped);
  if (st == QELT_STATUS_SUCCESS) space_->name_removed(gone, dropped);
  return u32_reply(QELT_OP_UNLINK_FILE_RESP, st);
}

reply meta_role::on_trunc(const request& r) {
  struct chunk_trunc_msg m = {};
  if (!decode_as(r, m, QELT_OP_TRUNC_FILE, &chunk_trunc_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad trunc");
  meta_entry e;
  std::lock_guard<std::mutex> attrs(space_->attrs_mu);
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_NOT_EXIST);
  if (e.type == ENTRY_TYPE_DIR) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_INVALID);
  // The owner's truncate through a descriptor the create opened (mode 0) is the owner's right.
  if (r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_PERM_DENIED);
  if (m.size > (1ull << 50)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, 19);
  space_->cut_chunks(e, m.size);
  e.size = m.size;
  e.mtime = e.ctime = now_time();
  e.version++;
  return u32_reply(QELT_OP_TRUNC_FILE_RESP, space_->store.update(e));
}

reply meta_role::on_rename(const request& r) {
  struct rename_msg m = {};
  if (!decode_as(r, m, QELT_OP_RENAME, &rename_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rename");
  const uint32_t uid = r.hdr.uid;
  meta_entry src, dst;
  // A missing source fails before the target's checks.
  uint32_t st = remove_checks(*space_, m.src_dir, m.old_name, uid, &src, true);
  if (st == QELT_STATUS_SUCCESS) st = create_checks(*space_, m.dst_dir, m.new_name, uid, &dst);
  if (st == QELT_STATUS_SUCCESS && sticky_applies(dst, uid)) {
    meta_entry old;
    if (space_->store.lookup(dst.eid, text(m.new_name), &old) == QELT_STATUS_SUCCESS && !sticky_ok(dst, old, uid))
      st = QELT_STATUS_PERM_DENIED;
  }
  meta_entry replaced;
  bool had = false;
  if (st == QELT_STATUS_SUCCESS)
    st = space_->store.rename(src.eid, text(m.old_name), dst.eid, text(m.new_name), &replaced, &had);
  if (st == QELT_STATUS_SUCCESS && had) space_->name_removed(replaced);
  return u32_reply(QELT_OP_RENAME_RESP, st);
}

reply meta_role::on_set_attr(const request& r) {
  struct set_attr_msg m = {};
  if (!decode_as(r, m, QELT_OP_SET_ATTR, &set_attr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad set attr");
  meta_entry e;
  std::lock_guard<std::mutex> attrs(space_->attrs_mu);
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_NOT_EXIST);
  const uint32_t uid = r.hdr.uid;
  const bool owner = uid == 0 || uid == e.uid;
  // A writer that is not the owner may only drop the set-id bits, as its write or truncate does.
  const uint32_t setid = S_ISUID | S_ISGID;
  const bool kills_setid = (m.mask & SET_ATTR_MASK_MODE) && !(m.mask & SET_ATTR_MASK_GID) &&
                           ((m.mode ^ e.mode) & 07777 & ~setid) == 0 && (m.mode & setid & ~e.mode) == 0 &&
                           may(e, uid, 2);
  if ((m.mask & (SET_ATTR_MASK_MODE | SET_ATTR_MASK_GID)) && !owner && !kills_setid)
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  if ((m.mask & SET_ATTR_MASK_UID) && uid != 0 && m.uid != e.uid)
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  if ((m.mask & (SET_ATTR_MASK_MTIME | SET_ATTR_MASK_ATIME)) && !owner && !may(e, uid, 2))
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  if (m.mask & SET_ATTR_MASK_MODE) e.mode = (e.mode & S_IFMT) | (m.mode & 07777);
  if (m.mask & SET_ATTR_MASK_UID) e.uid = m.uid;
  if (m.mask & SET_ATTR_MASK_GID) e.gid = m.gid;
  if (m.mask & SET_ATTR_MASK_MTIME) e.mtime = {m.mtime_sec, m.mtime_nsec};
  if (m.mask & SET_ATTR_MASK_ATIME) e.atime = {m.atime_sec, m.atime_nsec};
  e.ctime = now_time();
  const uint32_t st = space_->store.update(e);
  // A time set while the file is open stays through its closes unless a write comes after it.
  if (st == QELT_STATUS_SUCCESS && (m.mask & SET_ATTR_MASK_MTIME) && e.type == ENTRY_TYPE_REG) {
    std::lock_guard<std::mutex> g(space_->mu);
    if (space_->open_count.count(e.eid)) space_->targets->watch_writes(e.eid);
  }
  return u32_reply(QELT_OP_SET_ATTR_RESP, st);
}

// A listing starts with "." and ".." at server offsets 1 and 2; a name's offset is its cookie
// moved past them, so an offset handed out earlier resumes after the same entry.
constexpr int64_t k_dot_offsets = 2;

namespace {

void put_listed(meta_store::listing_batch* b, int64_t offset, uint32_t type, const std::string& eid,
                const std::string& name) {
  for (int i = 0; i < 8; i++) b->cookies.push_back((char)(((uint64_t)offset >> (8 * i)) & 0xff));
  b->types.push_back((char)type);
  b->eids.append(eid).push_back('\0');
  b->names.append(name).push_back('\0');
  b->count++;
  b->last = offset;
}

}  // namespace

reply meta_role::on_list_dir(const request& r) {
  struct dir_list_by_offset_msg m = {};
  if (!decode_as(r, m, QELT_OP_LIST_DIR_FROM_OFFSET, &dir_list_by_offset_msg_ops) || !ei_ok(m.dir))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad list");
  struct dir_list_by_offset_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops);
  resp.next_offset = m.offset;
  meta_entry d;
  meta_store::listing_batch b;
  if (!space_->store.get(m.dir.eid, &d)) {
    resp.status = QELT_STATUS_NOT_EXIST;
  } else if (!may(d, r.hdr.uid, 4)) {
    resp.status = QELT_STATUS_PERM_DENIED;
  } else if (d.type != ENTRY_TYPE_DIR) {
    resp.status = QELT_STATUS_NOT_DIR;
  } else {
    const uint32_t max = std::min(m.max_entries, k_max_list);
    const int64_t at = (int64_t)m.offset;
    if (at < 1 && b.count < max) put_listed(&b, 1, ENTRY_TYPE_DIR, d.eid, ".");
    if (at < 2 && b.count < max) {
      std::string parent, name;
      if (!space_->store.parent_of(d.eid, &parent, &name) || parent.empty()) parent = d.eid;
      put_listed(&b, 2, ENTRY_TYPE_DIR, parent, "..");
    }
    meta_store::listing_batch names;
    const int64_t after = std::max<int64_t>(at, k_dot_offsets) - k_dot_offsets;
    resp.status =
        b.count < max ? space_->store.list_batch(d.eid, after, max - b.count, &names) : (uint32_t)QELT_STATUS_SUCCESS;
    for (uint32_t i = 0; i < names.count; i++) {
      uint64_t cookie = 0;
      for (int k = 0; k < 8; k++) cookie |= (uint64_t)(unsigned char)names.cookies[8 * i + k] << (8 * k);
      const int64_t offset = (int64_t)cookie + k_dot_offsets;
      for (int k = 0; k < 8; k++) b.cookies.push_back((char)(((uint64_t)offset >> (8 * k)) & 0xff));
      b.last = offset;
    }
    b.types += names.types;
    b.eids += names.eids;
    b.names += names.names;
    b.count += names.count;
    if (b.count) resp.next_offset = (u64)b.last;
  }
  resp.offsets = {b.cookies.data(), (u32)b.cookies.size(), b.count};
  resp.types = {b.types.data(), (u32)b.types.size(), b.count};
  resp.eids = {b.eids.data(), (u32)b.eids.size(), b.count};
  resp.names = {b.names.data(), (u32)b.names.size(), b.count};
  return reply::of(&resp.base);
}

reply meta_role::on_refresh(const request& r) {
  struct refresh_entry_info_msg m = {};
  if (!decode_as(r, m, QELT_OP_REFRESH_ENTRY_INFO, &refresh_entry_info_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad refresh");
  meta_entry e;
  return u32_reply(QELT_OP_REFRESH_ENTRY_INFO_RESP,
                   space_->store.get(m.entry.eid, &e) ? QELT_STATUS_SUCCESS : QELT_STATUS_NOT_EXIST);
}

// The handle of an open: one per open, named by the client, the entry and a counter, so that
// the storage servers find the entry id in it.
static std::string open_handle(meta_space& sp, const meta_entry& e, uint32_t client, uint32_t flags) {
  char buf[96];
  {
    std::lock_guard<std::mutex> g(sp.mu);
    snprintf(buf, sizeof(buf), "%X#%s#%llX", client, e.eid.c_str(), (unsigned long long)++sp.handle_seq);
    sp.handles[buf] = {e.eid, client, flags};
    sp.open_count[e.eid]++;
  }
  // An open that made its file holds a handle only if the file stays (outside mu: the store's
  // lock is never taken under it).
  sp.store.if_rolled_back([&sp, fh = std::string(buf), eid = e.eid] {
    std::lock_guard<std::mutex> g(sp.mu);
    if (!sp.handles.erase(fh)) return;
    auto c = sp.open_count.find(eid);
    if (c != sp.open_count.end() && --c->second == 0) sp.open_count.erase(c);
  });
  return buf;
}

// The owner's open is not held to the mode bits: the client's kernel checked every open against
// them already except the one a create makes (a file of mode 0444 created for writing), and the
// owner could change them at will.
static uint32_t open_checks(const meta_entry& e, uint32_t uid, uint32_t flags) {
  if (uid == e.uid) return QELT_STATUS_SUCCESS;
  uint32_t want = 0;
  if (flags & (CHUNK_OPEN_READ | CHUNK_OPEN_RDWR)) want |= 4;
  if (flags & (CHUNK_OPEN_WRITE | CHUNK_OPEN_RDWR | CHUNK_OPEN_APPEND | CHUNK_OPEN_TRUNC)) want |= 2;
  return may(e, uid, want) ? QELT_STATUS_SUCCESS : QELT_STATUS_PERM_DENIED;
}

reply meta_role::on_lookup(const request& r) {
  struct lookup_msg m = {};
  if (!decode_as(r, m, QELT_OP_LOOKUP, &lookup_msg_ops) || !ei_ok(m.parent))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad lookup");
  const uint32_t uid = r.hdr.uid, intent = m.intent;
  struct lookup_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_LOOKUP_RESP, &lookup_resp_msg_ops);
  resp.create_status = QELT_STATUS_INTERNAL;
  std::string name = text(m.name);
  meta_entry dir, e;
  uint32_t st = meta_store::check_name(m.name.str, m.name.len);
  if (st == QELT_STATUS_SUCCESS && !space_->store.get(m.parent.eid, &dir)) st = QELT_STATUS_NOT_EXIST;
  if (st == QELT_STATUS_SUCCESS && dir.type != ENTRY_TYPE_DIR) st = QELT_STATUS_NOT_DIR;
  if (st == QELT_STATUS_SUCCESS && !may(dir, uid, 1)) st = QELT_STATUS_PERM_DENIED;
  if (st == QELT_STATUS_SUCCESS) st = space_->store.lookup(dir.eid, name, &e);
  resp.lookup_status = st;
  if (intent & LOOKUP_INTENT_CREATE) {
    resp.result_flags |= LOOKUP_RESP_CREATE;
    if (st == QELT_STATUS_NOT_EXIST) {
      if (!may(dir, uid, 3)) {
        resp.create_status = QELT_STATUS_PERM_DENIED;
      } else {
        meta_entry tmpl;
        tmpl.type = type_of_mode(m.mode);
        const new_entry_xattrs x = xattrs_for_new(*space_, dir.eid);
        acl_inherit_result in = inherit_of(x.default_acl, m.mode & 07777, m.umask, tmpl.type);
        tmpl.mode = (m.mode & S_IFMT ? m.mode & S_IFMT : S_IFREG) | in.mode;
        tmpl.uid = m.uid;
        tmpl.gid = m.gid;
        if (tmpl.type != ENTRY_TYPE_DIR) choose_pattern(*space_, x, 0, 0, 0, m.prefer_oss.view, &tmpl);
        resp.create_status = space_->store.create(dir.eid, name, tmpl, &e);
        if (resp.create_status == QELT_STATUS_SUCCESS) store_inherited(*space_, e, in);
      }
    } else if (st == QELT_STATUS_SUCCESS) {
      resp.create_status = (intent & LOOKUP_INTENT_EXCLUSIVE) ? QELT_STATUS_EXISTS : QELT_STATUS_SUCCESS;
    } else {
      resp.create_status = st;
    }
  }
  const bool made = st == QELT_STATUS_NOT_EXIST && resp.create_status == QELT_STATUS_SUCCESS;
  const bool found = st == QELT_STATUS_SUCCESS || made;
  if (found) {
    resp.result_flags |= LOOKUP_RESP_STAT;
    resp.stat = stat_of(*space_, e, made);
  }
  if (intent & LOOKUP_INTENT_REVALIDATE) {
    resp.result_flags |= LOOKUP_RESP_REVALIDATE;
    resp.revalidate_result = found && m.entry.eid && e.eid == m.entry.eid ? 0 : 1;
  }
  std::string fh;
  pattern_out p = pattern_of(*space_, e);
  std::string path_text;
  if (found && e.type != ENTRY_TYPE_DIR && (intent & (LOOKUP_INTENT_OPEN | LOOKUP_INTENT_RO_OPEN))) {
    bool ro = (intent & LOOKUP_INTENT_RO_OPEN) && !(intent & LOOKUP_INTENT_OPEN);
    resp.result_flags |= (ro ? LOOKUP_RESP_RO_OPEN : LOOKUP_RESP_OPEN) | LOOKUP_RESP_PROJECT_ID;
    // A read-only open shares one handle id per client and entry, which no close drops.
    resp.open_status = ro ? open_checks(e, uid, CHUNK_OPEN_READ) : open_checks(e, uid, m.open_value);
    if (resp.open_status == QELT_STATUS_SUCCESS) {
      char buf[64];
      snprintf(buf, sizeof(buf), "%X#%s", m.client_node_id, e.eid.c_str());
      fh = ro ? std::string(buf) : open_handle(*space_, e, m.client_node_id, m.open_value);
    }
    resp.fh_id = {fh.c_str(), (u32)fh.size()};
    resp.pattern_hdr = p.hdr;
    resp.pattern = p.bytes.data();
    resp.path_info.num = 1;
    snprintf(resp.path_info.str, sizeof(resp.path_info.str), "%s", e.eid.c_str());
    resp.project_id = e.project_id;
  }
  std::string parent_eid = dir.eid;
  ei_out out(*space_, e, parent_eid, name);
  if (found) resp.entry = out.ei;
  return reply::of(&resp.base);
}

reply meta_role::on_hard_link(const request& r) {
  struct hard_link_msg m = {};
  if (!decode_as(r, m, QELT_OP_HARD_LINK, &hard_link_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad hard link");
  meta_entry dir;
  uint32_t st = create_checks(*space_, m.new_parent, m.new_name, r.hdr.uid, &dir);
  if (st == QELT_STATUS_SUCCESS) st = space_->store.link(m.entry.eid, dir.eid, text(m.new_name));
  return u32_reply(QELT_OP_HARD_LINK_RESP, st);
}

reply meta_role::on_list_xattr(const request& r) {
  struct list_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_LIST_XATTR, &list_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad list xattr");
  std::vector<std::string> names;
  struct list_xattr_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops);
  resp.status = space_->store.xattr_list(m.entry.eid, &names);
  std::string bytes;
  for (const std::string& n : names) bytes.append(n).push_back('\0');
  resp.names = {bytes.data(), (u32)bytes.size(), (u32)names.size()};
  resp.names_len = (u32)bytes.size();
  return reply::of(&resp.base);
}

reply meta_role::on_get_xattr(const request& r) {
  struct get_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_GET_XATTR, &get_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad get xattr");
  std::string value;
  struct get_xattr_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops);
  resp.status = m.name.len == 0 || m.name.len > 255 ? (uint32_t)QELT_STATUS_RANGE
                                                    : space_->store.xattr_get(m.entry.eid, text(m.name), &value);
  resp.value = {value.data(), (u32)value.size()};
  resp.value_len = (u32)value.size();
  return reply::of(&resp.base);
}

reply meta_role::on_rm_xattr(const request& r) {
  struct rm_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_RM_XATTR, &rm_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rm xattr");
  meta_entry e;
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_NOT_EXIST);
  if (r.hdr.uid != 0 && r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2))
    return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_PERM_DENIED);
  if (m.name.len == 0 || m.name.len > 255) return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_RANGE);
  return u32_reply(QELT_OP_RM_XATTR_RESP, space_->store.xattr_remove(e.eid, text(m.name)));
}

reply meta_role::on_set_xattr(const request& r) {
  struct set_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_SET_XATTR, &set_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad set xattr");
  meta_entry e;
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_NOT_EXIST);
  if (r.hdr.uid != 0 && r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2))
    return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_PERM_DENIED);
  if (m.name.len == 0 || m.name.len > 255 || memchr(m.name.str, '\0', m.name.len))
    return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_RANGE);
  if (m.value.len > k_max_xattr_value) return u32_reply(QELT_OP_SET_XATTR_RESP, 41);
  std::string value(m.value.str ? m.value.str : "", m.value.str ? m.value.len : 0);
  return u32_reply(QELT_OP_SET_XATTR_RESP, space_->store.xattr_set(e.eid, text(m.name), value, m.flags & 3));
}

reply meta_role::on_open(const request& r) {
  struct chunk_open_msg m = {};
  if (!decode_as(r, m, QELT_OP_OPEN_FILE, &chunk_open_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad open");
  meta_entry e;
  struct chunk_open_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_OPEN_FILE_RESP, &chunk_open_resp_msg_ops);
  std::string fh;
  if (!space_->store.get(m.entry.eid, &e)) {
    resp.status = QELT_STATUS_NOT_EXIST;
  } else {
    resp.status = open_checks(e, r.hdr.uid, m.open_flags);
    // An open with the truncate bit cuts the file to 0, as a truncate request would.
    if (resp.status == QELT_STATUS_SUCCESS && (m.open_flags & CHUNK_OPEN_TRUNC) && e.type != ENTRY_TYPE_DIR) {
      space_->cut_chunks(e, 0);
      e.size = 0;
      e.mtime = e.ctime = now_time();
      e.version++;
      resp.status = space_->store.update(e);
    }
    if (resp.status == QELT_STATUS_SUCCESS) fh = open_handle(*space_, e, m.client_node_id, m.open_flags);
  }
  pattern_out p = pattern_of(*space_, e);
  resp.fh_id = {fh.c_str(), (u32)fh.size()};
  resp.path_info.num = 1;
  snprintf(resp.path_info.str, sizeof(resp.path_info.str), "%s", e.eid.c_str());
  resp.pattern_hdr = p.hdr;
  resp.pattern = p.bytes.data();
  resp.base.feature_flags = CHUNK_OPEN_RESP_FLAG_PROJECT_ID;
  resp.project_id = e.project_id;
  resp.file_version = e.version;
  return reply::of(&resp.base);
}

reply meta_role::on_close(const request& r) {
  struct chunk_close_msg m = {};
  if (!decode_as(r, m, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad close");
  std::string fh = text(m.fh_id);
  std::string eid;
  bool last = false;
  bool may_write = false;
  bool set_after_writes = false;
  std::lock_guard<std::mutex> attrs(space_->attrs_mu);
  {
    std::lock_guard<std::mutex> g(space_->mu);
    auto it = space_->handles.find(fh);
    // A close of a handle that is gone already (a retried close) succeeds.
    if (it == space_->handles.end()) return u32_reply(QELT_OP_CLOSE_FILE_RESP, QELT_STATUS_SUCCESS);
    eid = it->second.eid;
    may_write = (it->second.flags & (CHUNK_OPEN_WRITE | CHUNK_OPEN_RDWR | CHUNK_OPEN_APPEND)) != 0;
    space_->handles.erase(it);
    space_->locks.handle_closed(fh);
    auto c = space_->open_count.find(eid);
    if (c != space_->open_count.end() && --c->second == 0) {
      space_->open_count.erase(c);
      last = true;
    }
    // Whether a time set while the file was open came after its last write.
    uint64_t writes = 0;
    set_after_writes = space_->targets->writes_since_watch(eid, &writes) && writes == 0;
    if (last) space_->targets->unwatch(eid);
  }
  meta_entry e;
  if (space_->store.get(eid, &e)) {
    // A handle opened for reading only has written nothing, whatever stripe index it reached.
    if (may_write && m.max_written_idx != k_no_write_idx) {
      e.version++;
      // Writes move the modification time; one set after them (cp -p, tar x) stays.
      if (!set_after_writes) e.mtime = e.ctime = now_time();
      space_->store.update(e);
    }
    if (last && e.nlink == 0) space_->name_removed(e);
  }
  return u32_reply(QELT_OP_CLOSE_FILE_RESP, QELT_STATUS_SUCCESS);
}

reply meta_role::on_bump_ver(const request& r) {
  struct bump_file_ver_msg m = {};
  if (!decode_as(r, m, QELT_OP_BUMP_FILE_VER, &bump_file_ver_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad bump");
  meta_entry e;
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_BUMP_FILE_VER_RESP, QELT_STATUS_NOT_EXIST);
  e.version++;
  return u32_reply(QELT_OP_BUMP_FILE_VER_RESP, space_->store.update(e));
}

reply meta_role::on_get_ver(const request& r) {
  struct get_file_ver_msg m = {};
  if (!decode_as(r, m, QELT_OP_GET_FILE_VER, &get_file_ver_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad get ver");
  meta_entry e;
  struct get_file_ver_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_FILE_VER_RESP, &get_file_ver_resp_msg_ops);
  if (space_->store.get(m.entry.eid, &e))
    resp.file_version = e.version;
  else
    resp.status = QELT_STATUS_NOT_EXIST;
  return reply::of(&resp.base);
}

reply meta_role::on_flock(const request& r) { return locks_->on_request(r); }

reply meta_role::on_refresh_etag(const request& r) {
  struct refresh_etag_msg m = {};
  if (!decode_as(r, m, QELT_OP_REFRESH_ETAG, &refresh_etag_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad etag");
  meta_entry e;
  struct refresh_etag_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_REFRESH_ETAG_RESP, &refresh_etag_resp_msg_ops);
  if (space_->store.get(m.entry.eid, &e))
    resp.size = space_->file_size(e, nullptr);
  else
    resp.status = QELT_STATUS_NOT_EXIST;
  return reply::of(&resp.base);
}

}  // namespace devcluster
