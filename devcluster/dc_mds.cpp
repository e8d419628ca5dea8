// devcluster's metadata server role: the namespace its servers share (store, handles, sequence
// numbers, test faults) and the route of each request: its numbering, the answer kept for a
// resend, the locks an open or a removal takes. Each request is decoded with the message code
// that the client encodes with, checked (names, entry ids, permissions from the header uid)
// before anything is written, and answered with the reply the client decodes; the handlers are
// in dc_mds_names.cpp (namespace), dc_mds_open.cpp (lookups, opens and closes),
// dc_mds_listing.cpp (listings) and dc_mds_attrs.cpp (attributes, extended attributes, links).
#include "devcluster/dc_mds.h"

#include <algorithm>
#include <optional>

#include "devcluster/dc_mds_internal.h"

namespace devcluster {

using namespace mds_shared;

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

}  // namespace devcluster
