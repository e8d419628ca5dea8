// A file exerciser for the mount tests: seeded random operations on files through a mount
// (pread and pwrite of every size up to 1 MiB, writes far past the end, ftruncate down and up,
// mmap reads, MAP_SHARED writes with msync, fsync, close and reopen, writes through a second
// descriptor, truncating opens beside the open one, O_DIRECT reads and writes), every read and
// every size checked against a model of each file kept in memory. On the first difference it
// prints the seed, the operation, the first bad offset and the last operations, and exits 1
// (2 when a call failed; with -e, 3 when a call reported an error and nothing else was wrong).
// The model depends on the seed alone, so -V rebuilds it and reads an earlier run's files back.
//
// Two-process mode (-2 close|lock): this process writes FILE and a child reads the same file
// through another path (another mount) once per round, either after the writer's close (and an
// open of its own) or under an fcntl read lock after the writer's write lock was let go; the
// writer hands the model to the reader through a pipe.
//
// Hand-offs (-H close|lock|flock): this process and a child take turns on the same FILEs, the
// child through the -P paths (another mount). The holder of a turn runs its operations and gives
// the files up (closes them, or lets its exclusive fcntl or flock locks go: the files then stay
// open all the run, and the next holder already waits in its lock call); the other takes them (an
// open of its own, or the granted lock), checks every size and byte against the model, and runs
// the next turn. Both sides draw the same operations from the seed, each applying the other's to
// its model alone, so only the turn's numbers cross the pipe.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PAGE 4096u
#define MAX_IO (1u << 20)
#define MAX_FILES 8

// write2: through a second descriptor, closed after it while the first stays open; otrunc: an
// open with O_TRUNC beside the open descriptor; dwrite and dread: O_DIRECT descriptors of their own;
// append: lseek to the end the descriptor shows, then write there (drawn only when asked for).
enum op_kind {
  OP_READ,
  OP_WRITE,
  OP_HOLE,
  OP_TRUNC,
  OP_MREAD,
  OP_MWRITE,
  OP_FSYNC,
  OP_REOPEN,
  OP_WRITE2,
  OP_OTRUNC,
  OP_DWRITE,
  OP_DREAD,
  OP_APPEND,
  OP_COUNT
};
static const char* const op_names[OP_COUNT] = {"read",   "write",  "hole",   "trunc",  "mread", "mwrite", "fsync",
                                               "reopen", "write2", "otrunc", "dwrite", "dread", "append"};
// How often each kind is drawn, out of the sum of the enabled ones.
static const unsigned op_weight[OP_COUNT] = {30, 30, 4, 8, 8, 8, 4, 4, 4, 1, 3, 3, 8};

struct file_model {
  const char* path;
  int fd;
  unsigned char* good;  // the bytes the file must hold, cap bytes
  uint64_t size;
};

struct log_entry {
  uint64_t nr;
  int kind, file;
  uint64_t off, len, size_after;
};

static uint64_t g_seed, g_rng;
static uint64_t g_cap = 4u << 20;
static uint64_t g_ops = 10000;
static unsigned g_enabled = ((1u << OP_COUNT) - 1) & ~(1u << OP_APPEND);
// What a hand-off must carry (-A): appends, and mapped stores of every other mapped write left
// unsynced in their maps, which stay until the turn is given up.
static int g_carry;
#define MAX_KEPT 64
static struct {
  void* p;
  size_t len;
} g_kept[MAX_KEPT];
static int g_nkept;
static unsigned g_log_len = 40;
static uint64_t g_check_every = 0;
static int g_quiet;
// Replay: the operations of the seed change the model alone, then the files are only read back
// (the bytes a run left, checked after an unmount, a restart or the end of late replies).
static int g_replay;
// Errors allowed (-e): the first failed call ends the run with 3 once what it may have changed is
// checked; a difference that no call reported still ends it with 1.
static int g_tolerate;
static struct file_model g_files[MAX_FILES];
static int g_nfiles;
static struct log_entry* g_log;
static uint64_t g_done;  // operations begun so far
static unsigned char* g_buf;
static const char* g_who = "";    // who reports: the writer or the reader of two processes
static const char* g_phase = "";  // " (read back whole)" while the files are read back
// Hand-offs: how the turn is given up, and the other process's paths of the files.
enum { HANDOFF_NONE, HANDOFF_CLOSE, HANDOFF_FCNTL, HANDOFF_FLOCK };
static int g_handoff;
static const char* g_rpaths[MAX_FILES];
static int g_nrpaths;

static uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
static uint64_t rnd(void) { return mix64(g_rng += 0x9e3779b97f4a7c15ull); }
// A number in [lo, hi].
static uint64_t between(uint64_t lo, uint64_t hi) { return hi <= lo ? lo : lo + rnd() % (hi - lo + 1); }

// The byte that operation nr writes at file offset p: another operation (or a stale copy) shows
// as bytes of another nr, which the report can name.
static unsigned char pattern(uint64_t nr, uint64_t p) { return (unsigned char)(mix64(g_seed ^ (nr << 40) ^ p) >> 7); }
static void fill(unsigned char* dst, uint64_t nr, uint64_t off, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) dst[i] = pattern(nr, off + i);
}

static void log_op(int kind, int file, uint64_t off, uint64_t len) {
  struct log_entry* e = &g_log[g_done % g_log_len];
  *e = (struct log_entry){g_done, kind, file, off, len, g_files[file].size};
}

static void print_log(void) {
  fprintf(stderr, "%slast operations (nr kind file offset length size-after):\n", g_who);
  uint64_t first = g_done + 1 > g_log_len ? g_done + 1 - g_log_len : 0;
  for (uint64_t n = first; n <= g_done; n++) {
    const struct log_entry* e = &g_log[n % g_log_len];
    if (e->nr != n) continue;
    fprintf(stderr, "%s  %6" PRIu64 " %-6s f%d 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx64 "\n", g_who, e->nr,
            op_names[e->kind], e->file, e->off, e->len, e->size_after);
  }
}

static void __attribute__((noreturn)) fail_call(const char* what, int file, uint64_t off, uint64_t len) {
  int err = errno;
  fprintf(stderr, "%sseed %" PRIu64 " op %" PRIu64 ": %s on f%d (%s) at 0x%" PRIx64 " len 0x%" PRIx64 " failed: %s\n",
          g_who, g_seed, g_done, what, file, g_files[file].path, off, len, strerror(err));
  print_log();
  if (g_tolerate) {
    fprintf(stderr, "%sseed %" PRIu64 ": the run stops at the error it was told of\n", g_who, g_seed);
    exit(3);
  }
  exit(2);
}

// Which logged write put byte b at offset p, if one did (for the report).
static const char* guess(const unsigned char* got, uint64_t p, uint64_t n, char* out, size_t cap) {
  if (n > 16) n = 16;
  int zeros = 1;
  for (uint64_t i = 0; i < n; i++) zeros &= got[i] == 0;
  if (zeros) return "zeros";
  // Any earlier op: a write that landed late shows as the bytes of one from before the log.
  uint64_t first = g_done + 1 > g_log_len ? g_done + 1 - g_log_len : 0;
  for (uint64_t k = g_done + 1; k-- > 0;) {
    uint64_t nr = k;
    int same = 1;
    for (uint64_t i = 0; i < n && same; i++) same = got[i] == pattern(nr, p + i);
    if (same) {
      snprintf(out, cap, "the bytes of op %" PRIu64 "%s", nr, nr < first ? " (before the log)" : "");
      return out;
    }
  }
  return "bytes of no op";
}

// With -e, after a wrong byte, size or short read: whether the file's fsync reports a lost
// write-back. The page-cache mode drops pages whose write-back met a full store and says so at the
// next fsync or close, so a read before that shows what the servers hold (a dropped extending write
// may end a read early).
static void tell_lost_writeback(int file) {
  if (!g_tolerate || g_replay || g_files[file].fd < 0) return;
  if (fsync(g_files[file].fd) == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EIO)) return;
  fprintf(stderr, "%sthe file's fsync then reported %s: lost in a write-back that failed\n", g_who, strerror(errno));
}

// Compares n bytes read at off with the model; on a difference reports it and exits 1.
static void check(const char* how, int file, const unsigned char* got, uint64_t off, uint64_t n,
                  const unsigned char* good) {
  if (memcmp(got, good + off, n) == 0) return;
  uint64_t i = 0;
  while (got[i] == good[off + i]) i++;
  uint64_t run = 1;
  while (i + run < n && got[i + run] != good[off + i + run]) run++;
  char buf[64];
  fprintf(stderr,
          "%sseed %" PRIu64 " op %" PRIu64 "%s: %s of f%d (%s) at 0x%" PRIx64 " len 0x%" PRIx64
          ": first bad offset 0x%" PRIx64 " (%" PRIu64 " bad bytes from there): expected 0x%02x got 0x%02x, %s\n",
          g_who, g_seed, g_done, g_phase, how, file, g_files[file].path, off, n, off + i, run, good[off + i], got[i],
          guess(got + i, off + i, n - i, buf, sizeof buf));
  print_log();
  tell_lost_writeback(file);
  exit(1);
}

static void check_size(int file, uint64_t want) {
  if (g_replay) return;
  struct stat st;
  if (fstat(g_files[file].fd, &st) != 0) fail_call("fstat", file, 0, 0);
  if ((uint64_t)st.st_size == want) return;
  // The size asked of the file system again, past what the host kernel keeps: a stale kept size
  // shows as a difference between the two.
  struct statx sx;
  long long asked = statx(g_files[file].fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) == 0
                        ? (long long)sx.stx_size
                        : -1;
  fprintf(stderr,
          "%sseed %" PRIu64 " op %" PRIu64 ": f%d (%s) has size 0x%" PRIx64 ", expected 0x%" PRIx64
          " (asked again: 0x%llx)\n",
          g_who, g_seed, g_done, file, g_files[file].path, (uint64_t)st.st_size, want, asked);
  print_log();
  tell_lost_writeback(file);
  exit(1);
}

// A read of [off, off+len) by pread on fd: short only at the end of the file.
static void read_fd(int fd, int f, const unsigned char* good, uint64_t size, uint64_t off, uint64_t len) {
  if (g_replay) return;
  uint64_t want = off >= size ? 0 : (len < size - off ? len : size - off), got = 0;
  while (got < len) {
    ssize_t r = pread(fd, g_buf + got, len - got, (off_t)(off + got));
    if (r < 0) fail_call("pread", f, off + got, len - got);
    if (r == 0) break;
    got += (uint64_t)r;
  }
  if (got != want) {
    fprintf(stderr,
            "%sseed %" PRIu64 " op %" PRIu64 "%s: pread of f%d at 0x%" PRIx64 " len 0x%" PRIx64 " gave 0x%" PRIx64
            " bytes, expected 0x%" PRIx64 " (size 0x%" PRIx64 ")\n",
            g_who, g_seed, g_done, g_phase, f, off, len, got, want, size);
    print_log();
    tell_lost_writeback(f);
    exit(1);
  }
  check("pread", f, g_buf, off, got, good);
}
static void do_read(int f, const unsigned char* good, uint64_t size, uint64_t off, uint64_t len) {
  read_fd(g_files[f].fd, f, good, size, off, len);
}

static sigjmp_buf g_bus_jmp;
static volatile sig_atomic_t g_in_map;
static void on_bus(int sig) {
  if (g_in_map) siglongjmp(g_bus_jmp, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Copies between a map and memory; 0 when a fault of the map (SIGBUS) stopped it. The jump stays
// in this small frame, whose locals are never changed after it, so no caller's can be clobbered.
static int map_copy(void* dst, const void* src, size_t len) {
  if (sigsetjmp(g_bus_jmp, 1)) {
    g_in_map = 0;
    return 0;
  }
  g_in_map = 1;
  memcpy(dst, src, len);
  g_in_map = 0;
  return 1;
}

// An mmap read of [off, off+len) inside the file.
static void do_mread(int f, const unsigned char* good, uint64_t off, uint64_t len) {
  if (g_replay) return;
  uint64_t start = off & ~(uint64_t)(PAGE - 1);
  void* m = mmap(NULL, off + len - start, PROT_READ, MAP_SHARED, g_files[f].fd, (off_t)start);
  if (m == MAP_FAILED) fail_call("mmap", f, start, off + len - start);
  if (!map_copy(g_buf, (const unsigned char*)m + (off - start), len)) {
    // The size the host kernel held then (a fault past it is the kernel's own SIGBUS), unrefreshed.
    struct statx sx;
    long long kept = statx(g_files[f].fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &sx) == 0
                         ? (long long)sx.stx_size
                         : -1;
    fprintf(stderr,
            "%sseed %" PRIu64 " op %" PRIu64 ": SIGBUS reading the map of f%d at 0x%" PRIx64 " len 0x%" PRIx64
            " (the host kernel's size 0x%llx)\n",
            g_who, g_seed, g_done, f, off, len, kept);
    print_log();
    // A map reports its I/O errors so.
    exit(g_tolerate ? 3 : 1);
  }
  munmap(m, off + len - start);
  check("mmap read", f, g_buf, off, len, good);
}

static void set_size(struct file_model* fm, uint64_t n) {
  if (n < fm->size) memset(fm->good + n, 0, fm->size - n);
  fm->size = n;
}

// After a write that failed on [lo, hi): the file is neither shorter than before nor longer than
// the write's end, and every byte outside the range is as it was.
static void check_after_failed_write(int f, uint64_t lo, uint64_t hi) {
  struct file_model* fm = &g_files[f];
  int err = errno;
  // Through the file's own descriptor: a new open may meet the same error first.
  int fd = fm->fd;
  struct stat st;
  if (fstat(fd, &st) != 0) fail_call("fstat after the failed write", f, lo, hi - lo);
  uint64_t size = (uint64_t)st.st_size, most = hi > fm->size ? hi : fm->size;
  if (size < fm->size || size > most) {
    fprintf(stderr,
            "%sseed %" PRIu64 " op %" PRIu64 ": after a failed write of f%d at 0x%" PRIx64 "..0x%" PRIx64
            " the size is 0x%" PRIx64 " (it was 0x%" PRIx64 ")\n",
            g_who, g_seed, g_done, f, lo, hi, size, fm->size);
    print_log();
    exit(1);
  }
  g_phase = " (after a failed write)";
  for (uint64_t off = 0; off < size; off += MAX_IO) {
    uint64_t n = size - off < MAX_IO ? size - off : MAX_IO;
    ssize_t r = pread(fd, g_buf, n, (off_t)off);
    if (r != (ssize_t)n) fail_call("pread after the failed write", f, off, n);
    // The parts of [off, off+n) outside [lo, hi).
    if (off < lo) check("pread", f, g_buf, off, (lo < off + n ? lo : off + n) - off, fm->good);
    if (off + n > hi) {
      uint64_t from = hi > off ? hi : off;
      check("pread", f, g_buf + (from - off), from, off + n - from, fm->good);
    }
  }
  g_phase = "";
  errno = err;
}

static void write_fd(int fd, int f, uint64_t off, uint64_t len) {
  struct file_model* fm = &g_files[f];
  fill(g_buf, g_done, off, len);
  for (uint64_t put = 0; put < len && !g_replay;) {
    ssize_t r = pwrite(fd, g_buf + put, len - put, (off_t)(off + put));
    if (r <= 0 && g_tolerate) {
      // What the short writes before took is acknowledged; a write that took nothing past the
      // end leaves the size as it was.
      memcpy(fm->good + off, g_buf, put);
      if (put && off + put > fm->size) fm->size = off + put;
      check_after_failed_write(f, off + put, off + len);
    }
    if (r <= 0) fail_call("pwrite", f, off + put, len - put);
    put += (uint64_t)r;
  }
  memcpy(fm->good + off, g_buf, len);
  if (off + len > fm->size) fm->size = off + len;
}

static void do_write(int f, uint64_t off, uint64_t len) { write_fd(g_files[f].fd, f, off, len); }

// A descriptor of its own for one operation (none in a replay).
static int open_extra(int f, int flags) {
  if (g_replay) return -1;
  int fd = open(g_files[f].path, flags);
  if (fd < 0) fail_call("open", f, 0, 0);
  return fd;
}
static void close_extra(int fd, int f) {
  if (fd >= 0 && close(fd) != 0) fail_call("close", f, 0, 0);
}

static void do_trunc(int f, uint64_t n) {
  if (!g_replay && ftruncate(g_files[f].fd, (off_t)n) != 0) fail_call("ftruncate", f, n, 0);
  set_size(&g_files[f], n);
}

static void do_mwrite(int f, uint64_t off, uint64_t len) {
  struct file_model* fm = &g_files[f];
  // A map cannot grow the file: make room first, as a program that maps for writing does.
  if (off + len > fm->size) do_trunc(f, off + len);
  if (g_replay) {
    fill(fm->good + off, g_done, off, len);
    return;
  }
  uint64_t start = off & ~(uint64_t)(PAGE - 1), maplen = off + len - start;
  unsigned char* m = mmap(NULL, maplen, PROT_READ | PROT_WRITE, MAP_SHARED, fm->fd, (off_t)start);
  if (m == MAP_FAILED) fail_call("mmap", f, start, maplen);
  fill(g_buf, g_done, off, len);
  if (!map_copy(m + (off - start), g_buf, len)) {
    fprintf(stderr, "%sseed %" PRIu64 " op %" PRIu64 ": SIGBUS writing the map of f%d at 0x%" PRIx64 "\n", g_who,
            g_seed, g_done, f, off);
    print_log();
    exit(g_tolerate ? 3 : 1);
  }
  memcpy(fm->good + off, g_buf, len);
  // Not drawn: both sides must draw alike, and only this one gets here.
  if (g_carry && (g_done & 1) && g_nkept < MAX_KEPT) {
    g_kept[g_nkept].p = m;
    g_kept[g_nkept++].len = maplen;
    return;
  }
  if (msync(m, maplen, MS_SYNC) != 0) fail_call("msync", f, start, maplen);
  munmap(m, maplen);
}

// The maps of unsynced stores go once the files are given up: their bytes must be out by then.
static void drop_kept_maps(void) {
  for (int i = 0; i < g_nkept; i++) munmap(g_kept[i].p, g_kept[i].len);
  g_nkept = 0;
}

// An append as a program under a lock makes it: to the end its descriptor shows, which must be the
// end the last holder left.
static void do_append(int f, uint64_t len) {
  struct file_model* fm = &g_files[f];
  const uint64_t off = fm->size;
  fill(g_buf, g_done, off, len);
  if (!g_replay) {
    const off_t end = lseek(fm->fd, 0, SEEK_END);
    if (end < 0) fail_call("lseek", f, 0, 0);
    if ((uint64_t)end != off) {
      fprintf(stderr,
              "%sseed %" PRIu64 " op %" PRIu64 ": lseek(SEEK_END) of f%d gave 0x%" PRIx64 ", expected 0x%" PRIx64 "\n",
              g_who, g_seed, g_done, f, (uint64_t)end, off);
      print_log();
      exit(1);
    }
    for (uint64_t put = 0; put < len;) {
      const ssize_t r = write(fm->fd, g_buf + put, len - put);
      if (r <= 0) fail_call("write", f, off + put, len - put);
      put += (uint64_t)r;
    }
  }
  memcpy(fm->good + off, g_buf, len);
  fm->size = off + len;
}

static void open_file(int f, int flags) {
  g_files[f].fd = open(g_files[f].path, flags, 0666);
  if (g_files[f].fd < 0) fail_call("open", f, 0, 0);
}

static void close_file(int f) {
  if (close(g_files[f].fd) != 0) fail_call("close", f, 0, 0);
  g_files[f].fd = -1;
}

// A length of one of the classes: a few bytes, around a page, some pages, up to 1 MiB.
static uint64_t pick_len(void) {
  uint64_t c = rnd() % 100;
  if (c < 35) return between(1, 512);
  if (c < 65) return between(2, 2 * PAGE + 1);
  if (c < 90) return between(PAGE, 128 * 1024);
  return between(128 * 1024, MAX_IO);
}

// An offset for len bytes at most hi: a third of the time the run crosses a page boundary.
static uint64_t pick_off(uint64_t hi, uint64_t len) {
  uint64_t off = between(0, hi);
  if (len > 1 && rnd() % 3 == 0) {
    uint64_t edge = (off / PAGE + 1) * PAGE, back = between(1, len - 1);
    if (edge >= back && edge - back <= hi) off = edge - back;
  }
  return off;
}

static int pick_kind(void) {
  unsigned sum = 0;
  for (int k = 0; k < OP_COUNT; k++)
    if (g_enabled & (1u << k)) sum += op_weight[k];
  unsigned r = (unsigned)(rnd() % sum);
  for (int k = 0; k < OP_COUNT; k++) {
    if (!(g_enabled & (1u << k))) continue;
    if (r < op_weight[k]) return k;
    r -= op_weight[k];
  }
  return OP_READ;
}

// One random operation on a random file; every file's size is checked after it.
static void one_op(int allow_reopen) {
  int f = (int)(rnd() % (uint64_t)g_nfiles);
  struct file_model* fm = &g_files[f];
  int kind = pick_kind();
  if (kind == OP_REOPEN && !allow_reopen) kind = OP_FSYNC;
  if ((kind == OP_MREAD || kind == OP_MWRITE) && fm->size == 0) kind = OP_WRITE;
  uint64_t len = pick_len(), off = 0;
  if (len > g_cap) len = g_cap;
  switch (kind) {
    case OP_READ:
      // Past the end now and then: the read is short or empty.
      off = pick_off(fm->size + (rnd() % 8 == 0 ? 2 * PAGE : 0), len);
      log_op(kind, f, off, len);
      do_read(f, fm->good, fm->size, off, len);
      break;
    case OP_HOLE:
      // A write well past the end leaves a hole that reads as zeros.
      len = between(1, 2 * PAGE);
      off = fm->size + between(64 * 1024, MAX_IO);
      if (off + len <= g_cap) {
        log_op(kind, f, off, len);
        do_write(f, off, len);
        break;
      }
      kind = OP_WRITE;
      /* fall through */
    case OP_WRITE: {
      uint64_t hi = fm->size + 64 * 1024;
      if (hi + len > g_cap) hi = g_cap - len;
      off = pick_off(hi, len);
      log_op(kind, f, off, len);
      do_write(f, off, len);
      break;
    }
    case OP_TRUNC: {
      uint64_t up = fm->size == 0 || rnd() % 2 ? 1 : 0;
      uint64_t n = up ? fm->size + between(1, MAX_IO) : between(0, fm->size - 1);
      if (n > g_cap) n = g_cap;
      // Now and then a cut to a page boundary or to nothing.
      if (!up && rnd() % 4 == 0) n = rnd() % 2 ? n & ~(uint64_t)(PAGE - 1) : 0;
      log_op(kind, f, n, 0);
      do_trunc(f, n);
      break;
    }
    case OP_MREAD:
      if (len > fm->size) len = between(1, fm->size);
      off = pick_off(fm->size - len, len);
      log_op(kind, f, off, len);
      do_mread(f, fm->good, off, len);
      break;
    case OP_MWRITE: {
      if (len > 256 * 1024) len = between(1, 256 * 1024);
      if (len > g_cap) len = g_cap;
      // Mostly inside the file, sometimes growing it.
      uint64_t hi = rnd() % 4 ? (fm->size > len ? fm->size - len : 0) : fm->size;
      if (hi + len > g_cap) hi = g_cap - len;
      off = pick_off(hi, len);
      log_op(kind, f, off, len);
      do_mwrite(f, off, len);
      break;
    }
    case OP_WRITE2: {
      uint64_t hi = fm->size + 64 * 1024;
      if (hi + len > g_cap) hi = g_cap - len;
      off = pick_off(hi, len);
      log_op(kind, f, off, len);
      int fd = open_extra(f, O_WRONLY);
      write_fd(fd, f, off, len);
      close_extra(fd, f);
      break;
    }
    case OP_OTRUNC:
      log_op(kind, f, 0, 0);
      close_extra(open_extra(f, O_WRONLY | O_TRUNC), f);
      set_size(fm, 0);
      break;
    case OP_DWRITE:
    case OP_DREAD: {
      // Whole pages at page offsets, as O_DIRECT asks.
      len = between(1, (len < 256 * 1024 ? len : 256 * 1024) / PAGE + 1) * PAGE;
      if (len > g_cap) len = g_cap & ~(uint64_t)(PAGE - 1);
      uint64_t hi = kind == OP_DREAD ? fm->size : fm->size + 64 * 1024;
      if (hi + len > g_cap) hi = g_cap - len;
      off = between(0, hi) & ~(uint64_t)(PAGE - 1);
      log_op(kind, f, off, len);
      int fd = open_extra(f, (kind == OP_DREAD ? O_RDONLY : O_WRONLY) | O_DIRECT);
      if (kind == OP_DREAD)
        read_fd(fd, f, fm->good, fm->size, off, len);
      else
        write_fd(fd, f, off, len);
      close_extra(fd, f);
      break;
    }
    case OP_APPEND:
      if (len > g_cap - fm->size) len = g_cap - fm->size;
      if (len == 0) {
        // Full: half of it goes instead.
        log_op(OP_TRUNC, f, fm->size / 2, 0);
        do_trunc(f, fm->size / 2);
        break;
      }
      log_op(kind, f, fm->size, len);
      do_append(f, len);
      break;
    case OP_FSYNC:
      log_op(kind, f, 0, 0);
      if (!g_replay && fsync(fm->fd) != 0) fail_call("fsync", f, 0, 0);
      break;
    case OP_REOPEN:
      log_op(kind, f, 0, 0);
      if (g_replay) break;
      close_file(f);
      open_file(f, O_RDWR);
      break;
  }
  g_log[g_done % g_log_len].size_after = fm->size;
  check_size(f, fm->size);
}

// Every byte of every file read back whole.
static void check_all(const char* phase) {
  g_phase = phase;
  for (int f = 0; f < g_nfiles; f++) {
    check_size(f, g_files[f].size);
    for (uint64_t off = 0; off <= g_files[f].size; off += MAX_IO)
      do_read(f, g_files[f].good, g_files[f].size, off, MAX_IO);
  }
  g_phase = "";
}

// --- two processes -------------------------------------------------------------------------

struct round_msg {
  uint64_t round, first_op, last_op, size;
};

static int read_all(int fd, void* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, (char*)p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}
static int write_all(int fd, const void* p, size_t n) {
  for (size_t put = 0; put < n;) {
    ssize_t r = write(fd, (const char*)p + put, n - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    put += (size_t)r;
  }
  return 0;
}

static void lock_file(int f, short type) {
  struct flock l = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
  while (fcntl(g_files[f].fd, F_SETLKW, &l) != 0)
    if (errno != EINTR) fail_call(type == F_UNLCK ? "unlock" : "lock", f, 0, 0);
}

// The reader: per round the model from the pipe, then reads of the file through its own path.
static int reader(int in, int out, const char* path, int lock_mode, uint64_t seed) {
  static char who[128];
  g_who = who;
  g_rng = seed ^ 0x5eed;
  g_done = 0;
  g_nfiles = 1;
  g_files[0].path = path;
  if (lock_mode) open_file(0, O_RDONLY);
  struct round_msg m;
  while (read_all(in, &m, sizeof m) == 0) {
    struct file_model* fm = &g_files[0];
    if (m.size > g_cap || read_all(in, fm->good, m.size) != 0) return 2;
    memset(fm->good + m.size, 0, g_cap - m.size);
    fm->size = m.size;
    snprintf(who, sizeof who, "reader (round %" PRIu64 ", after the writer's ops %" PRIu64 "..%" PRIu64 "): ", m.round,
             m.first_op, m.last_op);
    if (lock_mode)
      lock_file(0, F_RDLCK);
    else
      open_file(0, O_RDONLY);
    check_size(0, fm->size);
    // Random reads by both roads first (a cached page shows there), then every byte.
    for (int i = 0; i < 8; i++, g_done++) {
      uint64_t len = pick_len(), off;
      if (i % 2 && fm->size) {
        if (len > fm->size) len = between(1, fm->size);
        off = pick_off(fm->size - len, len);
        log_op(OP_MREAD, 0, off, len);
        do_mread(0, fm->good, off, len);
      } else {
        off = pick_off(fm->size, len);
        log_op(OP_READ, 0, off, len);
        do_read(0, fm->good, fm->size, off, len);
      }
    }
    check_all(" (read back whole)");
    if (lock_mode)
      lock_file(0, F_UNLCK);
    else
      close_file(0);
    char status = 0;
    if (write_all(out, &status, 1) != 0) return 2;
  }
  return 0;
}

// The writer: rounds of operations on FILE, each handed to the reader after its close or unlock.
static int two_process(const char* rpath, int lock_mode, uint64_t per_round) {
  int to_r[2], from_r[2];
  if (pipe(to_r) != 0 || pipe(from_r) != 0) return 2;
  open_file(0, O_RDWR | O_CREAT | O_TRUNC);
  if (lock_mode && fsync(g_files[0].fd) != 0) fail_call("fsync", 0, 0, 0);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(to_r[1]);
    close(from_r[0]);
    if (g_files[0].fd >= 0) close(g_files[0].fd);
    _exit(reader(to_r[0], from_r[1], rpath, lock_mode, g_seed));
  }
  close(to_r[0]);
  close(from_r[1]);
  g_who = "writer: ";
  int rc = 0;
  for (uint64_t round = 0; g_done < g_ops && rc == 0; round++) {
    uint64_t first = g_done;
    if (lock_mode)
      lock_file(0, F_WRLCK);
    else if (round > 0)
      open_file(0, O_RDWR);
    for (uint64_t i = 0; i < per_round && g_done < g_ops; i++, g_done++) one_op(0);
    if (lock_mode)
      lock_file(0, F_UNLCK);
    else
      close_file(0);
    struct round_msg m = {round, first, g_done - 1, g_files[0].size};
    char status = 1;
    // The reader answers 0 when every byte matched; it ends (and the read fails) when not.
    if (write_all(to_r[1], &m, sizeof m) != 0 || write_all(to_r[1], g_files[0].good, m.size) != 0 ||
        read_all(from_r[0], &status, 1) != 0 || status != 0) {
      fprintf(stderr,
              "writer: seed %" PRIu64 ": the reader failed in round %" PRIu64 " (ops %" PRIu64 "..%" PRIu64 ")\n",
              g_seed, round, first, g_done - 1);
      print_log();
      rc = 1;
    }
  }
  close(to_r[1]);
  int st = 0;
  waitpid(child, &st, 0);
  if (rc == 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) rc = WIFEXITED(st) ? WEXITSTATUS(st) : 2;
  return rc;
}

// --- hand-offs between two processes -------------------------------------------------------

// A turn's operations, [first_op, end_op) of the seed.
struct turn_msg {
  uint64_t round, first_op, end_op;
};

static pid_t g_other;         // the child, in the parent while it runs
static uint64_t g_check_rng;  // the draws of the checks after a hand-off, apart from the seed's
static uint64_t g_round;      // the turn being run or taken over

// The parent's end takes the child with it (a child left waiting for a lock would hold the run).
static void end_other(void) {
  if (g_other <= 0) return;
  kill(g_other, SIGKILL);
  waitpid(g_other, NULL, 0);
  g_other = 0;
}

// The pipe ended: the other process stopped (it printed why). The parent ends with its status.
static void __attribute__((noreturn)) other_gone(void) {
  fprintf(stderr, "%sseed %" PRIu64 ": the other process ended (round %" PRIu64 ")\n", g_who, g_seed, g_round);
  if (g_other > 0) {
    int st = 0;
    waitpid(g_other, &st, 0);
    g_other = 0;
    exit(WIFEXITED(st) && WEXITSTATUS(st) != 0 ? WEXITSTATUS(st) : 2);
  }
  exit(2);
}
static void send_msg(int fd, const void* p, size_t n) {
  if (write_all(fd, p, n) != 0) other_gone();
}
static void recv_msg(int fd, void* p, size_t n) {
  if (read_all(fd, p, n) != 0) other_gone();
}

// An exclusive lock on every file, or its release, in file order on both sides.
static void lock_all(int take) {
  for (int f = 0; f < g_nfiles; f++) {
    if (g_handoff != HANDOFF_FLOCK) {
      lock_file(f, take ? F_WRLCK : F_UNLCK);
      continue;
    }
    while (flock(g_files[f].fd, take ? LOCK_EX : LOCK_UN) != 0)
      if (errno != EINTR) fail_call(take ? "flock" : "flock unlock", f, 0, 0);
  }
}

// What the other's turn left, as this side finds it: every size, random reads by both roads (a
// stale page kept here shows there), then every byte. The checks draw apart from the seed's
// operations, which both sides must draw alike.
static void check_handoff(void) {
  const uint64_t ops_rng = g_rng;
  g_rng = g_check_rng;
  for (int f = 0; f < g_nfiles; f++) check_size(f, g_files[f].size);
  g_phase = " (random reads after the hand-off)";
  for (int i = 0; i < 8; i++) {
    const int f = (int)(rnd() % (uint64_t)g_nfiles);
    const struct file_model* fm = &g_files[f];
    uint64_t len = pick_len(), off;
    if (i % 2 && fm->size) {
      if (len > fm->size) len = between(1, fm->size);
      off = pick_off(fm->size - len, len);
      do_mread(f, fm->good, off, len);
    } else {
      off = pick_off(fm->size, len);
      do_read(f, fm->good, fm->size, off, len);
    }
  }
  check_all(" (read back whole after the hand-off)");
  g_check_rng = g_rng;
  g_rng = ops_rng;
}

// The turns: even rounds are the parent's (FILEs), odd ones the child's (the -P paths). With locks
// the receiver of a turn, once it holds the files, tells the one that gave them up, which then
// waits in its lock call for the next turn; the turn's numbers follow each release.
static int handoff(uint64_t per_round) {
  int down[2], up[2];  // parent to child, child to parent
  if (pipe(down) != 0 || pipe(up) != 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  const int locks = g_handoff != HANDOFF_CLOSE;
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 2;
  const uint64_t side = child == 0;
  int in, out;
  if (side) {
    close(down[1]);
    close(up[0]);
    in = down[0];
    out = up[1];
    for (int f = 0; f < g_nfiles; f++) g_files[f].path = g_rpaths[f];
  } else {
    close(down[0]);
    close(up[1]);
    in = up[0];
    out = down[1];
    g_other = child;
    atexit(end_other);
  }
  static char who[96];
  g_who = who;
  const char* name = side ? "B" : "A";
  g_check_rng = g_seed ^ (side ? 0xb0b5eedull : 0xa11ce5eedull);
  const uint64_t rounds = (g_ops + per_round - 1) / per_round;
  char ack = 0;
  snprintf(who, sizeof who, "%s, start: ", name);
  if (!side) {
    for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDWR | O_CREAT | O_TRUNC);
    if (locks) {
      lock_all(1);
      send_msg(out, &ack, 1);
    }
  } else if (locks) {
    recv_msg(in, &ack, 1);
    for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDWR);
    send_msg(out, &ack, 1);
  }
  for (g_round = side; g_round <= rounds; g_round += 2) {
    const uint64_t r = g_round;
    snprintf(who, sizeof who, "%s, round %" PRIu64 ": ", name, r);
    // The other holds the files now, or waits for them (its first lock call, at the start).
    if (locks && r != 1) recv_msg(in, &ack, 1);
    if (r > 0) {
      if (locks) lock_all(1);
      struct turn_msg m;
      recv_msg(in, &m, sizeof m);
      if (m.round != r - 1 || m.first_op != g_done || m.end_op > g_ops) {
        fprintf(stderr, "%sturn %" PRIu64 " ops %" PRIu64 "..%" PRIu64 " out of step (at op %" PRIu64 ")\n", g_who,
                m.round, m.first_op, m.end_op, g_done);
        return 2;
      }
      if (!locks)
        for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDWR);
      g_replay = 1;
      for (; g_done < m.end_op; g_done++) one_op(0);
      g_replay = 0;
      snprintf(who, sizeof who, "%s, round %" PRIu64 " (taking over %s's ops %" PRIu64 "..%" PRIu64 "): ", name, r,
               side ? "A" : "B", m.first_op, m.end_op - 1);
      check_handoff();
      snprintf(who, sizeof who, "%s, round %" PRIu64 ": ", name, r);
      if (locks && r < rounds) send_msg(out, &ack, 1);
    }
    if (r == rounds) break;
    struct turn_msg m = {r, g_done, g_done + per_round < g_ops ? g_done + per_round : g_ops};
    for (; g_done < m.end_op; g_done++) one_op(0);
    if (locks)
      lock_all(0);
    else
      for (int f = 0; f < g_nfiles; f++) close_file(f);
    drop_kept_maps();
    send_msg(out, &m, sizeof m);
  }
  for (int f = 0; f < g_nfiles; f++)
    if (g_files[f].fd >= 0) close_file(f);
  drop_kept_maps();
  if (side) exit(0);
  int st = 0;
  waitpid(child, &st, 0);
  g_other = 0;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
}

static void __attribute__((noreturn)) usage(void) {
  fprintf(stderr,
          "usage: qelt_exercise [options] FILE...\n"
          "  -s SEED   seed of the run (default: from the clock)\n"
          "  -n OPS    operations (default 10000)\n"
          "  -m BYTES  size cap of each file (default 4194304)\n"
          "  -x LIST   operations to draw from, comma-separated (default all):\n"
          "            read,write,hole,trunc,mread,mwrite,fsync,reopen,write2,otrunc,dwrite,dread,\n"
          "            append (all but append by default)\n"
          "  -c N      read every file back whole every N operations (default: at the end only)\n"
          "  -L N      operations printed on a failure (default 40)\n"
          "  -2 MODE   two processes, MODE close or lock: this one writes FILE, a child reads -P PATH\n"
          "  -P PATHS  the other process's paths of the files, comma-separated (-2: one, -H: one a FILE)\n"
          "  -H MODE   hand-offs, MODE close, lock (fcntl) or flock: this process and a child take\n"
          "            turns of -r operations on FILE..., the child through -P; with -V, the replay\n"
          "            of such a run (lock leaves out write2, otrunc, dwrite and dread: a close of\n"
          "            another descriptor of the file lets the process's fcntl locks go)\n"
          "  -r N      operations per round or turn with two processes (default 25)\n"
          "  -A        with -H: appends too, and every other mapped write's stores left unsynced in\n"
          "            a map kept until the turn is given up\n"
          "  -e        errors allowed: the first failed call ends the run with 3 (a failed write\n"
          "            first checks that nothing outside its range changed)\n"
          "  -V        replay: the operations of the seed build the model without touching the\n"
          "            files, which are then only read back (what an earlier run left)\n"
          "  -q        no summary line\n");
  exit(64);
}

int main(int argc, char** argv) {
  const char* two = NULL;
  const char* rpath = NULL;
  uint64_t per_round = 25;
  int have_seed = 0, o;
  while ((o = getopt(argc, argv, "s:n:m:x:c:L:2:P:H:r:AVeq")) != -1) {
    switch (o) {
      case 's':
        g_seed = strtoull(optarg, NULL, 0);
        have_seed = 1;
        break;
      case 'n':
        g_ops = strtoull(optarg, NULL, 0);
        break;
      case 'm':
        g_cap = strtoull(optarg, NULL, 0);
        break;
      case 'x': {
        g_enabled = 0;
        char* list = strdup(optarg);
        for (char* w = strtok(list, ","); w; w = strtok(NULL, ",")) {
          int k = 0;
          while (k < OP_COUNT && strcmp(w, op_names[k]) != 0) k++;
          if (k == OP_COUNT) usage();
          g_enabled |= 1u << k;
        }
        free(list);
        break;
      }
      case 'c':
        g_check_every = strtoull(optarg, NULL, 0);
        break;
      case 'L':
        g_log_len = (unsigned)strtoul(optarg, NULL, 0);
        break;
      case '2':
        two = optarg;
        break;
      case 'P':
        rpath = optarg;
        break;
      case 'H':
        g_handoff = strcmp(optarg, "close") == 0   ? HANDOFF_CLOSE
                    : strcmp(optarg, "lock") == 0  ? HANDOFF_FCNTL
                    : strcmp(optarg, "flock") == 0 ? HANDOFF_FLOCK
                                                   : -1;
        if (g_handoff < 0) usage();
        break;
      case 'r':
        per_round = strtoull(optarg, NULL, 0);
        break;
      case 'A':
        g_carry = 1;
        break;
      case 'V':
        g_replay = 1;
        break;
      case 'e':
        g_tolerate = 1;
        break;
      case 'q':
        g_quiet = 1;
        break;
      default:
        usage();
    }
  }
  g_nfiles = argc - optind;
  if (g_nfiles < 1 || g_nfiles > MAX_FILES || g_cap < 2 * PAGE || g_log_len == 0 || g_enabled == 0 || per_round == 0)
    usage();
  if (two && (g_replay || g_handoff)) usage();
  if (g_carry && !g_handoff) usage();
  if (g_carry) g_enabled |= 1u << OP_APPEND;
  if (two && (g_nfiles != 1 || !rpath || strchr(rpath, ',') || (strcmp(two, "close") != 0 && strcmp(two, "lock") != 0)))
    usage();
  if (g_handoff && !g_replay) {
    if (!rpath || g_tolerate) usage();
    char* list = strdup(rpath);
    for (char* w = strtok(list, ","); w; w = strtok(NULL, ","))
      if (g_nrpaths < MAX_FILES) g_rpaths[g_nrpaths++] = w;
    if (g_nrpaths != g_nfiles) usage();
  }
  if (g_handoff == HANDOFF_FCNTL) {
    g_enabled &= ~((1u << OP_WRITE2) | (1u << OP_OTRUNC) | (1u << OP_DWRITE) | (1u << OP_DREAD));
    if (!g_enabled) usage();
  }
  if (!have_seed) g_seed = (uint64_t)time(NULL) ^ ((uint64_t)getpid() << 32);
  g_rng = g_seed;
  g_log = calloc(g_log_len, sizeof *g_log);
  // Page-aligned for O_DIRECT.
  if (!g_log || posix_memalign((void**)&g_buf, PAGE, MAX_IO + 2 * PAGE) != 0) return 2;
  struct sigaction sa = {0};
  sa.sa_handler = on_bus;
  sigaction(SIGBUS, &sa, NULL);
  for (int f = 0; f < g_nfiles; f++) {
    g_files[f].path = argv[optind + f];
    g_files[f].good = calloc(1, g_cap);
    if (!g_files[f].good) return 2;
  }
  if (!g_quiet) printf("seed %" PRIu64 "\n", g_seed);
  fflush(stdout);
  if (g_handoff && !g_replay) {
    int rc = handoff(per_round);
    if (rc == 0 && !g_quiet)
      printf("seed %" PRIu64 ": %" PRIu64 " operations clean, every byte checked after each of %" PRIu64
             " hand-offs (%s)\n",
             g_seed, g_ops, (g_ops + per_round - 1) / per_round,
             g_handoff == HANDOFF_CLOSE   ? "close"
             : g_handoff == HANDOFF_FCNTL ? "lock"
                                          : "flock");
    return rc;
  }
  if (two) {
    int rc = two_process(rpath, strcmp(two, "lock") == 0, per_round);
    if (rc == 0 && !g_quiet) printf("seed %" PRIu64 ": %" PRIu64 " operations clean (%s)\n", g_seed, g_ops, two);
    return rc;
  }
  if (g_replay) {
    // A hand-off run never reopens (each turn opens or locks instead).
    for (g_done = 0; g_done < g_ops; g_done++) one_op(!g_handoff);
    g_replay = 0;
    for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDONLY);
    check_all(" (replayed, read back whole)");
    for (int f = 0; f < g_nfiles; f++) close_file(f);
    if (!g_quiet) printf("seed %" PRIu64 ": the bytes of %" PRIu64 " operations are there\n", g_seed, g_ops);
    return 0;
  }
  for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDWR | O_CREAT | O_TRUNC);
  for (g_done = 0; g_done < g_ops; g_done++) {
    one_op(1);
    if (g_check_every && (g_done + 1) % g_check_every == 0) check_all(" (read back whole)");
  }
  check_all(" (read back whole at the end)");
  for (int f = 0; f < g_nfiles; f++) close_file(f);
  // What the closes wrote, read again through new descriptors.
  for (int f = 0; f < g_nfiles; f++) open_file(f, O_RDONLY);
  check_all(" (read back whole after a close and an open)");
  for (int f = 0; f < g_nfiles; f++) close_file(f);
  if (!g_quiet) printf("seed %" PRIu64 ": %" PRIu64 " operations clean\n", g_seed, g_ops);
  return 0;
}
