// devcluster's store: the VFS that its database is opened on. It passes every call to SQLite's
// default VFS and gathers the writes of one commit to the log, so that a commit costs two writes
// instead of two per page.
#include <sqlite3.h>

#include <string>

#include "devcluster/dc_meta_store_internal.h"

namespace devcluster {

namespace {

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

}  // namespace

const char* store_shared::gather_vfs_name() {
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

}  // namespace devcluster
