// devcluster's store: the entries table, one row per entry with its attributes and stripe
// pattern, and the cache of entries read, which a change reaches only when it commits.
#include "devcluster/dc_meta_store_internal.h"
#include "source/common/storage/pattern_stripe.h"

namespace devcluster {

using namespace store_shared;

// Keeps the rows of the entries table and serves reads from memory where it can. load looks first
// in the open transaction's changes, then in the cache, then in the table. store and erase write
// the table and take the cached copy out at once; inside a transaction the new state waits in
// txn_changes_, outside one store caches it directly. These helpers take no lock, so they rely on
// their caller holding mu_, which the public calls here lock first.
void meta_store::cache_put(const std::string& eid, const std::optional<meta_entry>& e) {
  if (!e) {
    entries_.erase(eid);
    return;
  }
  if (entries_.size() >= k_cached_entries) entries_.clear();
  entries_[eid] = *e;
}

bool meta_store::load(const std::string& eid, meta_entry* out) {
  if (in_txn_) {
    auto changed = txn_changes_.find(eid);
    if (changed != txn_changes_.end()) {
      // A nullopt is the mark that erase left: the entry is gone for this transaction, so neither
      // the cache nor the table is asked.
      if (!changed->second) return false;
      *out = *changed->second;
      return true;
    }
  }
  auto hit = entries_.find(eid);
  if (hit != entries_.end()) {
    *out = hit->second;
    return true;
  }
  std::string sql = std::string("SELECT ") + k_cols + " FROM entries WHERE eid = ?";
  stmt q(this, sql.c_str());
  q.text(eid);
  if (!q.row()) return false;
  meta_entry e;
  e.eid = q.str(0);
  e.type = (uint32_t)q.i(1);
  e.mode = (uint32_t)q.i(2);
  e.uid = (uint32_t)q.i(3);
  e.gid = (uint32_t)q.i(4);
  e.nlink = (uint32_t)q.i(5);
  e.size = (uint64_t)q.i(6);
  e.atime = {q.i(7), q.i(8)};
  e.mtime = {q.i(9), q.i(10)};
  e.ctime = {q.i(11), q.i(12)};
  e.btime = {q.i(13), q.i(14)};
  e.version = (uint64_t)q.i(15);
  e.project_id = (uint64_t)q.i(16);
  e.stripe_type = (uint32_t)q.i(17);
  e.chunk_size = (uint32_t)q.i(18);
  e.targets = targets_parse((const char*)sqlite3_column_text(q.s, 19));
  // Only committed rows are cached: one read inside a transaction may see its own changes.
  if (!in_txn_) cache_put(eid, e);
  *out = std::move(e);
  return true;
}

// Writes the whole row. One chain of binds serves both statements: eid is the first of 20 values
// in the INSERT and the last in the UPDATE, with the other 19 in the same order. An UPDATE that
// finds no row still returns true, so a caller that needs the entry to exist must load it first.
bool meta_store::store(const meta_entry& e, bool insert) {
  std::string sql = insert ? std::string("INSERT INTO entries (") + k_cols +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                           // The id is not set again: that would rewrite its index entry too.
                           : "UPDATE entries SET type = ?, mode = ?, uid = ?, gid = ?, nlink = ?, size = ?, "
                             "atime_s = ?, atime_ns = ?, mtime_s = ?, mtime_ns = ?, ctime_s = ?, ctime_ns = ?, "
                             "btime_s = ?, btime_ns = ?, version = ?, project_id = ?, stripe_type = ?, "
                             "chunk_size = ?, targets = ? WHERE eid = ?";
  stmt q(this, sql.c_str());
  if (insert) q.text(e.eid);
  q.bind(e.type).bind(e.mode).bind(e.uid).bind(e.gid).bind(e.nlink).bind((int64_t)e.size);
  q.bind(e.atime.sec).bind(e.atime.nsec).bind(e.mtime.sec).bind(e.mtime.nsec).bind(e.ctime.sec).bind(e.ctime.nsec);
  q.bind(e.btime.sec).bind(e.btime.nsec).bind((int64_t)e.version).bind((int64_t)e.project_id).bind(e.stripe_type);
  q.bind(e.chunk_size).text(targets_text(e.targets));
  if (!insert) q.text(e.eid);
  // Taken out before the write runs, so a write that fails or is rolled back later leaves no
  // cached row that differs from the table.
  entries_.erase(e.eid);
  if (!q.run()) return false;
  if (!insert && sqlite3_changes(db_) == 0) return true;  // no such row: nothing to cache
  if (in_txn_)
    txn_changes_[e.eid] = e;
  else
    cache_put(e.eid, e);
  return true;
}

bool meta_store::erase(const std::string& eid) {
  entries_.erase(eid);
  // Marked before the deletes run: if one fails, the caller leaves without committing and the
  // transaction's end discards the mark.
  if (in_txn_) txn_changes_[eid] = std::nullopt;
  stmt d1(this, "DELETE FROM entries WHERE eid = ?");
  d1.text(eid);
  stmt d2(this, "DELETE FROM xattrs WHERE eid = ?");
  d2.text(eid);
  return d1.run() && d2.run();
}

bool meta_store::get(const std::string& eid, meta_entry* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return db_ && load(eid, out);
}

// Saves the caller's attributes, version included, but keeps the type and stripe pattern of the
// current row. The dirents rows hold a copy of the type, so changing it here would make the two
// disagree; targets change through move_targets.
uint32_t meta_store::update(const meta_entry& e) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry cur;
  if (!load(e.eid, &cur)) return QELT_STATUS_NOT_EXIST;
  meta_entry n = e;
  n.type = cur.type;
  n.stripe_type = cur.stripe_type;
  n.chunk_size = cur.chunk_size;
  n.targets = cur.targets;
  return store(n, false) ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

uint32_t meta_store::move_targets(const std::string& eid, const std::vector<uint16_t>& targets) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry cur;
  if (!load(eid, &cur)) return QELT_STATUS_NOT_EXIST;
  if (cur.type != ENTRY_TYPE_REG) return QELT_STATUS_INVALID;
  cur.targets = targets;
  cur.version++;
  return store(cur, false) ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

void meta_store::drop(const std::string& eid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  stmt has(this, "SELECT 1 FROM dirents WHERE eid = ? LIMIT 1");
  has.text(eid);
  if (has.row()) return;  // linked again meanwhile
  if (erase(eid)) t.commit();
}

// Lists entries that no name points to, such as a file that remove kept at nlink 0 because it was
// in use. A listed entry may have changed by the time it is dropped.
std::vector<std::string> meta_store::orphans() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> out;
  stmt q(this, "SELECT eid FROM entries WHERE eid != 'qecf' AND eid NOT IN (SELECT eid FROM dirents)");
  while (q.row()) out.push_back(q.str(0));
  return out;
}

std::vector<std::string> meta_store::mirrored_over(uint16_t group) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> out;
  stmt q(this, "SELECT eid, targets FROM entries WHERE stripe_type = ?");
  q.bind((int64_t)PATTERN_STRIPE_MIRROR);
  while (q.row()) {
    const std::vector<uint16_t> ids = targets_parse((const char*)sqlite3_column_text(q.s, 1));
    // Targets are stored as text, so they are compared after parsing: a text search for 2 would
    // also hit 12. The break adds an entry once, even for targets 3,7,3 and group 3.
    for (uint16_t id : ids)
      if (id == group) {
        out.push_back(q.str(0));
        break;
      }
  }
  return out;
}

uint64_t meta_store::entry_count() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  stmt q(this, "SELECT COUNT(*) FROM entries");
  return q.row() ? (uint64_t)q.i(0) : 0;
}

}  // namespace devcluster
