// devcluster's namespace in SQLite: one row per entry, one per name (with its listing cookie),
// one per extended attribute; each change runs in one transaction under the store's lock.
#include "devcluster/dc_meta_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "source/common/storage/pattern_stripe.h"

namespace devcluster {

namespace {

meta_time now_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

std::string targets_text(const std::vector<uint16_t>& v) {
  std::string s;
  for (uint16_t t : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(t);
  }
  return s;
}

std::vector<uint16_t> targets_parse(const char* s) {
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

// A VFS over the default one that gathers the writes of one commit to the log (WAL) file and
// hands them to the file system in two calls, when the commit's last frame is written (the frame
// whose header carries the database size), instead of two calls per page: a commit is then as
// durable as before when its statement returns. Whatever else touches the log first writes out
// what is gathered, so the file reads as written.
struct wal_gather {
  sqlite3_file base;   // the methods below
  sqlite3_file* real;  // the default VFS's file, right behind this record in SQLite's allocation
  bool gather;         // the log file of a database
  bool commit_frame;   // the frame header just gathered ends a commit
  sqlite3_int64 at;    // file offset of buf's first byte
  std::string* buf;    // owned; the record itself is SQLite's memory, never constructed

  int flush() {
    if (!buf || buf->empty()) return SQLITE_OK;
    const int rc = real->pMethods->xWrite(real, buf->data(), (int)buf->size(), at);
    buf->clear();
    return rc;
  }
};

// The real file follows the record: its pointers and 64-bit fields stay aligned.
static_assert(sizeof(wal_gather) % alignof(sqlite3_int64) == 0);

sqlite3_vfs* g_base_vfs = nullptr;

wal_gather* gather_of(sqlite3_file* f) { return reinterpret_cast<wal_gather*>(f); }

// A frame header: 24 bytes, the database size after a commit at bytes 4-7 (0 in other frames).
constexpr int k_frame_header = 24;
// The default VFS writes at most 128 KiB - 1 bytes per call, so what is gathered stays below.
constexpr size_t k_gather_max = 64u << 10;

int wg_close(sqlite3_file* f) {
  wal_gather* w = gather_of(f);
  int rc = w->flush();
  const int rc2 = w->real->pMethods ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
  delete w->buf;
  w->buf = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}
int wg_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xRead(w->real, p, n, off);
}
int wg_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  wal_gather* w = gather_of(f);
  if (!w->gather) return w->real->pMethods->xWrite(w->real, p, n, off);
  if (!w->buf->empty() && (off != w->at + (sqlite3_int64)w->buf->size() || w->buf->size() + (size_t)n > k_gather_max))
    if (int rc = w->flush()) return rc;
  if (w->buf->empty()) w->at = off;
  w->buf->append(static_cast<const char*>(p), (size_t)n);
  // A commit's frame header goes out with what came before it, and its page right after it: a
  // header that a commit writes again (to mend the checksums of frames it overwrote) is in the
  // file at once too.
  if (w->commit_frame) {
    w->commit_frame = false;
    return w->flush();
  }
  if (n == k_frame_header) {
    const unsigned char* h = static_cast<const unsigned char*>(p);
    w->commit_frame = (h[4] | h[5] | h[6] | h[7]) != 0;
    if (w->commit_frame) return w->flush();
  }
  return SQLITE_OK;
}
int wg_truncate(sqlite3_file* f, sqlite3_int64 size) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xTruncate(w->real, size);
}
int wg_sync(sqlite3_file* f, int flags) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xSync(w->real, flags);
}
int wg_file_size(sqlite3_file* f, sqlite3_int64* size) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xFileSize(w->real, size);
}
int wg_lock(sqlite3_file* f, int l) { return gather_of(f)->real->pMethods->xLock(gather_of(f)->real, l); }
int wg_unlock(sqlite3_file* f, int l) { return gather_of(f)->real->pMethods->xUnlock(gather_of(f)->real, l); }
int wg_check_reserved(sqlite3_file* f, int* out) {
  return gather_of(f)->real->pMethods->xCheckReservedLock(gather_of(f)->real, out);
}
int wg_file_control(sqlite3_file* f, int op, void* arg) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xFileControl(w->real, op, arg);
}
int wg_sector_size(sqlite3_file* f) { return gather_of(f)->real->pMethods->xSectorSize(gather_of(f)->real); }
int wg_device(sqlite3_file* f) { return gather_of(f)->real->pMethods->xDeviceCharacteristics(gather_of(f)->real); }
int wg_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
  return gather_of(f)->real->pMethods->xShmMap(gather_of(f)->real, pg, sz, extend, out);
}
int wg_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return gather_of(f)->real->pMethods->xShmLock(gather_of(f)->real, off, n, flags);
}
void wg_shm_barrier(sqlite3_file* f) { gather_of(f)->real->pMethods->xShmBarrier(gather_of(f)->real); }
int wg_shm_unmap(sqlite3_file* f, int del) { return gather_of(f)->real->pMethods->xShmUnmap(gather_of(f)->real, del); }
int wg_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  wal_gather* w = gather_of(f);
  if (int rc = w->flush()) return rc;
  return w->real->pMethods->xFetch(w->real, off, n, out);
}
int wg_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return gather_of(f)->real->pMethods->xUnfetch(gather_of(f)->real, off, p);
}

const sqlite3_io_methods k_gather_methods = {
    3,           wg_close,       wg_read,           wg_write,        wg_truncate,    wg_sync,   wg_file_size,
    wg_lock,     wg_unlock,      wg_check_reserved, wg_file_control, wg_sector_size, wg_device, wg_shm_map,
    wg_shm_lock, wg_shm_barrier, wg_shm_unmap,      wg_fetch,        wg_unfetch,
};

int wg_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  wal_gather* w = gather_of(f);
  w->base.pMethods = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(wal_gather));
  const int rc = g_base_vfs->xOpen(g_base_vfs, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK || !w->real->pMethods) return rc;
  // The methods above call every slot of the real file's version 3 table.
  if (w->real->pMethods->iVersion < 3) {
    w->real->pMethods->xClose(w->real);
    return SQLITE_CANTOPEN;
  }
  w->gather = (flags & SQLITE_OPEN_WAL) != 0;
  w->commit_frame = false;
  w->at = 0;
  w->buf = w->gather ? new std::string() : nullptr;
  w->base.pMethods = &k_gather_methods;
  return SQLITE_OK;
}

sqlite3_vfs g_gather_vfs;

// The name of the gathering VFS, registered once; nullptr (SQLite's default) when that failed.
const char* gather_vfs_name() {
  static const char* name = []() -> const char* {
    g_base_vfs = sqlite3_vfs_find(nullptr);
    if (!g_base_vfs) return nullptr;
    g_gather_vfs = *g_base_vfs;
    g_gather_vfs.pNext = nullptr;
    g_gather_vfs.zName = "devcluster-gather";
    g_gather_vfs.szOsFile = (int)sizeof(wal_gather) + g_base_vfs->szOsFile;
    g_gather_vfs.xOpen = wg_open;
    return sqlite3_vfs_register(&g_gather_vfs, 0) == SQLITE_OK ? g_gather_vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace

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

namespace {
// The scope of the request this thread is answering, when its answer is to be stored.
thread_local meta_store::answer_scope* t_scope = nullptr;
}  // namespace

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
    if (t_scope && t_scope->store_ == st && t_scope->fail_rc_ != SQLITE_OK) {
      // The request runs again after its changes and its answer could not be committed: each
      // change fails as that commit did, and the request answers that failure.
      st->in_txn_ = false;
      st->txn_changes_.clear();
      st->forget_blocks();
      stmt(st, "ROLLBACK").run();
      st->last_rc_ = t_scope->fail_rc_;
      return false;
    }
    if (t_scope && t_scope->store_ == st) {
      // Held open, and the store with it, until the request's answer is in.
      t_scope->held_ = std::unique_lock<std::recursive_mutex>(st->mu_);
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

static const char* const k_cols =
    "eid, type, mode, uid, gid, nlink, size, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, btime_s, "
    "btime_ns, version, project_id, stripe_type, chunk_size, targets";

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
  entries_.erase(e.eid);
  if (!q.run()) return false;
  if (!insert && sqlite3_changes(db_) == 0) return true;  // no such row: nothing to cache
  if (in_txn_)
    txn_changes_[e.eid] = e;
  else
    cache_put(e.eid, e);
  return true;
}

bool meta_store::dirent_find(const std::string& parent, const std::string& name, std::string* eid, uint32_t* type) {
  stmt q(this, "SELECT eid, type FROM dirents WHERE parent = ? AND name = ?");
  q.text(parent).bind(name);
  if (!q.row()) return false;
  *eid = q.str(0);
  *type = (uint32_t)q.i(1);
  return true;
}

bool meta_store::erase(const std::string& eid) {
  entries_.erase(eid);
  if (in_txn_) txn_changes_[eid] = std::nullopt;
  stmt d1(this, "DELETE FROM entries WHERE eid = ?");
  d1.text(eid);
  stmt d2(this, "DELETE FROM xattrs WHERE eid = ?");
  d2.text(eid);
  return d1.run() && d2.run();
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

uint32_t meta_store::count_children(const std::string& dir, bool dirs_only) {
  stmt q(this, dirs_only ? "SELECT COUNT(*) FROM dirents WHERE parent = ? AND type = 1"
                         : "SELECT COUNT(*) FROM dirents WHERE parent = ?");
  q.text(dir);
  return q.row() ? (uint32_t)q.i(0) : 0;
}

// Whether anc is eid or one of its ancestors.
bool meta_store::is_ancestor(const std::string& anc, const std::string& eid) {
  std::string cur = eid;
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

void meta_store::touch_dir(const std::string& dir, int delta_subdirs) {
  meta_entry d;
  if (!load(dir, &d)) return;
  d.mtime = d.ctime = now_time();
  d.nlink = (uint32_t)((int64_t)d.nlink + delta_subdirs);
  store(d, false);
}

bool meta_store::get(const std::string& eid, meta_entry* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return db_ && load(eid, out);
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
    if (teid == eid) return QELT_STATUS_SUCCESS;  // the same entry: nothing to do
    if (type == ENTRY_TYPE_DIR && ttype != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
    if (type != ENTRY_TYPE_DIR && ttype == ENTRY_TYPE_DIR) return QELT_STATUS_IN_USE;
    if (ttype == ENTRY_TYPE_DIR && count_children(teid, false) != 0) return QELT_STATUS_NOT_EMPTY;
    meta_entry te;
    if (!load(teid, &te)) return failed();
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
    for (uint16_t id : ids)
      if (id == group) {
        out.push_back(q.str(0));
        break;
      }
  }
  return out;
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
  if (!seen || w.txns != txns_begun_ || after < w.start || after > w.last || w.cookies.size() > k_listing_rows) {
    w = listing_window{};
    w.txns = txns_begun_;
    w.start = w.last = after;
  }
  w.used = ++listing_uses_;
  return w;
}

uint64_t meta_store::entry_count() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  stmt q(this, "SELECT COUNT(*) FROM entries");
  return q.row() ? (uint64_t)q.i(0) : 0;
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
    if (!q.ok()) {
      listings_.erase(dir);
      return failed();
    }
    if (got < want) w.complete = true;
  }
  const size_t to = std::min(w.cookies.size(), from + max);
  out->count = (uint32_t)(to - from);
  if (!out->count) return QELT_STATUS_SUCCESS;
  out->cookies.resize(8 * (size_t)out->count);
  for (size_t i = from; i < to; i++)
    for (int b = 0; b < 8; b++) out->cookies[8 * (i - from) + b] = (char)(((uint64_t)w.cookies[i] >> (8 * b)) & 0xff);
  out->types.assign(w.types, from, to - from);
  const size_t eids_end = to < w.cookies.size() ? w.eid_at[to] : w.eids.size();
  const size_t names_end = to < w.cookies.size() ? w.name_at[to] : w.names.size();
  out->eids.assign(w.eids, w.eid_at[from], eids_end - w.eid_at[from]);
  out->names.assign(w.names, w.name_at[from], names_end - w.name_at[from]);
  out->last = w.cookies[to - 1];
  return QELT_STATUS_SUCCESS;
}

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
  values->assign(names.size(), std::string());
  if (names.empty()) return;
  std::string sql = "SELECT name, value FROM xattrs WHERE eid = ? AND name IN (?";
  for (size_t i = 1; i < names.size(); i++) sql += ", ?";
  sql += ")";
  std::lock_guard<std::recursive_mutex> g(mu_);
  stmt q(this, sql.c_str());
  q.text(eid);
  for (const std::string& n : names) q.bind(n);
  while (q.row()) {
    const std::string_view name = q.view(0);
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
  if (sqlite3_changes(db_) == 0) return QELT_STATUS_NO_DATA;
  e.ctime = now_time();
  if (!store(e, false)) return failed();
  return t.commit() ? (uint32_t)QELT_STATUS_SUCCESS : failed();
}

uint32_t meta_store::xattr_list(const std::string& eid, std::vector<std::string>* names) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  meta_entry e;
  if (!load(eid, &e)) return QELT_STATUS_NOT_EXIST;
  stmt q(this, "SELECT name FROM xattrs WHERE eid = ? ORDER BY name");
  q.text(eid);
  while (q.row()) names->push_back(q.str(0));
  return QELT_STATUS_SUCCESS;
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
