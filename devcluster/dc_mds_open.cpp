// devcluster's metadata server: lookups with their intents (revalidate, create, open), opens
// and closes with the handles they count, file versions, the etag refresh and file locks. A
// handle names the client, the entry and a counter; the last close of an entry without names
// removes it.
#include "devcluster/dc_mds_internal.h"

namespace devcluster {

using namespace mds_shared;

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
