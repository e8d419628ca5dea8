// devcluster's namespace in SQLite: one row per entry (dc_meta_store_entries.cpp), one per name
// with its listing cookie (dc_meta_store_names.cpp), one per extended attribute
// (dc_meta_store_xattrs.cpp); each change runs in one transaction under the store's lock. This
// file holds the database itself (its tables, opening and closing it, the commits and the answers
// held open with them), the counters table and the answers table that a restart reads back.
#include <cstring>

#include "devcluster/dc_meta_store_internal.h"

namespace devcluster {

using namespace store_shared;

thread_local meta_store::answer_scope* store_shared::t_scope = nullptr;

bool meta_store::commit_open() {
  if (!stmt(this, "COMMIT").run()) {
    // A commit that found no room may leave the transaction open: nothing of it stays.
    const int rc = last_rc_;
    if (!sqlite3_get_autocommit(db_)) stmt(this, "ROLLBACK").run();
    last_rc_ = rc;
    // Whatever happened to the transaction, the caches must not outlive it.
    entries_.clear();
    txn_changes_.clear();
    txns_begun_++;
    forget_blocks();
    return false;
  }
  for (auto& [eid, e] : txn_changes_) cache_put(eid, e);
  txn_changes_.clear();
  return true;
}

meta_store::answer_scope::answer_scope(meta_store& store, int fail_rc)
    : store_(&store), prev_(t_scope), fail_rc_(fail_rc) {
  t_scope = this;
}

meta_store::answer_scope::~answer_scope() {
  if (t_scope == this) t_scope = prev_;
  // No answer to keep (the request was dropped): the change stands on its own.
  if (held_.owns_lock()) (void)store_->end_held(this, nullptr, 0);
}

bool meta_store::answer_scope::finish(const stored_answer& a, size_t keep) {
  if (t_scope == this) t_scope = prev_;
  if (!held_.owns_lock()) {
    store_->answer_put(a, keep);  // nothing changed: the answer is stored on its own
    return true;
  }
  return store_->end_held(this, &a, keep);
}

void meta_store::after_commit(std::function<void()> fn) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (held_open_ && t_scope && t_scope->store_ == this) {
      t_scope->after_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void meta_store::if_rolled_back(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (held_open_ && t_scope && t_scope->store_ == this) t_scope->undo_.push_back(std::move(fn));
}

bool meta_store::end_held(answer_scope* sc, const stored_answer* a, size_t keep) {
  std::vector<std::function<void()>> after;
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    held_open_ = false;
    last_rc_ = SQLITE_OK;
    ok = !a || answer_insert(*a, keep);
    in_txn_ = false;
    if (ok) {
      ok = commit_open();
    } else {
      const int rc = last_rc_;
      stmt(this, "ROLLBACK").run();
      last_rc_ = rc;
      entries_.clear();
      txn_changes_.clear();
      txns_begun_++;
      forget_blocks();
    }
    if (!ok) sc->fail_rc_ = last_rc_ != SQLITE_OK ? last_rc_ : SQLITE_IOERR;
    last_rc_ = SQLITE_OK;
    after.swap(ok ? sc->after_ : sc->undo_);
    sc->after_.clear();
    sc->undo_.clear();
    sc->held_.unlock();
  }
  // Chunk files go only once the change that dropped them is committed; what the request did
  // beside its changes is undone when they are rolled back.
  for (auto& fn : after) fn();
  return ok;
}

meta_store::~meta_store() { close(); }

uint32_t meta_store::failed() {
  const int rc = last_rc_;
  last_rc_ = SQLITE_OK;
  return (rc & 0xff) == SQLITE_FULL ? QELT_STATUS_NO_SPACE : QELT_STATUS_INTERNAL;
}

bool meta_store::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool meta_store::open(const std::string& path, uint32_t eid_first, uint32_t root_mode, std::string* err) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  eid_first_ = eid_first ? eid_first : 1;
  // No lock of SQLite's own: every use of the connection is under mu_ already (SQLite's would be
  // taken again by every bind, step and column read).
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      gather_vfs_name()) != SQLITE_OK) {
    *err = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // WAL with normal syncs: a committed change survives the end of the process. The store is this
  // connection's alone while it is open: no file lock and no shared index per statement (they
  // cost a lookup more than its queries).
  // Listings read names in cookie order from dirents_listing alone (it holds every column they
  // answer with); it replaces the index of (parent, cookie) of older stores. A new store has pages
  // of 1 KiB: a change writes each page it touched to the log, and rows here are small.
  bool ok = exec("PRAGMA page_size=1024") && exec("PRAGMA locking_mode=EXCLUSIVE") && exec("PRAGMA journal_mode=WAL") &&
            exec("PRAGMA synchronous=NORMAL") &&
            exec(
                "CREATE TABLE IF NOT EXISTS entries (eid TEXT PRIMARY KEY, type INT, mode INT, uid INT, gid INT, "
                "nlink INT, size INT, atime_s INT, atime_ns INT, mtime_s INT, mtime_ns INT, ctime_s INT, "
                "ctime_ns INT, btime_s INT, btime_ns INT, version INT, project_id INT, stripe_type INT, "
                "chunk_size INT, targets TEXT)") &&
            exec(
                "CREATE TABLE IF NOT EXISTS dirents (parent TEXT, name BLOB, eid TEXT, type INT, cookie INT, "
                "PRIMARY KEY (parent, name))") &&
            exec("CREATE INDEX IF NOT EXISTS dirents_listing ON dirents (parent, cookie, name, eid, type)") &&
            exec("DROP INDEX IF EXISTS dirents_cookie") &&
            exec("CREATE INDEX IF NOT EXISTS dirents_eid ON dirents (eid)") &&
            exec("CREATE TABLE IF NOT EXISTS xattrs (eid TEXT, name BLOB, value BLOB, PRIMARY KEY (eid, name))") &&
            exec("CREATE TABLE IF NOT EXISTS counters (key TEXT PRIMARY KEY, value INT)") &&
            exec(
                "CREATE TABLE IF NOT EXISTS answers (n INTEGER PRIMARY KEY, client INT, seq INT, op INT, data BLOB, "
                "UNIQUE (client, seq))");
  if (!ok) {
    *err = path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  meta_entry root;
  if (!load(ROOT_ENTRY_ID, &root)) {
    root.eid = ROOT_ENTRY_ID;
    root.type = ENTRY_TYPE_DIR;
    root.mode = 0040000u | (root_mode & 07777);
    root.nlink = 2;
    root.atime = root.mtime = root.ctime = root.btime = now_time();
    if (!store(root, true)) {
      *err = path + ": cannot create the root: " + sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

void meta_store::close() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (auto& [text, q] : cache_) sqlite3_finalize(q);
  cache_.clear();
  entries_.clear();
  txn_changes_.clear();
  listings_.clear();
  counters_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

uint32_t meta_store::check_name(const char* name, size_t len) {
  if (len == 0 || memchr(name, '/', len) || memchr(name, '\0', len)) return QELT_STATUS_INVALID;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return QELT_STATUS_INVALID;
  if (len > 255) return QELT_STATUS_NAME_TOO_LONG;
  return QELT_STATUS_SUCCESS;
}

bool meta_store::valid_eid(const char* text, size_t len, bool root_ok) {
  if (root_ok && len == sizeof(ROOT_ENTRY_ID) - 1 && memcmp(text, ROOT_ENTRY_ID, len) == 0) return true;
  if (len < 13 || len > 20) return false;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // The first number is printed without leading zeros and is never 0.
  return text[0] != '0';
}

// Numbers are taken from blocks that the counters table reserves (it keeps the highest number
// reserved), so most changes write no counter. A block reserved by a transaction that does not
// commit is forgotten with it: the next number then comes from the table again.
int64_t meta_store::next_counter(const char* key) {
  counter_block& b = counters_[key];
  if (b.next > b.last) {
    stmt up(this,
            "INSERT INTO counters (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = value + ? "
            "RETURNING value");
    up.text(key).bind(k_counter_block).bind(k_counter_block);
    if (!up.row()) return -1;
    b.last = up.i(0);
    b.next = b.last - k_counter_block + 1;
    blocks_in_txn_ = true;
  }
  return b.next++;
}

uint32_t meta_store::next_client_id() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!db_) return 0;
  // A store of a run that numbered its clients from 1001 each time starts above them.
  const counter_block& b = counters_["client"];
  if (b.next > b.last) {
    stmt seed(this,
              "INSERT OR IGNORE INTO counters (key, value) VALUES ('client', (SELECT MAX(1000, IFNULL(MAX(client), "
              "0)) FROM answers))");
    if (!seed.run()) return 0;
  }
  const int64_t n = next_counter("client");
  return n > 0 && n <= (int64_t)UINT32_MAX ? (uint32_t)n : 0;
}

uint64_t meta_store::next_run() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!db_) return 0;
  stmt up(this,
          "INSERT INTO counters (key, value) VALUES ('run', 1) ON CONFLICT (key) DO UPDATE SET value = value + 1 "
          "RETURNING value");
  return up.row() ? (uint64_t)up.i(0) : 0;
}

bool meta_store::answer_put(const stored_answer& a, size_t keep) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return answer_insert(a, keep);
}

bool meta_store::answer_insert(const stored_answer& a, size_t keep) {
  if (answer_faults_ > 0) {
    answer_faults_--;
    return false;
  }
  stmt ins(this, "INSERT OR IGNORE INTO answers (client, seq, op, data) VALUES (?, ?, ?, ?)");
  ins.bind((int64_t)a.client).bind((int64_t)a.seq).bind((int64_t)a.op).bind(std::string(a.data.begin(), a.data.end()));
  if (!ins.run()) return false;
  // Trimmed now and then, not at every answer: a few more than `keep` may stay a while.
  const int64_t n = sqlite3_last_insert_rowid(db_);
  if (n % 256 == 0) {
    stmt del(this, "DELETE FROM answers WHERE n <= ?");
    del.bind(n - (int64_t)keep);
    return del.run();
  }
  return true;
}

void meta_store::fault_answer_put(int times) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  answer_faults_ = times;
}

std::vector<meta_store::stored_answer> meta_store::answers(size_t keep) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<stored_answer> out;
  stmt q(this, "SELECT client, seq, op, data FROM (SELECT * FROM answers ORDER BY n DESC LIMIT ?) ORDER BY n");
  q.bind((int64_t)keep);
  while (q.row()) {
    const std::string d = q.str(3);
    out.push_back({(uint32_t)q.i(0), (uint64_t)q.i(1), (uint16_t)q.i(2), std::vector<char>(d.begin(), d.end())});
  }
  return out;
}

}  // namespace devcluster
