// devcluster's server core: one acceptor thread for the TCP listener and the UDP socket, one
// thread per client connection; requests are framed by the module's header code and answered by
// the registered handlers, with the test faults applied first.
#include "devcluster/dc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "source/common/lib/codec.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "util/busy_poll.h"

namespace devcluster {

struct server::conn {
  int fd = -1;
  std::thread th;
  std::atomic<bool> done{false};
  conn_info info{};
};

bool conn_input::read(char* p, size_t n) {
  size_t k = std::min(n, have - pos);
  memcpy(p, buf + pos, k);
  pos += k;
  // The connection's receive timeout bounds each wait of the receives.
  return k == n || fd_read_all(fd, p + k, n - k);
}

bool conn_input::wait_readable() const {
  struct pollfd pf = {fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&pf, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool peer_ended(int fd) {
  struct pollfd pf = {fd, POLLRDHUP, 0};
  int r;
  do {
    r = poll(&pf, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0 && (r < 0 || (pf.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

bool request::decode(struct msg* m) const {
  struct decode_ctx ctx = decode_ctx_of(payload(), payload_len());
  return m->ops->decode_payload(m, &ctx);
}

static reply reply_of(struct msg* m, bool borrow) {
  reply r;
  r.k = reply::kind::bytes;
  u32 len = msg_get_len(m);
  r.data.resize(len);
  if (msg_encode_to_buf_refs(m, r.data.data(), r.data.size(), borrow ? &r.refs : nullptr) != len) {
    r.data.clear();
    r.refs.nr = 0;
  }
  return r;
}

reply reply::of(struct msg* m) { return reply_of(m, false); }
reply reply::of_borrowed(struct msg* m) { return reply_of(m, true); }

void reply::fill_refs() {
  for (u32 i = 0; i < refs.nr; i++) memcpy(data.data() + refs.ref[i].at, refs.ref[i].bytes, refs.ref[i].len);
  refs.nr = 0;
}

// The reply's bytes with its referenced runs in their places; false on an error or the peer's end.
static bool send_reply(int fd, const reply& r) {
  if (r.refs.nr == 0) return fd_write_all(fd, r.data.data(), r.data.size());
  iovec v[2 * ENCODE_REF_MAX + 1];
  int n = 0;
  size_t at = 0;
  for (u32 i = 0; i < r.refs.nr; i++) {
    if (r.refs.ref[i].at > at) v[n++] = {const_cast<char*>(r.data.data()) + at, r.refs.ref[i].at - at};
    v[n++] = {const_cast<char*>(r.refs.ref[i].bytes), r.refs.ref[i].len};
    at = (size_t)r.refs.ref[i].at + r.refs.ref[i].len;
  }
  if (r.data.size() > at) v[n++] = {const_cast<char*>(r.data.data()) + at, r.data.size() - at};
  iovec* p = v;
  while (n) {
    msghdr mh{};
    mh.msg_iov = p;
    mh.msg_iovlen = (size_t)n;
    ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    while (n && (size_t)w >= p->iov_len) {
      w -= (ssize_t)p->iov_len;
      p++;
      n--;
    }
    if (n) {
      p->iov_base = static_cast<char*>(p->iov_base) + w;
      p->iov_len -= (size_t)w;
    }
  }
  return true;
}

bool decode_ack(const char* buf, size_t n, std::string* out) {
  if (n < MSG_HEADER_LEN) return false;
  struct decode_ctx hctx = decode_ctx_of(buf, (u64)n);
  struct msg_header hdr = {};
  __msg_decode_header(&hctx, &hdr);
  struct ack_msg_ex ack = {};
  ack_msg_ex_init(&ack, "");
  struct decode_ctx pctx = decode_ctx_of(buf + MSG_HEADER_LEN, (u64)n - MSG_HEADER_LEN);
  if (hdr.op_code != QELT_OP_ACK || !ack.base.ops->decode_payload(&ack.base, &pctx)) return false;
  out->assign(ack.ack_id.str ? ack.ack_id.str : "", ack.ack_id.str ? ack.ack_id.len : 0);
  return true;
}

reply reply::generic(u32 code, const char* text, u64 seq) {
  struct net_msg_int_str m;
  net_msg_int_str_init(&m, op_generic_resp, code, text, (u32)strlen(text));
  m.base.seq = seq;
  return of(&m.base);
}

bool fd_write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool fd_read_all(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// The header fields of a received message; op 0 when the header is not a valid one.
static struct msg_header decode_header(const char* data, size_t len) {
  struct msg_header hdr;
  memset(&hdr, 0, sizeof(hdr));
  struct decode_ctx ctx = decode_ctx_of(data, len);
  __msg_decode_header(&ctx, &hdr);
  return hdr;
}

server::server() = default;

server::~server() { stop(); }

int server::start(const char* addr, u16 port, bool with_udp) {
  if (running_.load()) return -EBUSY;
  addr_ = addr;
  port_ = port;
  with_udp_ = with_udp;
  in6_addr a6;
  ipv6_ = inet_pton(AF_INET6, addr, &a6) == 1;
  stopping_ = false;
  if (pipe2(wake_fd_, O_CLOEXEC) != 0) return -errno;
  int rc = open_listener();
  // Any free port was asked for: the TCP one the host chose may be taken for UDP by another
  // process, so try another a few times.
  for (int tries = 0; rc == -EADDRINUSE && port == 0 && with_udp && tries < 16; tries++) {
    port_ = 0;
    rc = open_listener();
  }
  if (rc != 0) {
    close(wake_fd_[0]);
    close(wake_fd_[1]);
    wake_fd_[0] = wake_fd_[1] = -1;
    return rc;
  }
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

int server::open_listener() {
  int fam = ipv6_ ? AF_INET6 : AF_INET;
  sockaddr_storage ss{};
  socklen_t sl;
  if (ipv6_) {
    auto* s6 = (sockaddr_in6*)&ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port_);
    if (inet_pton(AF_INET6, addr_.c_str(), &s6->sin6_addr) != 1) return -EINVAL;
    sl = sizeof(*s6);
  } else {
    auto* s4 = (sockaddr_in*)&ss;
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port_);
    if (inet_pton(AF_INET, addr_.c_str(), &s4->sin_addr) != 1) return -EINVAL;
    sl = sizeof(*s4);
  }
  int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, (sockaddr*)&ss, sl) != 0 || listen(fd, 512) != 0) {
    int e = -errno;
    close(fd);
    return e;
  }
  if (port_ == 0) {
    sockaddr_storage got{};
    socklen_t gl = sizeof(got);
    getsockname(fd, (sockaddr*)&got, &gl);
    port_ = ntohs(ipv6_ ? ((sockaddr_in6*)&got)->sin6_port : ((sockaddr_in*)&got)->sin_port);
    if (ipv6_)
      ((sockaddr_in6*)&ss)->sin6_port = htons(port_);
    else
      ((sockaddr_in*)&ss)->sin_port = htons(port_);
  }
  int ufd = -1;
  if (with_udp_ && udp_fd_ < 0) {
    ufd = socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ufd < 0 || bind(ufd, (sockaddr*)&ss, sl) != 0) {
      int e = -errno;
      if (ufd >= 0) close(ufd);
      close(fd);
      return e;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  listen_fd_ = fd;
  if (ufd >= 0) udp_fd_ = ufd;
  return 0;
}

void server::close_listener() {
  std::lock_guard<std::mutex> g(mu_);
  // The acceptor's poll holds the file open, so a bare close would leave it listening until the
  // poll returns; shutdown stops the listening (and wakes the poll) at once.
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
  }
  listen_fd_ = -1;
}

void server::stop() {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  char b = 1;
  (void)!write(wake_fd_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<conn>> cs;
  {
    std::lock_guard<std::mutex> g(mu_);
    cs.swap(conns_);
    for (auto& c : cs)
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : cs) {
    if (c->th.joinable()) c->th.join();
    close(c->fd);
  }
  close_listener();
  if (udp_fd_ >= 0) close(udp_fd_);
  udp_fd_ = -1;
  close(wake_fd_[0]);
  close(wake_fd_[1]);
  wake_fd_[0] = wake_fd_[1] = -1;
}

void server::on(u16 op, handler h) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[op] = std::make_shared<const handler>(std::move(h));
}

void server::set_refuse(bool refuse) {
  if (refuse_.exchange(refuse) == refuse) return;
  if (refuse) {
    close_listener();
  } else {
    open_listener();
  }
  char b = 1;
  if (wake_fd_[1] >= 0) (void)!write(wake_fd_[1], &b, 1);
}

void server::add_fault(fault_rule r) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(std::move(r));
  nr_faults_.store(faults_.size(), std::memory_order_release);
}

void server::fault_generic(u16 op, u32 code, u64 seq, int times) {
  add_fault({fault_rule::kind::generic, op, code, seq, 0, times, {}});
}
void server::fault_delay(u16 op, u32 ms, int times) { add_fault({fault_rule::kind::delay, op, 0, 0, ms, times, {}}); }
void server::fault_drop(u16 op, int times) { add_fault({fault_rule::kind::drop, op, 0, 0, 0, times, {}}); }
void server::fault_silent(u16 op, int times) { add_fault({fault_rule::kind::silent, op, 0, 0, 0, times, {}}); }
void server::fault_raw(u16 op, std::vector<char> bytes, int times) {
  add_fault({fault_rule::kind::raw, op, 0, 0, 0, times, std::move(bytes)});
}

void server::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
  nr_faults_.store(0, std::memory_order_release);
}

std::vector<conn_info> server::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<conn_info> out;
  for (auto& c : conns_) {
    out.push_back(c->info);
    out.back().open = !c->done;
  }
  return out;
}

void server::close_connections() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_)
    if (!c->done) shutdown(c->fd, SHUT_RDWR);
}

bool server::take_fault(u16 op, fault_rule* out) {
  if (nr_faults_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < faults_.size(); i++) {
    fault_rule& f = faults_[i];
    if (f.op != 0 && f.op != op) continue;
    *out = f;
    if (f.times > 0 && --f.times == 0) {
      faults_.erase(faults_.begin() + (long)i);
      nr_faults_.store(faults_.size(), std::memory_order_release);
    }
    return true;
  }
  return false;
}

bool server::sleep_unless_stopped(u32 ms) {
  std::unique_lock<std::mutex> g(mu_);
  return !stop_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

std::shared_ptr<const handler> server::handler_of(u16 op) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = handlers_.find(op);
  return it == handlers_.end() ? nullptr : it->second;
}

reply server::dispatch(const request& req) {
  requests_++;
  op_requests_[std::min<size_t>(req.hdr.op_code, OP_ROWS - 1)]++;
  fault_rule f;
  if (take_fault(req.hdr.op_code, &f)) {
    switch (f.k) {
      case fault_rule::kind::generic:
        return reply::generic(f.code, "devcluster fault", f.seq);
      case fault_rule::kind::drop:
        return reply::drop();
      case fault_rule::kind::silent:
        return reply::none();
      case fault_rule::kind::raw:
        return reply::raw(f.bytes);
      case fault_rule::kind::delay:
        if (!sleep_unless_stopped(f.ms)) return reply::drop();
        break;
    }
  }
  std::shared_ptr<const handler> h;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = handlers_.find(req.hdr.op_code);
    if (it != handlers_.end()) h = it->second;
  }
  // A datagram nobody serves is dropped: servers do not answer unknown messages over UDP.
  if (!h || !*h) return req.over_udp ? reply::none() : reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "no handler");
  return (*h)(req);
}

void server::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[3];
    int n = 0;
    int lfd;
    {
      std::lock_guard<std::mutex> g(mu_);
      lfd = listen_fd_;
    }
    fds[n++] = {wake_fd_[0], POLLIN, 0};
    if (lfd >= 0) fds[n++] = {lfd, POLLIN, 0};
    if (udp_fd_ >= 0) fds[n++] = {udp_fd_, POLLIN, 0};
    // Nothing to do until a connection, a datagram or the wake pipe (a stop, a refuse or an
    // accept again) comes.
    int rc = poll(fds, (nfds_t)n, -1);
    if (rc <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (fds[i].fd == wake_fd_[0]) {
        char b[16];
        (void)!read(wake_fd_[0], b, sizeof(b));
      } else if (fds[i].fd == udp_fd_) {
        udp_recv(udp_fd_);
      } else {
        std::unique_lock<std::mutex> g(mu_);
        if (listen_fd_ != fds[i].fd) continue;  // closed by a refuse meanwhile
        int cfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        if (refuse_.load()) {
          close(cfd);
          continue;
        }
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Bounds every wait of a receive (the splice of a payload too): a client that vanished
        // without a close in the middle of a request does not hold the thread for ever.
        if (const int ms = payload_wait_ms_.load(std::memory_order_relaxed); ms > 0) {
          struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
          setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        // Reap the threads of connections that ended.
        for (size_t k = 0; k < conns_.size();) {
          if (conns_[k]->done && conns_.size() > 256) {
            conns_[k]->th.join();
            close(conns_[k]->fd);
            conns_.erase(conns_.begin() + (long)k);
          } else {
            k++;
          }
        }
        auto c = std::make_shared<conn>();
        c->fd = cfd;
        c->info.id = next_conn_id_++;
        conns_.push_back(c);
        accepted_++;
        open_conns_++;
        c->th = std::thread([this, c] { conn_loop(c); });
      }
    }
  }
}

// Room behind the bytes a receive needs: enough that most requests cost one receive, small
// enough that the data behind a write request stays in the socket for the handler to move
// straight into its file.
constexpr size_t k_fill_room = 16u << 10;

// Reads at least `need` bytes into buf from `have` on, taking what more has arrived up to the
// room; false on an error or the peer's end.
// idle: the wait for a next request, which may last (the receive timeout only bounds the wait
// for the rest of one).
static bool fd_fill(int fd, std::vector<char>& buf, size_t& have, size_t need, bool idle = false) {
  while (have < need) {
    const size_t ask = std::min(buf.size() - have, std::max(need - have, k_fill_room));
    ssize_t r = recv(fd, buf.data() + have, ask, 0);
    if (r < 0 && (errno == EINTR || (idle && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (r <= 0) return false;
    have += (size_t)r;
  }
  return true;
}

// Connection threads of the process spinning now, and how many may: a lone stream of requests
// gains from a spin (its next request finds the thread awake), but with many connections busy
// each would burn a CPU for a gain the others' requests already give.
static std::atomic<int> g_spinners{0};
static int max_spinners() {
  static const int n = std::max(1, (int)std::thread::hardware_concurrency() / 8);
  return n;
}

// The wait for the next request's header, which may first poll the connection for a bounded
// while (util/busy_poll.h): a client that sends its next request soon then finds this thread
// awake instead of waking it. False on an error or the peer's end.
static bool fill_next_header(int fd, std::vector<char>& buf, size_t& have) {
  if (have >= MSG_HEADER_LEN) return true;
  bool timed = false, hit = false;
  u64 spin = busy_poll::budget_ns(&timed);
  if (!timed) return fd_fill(fd, buf, have, MSG_HEADER_LEN, true);
  const u64 start = busy_poll::now_ns();
  if (spin && g_spinners.fetch_add(1, std::memory_order_relaxed) >= max_spinners()) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    spin = 0;
  }
  if (spin) {
    hit = busy_poll::spin(start, spin, [&] {
      const ssize_t r = recv(fd, buf.data() + have, std::min(buf.size() - have, k_fill_room), MSG_DONTWAIT);
      if (r > 0) {
        have += (size_t)r;
        return 1;
      }
      // The peer's end or an error: the blocking receive below reports it.
      return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? -1 : 0;
    });
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
  }
  const bool ok = fd_fill(fd, buf, have, MSG_HEADER_LEN, true);
  busy_poll::note(busy_poll::now_ns() - start, spin != 0, hit);
  return ok;
}

void server::conn_loop(std::shared_ptr<conn> c) {
  busy_poll::set_thread_limit_us(busy_poll_us_.load(std::memory_order_relaxed));
  std::vector<char> buf(64 << 10);
  size_t have = 0;  // bytes received and not yet framed, from buf[0]
  for (;;) {
    if (!fill_next_header(c->fd, buf, have)) break;
    u32 len = (u32)codec_get_le(buf.data(), 4);
    // A length under the header or beyond what we accept cannot be framed: drop the peer.
    if (len < MSG_HEADER_LEN || len > max_msg_len) break;
    if (buf.size() < len) buf.resize(len);
    if (!fd_fill(c->fd, buf, have, len)) break;
    request req{};
    req.hdr = decode_header(buf.data(), len);
    if (req.hdr.op_code == 0) break;
    req.data = buf.data();
    req.len = len;
    req.over_udp = false;
    req.conn_id = c->info.id;
    req.fd = c->fd;
    conn_input in{c->fd, buf.data(), have, len, payload_wait_ms_.load(std::memory_order_relaxed)};
    req.input = &in;
    // Only this thread writes the connection's record, so it reads it without the lock.
    req.peer_node_type = c->info.peer_node_type;
    req.peer_node_id = c->info.peer_node_id;
    if (c->info.ops.size() < 64) {
      std::lock_guard<std::mutex> g(mu_);
      c->info.ops.push_back(req.hdr.op_code);
    }
    reply r;
    bool answer = true;
    // The connect-time messages carry no reply.
    if (req.hdr.op_code == op_set_channel_direct) {
      struct net_msg_int m;
      net_msg_int_init(&m, op_set_channel_direct, 0);
      bool ok = req.decode(&m.base);
      std::lock_guard<std::mutex> g(mu_);
      c->info.got_channel_direct = ok;
      c->info.channel_direct_value = m.value;
      answer = false;
    } else if (req.hdr.op_code == op_peer_info) {
      struct decode_ctx d = decode_ctx_of(req.payload(), req.payload_len());
      u32 type = 0, id = 0;
      bool ok = decode_u32(&d, &type) && decode_u32(&d, &id);
      std::lock_guard<std::mutex> g(mu_);
      c->info.got_peer_info = ok;
      c->info.peer_node_type = ok ? type : 0;
      c->info.peer_node_id = ok ? id : 0;
      answer = false;
    } else {
      r = dispatch(req);
    }
    // Sent before the bytes behind the request move: the reply may borrow the request's.
    bool ok = true;
    if (answer && r.k == reply::kind::drop) ok = false;
    if (answer && r.k == reply::kind::bytes) ok = send_reply(c->fd, r);
    // What arrived behind this request (and what its handler did not take) moves to the front.
    have = in.have - in.pos;
    if (have) memmove(buf.data(), buf.data() + in.pos, have);
    if (!ok) break;
  }
  shutdown(c->fd, SHUT_RDWR);
  open_conns_--;
  c->done = true;
}

void server::udp_recv(int fd) {
  std::vector<char> buf(65536);
  sockaddr_storage from{};
  socklen_t fl = sizeof(from);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, (sockaddr*)&from, &fl);
  if (n < (ssize_t)MSG_HEADER_LEN) return;
  request req{};
  req.hdr = decode_header(buf.data(), (size_t)n);
  if (req.hdr.op_code == 0) return;
  req.data = buf.data();
  req.len = (size_t)n;
  req.over_udp = true;
  req.fd = -1;
  req.input = nullptr;
  reply r = dispatch(req);
  r.fill_refs();
  if (r.k == reply::kind::bytes) sendto(fd, r.data.data(), r.data.size(), MSG_DONTWAIT, (sockaddr*)&from, fl);
}

}  // namespace devcluster
