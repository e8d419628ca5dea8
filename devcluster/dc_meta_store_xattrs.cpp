// devcluster's store: the xattrs table, one row per extended attribute of an entry; a change of
// one moves the entry's change time in the same transaction.
#include "devcluster/dc_meta_store_internal.h"

namespace devcluster {

using namespace store_shared;

// A missing row doesn't say whether the attribute or the whole entry is missing, so the entry is
// loaded only on that path: NO_DATA if it exists, NOT_EXIST if not. *value stays untouched in both
// cases.
uint32_t meta_store::xattr_get(const std::string& eid, const std::string& name, std::string* value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  stmt q(this, "SELECT value FROM xattrs WHERE eid = ? AND name = ?");
  q.text(eid).bind(name);
  if (!q.row()) {
    meta_entry e;
    return load(eid, &e) ? QELT_STATUS_NO_DATA : QELT_STATUS_NOT_EXIST;
  }
  *value = q.str(0);
  return QELT_STATUS_SUCCESS;
}

void meta_store::xattrs_get(const std::string& eid, const std::vector<std::string>& names,
                            std::vector<std::string>* values) {
  // Results line up with names by index. An attribute that isn't found stays an empty string, so
  // the caller can't tell it from one stored empty.
  values->assign(names.size(), std::string());
  if (names.empty()) return;
  // One placeholder per name, so three names give "IN (?, ?, ?)"; the names themselves are bound
  // below, never put into the SQL.
  std::string sql = "SELECT name, value FROM xattrs WHERE eid = ? AND name IN (?";
  for (size_t i = 1; i < names.size(); i++) sql += ", ?";
  sql += ")";
  std::lock_guard<std::recursive_mutex> g(mu_);
  stmt q(this, sql.c_str());
  q.text(eid);
  for (const std::string& n : names) q.bind(n);
  while (q.row()) {
    const std::string_view name = q.view(0);
    // No break here: a name asked for twice comes back as one row and has to fill both slots.
    for (size_t i = 0; i < names.size(); i++)
      if (name == names[i]) (*values)[i] = q.str(1);
  }
}

uint32_t meta_store::xattr_set(const std::string& eid, const std::string& name, const std::string& value,
                               uint32_t flags) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  meta_entry e;
  if (!load(eid, &e)) return QELT_STATUS_NOT_EXIST;
  stmt q(this, "SELECT 1 FROM xattrs WHERE eid = ? AND name = ?");
  q.text(eid).bind(name);
  bool exists = q.row();
  // Bit 1 demands a new attribute and bit 2 an existing one; 0 accepts either. With both set (3)
  // the call fails in both cases.
  if ((flags & 1) && exists) return QELT_STATUS_EXISTS;
  if ((flags & 2) && !exists) return QELT_STATUS_NO_DATA;
  stmt up(this,
          "INSERT INTO xattrs (eid, name, value) VALUES (?, ?, ?) ON CONFLICT (eid, name) DO UPDATE SET "
          "value = excluded.value");
  up.text(eid).bind(name).bind(value);
  if (!up.run()) return failed();
  e.ctime = now_time();
  if (!store(e, false)) return failed();
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

uint32_t meta_store::xattr_remove(const std::string& eid, const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  txn t(this);
  meta_entry e;
  if (!load(eid, &e)) return QELT_STATUS_NOT_EXIST;
  stmt del(this, "DELETE FROM xattrs WHERE eid = ? AND name = ?");
  del.text(eid).bind(name);
  if (!del.run()) return failed();
  // Read before store() runs statements of its own, since sqlite3_changes reports on the latest
  // one. Returning here also leaves the change time alone.
  if (sqlite3_changes(db_) == 0) return QELT_STATUS_NO_DATA;
  e.ctime = now_time();
  if (!store(e, false)) return failed();
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

// Names are appended to what *names already holds. The load tells an entry without attributes from
// a missing one.
uint32_t meta_store::xattr_list(const std::string& eid, std::vector<std::string>* names) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry e;
  if (!load(eid, &e)) return QELT_STATUS_NOT_EXIST;
  stmt q(this, "SELECT name FROM xattrs WHERE eid = ? ORDER BY name");
  q.text(eid);
  while (q.row()) names->push_back(q.str(0));
  return QELT_STATUS_SUCCESS;
}

}  // namespace devcluster
