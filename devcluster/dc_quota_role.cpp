// devcluster's project-quota, QoS and SLA role.
#include "devcluster/quota_role.h"

namespace devcluster {

// Serves project quota and QoS requests from two in-memory lists, filled by description lines or
// by requests, and asks clients for their SLA counters over UDP. Quota usage is not tracked as
// files change: recount_locked walks the attached namespace before the quotas are reported. For
// QoS, clients report usage, and the reply gives each its part of the limits, by a fixed percent
// or split among recent reporters. The lists and maps are shared by handlers and commands under
// mu_, so the helpers that change them expect the caller to hold it.
static bool quota_eid_eq(const entry_id_u32& a, const entry_id_u32& b) {
  return a.first == b.first && a.last == b.last && a.middle == b.middle;
}

// The handlers capture this, so the role must outlive their use by the server. Both renames share
// on_rename, where the flag selects the list.
void quota_role::attach(server& srv) {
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

// Blank and '#' lines succeed without effect. mu_ is held to the end, as put_quota and put_qos
// need, so nothing called from here may lock it again; that is why master_ is set directly.
bool quota_role::command(const std::string& line, std::string* err) {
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
  if (word == "projquota_rm" || word == "qos_rm") {
    std::string eid_text;
    struct entry_id_u32 eid;
    if (!(in >> eid_text) || convert_entry_id_to_u32(eid_text.c_str(), &eid) != 0) return fail(err, "bad entry id");
    // One generic lambda serves both lists, whose element types differ. It erases the first match
    // and returns at once, so the shifted indexes are not used.
    auto drop = [&](auto& list) {
      for (size_t i = 0; i < list.size(); i++)
        if (quota_eid_eq(list[i].eid, eid)) {
          list.erase(list.begin() + (long)i);
          return true;
        }
      return false;
    };
    // The error text is set only when nothing was erased, since fail runs only after drop returns
    // false.
    return (word == "projquota_rm" ? drop(quotas_) : drop(qos_)) || fail(err, "no such entry");
  }
  if (word != "projquota" && word != "qos") return fail(err, "unknown line: " + word);
  std::string eid_text, path;
  struct entry_id_u32 eid = {};
  if (!(in >> eid_text >> path) || path[0] != '/') return fail(err, "bad entry id or path");
  // With a namespace attached, "-" means that the directory is found by its path later; eid stays
  // zero until then. Without one, "-" goes through the normal id conversion.
  const bool lookup = eid_text == "-" && space_;
  if (!lookup && convert_entry_id_to_u32(eid_text.c_str(), &eid) != 0) return fail(err, "bad entry id or path");
  if (word == "projquota") {
    quota_entry q = {eid, path, 0, 0, 0, 0, 0, 0};
    q.by_path = lookup;
    // Only the two limits are required. Usage and project numbers that the line leaves out stay 0,
    // and project 0 is what recount_locked takes as not yet numbered.
    if (!(in >> q.inode_limit >> q.byte_limit)) return fail(err, "projquota wants two limits");
    in >> q.inodes_used >> q.bytes_used >> q.project_id >> q.parent_project_id;
    put_quota(q);
    return true;
  }
  qos_entry q = {eid, path, 0, 0, 0, 0, 0, 0, 0};
  q.by_path = lookup;
  if (!(in >> q.read_bps >> q.write_bps >> q.total_bps >> q.read_iops >> q.write_iops >> q.total_iops >> q.qps))
    return fail(err, "qos wants seven values");
  put_qos(q);
  return true;
}

// These are the lines load_file applies from a description file; it passes over the others,
// removals included.
bool quota_role::is_own_statement(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return false;
  return word == "projquota" || word == "qos" || word == "qos_share" || word == "master";
}

// Stops at the first bad line, and the lines before it stay in effect because each is applied at
// once. The reported number counts skipped lines too, so it matches the file.
bool quota_role::load_file(const std::string& file, std::string* err) {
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

void quota_role::set_master(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  master_ = on;
}

// The pointer is kept, not owned, so the space must outlive its use here. Attach it before loading
// lines with "-" as entry id, because command decides at parsing time whether a path lookup is
// possible.
void quota_role::attach_namespace(meta_space* space) {
  std::lock_guard<std::mutex> g(mu_);
  space_ = space;
}

// The copy is taken after a recount, so it carries current usage and project numbers.
std::vector<quota_entry> quota_role::quotas() {
  std::lock_guard<std::mutex> g(mu_);
  recount_locked();
  return quotas_;
}

// The directory at path, walked from the root; false when a component is missing.
static bool quota_lookup_path(meta_store& store, const std::string& path, meta_entry* out) {
  if (!store.get(ROOT_ENTRY_ID, out)) return false;
  // Empty parts are skipped, so "/a/b", "/a/b/" and "//a/b" lead to the same entry, and "/" gives
  // the root itself.
  std::istringstream parts(path);
  for (std::string name; std::getline(parts, name, '/');) {
    if (name.empty()) continue;
    meta_entry next;
    if (store.lookup(out->eid, name, &next) != QELT_STATUS_SUCCESS) return false;
    *out = next;
  }
  return true;
}

// The common form begins and ends with '/': "/a/b" becomes "/a/b/", and "/" stays "/". The closing
// '/' makes prefix tests respect whole names, so "/a/" is no prefix of "/ab/".
static std::string quota_dir_path(const std::string& path) {
  std::string out = "/";
  std::istringstream parts(path);
  for (std::string name; std::getline(parts, name, '/');)
    if (!name.empty()) out += name + "/";
  return out;
}

// A directory path and everything below it take the new prefix. The paths are compared in one
// form (the client sends them with a trailing '/', a description line may not); the record keeps
// its own form.
static bool quota_rename_prefix(std::string& path, const std::string& from, const std::string& to) {
  // An empty prefix would become "/" in the common form and match every path.
  if (from.empty()) return false;
  const std::string mine = quota_dir_path(path), old = quota_dir_path(from);
  if (mine.compare(0, old.size(), old) != 0) return false;
  // For path "/a/b", from "/a/" and to "/c", mine is "/a/b/" and old is "/a/", which gives "/c/" +
  // "b/" = "/c/b/". As the record had no closing '/', the next line cuts it to "/c/b".
  std::string moved = quota_dir_path(to) + mine.substr(old.size());
  if (moved.size() > 1 && path.back() != '/') moved.pop_back();
  path = moved;
  return true;
}

namespace {
// dirs, entries and bytes all refer to positions in quotas, so that vector must not grow, shrink
// or be reordered while a walk runs.
struct quota_walk {
  meta_space* space;
  std::map<std::string, size_t> dirs;  // quota directory entry id -> index
  std::vector<quota_entry>* quotas;
  std::vector<u64> entries, bytes;
};
}  // namespace

// Counts every entry below dir on each enclosing project (chain: their indexes) and gives each
// entry the project of its nearest quota directory.
static void quota_count_below(quota_walk& w, const std::string& dir, std::vector<size_t>& chain, int depth) {
  // Bounds the recursion; entries below this depth are not counted.
  if (depth > 4096) return;
  int64_t cookie = 0;
  // Reads the directory in pages of up to 256 entries, each page continuing from the cookie of the
  // last entry seen. An empty page or a failed listing ends it.
  for (;;) {
    std::vector<meta_dirent> page;
    if (w.space->store.list(dir, cookie, 256, &page) != QELT_STATUS_SUCCESS || page.empty()) return;
    for (const meta_dirent& d : page) {
      cookie = d.cookie;
      meta_entry e;
      if (!w.space->store.get(d.eid, &e)) continue;
      // Entries that are not regular files count as one inode with no bytes.
      const u64 size = e.type == ENTRY_TYPE_REG ? w.space->file_size(e, nullptr) : 0;
      // Runs before the entry's own quota joins the chain, so a quota directory counts for the
      // projects around it but not for itself. With quotas on /a and /a/b and one file in /a/b, /a
      // gets 2 entries and /a/b gets 1.
      for (size_t i : chain) {
        w.entries[i]++;
        w.bytes[i] += size;
      }
      auto q = w.dirs.find(e.eid);
      // From here the entry belongs to its own quota, so the directory itself carries the project
      // number that its contents get.
      if (q != w.dirs.end()) chain.push_back(q->second);
      const u64 project = chain.empty() ? 0 : (*w.quotas)[chain.back()].project_id;
      // Only a changed number is written back, which spares the store an update per entry on every
      // recount.
      if (e.project_id != project) {
        e.project_id = project;
        w.space->store.update(e);
      }
      if (e.type == ENTRY_TYPE_DIR) quota_count_below(w, e.eid, chain, depth + 1);
      // Restores the chain for the next sibling, which lies outside this quota.
      if (q != w.dirs.end()) chain.pop_back();
    }
  }
}

// The caller holds mu_. The steps depend on their order: projects are numbered first, because both
// the parent search and the walk copy those numbers, and paths are resolved before the walk, which
// recognises quota directories by entry id.
void quota_role::recount_locked() {
  // Without a quota there is nothing to count, and no reason to walk the whole namespace (every
  // client asks again every few seconds).
  if (!space_ || quotas_.empty()) return;
  quota_walk w;
  w.space = space_;
  w.quotas = &quotas_;
  u64 next = 1;
  // Starts above the highest number in use, so new ones cannot collide: with projects 0, 7 and 0,
  // the two unnumbered quotas get 8 and 9.
  for (const quota_entry& q : quotas_) next = std::max(next, q.project_id + 1);
  for (size_t i = 0; i < quotas_.size(); i++) {
    quota_entry& q = quotas_[i];
    if (q.project_id == 0) q.project_id = next++;
    meta_entry e;
    q.found = true;
    // Resolved anew on each recount, since the directory at that path may have appeared, vanished
    // or been replaced since the last one.
    if (q.by_path) {
      q.found = quota_lookup_path(space_->store, q.path, &e) && e.type == ENTRY_TYPE_DIR;
      if (q.found) convert_entry_id_to_u32(e.eid.c_str(), &q.eid);
    }
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&q.eid, text);
    // A quota whose directory is missing stays out of the map, so nothing is counted on it and its
    // usage becomes 0.
    if (q.found) w.dirs[text] = i;
  }
  // The parent project: that of the longest quota path enclosing this one.
  for (quota_entry& q : quotas_) {
    const std::string mine = quota_dir_path(q.path);
    size_t best = 0;
    // Cleared first, so that a quota whose enclosing one was removed does not keep the old parent.
    q.parent_project_id = 0;
    for (const quota_entry& o : quotas_) {
      const std::string theirs = quota_dir_path(o.path);
      // Skips the quota itself, missing directories, and paths that are not strictly above this
      // one.
      if (&o == &q || !o.found || theirs.size() >= mine.size() || mine.compare(0, theirs.size(), theirs) != 0) continue;
      // The longest match is the nearest: for /a/b/c, "/a/" has length 3 and "/a/b/" has 5, so
      // /a/b becomes the parent.
      if (theirs.size() > best) {
        best = theirs.size();
        q.parent_project_id = o.project_id;
      }
    }
  }
  w.entries.assign(quotas_.size(), 0);
  w.bytes.assign(quotas_.size(), 0);
  std::vector<size_t> chain;
  // The walk visits only what lies below the root, so a quota on the root itself has to be put on
  // the chain here.
  if (w.dirs.count(ROOT_ENTRY_ID)) chain.push_back(w.dirs[ROOT_ENTRY_ID]);
  quota_count_below(w, ROOT_ENTRY_ID, chain, 0);
  for (size_t i = 0; i < quotas_.size(); i++) {
    quotas_[i].inodes_used = w.entries[i];
    quotas_[i].bytes_used = w.bytes[i];
  }
}

// One line per quota, with usage before the limit in each pair; "-" replaces the entry id when the
// directory was not found.
std::string quota_role::quota_text() {
  std::lock_guard<std::mutex> g(mu_);
  recount_locked();
  std::ostringstream out;
  for (const quota_entry& q : quotas_) {
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&q.eid, text);
    out << (q.found ? text : "-") << " " << q.path << " project " << q.project_id << " parent " << q.parent_project_id
        << " inodes " << q.inodes_used << "/" << q.inode_limit << " bytes " << q.bytes_used << "/" << q.byte_limit
        << "\n";
  }
  return out.str();
}

// Accepts more than command does: "quota" and "sla" would be refused there as unknown lines, so a
// caller has to handle those two itself.
bool quota_role::is_command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return false;
  return is_own_statement(line) || word == "projquota_rm" || word == "qos_rm" || word == "quota" || word == "sla";
}

// Counters are printed in pairs in the order they are stored. The latency_rate and sizes_rate
// figures are left out of the text.
std::string quota_role::sla_text(u32 client_id, const sla_answer& ans) {
  std::ostringstream out;
  for (const sla_record& r : ans.records) {
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&r.eid, text);
    out << "client " << client_id << " " << text << " " << r.path << " bytes " << r.counters[0] << "/" << r.counters[1]
        << " ops " << r.counters[2] << "/" << r.counters[3] << " rate " << r.counters[4] << "/" << r.counters[5] << " "
        << r.counters[6] << "/" << r.counters[7] << " latency";
    for (u32 i = 0; i < SLA_BUCKET_COUNT; i++) out << " " << r.latency[i][0] << "/" << r.latency[i][1];
    out << " sizes";
    for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) out << " " << r.sizes[i][0] << "/" << r.sizes[i][1];
    out << "\n";
  }
  return out.str();
}

std::vector<qos_entry> quota_role::qos() const {
  std::lock_guard<std::mutex> g(mu_);
  return qos_;
}

// Gives the client's latest report, as each new one replaces the last; empty if the client has not
// reported.
std::vector<qos_usage> quota_role::usage_of(u32 num_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = usage_.find(num_id);
  return it == usage_.end() ? std::vector<qos_usage>{} : it->second;
}

// Sends one request and gathers datagrams until the answer is complete or a receive gives nothing.
// The timeout applies to each receive, so the whole call can take longer. A false complete in the
// result means the answer is partial or absent. It uses no shared state and so takes no lock.
sla_answer quota_role::sla_query(const char* addr, u16 port, u32 scope, const entry_id_u32* eid, int timeout_ms,
                                 const char* from) {
  sla_answer ans;
  ans.scope = scope;
  uint8_t to[16];
  bool v6 = false;
  // Only IPv4 is served here; other addresses return an empty, incomplete answer.
  if (!mgr_net::addr_bytes(addr, to, &v6) || v6) return ans;
  int fd = mgr_net::udp_open_bound(from);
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

// Adds one datagram to the answer. One with another op code or an undecodable payload leaves ans
// untouched, so sla_query simply keeps waiting.
bool quota_role::take_sla_answer(const char* data, size_t len, sla_answer* ans) {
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
    for (u32 i = 0; i < SLA_BUCKET_COUNT; i++) {
      out.latency[i][0] = r->sla_bucket_1[i].val1;
      out.latency[i][1] = r->sla_bucket_1[i].val2;
      out.latency_rate[i][0] = r->sla_bucket_2[i].val1;
      out.latency_rate[i][1] = r->sla_bucket_2[i].val2;
    }
    for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) {
      out.sizes[i][0] = r->io_pattern_bucket_1[i].val1;
      out.sizes[i][1] = r->io_pattern_bucket_1[i].val2;
      out.sizes_rate[i][0] = r->io_pattern_bucket_2[i].val1;
      out.sizes_rate[i][1] = r->io_pattern_bucket_2[i].val2;
    }
    // The text is copied because the record is freed just below; a record without a path gets an
    // empty one.
    out.path = r->path ? r->path : "";
    ans->records.push_back(out);
    sla_reply_record_free(r);
  }
  plist_uninit(&recs);
  // A full batch means that more may follow, and a shorter one is the last. If the total is an
  // exact multiple of the batch size, only a further shorter batch, possibly an empty one,
  // completes the answer.
  if (ans->batches.back() < SLA_RESP_MAX_RECORDS) ans->complete = true;
  return ok;
}

// Returns false so that callers can set the message and leave in one statement; err may be null.
bool quota_role::fail(std::string* err, const std::string& why) {
  if (err) *err = why;
  return false;
}

// Entries named by path are the same entry when their paths are.
template <typename E>
static bool quota_same_entry(const E& a, const E& b) {
  // Ids cannot be compared here: two paths not yet resolved both hold a zero id and would look the
  // same. A record named by path never equals one named by id.
  if (a.by_path || b.by_path) return a.by_path == b.by_path && a.path == b.path;
  return quota_eid_eq(a.eid, b.eid);
}

void quota_role::put_quota(const quota_entry& q) {
  for (auto& e : quotas_)
    if (quota_same_entry(e, q)) {
      // A project keeps its number when its limits change.
      const u64 project = e.project_id;
      // Replaces the whole record, usage included; the old project number comes back only if the
      // new line gave none.
      e = q;
      if (e.project_id == 0) e.project_id = project;
      return;
    }
  quotas_.push_back(q);
}

// As put_quota, with the caller holding mu_, but there is no number to preserve, so the new record
// simply replaces the old.
void quota_role::put_qos(const qos_entry& q) {
  for (auto& e : qos_)
    if (quota_same_entry(e, q)) {
      e = q;
      return;
    }
  qos_.push_back(q);
}

reply quota_role::int_reply(u16 op, u32 value) {
  struct net_msg_int m;
  net_msg_int_init(&m, op, value);
  return reply::of(&m.base);
}

// The receiving side of the request: decoding is real and encoding a stub, since this role only
// reads such messages. The table is static because messages refer to it by pointer.
const struct msg_ops* quota_role::get_projquota_peer_ops() {
  static const struct msg_ops ops = {
      .encode_payload = _msg_encode_dummy,
      .decode_payload = get_projquota_info_msg_peer_decode_payload,
      .process = msg_processing,
      .get_feature_mask = msg_get_feature_mask,
  };
  return &ops;
}

// The reverse of the request table: this role only sends the response, so decoding is the stub.
const struct msg_ops* quota_role::projquota_resp_peer_ops() {
  static const struct msg_ops ops = {
      .encode_payload = get_projquota_info_resp_peer_encode_payload,
      .decode_payload = _msg_decode_dummy,
      .process = msg_processing,
      .get_feature_mask = msg_get_feature_mask,
  };
  return &ops;
}

const struct msg_ops* quota_role::get_qos_peer_ops() {
  static const struct msg_ops ops = {
      .encode_payload = _msg_encode_dummy,
      .decode_payload = get_qos_info_msg_peer_decode_payload,
      .process = msg_processing,
      .get_feature_mask = msg_get_feature_mask,
  };
  return &ops;
}

const struct msg_ops* quota_role::qos_resp_peer_ops() {
  static const struct msg_ops ops = {
      .encode_payload = get_qos_info_resp_peer_encode_payload,
      .decode_payload = _msg_decode_dummy,
      .process = msg_processing,
      .get_feature_mask = msg_get_feature_mask,
  };
  return &ops;
}

// Changes nothing but what the recount refreshes. Quotas whose directory is missing are left out
// of the reply.
reply quota_role::on_get_projquota(const request& r) {
  struct get_projquota_info_msg req;
  if (!decode_req(r, &req, QELT_OP_GET_PROJQUOTA, get_projquota_peer_ops()))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return reply::generic(QELT_GENERIC_MGR_NOT_MASTER, "not master");
  recount_locked();
  std::vector<struct projquota_data> recs;
  for (auto& q : quotas_) {
    if (!q.found) continue;
    // The record borrows the characters of q.path, so mu_ must stay held until the reply is
    // encoded.
    recs.push_back({q.project_id, q.inodes_used, q.inode_limit, q.bytes_used, q.byte_limit, 0, 0, q.eid,
                    q.parent_project_id, const_cast<char*>(q.path.c_str())});
  }
  struct plist list;
  plist_init(&list);
  // Linked only once recs is full, because a growing vector moves its elements and would leave the
  // list with stale pointers.
  for (auto& d : recs) plist_add_tail(&list, &d);
  struct get_projquota_info_resp resp = {};
  msg_init(&resp.base, QELT_OP_GET_PROJQUOTA_RESP, projquota_resp_peer_ops());
  resp.inode_data_valid = true;
  resp.space_data_valid = true;
  resp.recs_src = &list;
  // Encoding reads the list through recs_src, so it has to come before the list is released.
  reply out = reply::of(&resp.base);
  plist_uninit(&list);
  return out;
}

// For a known entry id only the path changes and the limits stay, so repeating a request adds no
// duplicate. A new entry starts with zero limits and project 0, which the next recount replaces
// with a number.
reply quota_role::on_set_projquota(const request& r) {
  struct set_projquota_info_msg req;
  if (!decode_req(r, &req, QELT_OP_SET_PROJQUOTA, &AddProjectQuotaInfo_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return int_reply(QELT_OP_SET_PROJQUOTA_RESP, QELT_STATUS_MGR_NOT_MASTER);
  for (auto& q : quotas_)
    if (quota_eid_eq(q.eid, req.eid)) {
      q.path = text_of(req.path);
      return int_reply(QELT_OP_SET_PROJQUOTA_RESP, 0);
    }
  quotas_.push_back({req.eid, text_of(req.path), 0, 0, 0, 0, 0, 0});
  return int_reply(QELT_OP_SET_PROJQUOTA_RESP, 0);
}

reply quota_role::on_rm_projquota(const request& r) {
  struct rm_projquota_info_msg req;
  if (!decode_req(r, &req, QELT_OP_RM_PROJQUOTA, &rm_projquota_info_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return int_reply(QELT_OP_RM_PROJQUOTA_RESP, QELT_STATUS_MGR_NOT_MASTER);
  for (size_t i = 0; i < quotas_.size(); i++)
    if (quota_eid_eq(quotas_[i].eid, req.eid)) {
      quotas_.erase(quotas_.begin() + (long)i);
      return int_reply(QELT_OP_RM_PROJQUOTA_RESP, 0);
    }
  return int_reply(QELT_OP_RM_PROJQUOTA_RESP, QELT_STATUS_NOT_EXIST);
}

// Quotas are resolved by recount_locked, but QoS entries named by path are resolved here, on each
// request.
reply quota_role::on_get_qos(const request& r) {
  struct get_qos_info_msg req;
  if (!decode_req(r, &req, QELT_OP_GET_QOS, get_qos_peer_ops()))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return reply::generic(QELT_GENERIC_MGR_NOT_MASTER, "not master");
  std::vector<struct qos_data> recs;
  for (auto& q : qos_) {
    // The result is stored in the entry itself, and on_qos_client_info relies on it without
    // looking the path up again. by_path is set only with a namespace attached, so space_ is used
    // unchecked and must stay attached.
    if (q.by_path) {
      meta_entry e;
      q.found = quota_lookup_path(space_->store, q.path, &e) && e.type == ENTRY_TYPE_DIR;
      if (q.found) convert_entry_id_to_u32(e.eid.c_str(), &q.eid);
    }
    if (!q.found) continue;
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

// Works like on_set_projquota: a known id gets only a new path, and a new entry starts with all
// seven limits at 0.
reply quota_role::on_set_qos(const request& r) {
  struct set_qos_info_msg req;
  if (!decode_req(r, &req, QELT_OP_SET_QOS, &AddQosInfo_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return int_reply(QELT_OP_SET_QOS_RESP, QELT_STATUS_MGR_NOT_MASTER);
  for (auto& q : qos_)
    if (quota_eid_eq(q.eid, req.eid)) {
      q.path = text_of(req.path);
      return int_reply(QELT_OP_SET_QOS_RESP, 0);
    }
  qos_.push_back({req.eid, text_of(req.path), 0, 0, 0, 0, 0, 0, 0});
  return int_reply(QELT_OP_SET_QOS_RESP, 0);
}

reply quota_role::on_rm_qos(const request& r) {
  struct rm_qos_info_msg req;
  if (!decode_req(r, &req, QELT_OP_RM_QOS, &RmQosInfo_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return int_reply(QELT_OP_RM_QOS_RESP, QELT_STATUS_MGR_NOT_MASTER);
  for (size_t i = 0; i < qos_.size(); i++)
    if (quota_eid_eq(qos_[i].eid, req.eid)) {
      qos_.erase(qos_.begin() + (long)i);
      return int_reply(QELT_OP_RM_QOS_RESP, 0);
    }
  return int_reply(QELT_OP_RM_QOS_RESP, QELT_STATUS_NOT_EXIST);
}

// Report and answer in one exchange: the client sends its usage per entry and receives the limits
// it may use now.
reply quota_role::on_qos_client_info(const request& r) {
  struct get_qos_client_info_msg req;
  if (!decode_req(r, &req, QELT_OP_GET_QOS_CLIENT_INFO, &get_qos_client_info_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return reply::generic(QELT_GENERIC_MGR_NOT_MASTER, "not master");
  std::vector<qos_usage> used;
  // The usage records are still raw bytes in the request; each is three 32-bit id parts in the
  // order first, last, middle, then seven 64-bit figures, 68 bytes in all.
  struct decode_ctx ctx = decode_ctx_of(req.view.start, req.view.bytes);
  for (u32 i = 0; i < req.view.count; i++) {
    qos_usage u = {};
    u64 v[7];
    bool ok = decode_u32(&ctx, &u.eid.first) && decode_u32(&ctx, &u.eid.last) && decode_u32(&ctx, &u.eid.middle);
    for (int k = 0; k < 7 && ok; k++) ok = decode_u64(&ctx, &v[k]);
    // Returns before anything is stored, so a damaged report leaves the client's previous one in
    // place.
    if (!ok) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad usage record");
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
  const auto now = std::chrono::steady_clock::now();
  for (const qos_usage& u : used) {
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&u.eid, text);
    // Remembers when each client last reported on an entry; grant_locked counts the sharers from
    // these times.
    reported_[text][req.num_id] = now;
  }
  std::vector<struct qos_data> recs;
  for (auto& q : qos_) {
    if (!q.found) continue;
    const u32 c = req.num_id;
    recs.push_back({q.eid, (s64)grant_locked(q.read_bps, c, q.eid), (s64)grant_locked(q.write_bps, c, q.eid),
                    (s64)grant_locked(q.total_bps, c, q.eid), (s64)grant_locked(q.read_iops, c, q.eid),
                    (s64)grant_locked(q.write_iops, c, q.eid), (s64)grant_locked(q.total_iops, c, q.eid),
                    (s64)grant_locked(q.qps, c, q.eid), nullptr});
  }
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

// The caller holds mu_. A limit of 0 or less gives 0. A configured percent takes precedence and
// ignores how many clients are active.
u64 quota_role::grant_locked(s64 limit, u32 client, const entry_id_u32& eid) const {
  if (limit <= 0) return 0;
  auto sh = shares_.find(client);
  // Splitting off the remainder keeps the product from overflowing on large limits without losing
  // precision: 250 at 30 percent is 2 * 30 + 50 * 30 / 100 = 75.
  if (sh != shares_.end()) return (u64)limit / 100 * sh->second + (u64)limit % 100 * sh->second / 100;
  char text[ENTRY_ID_STR_LEN];
  entry_id_u32_to_str(&eid, text);
  u64 sharing = 1;  // the asking client
  auto it = reported_.find(text);
  if (it != reported_.end()) {
    // Only clients that reported on this entry within the last three seconds share it. Older times
    // stay in the map but do not count.
    const auto since = std::chrono::steady_clock::now() - std::chrono::seconds(3);
    for (const auto& [id, when] : it->second)
      if (id != client && when >= since) sharing++;
  }
  // The asking client is counted once whether or not it reported, so the divisor is at least 1.
  // With two other recent clients, a limit of 1000 gives 333.
  return (u64)limit / sharing;
}

// Both rename requests have the same layout, so the flag picks the op code, the decoder and the
// list.
reply quota_role::on_rename(const request& r, u16 reply_op, bool projquota) {
  struct rename_path_msg req = {};
  msg_init(&req.base, projquota ? QELT_OP_RENAME_PROJQUOTA : QELT_OP_RENAME_QOS,
           projquota ? &rename_projquota_msg_ops : &rename_qos_msg_ops);
  if (!r.decode(&req.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad request");
  std::lock_guard<std::mutex> g(mu_);
  if (!master_) return int_reply(reply_op, QELT_STATUS_MGR_NOT_MASTER);
  const std::string from = text_of(req.old_path), to = text_of(req.new_path);
  u32 renamed = 0;
  if (projquota) {
    // Adds 1 for each changed path. Renaming /a to /c moves the quotas on /a and /a/b alike, and
    // one change is enough for success.
    for (auto& q : quotas_) renamed += quota_rename_prefix(q.path, from, to);
  } else {
    for (auto& q : qos_) renamed += quota_rename_prefix(q.path, from, to);
  }
  return int_reply(reply_op, renamed ? 0 : QELT_STATUS_NOT_EXIST);
}

}  // namespace devcluster
