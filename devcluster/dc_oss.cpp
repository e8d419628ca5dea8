// devcluster's storage server role. Data moves by splice through a pipe of each connection's
// thread, so the server copies none of it: writes go socket -> pipe -> chunk file (tee gives a
// mirror's other copy the same pages), reads chunk file -> pipe -> socket. A write's payload is in
// the pipe whole before any of it is written, so a connection that ends mid-payload writes
// nothing, and one that its client ended before the write was applied writes nothing either.
#include "devcluster/dc_oss.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devcluster/dc_meta_store.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace devcluster {

namespace {

constexpr size_t k_block = 1u << 20;
// The request-size logs stop growing here: a long run keeps only its first requests.
constexpr size_t k_size_log_max = 1u << 16;

// Feature bits of data requests that the server reads.
constexpr u16 k_read_bench = 0x0002;
constexpr u16 k_write_bench = 0x0004;
constexpr u16 k_write_mirror = 0x0008;
constexpr u16 k_fsync_mirror = 0x0004;
constexpr u16 k_fsync_slave = 0x0008;

reply int64_reply(u16 op, int64_t v) {
  struct net_msg_int64 m;
  net_msg_int64_init(&m, op, (u64)v);
  return reply::of(&m.base);
}

bool send_len(int fd, int64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = (char)(((u64)v >> (8 * i)) & 0xff);
  return fd_write_all(fd, b, 8);
}

// Throws away n bytes that follow a request; false when the peer went.
bool discard(conn_input* in, uint64_t n, std::vector<char>& buf) {
  while (n) {
    size_t k = (size_t)std::min<uint64_t>(n, buf.size());
    if (!in->read(buf.data(), k)) return false;
    n -= k;
  }
  return true;
}

// Writes all of p at off; 0 or the negated status of the failure.
int64_t pwrite_all(int fd, const char* p, size_t n, uint64_t off) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, (off_t)off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return errno == ENOSPC || errno == EDQUOT ? -QELT_STATUS_NO_SPACE : -QELT_STATUS_IO;
    p += w;
    n -= (size_t)w;
    off += (uint64_t)w;
  }
  return 0;
}

std::vector<char>& conn_buffer() {
  thread_local std::vector<char> buf(k_block);
  return buf;
}

// A pipe that holds one block, per connection thread (a second one feeds a mirror's slave).
struct splice_pipe {
  int rd = -1, wr = -1;
  size_t held = 0;  // bytes in the pipe
  size_t cap = 0;   // what it holds at most (fewer when the pieces are shorter than pages)
  splice_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    rd = fds[0];
    wr = fds[1];
    (void)fcntl(wr, F_SETPIPE_SZ, (int)k_block);
    const int got = fcntl(wr, F_GETPIPE_SZ);
    cap = got > 0 ? (size_t)got : 0;
  }
  ~splice_pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  bool ok() const { return rd >= 0; }
  // Moves up to n bytes in from fd (at *off unless null); the count, 0 at the end, or -1.
  ssize_t fill(int fd, loff_t* off, size_t n) {
    for (;;) {
      ssize_t k = splice(fd, off, wr, nullptr, n, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (k < 0 && errno == EINTR) continue;
      if (k > 0) held += (size_t)k;
      return k;
    }
  }
  // As fill from a socket, but -1 with EAGAIN instead of a wait once the pipe has no room.
  ssize_t fill_nowait(int fd, size_t n) {
    for (;;) {
      ssize_t k = splice(fd, nullptr, wr, nullptr, n, SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK);
      if (k < 0 && errno == EINTR) continue;
      if (k > 0) held += (size_t)k;
      return k;
    }
  }
  // Reads everything held into p; false when it would not come.
  bool read_out(char* p) {
    while (held) {
      ssize_t k = ::read(rd, p, held);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      held -= (size_t)k;
    }
    return true;
  }
  // Moves everything held out to fd (at *off unless null); false on a failure of fd.
  bool drain_to(int fd, loff_t* off) {
    while (held) {
      ssize_t k = splice(rd, nullptr, fd, off, held, SPLICE_F_MOVE | (off ? 0 : SPLICE_F_MORE));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      held -= (size_t)k;
    }
    return true;
  }
  // Throws away what is held (after a failure of the file it was meant for).
  void discard(std::vector<char>& buf) {
    while (held) {
      ssize_t k = ::read(rd, buf.data(), std::min(held, buf.size()));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      held -= (size_t)k;
    }
  }
};

splice_pipe& conn_pipe(int which) {
  thread_local splice_pipe pipes[2];
  return pipes[which];
}

int64_t write_errno_status(int err) { return err == ENOSPC || err == EDQUOT ? -QELT_STATUS_NO_SPACE : -QELT_STATUS_IO; }

// A payload too large for the pipe, or one that the pipe ran out of room for, gathered in memory.
std::vector<char>& payload_buffer() {
  thread_local std::vector<char> buf;
  return buf;
}

// Gives back a payload buffer that a rare large write grew, so a thread does not keep it.
void trim_payload_buffer(std::vector<char>& b) {
  if (b.size() > 4 * k_block) std::vector<char>().swap(b);
}

// A write's payload, taken off the connection whole before any of it is written: the bytes
// that came with the request (left in the connection's buffer), the rest in the connection's
// pipe (and, for a second copy, the same pages in the second pipe) or in memory when it does
// not fit.
struct payload {
  const char* head = nullptr;
  size_t early = 0;
  uint64_t rest = 0;
  bool piped = false;
  bool teed = false;  // the second pipe holds the rest too
};

// Takes n bytes that follow a request off the connection into p; second: a second copy may be
// written. false when the peer went or its bytes stopped coming (nothing is then held).
bool gather(conn_input* in, uint64_t n, bool second, payload* p, std::vector<char>& buf) {
  p->early = (size_t)std::min<uint64_t>(n, in->have - in->pos);
  p->head = in->buf + in->pos;
  in->pos += p->early;
  p->rest = n - p->early;
  const uint64_t rest = p->rest;
  if (!rest) return true;
  splice_pipe& a = conn_pipe(0);
  splice_pipe& b = conn_pipe(1);
  p->piped = a.ok() && b.ok() && rest <= a.cap && rest <= b.cap;
  while (p->piped && a.held < rest) {
    const ssize_t k = a.fill_nowait(in->fd, (size_t)(rest - a.held));
    if (k > 0) continue;
    if (k < 0 && errno == EAGAIN) {
      // Nothing came (the splice waits for the socket no longer than the connection's receive
      // timeout): wait once more within the bound. Bytes there that the pipe did not take mean
      // it is out of slots (pieces shorter than pages): the rest goes to memory.
      struct pollfd pf = {in->fd, POLLIN, 0};
      if (poll(&pf, 1, 0) == 0) {
        if (!in->wait_readable()) break;
        continue;
      }
      p->piped = false;
      break;
    }
    a.discard(buf);
    return false;
  }
  if (p->piped && a.held < rest) {  // the bytes stopped coming
    a.discard(buf);
    return false;
  }
  // The second copy: the same pages, referenced by a second pipe (tee takes the whole at once).
  if (p->piped && second) {
    ssize_t t;
    do {
      t = tee(a.rd, b.wr, a.held, SPLICE_F_NONBLOCK);
    } while (t < 0 && errno == EINTR);
    if (t > 0) b.held = (size_t)t;
    p->teed = t == (ssize_t)a.held;
    if (!p->teed) {
      b.discard(buf);
      p->piped = false;
    }
  }
  if (!p->piped) {
    std::vector<char>& mem = payload_buffer();
    if (mem.size() < rest) mem.resize(rest);
    const size_t had = a.held;
    if (!a.read_out(mem.data())) {
      a.discard(buf);
      trim_payload_buffer(mem);
      return false;
    }
    if (!in->read(mem.data() + had, rest - had)) {
      trim_payload_buffer(mem);
      return false;
    }
  }
  return true;
}

// Lets go of a gathered payload unwritten.
void drop_payload(payload& p, std::vector<char>& buf) {
  if (p.piped) {
    conn_pipe(0).discard(buf);
    conn_pipe(1).discard(buf);
  } else if (p.rest) {
    trim_payload_buffer(payload_buffer());
  }
}

// Writes a gathered payload into the files fds at off (-1: none). A file that fails takes no
// more bytes and sets *status; as with one file, the first failure ends the writing to both.
void apply(payload& p, uint64_t off, const int (&fds)[2], int64_t* status, std::vector<char>& buf) {
  bool live[2] = {fds[0] >= 0 && *status == 0, fds[1] >= 0 && *status == 0};
  auto fail = [&](int64_t st) {
    live[0] = live[1] = false;
    if (*status == 0) *status = st;
  };
  for (int i = 0; i < 2; i++) {
    const int64_t st = live[i] && p.early ? pwrite_all(fds[i], p.head, p.early, off) : 0;
    if (st) fail(st);
  }
  off += p.early;
  if (p.piped) {
    for (int i : {1, 0}) {
      splice_pipe& pp = conn_pipe(i);
      loff_t o = (loff_t)off;
      if (live[i] && !pp.drain_to(fds[i], &o)) fail(write_errno_status(errno));
      pp.discard(buf);
    }
  } else if (p.rest) {
    std::vector<char>& mem = payload_buffer();
    for (int i : {1, 0}) {
      const int64_t st = live[i] ? pwrite_all(fds[i], mem.data(), (size_t)p.rest, off) : 0;
      if (st) fail(st);
    }
    trim_payload_buffer(mem);
  }
}

// Sends n bytes of fd from *off to the socket through the pipe; false when either side failed
// or the file ended first.
bool splice_out(int fd, loff_t* off, int sock, size_t n, std::vector<char>& buf) {
  splice_pipe& p = conn_pipe(0);
  if (!p.ok()) {
    // No pipe for this thread: one read per block instead.
    while (n) {
      const ssize_t k = pread(fd, buf.data(), std::min(n, buf.size()), *off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0 || !fd_write_all(sock, buf.data(), (size_t)k)) return false;
      *off += k;
      n -= (size_t)k;
    }
    return true;
  }
  while (n) {
    const ssize_t k = p.fill(fd, off, n);
    if (k <= 0 || !p.drain_to(sock, nullptr)) {
      p.discard(buf);
      return false;
    }
    n -= (size_t)k;
  }
  return true;
}

// Reads up to this size leave in one send, copied through the connection's buffer: for them the
// system calls of the splice (a cork, two splices, two length words, an uncork) cost more than the copy.
constexpr size_t k_small_read = 64u << 10;

// One small read: the length word, the bytes and the closing word in one send. A missing file
// or a piece past its end reads as no bytes; false when the peer went.
bool send_small_read(int sock, int fd, uint64_t off, size_t n, bool short_read, std::vector<char>& buf) {
  ssize_t k = 0;
  if (fd >= 0 && n) {
    do {
      k = pread(fd, buf.data() + 8, n, (off_t)off);
    } while (k < 0 && errno == EINTR);
    // A regular file comes back short only at its end; a read that failed counts as nothing.
    if (k < 0) k = 0;
  }
  if (short_read) k /= 2;
  size_t len = 8;
  for (int i = 0; i < 8; i++) buf[(size_t)i] = (char)(((u64)k >> (8 * i)) & 0xff);
  if (k > 0) {
    len += (size_t)k;
    memset(buf.data() + len, 0, 8);
    len += 8;
  }
  return fd_write_all(sock, buf.data(), len);
}

// Chunk files a connection's thread read lately, held open: small reads of one file go without
// an open and a close each. A connection serves every file and target of its server, so a few
// jobs' random reads over a striped file touch a dozen chunk files: the set holds 16. The descriptors are used only
// under the target set's generation they were opened in; a newer one (a chunk file removed or copied over) closes them
// all.
class read_fds {
 public:
  ~read_fds() { drop(); }
  read_fds() = default;
  read_fds(const read_fds&) = delete;
  read_fds& operator=(const read_fds&) = delete;

  // The descriptor of the chunk file, or -1 when there is none; the caller must not close it.
  int get(const target_set& ts, uint16_t tid, const std::string& eid) {
    const uint64_t gen = ts.generation();
    if (set_ != &ts || gen_ != gen) {
      drop();
      set_ = &ts;
      gen_ = gen;
    }
    slot* victim = &slots_[0];
    for (slot& s : slots_) {
      if (s.fd >= 0 && s.tid == tid && s.eid == eid) {
        s.used = ++tick_;
        return s.fd;
      }
      if (victim->fd >= 0 && (s.fd < 0 || s.used < victim->used)) victim = &s;
    }
    const std::string path = ts.path(tid, eid);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Out of descriptors (many connections, each with its set): the held ones go first, so that
    // an existing file never reads as a hole.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      drop();
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    if (victim->fd >= 0) ::close(victim->fd);
    victim->tid = tid;
    victim->eid = eid;
    victim->fd = fd;
    victim->used = ++tick_;
    return fd;
  }

 private:
  struct slot {
    uint16_t tid = 0;
    std::string eid;
    int fd = -1;
    uint64_t used = 0;
  };
  void drop() {
    for (slot& s : slots_)
      if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
      }
  }
  const target_set* set_ = nullptr;
  uint64_t gen_ = 0;
  uint64_t tick_ = 0;
  slot slots_[16];
};

read_fds& conn_read_fds() {
  thread_local read_fds fds;
  return fds;
}

}  // namespace

bool data_request_eid(const char* fh, size_t fh_len, const char* path_info, std::string* eid) {
  const char* hash = fh ? (const char*)memchr(fh, '#', fh_len) : nullptr;
  if (hash) {
    const char* start = hash + 1;
    const char* end = (const char*)memchr(start, '#', fh_len - (size_t)(start - fh));
    size_t n = end ? (size_t)(end - start) : fh_len - (size_t)(start - fh);
    if (meta_store::valid_eid(start, n, false)) {
      eid->assign(start, n);
      return true;
    }
  }
  size_t n = path_info ? strnlen(path_info, 32) : 0;
  if (n && meta_store::valid_eid(path_info, n, false)) {
    eid->assign(path_info, n);
    return true;
  }
  return false;
}

oss_role::oss_role(server& srv, target_set& targets, uint32_t oss_id) : srv_(srv), targets_(targets), id_(oss_id) {
  srv_.on(QELT_OP_WRITE_CHUNK, [this](const request& r) { return on_write(r); });
  srv_.on(QELT_OP_READ_CHUNK, [this](const request& r) { return on_read(r); });
  srv_.on(QELT_OP_FSYNC_LOCAL_FILE, [this](const request& r) { return on_fsync(r); });
  srv_.on(QELT_OP_STAT_OSD_PATH, [this](const request& r) { return on_stat(r); });
  srv_.on(QELT_OP_GET_CHUNK_FILE_ATTRS, [this](const request& r) { return on_attrs(r); });
}

reply oss_role::on_write(const request& r) {
  struct chunk_write_msg m = {};
  msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
  m.base.feature_flags = r.hdr.feature_flags;
  // Without a decoded count the bytes that follow cannot be framed: the connection goes.
  if (!r.input || !r.decode(&m.base) || m.count > max_piece) return reply::drop();
  writes_++;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (write_sizes_.size() < k_size_log_max) write_sizes_.push_back(m.count);
  }
  std::vector<char>& buf = conn_buffer();
  const uint16_t tid = r.hdr.target_id;
  std::string eid;
  int64_t status = 0;
  if (!mine(tid))
    status = -QELT_STATUS_UNKNOWN_OSD;
  else if (!data_request_eid(m.fh_id.str, m.fh_id.len, m.path_info.str, &eid))
    status = -QELT_STATUS_INVALID;
  else if (m.offset > (1ull << 50))
    status = -QELT_STATUS_ARG_TOO_LARGE;
  else if (targets_.is_down(tid))
    status = -QELT_STATUS_COMM;
  faults f = faults_of(tid);
  if (status == 0 && f.write_result) status = f.write_result;
  if (status == 0) {
    const int64_t drop_after = take_drop_write(tid);
    if (drop_after >= 0) {
      (void)discard(r.input, std::min<uint64_t>((uint64_t)drop_after, m.count), buf);
      return reply::drop();
    }
  }
  if (status != 0 || (r.hdr.feature_flags & k_write_bench)) {
    if (!discard(r.input, m.count, buf)) return reply::drop();
    return int64_reply(QELT_OP_WRITE_CHUNK_RESP, status ? status : (int64_t)m.count);
  }
  // The whole payload is here before the chunk's lock is taken, so that a slow sender does not
  // hold up the chunk's other writes.
  const target_set::group* g = (r.hdr.feature_flags & k_write_mirror) ? targets_.mirror_of(tid) : nullptr;
  payload p;
  if (!gather(r.input, m.count, g != nullptr, &p, buf)) return reply::drop();
  {
    auto lk = targets_.lock_chunk(tid, eid);
    // A client that ended the connection has given this write up and may have written the range
    // again since, on another connection: applied now, the old bytes would land over newer ones.
    // Asked under the chunk's lock, after the whole payload is in, so that no write of the chunk
    // comes between the check and the write.
    if (peer_ended(r.fd)) {
      drop_payload(p, buf);
      return reply::drop();
    }
    // The other copy of a mirror group gets the same bytes before the reply: the slave when
    // the master is written, unless it is down; the master when the slave is written for it
    // while it is being copied back.
    int fds[2] = {-1, -1};
    fds[0] = ::open(targets_.path(tid, eid).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fds[0] < 0) status = write_errno_status(errno);
    if (g && g->master == tid && targets_.takes_writes(g->slave))
      fds[1] = ::open(targets_.path(g->slave, eid).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    else if (g && g->slave == tid && targets_.resyncing(g->master))
      fds[1] = ::open(targets_.path(g->master, eid).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    apply(p, m.offset, fds, &status, buf);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  targets_.note_write(eid);
  return int64_reply(QELT_OP_WRITE_CHUNK_RESP, status ? status : (int64_t)m.count);
}

reply oss_role::on_read(const request& r) {
  struct chunk_read_msg m = {};
  msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
  m.base.feature_flags = r.hdr.feature_flags;
  if (r.fd < 0 || !r.decode(&m.base)) return reply::drop();
  reads_++;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (read_sizes_.size() < k_size_log_max) read_sizes_.push_back(m.count);
  }
  const uint16_t tid = r.hdr.target_id;
  std::string eid;
  if (!mine(tid)) return send_len(r.fd, -15) ? reply::none() : reply::drop();
  if (m.count > max_piece || !data_request_eid(m.fh_id.str, m.fh_id.len, m.path_info.str, &eid))
    return send_len(r.fd, -20) ? reply::none() : reply::drop();
  // A down target serves nothing, as it refuses writes: its copy may be behind its partner's.
  if (targets_.is_down(tid)) return send_len(r.fd, -3) ? reply::none() : reply::drop();
  if (r.hdr.feature_flags & k_read_bench) {
    // Zeros for measuring the client alone.
    static const std::vector<char> zeros(k_block, 0);
    for (uint64_t left = m.count; left;) {
      size_t k = (size_t)std::min<uint64_t>(left, k_block);
      if (!send_len(r.fd, (int64_t)k) || !fd_write_all(r.fd, zeros.data(), k)) return reply::drop();
      left -= k;
    }
    return send_len(r.fd, 0) ? reply::none() : reply::drop();
  }
  faults f = faults_of(tid);
  if (m.count <= k_small_read && !f.drop_read) {
    const int fd = conn_read_fds().get(targets_, tid, eid);
    return send_small_read(r.fd, fd, m.offset, (size_t)m.count, f.short_read, conn_buffer()) ? reply::none()
                                                                                             : reply::drop();
  }
  int fd = ::open(targets_.path(tid, eid).c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t avail = 0;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (uint64_t)st.st_size > m.offset)
    avail = std::min<uint64_t>(m.count, (uint64_t)st.st_size - m.offset);
  if (f.short_read) avail /= 2;
  // Corked, so that each length word leaves with its block. A file that ends before the length
  // already sent cannot be framed any more: the connection goes.
  int one = 1, zero = 0;
  setsockopt(r.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof(one));
  loff_t off = (loff_t)m.offset;
  uint64_t sent = 0;
  bool ok = true;
  while (ok && sent < avail) {
    size_t k = (size_t)std::min<uint64_t>(avail - sent, k_block);
    if (f.drop_read) k /= 2;
    ok = send_len(r.fd, (int64_t)(f.drop_read ? 2 * k : k)) && splice_out(fd, &off, r.fd, k, conn_buffer());
    if (f.drop_read) {
      setsockopt(r.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof(zero));
      ::close(fd);
      return reply::drop();
    }
    sent += k;
  }
  ok = ok && send_len(r.fd, 0);
  setsockopt(r.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof(zero));
  if (fd >= 0) ::close(fd);
  if (!ok) return reply::drop();
  return reply::none();
}

reply oss_role::on_fsync(const request& r) {
  struct chunk_fsync_msg m = {};
  msg_init(&m.base, QELT_OP_FSYNC_LOCAL_FILE, &chunk_fsync_msg_ops);
  m.base.feature_flags = r.hdr.feature_flags;
  if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad fsync");
  fsyncs_++;
  const uint16_t tid = r.hdr.target_id;
  if (!mine(tid)) return reply::generic(QELT_GENERIC_UNABLE_TO_COMM, "unknown target");
  std::string eid;
  if (!data_request_eid(m.fh_id.str, m.fh_id.len, nullptr, &eid)) return int64_reply(QELT_OP_FSYNC_LOCAL_FILE_RESP, 20);
  std::vector<uint16_t> on = {tid};
  const target_set::group* g = targets_.mirror_of_master(tid);
  u16 ff = r.hdr.feature_flags;
  if (g && (ff & k_fsync_mirror) && !(ff & k_fsync_slave) && targets_.takes_writes(g->slave)) on.push_back(g->slave);
  int64_t status = 0;
  for (uint16_t t : on) {
    int fd = ::open(targets_.path(t, eid).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;  // nothing written there yet
    if (fdatasync(fd) != 0) status = QELT_STATUS_IO;
    ::close(fd);
  }
  return int64_reply(QELT_OP_FSYNC_LOCAL_FILE_RESP, status);
}

reply oss_role::on_stat(const request& r) {
  struct net_msg_uint16 m;
  net_msg_uint16_init(&m, QELT_OP_STAT_OSD_PATH, 0);
  if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad stat");
  uint16_t tid = r.hdr.target_id ? r.hdr.target_id : m.value;
  struct stat_stor_path_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_STAT_OSD_PATH_RESP, &stat_stor_path_resp_msg_ops);
  if (!mine(tid)) {
    resp.status = QELT_STATUS_UNKNOWN_OSD;
  } else if (faults f = faults_of(tid); f.stat_total) {
    resp.size_total = f.stat_total;
    resp.size_free = f.stat_free;
  } else if (uint64_t total = 0, free = 0; targets_.capacity(tid, &total, &free)) {
    resp.size_total = total;
    resp.size_free = free;
  } else {
    resp.status = QELT_STATUS_IO;
  }
  return reply::of(&resp.base);
}

reply oss_role::on_attrs(const request& r) {
  struct get_chunk_file_attr_msg m = {};
  msg_init(&m.base, QELT_OP_GET_CHUNK_FILE_ATTRS, &get_chunk_file_attr_msg_ops);
  m.base.feature_flags = r.hdr.feature_flags;
  if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad attrs");
  uint16_t tid = r.hdr.target_id ? r.hdr.target_id : (uint16_t)m.stripe_target_id;
  struct get_chunk_file_attr_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_CHUNK_FILE_ATTRS_RESP, &get_chunk_file_attr_resp_msg_ops);
  std::string eid;
  if (!mine(tid)) {
    resp.status = QELT_STATUS_UNKNOWN_OSD;
  } else if (!meta_store::valid_eid(m.entry_id.str, m.entry_id.len, false)) {
    resp.status = QELT_STATUS_INVALID;
  } else {
    eid.assign(m.entry_id.str, m.entry_id.len);
    uint64_t blocks = 0;
    int64_t len = targets_.chunk_len(tid, eid, &blocks);
    resp.size = len > 0 ? (u64)len : 0;
    resp.block_count = len > 0 ? (blocks ? blocks : 1) : 0;
  }
  return reply::of(&resp.base);
}

}  // namespace devcluster
