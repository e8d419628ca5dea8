// What the files of devcluster's store share: the prepared statement with its bound values, the
// transaction of one change, the columns of an entry's row and their text forms, and the
// gathering VFS (dc_meta_store_wal.cpp) that the database is opened on.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "devcluster/dc_meta_store.h"

namespace devcluster {

namespace store_shared {

inline meta_time now_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

inline std::string targets_text(const std::vector<uint16_t>& v) {
  std::string s;
  for (uint16_t t : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(t);
  }
  return s;
}

inline std::vector<uint16_t> targets_parse(const char* s) {
  std::vector<uint16_t> v;
  if (!s) return v;
  while (*s) {
    char* end = nullptr;
    unsigned long n = strtoul(s, &end, 10);
    if (end == s) break;
    v.push_back((uint16_t)n);
    s = *end == ',' ? end + 1 : end;
  }
  return v;
}

// The columns of an entry's row, in the order that load reads them.
inline constexpr const char* k_cols =
    "eid, type, mode, uid, gid, nlink, size, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, btime_s, "
    "btime_ns, version, project_id, stripe_type, chunk_size, targets";

// The name of the gathering VFS, registered once; nullptr (SQLite's default) when that failed.
const char* gather_vfs_name();

// The scope of the request this thread is answering, when its answer is to be stored.
extern thread_local meta_store::answer_scope* t_scope;

}  // namespace store_shared

// One prepared statement with its values bound in order. Statements are prepared once per text
// and kept by the store (every use is under its mutex); one in use is taken out of the cache, so
// that a second use of the same text meanwhile prepares its own.
struct meta_store::stmt {
  meta_store* st;
  std::string sql;
  sqlite3_stmt* s = nullptr;
  int idx = 0;
  stmt(meta_store* store, const char* text) : st(store), sql(text) {
    auto it = st->cache_.find(sql);
    if (it != st->cache_.end() && it->second) {
      s = it->second;
      it->second = nullptr;
    } else if (sqlite3_prepare_v3(st->db_, text, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      s = nullptr;
    }
  }
  ~stmt() {
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_stmt*& slot = st->cache_[sql];
    if (slot)
      sqlite3_finalize(s);
    else
      slot = s;
  }
  stmt& bind(int64_t v) {
    sqlite3_bind_int64(s, ++idx, v);
    return *this;
  }
  stmt& bind(const std::string& v) {
    sqlite3_bind_blob(s, ++idx, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& text(const std::string& v) {
    sqlite3_bind_text(s, ++idx, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  int rc = SQLITE_OK;
  bool row() {
    if (!s) return note(sqlite3_errcode(st->db_));
    rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) note(rc);
    return rc == SQLITE_ROW;
  }
  // The rows ran out, rather than the statement failing.
  bool ok() const { return s && rc == SQLITE_DONE; }
  bool run() {
    if (!s) return note(sqlite3_errcode(st->db_));
    int rc = sqlite3_step(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW || note(rc);
  }
  // The store's failure() answers by the last code that failed.
  bool note(int code) {
    st->last_rc_ = code;
    return false;
  }
  int64_t i(int col) { return sqlite3_column_int64(s, col); }
  // The column's bytes where SQLite keeps them, until the next step.
  std::string_view view(int col) {
    const void* p = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string_view((const char*)p, (size_t)n) : std::string_view();
  }
  std::string str(int col) {
    const void* p = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string((const char*)p, (size_t)n) : std::string();
  }
};

// A transaction for one change: rolled back unless committed. The entries it changed reach the
// cache only when it commits. Inside a request whose answer is stored, the first change's commit
// is held open until the answer joins it (answer_scope): a later change of the same request is a
// savepoint in it.
struct meta_store::txn {
  meta_store* st;
  bool done = false;
  bool nested = false;
  std::unordered_map<std::string, std::optional<meta_entry>> outer_changes;  // a savepoint's undo
  bool outer_blocks = false;
  explicit txn(meta_store* store) : st(store) {
    // Every change of a name is made in a transaction: listings read before it are stale.
    st->txns_begun_++;
    st->last_rc_ = SQLITE_OK;
    nested = st->held_open_;
    if (nested) {
      outer_changes = st->txn_changes_;
      outer_blocks = st->blocks_in_txn_;
      stmt(st, "SAVEPOINT change").run();
    } else {
      stmt(st, "BEGIN IMMEDIATE").run();
    }
    st->in_txn_ = true;
    st->blocks_in_txn_ = false;
  }
  bool commit() {
    done = true;
    if (nested) {
      if (!stmt(st, "RELEASE change").run()) {
        undo_savepoint();
        return false;
      }
      st->blocks_in_txn_ |= outer_blocks;
      return true;
    }
    if (store_shared::t_scope && store_shared::t_scope->store_ == st && store_shared::t_scope->fail_rc_ != SQLITE_OK) {
      // The request runs again after its changes and its answer could not be committed: each
      // change fails as that commit did, and the request answers that failure.
      st->in_txn_ = false;
      st->txn_changes_.clear();
      st->forget_blocks();
      stmt(st, "ROLLBACK").run();
      st->last_rc_ = store_shared::t_scope->fail_rc_;
      return false;
    }
    if (store_shared::t_scope && store_shared::t_scope->store_ == st) {
      // Held open, and the store with it, until the request's answer is in.
      store_shared::t_scope->held_ = std::unique_lock<std::recursive_mutex>(st->mu_);
      st->held_open_ = true;
      return true;
    }
    st->in_txn_ = false;
    return st->commit_open();
  }
  void undo_savepoint() {
    const int rc = st->last_rc_;
    stmt(st, "ROLLBACK TO change").run();
    stmt(st, "RELEASE change").run();
    st->last_rc_ = rc;
    st->txn_changes_ = std::move(outer_changes);
    // A block reserved in the savepoint went with it: the counters are read again.
    if (st->blocks_in_txn_) st->counters_.clear();
    st->blocks_in_txn_ = outer_blocks;
  }
  ~txn() {
    if (done) return;
    if (nested) {
      undo_savepoint();
      return;
    }
    st->in_txn_ = false;
    st->txn_changes_.clear();
    st->forget_blocks();
    stmt(st, "ROLLBACK").run();
  }
};

}  // namespace devcluster
