// devcluster's store: the dirents table, one row per name with its listing cookie. Lookups,
// creates, removals, renames and hard links change names and the entries they hold in one
// transaction; listings read names in cookie order through a window kept per directory.
#include <algorithm>

#include "devcluster/dc_meta_store_internal.h"

namespace devcluster {

using namespace store_shared;

// Maps a parent and name to an entry id, and keeps link counts and directory times in step with
// the names. The changing calls lock mu_, open a txn, check, write the dirents and entries rows,
// touch the directories and commit last; an earlier return lets the txn's destructor undo what was
// written. dirents holds a copy of the entry's type, so listings need no second lookup. list
// queries the table directly, while list_batch fills a window in memory that a newly begun
// transaction makes stale.
bool meta_store::dirent_find(const std::string& parent, const std::string& name, std::string* eid, uint32_t* type) {
  stmt q(this, "SELECT eid, type FROM dirents WHERE parent = ? AND name = ?");
  // The name is bound as a blob and the parent as text. SQLite holds a blob and a text value to be
  // unequal even with the same bytes, so inserts and lookups must bind names the same way.
  q.text(parent).bind(name);
  if (!q.row()) return false;
  *eid = q.str(0);
  *type = (uint32_t)q.i(1);
  return true;
}

uint32_t meta_store::count_children(const std::string& dir, bool dirs_only) {
  stmt q(this, dirs_only ? "SELECT COUNT(*) FROM dirents WHERE parent = ? AND type = 1"
                         : "SELECT COUNT(*) FROM dirents WHERE parent = ?");
  q.text(dir);
  return q.row() ? (uint32_t)q.i(0) : 0;
}

// Whether anc is eid or one of its ancestors.
bool meta_store::is_ancestor(const std::string& anc, const std::string& eid) {
  std::string cur = eid;
  // Climbs from eid through the parent column. With root/A/B, anc A and eid B, the second pass
  // finds A and answers true; reaching the root or an entry without a name first answers false.
  // One row per step is enough, as link refuses to give a directory a second name.
  for (int depth = 0; depth < 4096; depth++) {
    if (cur == anc) return true;
    if (cur == ROOT_ENTRY_ID) return false;
    stmt q(this, "SELECT parent FROM dirents WHERE eid = ? LIMIT 1");
    q.text(cur);
    if (!q.row()) return false;
    cur = q.str(0);
  }
  return true;  // a loop: refuse the move
}

// Sets the directory's times and adds the subdirectories gained or lost to nlink, which
// create_in_txn starts at 2: a directory with 3 links and a delta of -1 goes to 2.
void meta_store::touch_dir(const std::string& dir, int delta_subdirs) {
  meta_entry d;
  if (!load(dir, &d)) return;
  d.mtime = d.ctime = now_time();
  d.nlink = (uint32_t)((int64_t)d.nlink + delta_subdirs);
  store(d, false);
}

uint32_t meta_store::lookup(const std::string& parent, const std::string& name, meta_entry* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string eid;
  uint32_t type;
  if (!db_ || !dirent_find(parent, name, &eid, &type)) return QELT_STATUS_NOT_EXIST;
  return load(eid, out) ? QELT_STATUS_SUCCESS : QELT_STATUS_NOT_EXIST;
}

bool meta_store::parent_of(const std::string& eid, std::string* parent, std::string* name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (eid == ROOT_ENTRY_ID) {
    parent->clear();
    name->clear();
    return true;
  }
  stmt q(this, "SELECT parent, name FROM dirents WHERE eid = ? ORDER BY cookie LIMIT 1");
  q.text(eid);
  if (!q.row()) return false;
  *parent = q.str(0);
  *name = q.str(1);
  return true;
}

uint32_t meta_store::create(const std::string& parent, const std::string& name, const meta_entry& tmpl,
                            meta_entry* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  const uint32_t st = create_in_txn(parent, name, tmpl, out);
  if (st != QELT_STATUS_SUCCESS) return st;
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

// Creates all the names or none: if the third of five exists already, the early return undoes the
// first two. A name given twice fails the same way, since the second finds the row of the first.
uint32_t meta_store::create_many(const std::string& parent, const std::vector<std::string>& names,
                                 const meta_entry& tmpl) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  for (const std::string& name : names) {
    const uint32_t st = create_in_txn(parent, name, tmpl, nullptr);
    if (st != QELT_STATUS_SUCCESS) return st;
  }
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

// Needs the caller's lock and transaction, since a failure after the entry's insert leaves that
// row for the rollback. On QELT_STATUS_EXISTS, out receives the entry that holds the name. The
// eid, nlink and times of tmpl are replaced.
uint32_t meta_store::create_in_txn(const std::string& parent, const std::string& name, const meta_entry& tmpl,
                                   meta_entry* out) {
  meta_entry dir;
  if (!load(parent, &dir)) return QELT_STATUS_NOT_EXIST;
  if (dir.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  std::string eid;
  uint32_t type;
  if (dirent_find(parent, name, &eid, &type)) {
    if (out) load(eid, out);
    return QELT_STATUS_EXISTS;
  }
  int64_t n = next_counter("eid");
  int64_t cookie = next_counter("cookie");
  if (n <= 0 || cookie <= 0) return failed();
  // The id is eid_first_ in hex, then the low 48 bits of the counter as 12 digits: with eid_first_
  // 1, counter 5 gives 1000000000005 and 4294967297 gives 1000100000001.
  char buf[32];
  snprintf(buf, sizeof(buf), "%X%04X%08X", eid_first_, (unsigned)((uint64_t)n >> 32) & 0xffffu,
           (unsigned)((uint64_t)n & 0xffffffffu));
  meta_entry e = tmpl;
  e.eid = buf;
  // A new entry belongs to its directory's project, so quota checks of its writes hold at once.
  if (e.project_id == 0) e.project_id = dir.project_id;
  e.nlink = e.type == ENTRY_TYPE_DIR ? 2 : 1;
  e.atime = e.mtime = e.ctime = e.btime = now_time();
  if (!store(e, true)) return failed();
  stmt ins(this, "INSERT INTO dirents (parent, name, eid, type, cookie) VALUES (?, ?, ?, ?, ?)");
  ins.text(parent).bind(name).text(e.eid).bind(e.type).bind(cookie);
  if (!ins.run()) return failed();
  touch_dir(parent, e.type == ENTRY_TYPE_DIR ? 1 : 0);
  if (out) *out = e;
  return QELT_STATUS_SUCCESS;
}

// Removes one name and lowers the link count. dropped tells whether a non-directory's row went
// too; for a directory it stays false although the row is erased. in_use runs with mu_ held and
// the transaction open, so it must not wait for another thread that needs the store.
uint32_t meta_store::remove(const std::string& parent, const std::string& name, bool want_dir, meta_entry* removed,
                            const std::function<bool(const std::string& eid)>& in_use, bool* dropped) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (dropped) *dropped = false;
  txn t(this);
  std::string eid;
  uint32_t type;
  if (!dirent_find(parent, name, &eid, &type)) return QELT_STATUS_NOT_EXIST;
  meta_entry e;
  if (!load(eid, &e)) return QELT_STATUS_NOT_EXIST;
  if (want_dir && e.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  if (!want_dir && e.type == ENTRY_TYPE_DIR) return QELT_STATUS_IN_USE;
  if (want_dir && count_children(eid, false) != 0) return QELT_STATUS_NOT_EMPTY;
  stmt del(this, "DELETE FROM dirents WHERE parent = ? AND name = ?");
  del.text(parent).bind(name);
  if (!del.run()) return failed();
  if (e.type == ENTRY_TYPE_DIR) {
    e.nlink = 0;
    if (!erase(eid)) return failed();
  } else {
    e.nlink = e.nlink ? e.nlink - 1 : 0;
    e.ctime = now_time();
    bool gone = false;
    // The row goes with the last name only if in_use was given and answers false, and no other
    // name still holds the id, whatever nlink says. The removed name's row is already deleted and
    // does not count. Otherwise the entry is stored with its lowered count; once nameless, orphans
    // lists it.
    if (e.nlink == 0 && in_use && !in_use(eid)) {
      stmt has(this, "SELECT 1 FROM dirents WHERE eid = ? LIMIT 1");
      has.text(eid);
      gone = !has.row();
    }
    if (gone ? !erase(eid) : !store(e, false)) return failed();
    if (dropped) *dropped = gone;
  }
  touch_dir(parent, e.type == ENTRY_TYPE_DIR ? -1 : 0);
  if (!t.commit()) {
    if (dropped) *dropped = false;
    return failed();
  }
  if (removed) *removed = e;
  return QELT_STATUS_SUCCESS;
}

uint32_t meta_store::rename(const std::string& src_parent, const std::string& old_name, const std::string& dst_parent,
                            const std::string& new_name, meta_entry* replaced, bool* had_replaced) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  *had_replaced = false;
  txn t(this);
  std::string eid, teid;
  uint32_t type, ttype;
  if (!dirent_find(src_parent, old_name, &eid, &type)) return QELT_STATUS_NOT_EXIST;
  meta_entry dst;
  if (!load(dst_parent, &dst)) return QELT_STATUS_NOT_EXIST;
  if (dst.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  // A directory cannot move below itself.
  if (type == ENTRY_TYPE_DIR && is_ancestor(eid, dst_parent)) return QELT_STATUS_INVALID;
  if (dirent_find(dst_parent, new_name, &teid, &ttype)) {
    // Two hard links to one file also meet here, and both names stay. The return without a commit
    // has nothing to undo.
    if (teid == eid) return QELT_STATUS_SUCCESS;  // the same entry: nothing to do
    if (type == ENTRY_TYPE_DIR && ttype != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
    if (type != ENTRY_TYPE_DIR && ttype == ENTRY_TYPE_DIR) return QELT_STATUS_IN_USE;
    if (ttype == ENTRY_TYPE_DIR && count_children(teid, false) != 0) return QELT_STATUS_NOT_EMPTY;
    meta_entry te;
    if (!load(teid, &te)) return failed();
    // The target's row must go before the update gives its parent and name to the moved one, or
    // two rows would claim the same name.
    stmt del(this, "DELETE FROM dirents WHERE parent = ? AND name = ?");
    del.text(dst_parent).bind(new_name);
    if (!del.run()) return failed();
    if (ttype == ENTRY_TYPE_DIR) {
      te.nlink = 0;
      if (!erase(teid)) return failed();
      touch_dir(dst_parent, -1);
    } else {
      te.nlink = te.nlink ? te.nlink - 1 : 0;
      te.ctime = now_time();
      // Unlike in remove, the replaced file's row stays even at nlink 0; the caller learns the
      // count from replaced.
      if (!store(te, false)) return failed();
    }
    *replaced = te;
    *had_replaced = true;
  }
  int64_t cookie = next_counter("cookie");
  if (cookie <= 0) return failed();
  // The moved name gets a new cookie in its new directory, so a listing there sees it once.
  stmt mv(this, "UPDATE dirents SET parent = ?, name = ?, cookie = ? WHERE parent = ? AND name = ?");
  mv.text(dst_parent).bind(new_name).bind(cookie).text(src_parent).bind(old_name);
  if (!mv.run()) return failed();
  bool dir = type == ENTRY_TYPE_DIR;
  // A directory moved from A to B takes a link from A and adds one to B. If it replaced an empty
  // directory in B, the -1 above and the +1 here cancel out, because touch_dir loads the count
  // anew.
  touch_dir(src_parent, dir && src_parent != dst_parent ? -1 : 0);
  if (dst_parent != src_parent) touch_dir(dst_parent, dir ? 1 : 0);
  meta_entry e;
  if (load(eid, &e)) {
    e.ctime = now_time();
    store(e, false);
  }
  if (!t.commit()) return failed();
  return QELT_STATUS_SUCCESS;
}

uint32_t meta_store::link(const std::string& eid, const std::string& parent, const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  meta_entry e, dir;
  if (!load(eid, &e) || e.nlink == 0) return QELT_STATUS_NOT_EXIST;
  if (e.type == ENTRY_TYPE_DIR) return QELT_STATUS_PERM_DENIED;
  if (!load(parent, &dir)) return QELT_STATUS_NOT_EXIST;
  if (dir.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  std::string other;
  uint32_t type;
  if (dirent_find(parent, name, &other, &type)) return QELT_STATUS_EXISTS;
  int64_t cookie = next_counter("cookie");
  if (cookie <= 0) return failed();
  stmt ins(this, "INSERT INTO dirents (parent, name, eid, type, cookie) VALUES (?, ?, ?, ?, ?)");
  ins.text(parent).bind(name).text(eid).bind(e.type).bind(cookie);
  if (!ins.run()) return failed();
  e.nlink++;
  e.ctime = now_time();
  if (!store(e, false)) return failed();
  touch_dir(parent, 0);
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

uint32_t meta_store::list(const std::string& dir, int64_t after, uint32_t max, std::vector<meta_dirent>* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry d;
  if (!load(dir, &d)) return QELT_STATUS_NOT_EXIST;
  if (d.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  stmt q(this, "SELECT name, eid, type, cookie FROM dirents WHERE parent = ? AND cookie > ? ORDER BY cookie LIMIT ?");
  q.text(dir).bind(after).bind((int64_t)max);
  while (q.row()) out->push_back({q.str(0), q.str(1), (uint32_t)q.i(2), q.i(3)});
  return QELT_STATUS_SUCCESS;
}

// The directory's window when it is current and holds `after`; otherwise it starts again there
// (a directory not seen lately takes the room of the one used longest ago).
meta_store::listing_window& meta_store::listing_window_for(const std::string& dir, int64_t after) {
  auto it = listings_.find(dir);
  const bool seen = it != listings_.end();
  if (!seen) {
    if (listings_.size() >= k_listing_dirs)
      listings_.erase(std::min_element(listings_.begin(), listings_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    it = listings_.emplace(dir, listing_window{}).first;
  }
  listing_window& w = it->second;
  // The window covers cookies from start to last: with 0 to 40, an after of 25 goes on in it and
  // 60 starts a new one there. A transaction begun since, even one for another directory or rolled
  // back, discards it, as does growth past k_listing_rows.
  if (!seen || w.txns != txns_begun_ || after < w.start || after > w.last || w.cookies.size() > k_listing_rows) {
    w = listing_window{};
    w.txns = txns_begun_;
    w.start = w.last = after;
  }
  w.used = ++listing_uses_;
  return w;
}

uint32_t meta_store::list_batch(const std::string& dir, int64_t after, uint32_t max, listing_batch* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry d;
  if (!load(dir, &d)) return QELT_STATUS_NOT_EXIST;
  if (d.type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  listing_window& w = listing_window_for(dir, after);
  const size_t from = (size_t)(std::upper_bound(w.cookies.begin(), w.cookies.end(), after) - w.cookies.begin());
  // Rows are read only past the window's end, and only as many as this batch lacks.
  while (!w.complete && w.cookies.size() - from < max) {
    // With max 100 and 30 rows in the window past after, 70 are asked for. Fewer coming back means
    // the directory's end, and complete then spares later batches the query.
    const int64_t want = (int64_t)(max - (w.cookies.size() - from));
    stmt q(this, "SELECT name, eid, type, cookie FROM dirents WHERE parent = ? AND cookie > ? ORDER BY cookie LIMIT ?");
    q.text(dir).bind(w.last).bind(want);
    int64_t got = 0;
    for (; q.row(); got++) {
      const std::string_view name = q.view(0), eid = q.view(1);
      w.name_at.push_back(w.names.size());
      w.names.append(name).push_back('\0');
      w.eid_at.push_back(w.eids.size());
      w.eids.append(eid).push_back('\0');
      w.types.push_back((char)q.i(2));
      w.last = q.i(3);
      w.cookies.push_back(w.last);
    }
    // A failed read may leave the window partly filled, so it is dropped. w must not be used after
    // this erase.
    if (!q.ok()) {
      listings_.erase(dir);
      return failed();
    }
    if (got < want) w.complete = true;
  }
  const size_t to = std::min(w.cookies.size(), from + max);
  out->count = (uint32_t)(to - from);
  if (!out->count) return QELT_STATUS_SUCCESS;
  // Each cookie goes out as 8 bytes, lowest first: 258 becomes 02 01 and six zero bytes.
  out->cookies.resize(8 * (size_t)out->count);
  for (size_t i = from; i < to; i++)
    for (int b = 0; b < 8; b++) out->cookies[8 * (i - from) + b] = (char)(((uint64_t)w.cookies[i] >> (8 * b)) & 0xff);
  out->types.assign(w.types, from, to - from);
  // A row's bytes end where the next row's begin, or at the buffer's end for the last. Names a, bc
  // and d with their zero bytes start at 0, 2 and 5, so a batch of bc alone copies bytes 2 to 4.
  const size_t eids_end = to < w.cookies.size() ? w.eid_at[to] : w.eids.size();
  const size_t names_end = to < w.cookies.size() ? w.name_at[to] : w.names.size();
  out->eids.assign(w.eids, w.eid_at[from], eids_end - w.eid_at[from]);
  out->names.assign(w.names, w.name_at[from], names_end - w.name_at[from]);
  out->last = w.cookies[to - 1];
  return QELT_STATUS_SUCCESS;
}

}  // namespace devcluster
