// devcluster's lock table. One mutex guards the table; grants leave from the socket of the server
// that queued the request, so the client sees them come from the node it asked.
#include "devcluster/dc_locks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "devcluster/mgr_role.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/lock_msgs.h"

namespace devcluster {

namespace {

// Least time between two looks through the registry, so the locks of a client that left can stay
// for about this long.
constexpr auto k_sweep_period = std::chrono::milliseconds(100);

// Copies by length, so the text needs no terminator; a null pointer gives "".
std::string text(const struct wire_text& t) { return std::string(t.str ? t.str : "", t.str ? t.len : 0); }

// A grant ack id the client cannot guess: the server, a counter and a random part.
std::string new_grant_ack(uint32_t via, uint64_t seq) {
  // Each thread seeds its own generator, so no lock guards it: server threads and port threads
  // both get here through wake.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  // The longest id is 3 + 10 + 1 + 16 + 1 + 16 = 47 characters, which fits the buffer.
  snprintf(buf, sizeof(buf), "mds%u-%llX-%016llX", via, (unsigned long long)seq, (unsigned long long)rng());
  return buf;
}

}  // namespace

// --- the table ----------------------------------------------------------------------------------

void lock_table::use_registry(mgr_clients* reg) {
  std::lock_guard<std::mutex> g(mu_);
  registry_ = reg;
}

// Counts for sends from now on; a grant already sent keeps the due time it got from the old
// period. max_sends includes the first send.
void lock_table::set_resend(std::chrono::milliseconds period, int max_sends) {
  std::lock_guard<std::mutex> g(mu_);
  resend_ = period;
  max_sends_ = max_sends;
}

// Called with mu_ held and takes the registry's mutex inside it. Code that holds the registry's
// mutex must therefore not call into the table, or the two can deadlock.
bool lock_table::client_known(uint32_t client) {
  if (!registry_) return false;
  std::lock_guard<std::mutex> g(registry_->mu);
  return registry_->by_id.count(client) != 0;
}

// The file handle is not compared: one owner using two handles counts as one holder and never
// blocks itself.
bool lock_table::same_owner(const held_lock& a, const held_lock& b) {
  return a.kind == b.kind && a.client == b.client && a.owner == b.owner;
}

// Both ends belong to the range: 0..99 and 100..199 do not meet, 0..100 and 100..199 do. Locks of
// different kinds never conflict, nor do two shared ones.
bool lock_table::conflicts(const held_lock& a, const held_lock& b) {
  return a.kind == b.kind && !same_owner(a, b) && (a.exclusive || b.exclusive) && a.start <= b.end && b.start <= a.end;
}

// Looks at held locks only, not at waiters, so a new request that fits is granted even while
// others queue.
bool lock_table::blocked(const entry& e, const held_lock& l) const {
  for (const held_lock& h : e.locks)
    if (conflicts(h, l)) return true;
  return false;
}

// The owner's locks of l's kind lose l's range (a range lock is cut around it, a whole-file
// lock goes); unless this is an unlock, l takes their place.
void lock_table::apply(entry& e, const held_lock& l, bool unlock) {
  std::vector<held_lock> kept;
  for (const held_lock& h : e.locks) {
    if (!same_owner(h, l) || h.start > l.end || l.start > h.end) {
      kept.push_back(h);
      continue;
    }
    // Held 0..99 and l 40..59 leave 0..39 and 60..99. The - 1 and + 1 cannot wrap, since each part
    // is made only when h reaches beyond l on that side.
    if (h.start < l.start) {
      held_lock left = h;
      left.end = l.start - 1;
      kept.push_back(left);
    }
    if (h.end > l.end) {
      held_lock right = h;
      right.start = l.end + 1;
      kept.push_back(right);
    }
  }
  if (!unlock) kept.push_back(l);
  e.locks.swap(kept);
}

uint32_t lock_table::request(const request_rec& r) {
  std::lock_guard<std::mutex> g(mu_);
  const uint32_t st = request_locked(r);
  arm_watch();
  return st;
}

// The caller holds mu_. WOULD_BLOCK is the answer both for a request that was queued and for a
// nonblocking one that was not.
uint32_t lock_table::request_locked(const request_rec& r) {
  requests_++;
  // Only clients once seen in the registry are remembered, so the sweep in tick leaves the locks
  // of a client that never registered alone.
  if (client_known(r.client)) registered_.insert(r.client);
  // The resend of a request whose grant the client did not see: it holds the lock already.
  auto key = std::make_pair(r.client, r.ack);
  if (!r.ack.empty() && granted_.erase(key)) {
    // Left in place, the grant would be sent again and in the end revoked by tick, taking back a
    // lock the client now uses. The i-- makes the loop look at the grant that moved into the freed
    // slot; at 0 it wraps and i++ brings it back.
    for (size_t i = 0; i < grants_.size(); i++)
      if (grants_[i].lock.client == r.client && grants_[i].wait_ack == r.ack)
        grants_.erase(grants_.begin() + (long)i--);
    return QELT_STATUS_SUCCESS;
  }
  // Flock and append locks span 0..~0, so any two of the same kind on an entry overlap and an
  // unlock removes them whole.
  held_lock l{r.kind, r.client, r.owner, r.kind == lock_kind::append, 0, ~0ull, r.fh};
  if (r.kind == lock_kind::range) {
    l.start = r.start;
    l.end = r.end;
  }
  // Unlike an unlock, a release also drops the owner's waiting requests and pending grants on this
  // entry. It comes before entries_[r.eid], which would create an empty entry.
  if (r.type & QELT_FLOCK_RELEASE) {
    drop_where([&](const std::string& eid, const held_lock& h) { return eid == r.eid && same_owner(h, l); });
    return QELT_STATUS_SUCCESS;
  }
  entry& e = entries_[r.eid];
  if (r.type & QELT_FLOCK_UNLOCK) {
    apply(e, l, true);
    // Waiters go first, as a grant turns one into a held lock and the entry must then stay. After
    // the erase, e is no longer valid.
    wake(r.eid, e);
    if (e.locks.empty() && e.waiters.empty()) entries_.erase(r.eid);
    return QELT_STATUS_SUCCESS;
  }
  // An append request needs no mode flag, since l is exclusive already.
  if (r.kind != lock_kind::append) {
    if (!(r.type & (QELT_FLOCK_EXCLUSIVE | QELT_FLOCK_SHARED))) return QELT_STATUS_INVALID;
    l.exclusive = (r.type & QELT_FLOCK_EXCLUSIVE) != 0;
  }
  // A repeated request that still waits keeps its place; queued twice, it would be granted twice.
  // Without an ack id a repeat cannot be recognised.
  for (const waiter& w : e.waiters)
    if (!r.ack.empty() && w.lock.client == r.client && w.ack == r.ack) return QELT_STATUS_WOULD_BLOCK;
  // A whole-file lock that changes its type lets go of the old one first, as flock does.
  if (r.kind == lock_kind::flock) {
    // The wake comes before the new lock is tried, so a waiter may take what was freed. The caller
    // can then end up with neither the old lock nor the new one, even when it asked not to block.
    apply(e, l, true);
    wake(r.eid, e);
  }
  if (!blocked(e, l)) {
    apply(e, l, false);
    return QELT_STATUS_SUCCESS;
  }
  if (!(r.type & QELT_FLOCK_NONBLOCK)) e.waiters.push_back({l, r.type, r.ack, r.via});
  return QELT_STATUS_WOULD_BLOCK;
}

// Waiters in order of arrival take what has become free.
void lock_table::wake(const std::string& eid, entry& e) {
  // A waiter that stays blocked does not hold up those behind it. When an exclusive lock goes and
  // a shared, an exclusive and a shared request wait, both shared ones are granted and the
  // exclusive one stays.
  for (auto it = e.waiters.begin(); it != e.waiters.end();) {
    if (blocked(e, it->lock)) {
      ++it;
      continue;
    }
    // The lock is held from here on, before the client has confirmed anything, so nobody else can
    // take it while the grant travels.
    apply(e, it->lock, false);
    granted_.insert({it->lock.client, it->ack});
    grant gr{eid, it->lock, it->ack, new_grant_ack(it->via, ++grant_seq_), it->via, 0, clock::now()};
    it = e.waiters.erase(it);
    send_grant(gr);
    // Its port sleeps until its grants are due: this one is new.
    if (auto port = ports_.find(gr.via); port != ports_.end()) port->second->wake();
    // The woken port cannot look too early: tick needs mu_, which the caller of wake holds until
    // the grant is in the list.
    grants_.push_back(std::move(gr));
  }
}

void lock_table::drop_where(const std::function<bool(const std::string&, const held_lock&)>& gone) {
  // Pending grants go first, so that no grant is sent again for a lock that is removed below.
  for (size_t i = 0; i < grants_.size(); i++)
    if (gone(grants_[i].eid, grants_[i].lock)) {
      granted_.erase({grants_[i].lock.client, grants_[i].wait_ack});
      grants_.erase(grants_.begin() + (long)i--);
    }
  for (auto it = entries_.begin(); it != entries_.end();) {
    entry& e = it->second;
    size_t before = e.locks.size();
    std::vector<held_lock> kept;
    for (const held_lock& h : e.locks)
      if (!gone(it->first, h)) kept.push_back(h);
    e.locks.swap(kept);
    // Waiters that are gone must leave before the wake, or it could hand the freed lock to the
    // very client being dropped. Losing waiters alone frees nothing, so only a change in the held
    // locks calls for a wake.
    for (auto w = e.waiters.begin(); w != e.waiters.end();) w = gone(it->first, w->lock) ? e.waiters.erase(w) : w + 1;
    if (e.locks.size() != before) wake(it->first, e);
    it = e.locks.empty() && e.waiters.empty() ? entries_.erase(it) : std::next(it);
  }
}

void lock_table::handle_closed(const std::string& fh) {
  std::lock_guard<std::mutex> g(mu_);
  drop_where([&](const std::string&, const held_lock& h) { return h.fh == fh; });
}

void lock_table::client_removed(uint32_t client) {
  std::lock_guard<std::mutex> g(mu_);
  registered_.erase(client);
  drop_where([&](const std::string&, const held_lock& h) { return h.client == client; });
  // Otherwise a later client with the same number and ack id would be told that it holds a lock.
  for (auto it = granted_.begin(); it != granted_.end();) it = it->first == client ? granted_.erase(it) : std::next(it);
}

void lock_table::send_grant(grant& g) {
  // Counted and timed before any early return: a grant that cannot leave, for want of a port or a
  // registered client, still uses up its sends and is revoked in the end.
  g.sends++;
  g.next = clock::now() + resend_;
  grants_sent_++;
  if (drop_grants_.load() > 0) {
    drop_grants_--;
    return;
  }
  auto port = ports_.find(g.via);
  if (port == ports_.end() || !registry_) return;
  std::vector<struct nic_addr> nics;
  uint16_t udp_port = 0;
  {
    // The addresses are copied so that the registry's mutex is free again before anything is
    // encoded or sent.
    std::lock_guard<std::mutex> rg(registry_->mu);
    auto c = registry_->by_id.find(g.lock.client);
    if (c == registry_->by_id.end()) return;
    nics = c->second.nics;
    udp_port = c->second.udp_port;
  }
  struct lock_allow_msg_ex m = {};
  msg_init(&m.base, QELT_OP_LOCK, &lock_allow_msg_ex_ops);
  m.ack_id = {g.wait_ack.c_str(), (u32)g.wait_ack.size()};
  m.grant_ack_id = {g.grant_ack.c_str(), (u32)g.grant_ack.size()};
  m.mds_node_id = g.via;
  std::vector<char> bytes(msg_get_len(&m.base));
  if (msg_encode_to_buf(&m.base, bytes.data(), bytes.size()) != bytes.size()) return;
  // To every registered interface, as the mgrs' pushes go; a copy after the first finds no waiter.
  std::set<std::string> sent;
  for (const struct nic_addr& nic : nics) {
    sockaddr_storage to{};
    socklen_t len;
    if (nic.is_ipv6) {
      auto* s6 = (sockaddr_in6*)&to;
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(udp_port);
      memcpy(&s6->sin6_addr, nic.addr, 16);
      len = sizeof(*s6);
    } else {
      auto* s4 = (sockaddr_in*)&to;
      s4->sin_family = AF_INET;
      s4->sin_port = htons(udp_port);
      memcpy(&s4->sin_addr, nic.addr, 4);
      len = sizeof(*s4);
    }
    // An address listed twice gets one datagram. The port itself skips addresses of the other IP
    // family.
    if (sent.insert(std::string((const char*)nic.addr, nic.is_ipv6 ? 16 : 4)).second)
      port->second->send(bytes, &to, len);
  }
}

// Ends the resending; the lock itself stays in its entry. An unknown or repeated id changes
// nothing, and the ack may arrive at any port.
void lock_table::acked(const std::string& grant_ack) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < grants_.size(); i++)
    if (grants_[i].grant_ack == grant_ack) {
      grant_acks_.push_back(grant_ack);
      granted_.erase({grants_[i].lock.client, grants_[i].wait_ack});
      grants_.erase(grants_.begin() + (long)i);
      return;
    }
}

bool lock_table::watch_wanted() const {
  return !registered_.empty() && (!entries_.empty() || !grants_.empty() || !granted_.empty());
}

lock_port* lock_table::watcher() const { return ports_.empty() ? nullptr : ports_.begin()->second; }

// watching_ spares the port a wake-up on every request; tick clears it once there is nothing left
// to watch.
void lock_table::arm_watch() {
  if (watching_ || !watch_wanted()) return;
  watching_ = true;
  if (lock_port* w = watcher()) w->wake();
}

// Run by each port's thread after every poll. Returns how many milliseconds that thread may sleep,
// or -1 when only a wake-up or a datagram can bring work.
int lock_table::tick(uint32_t node_id) {
  std::lock_guard<std::mutex> g(mu_);
  const clock::time_point now = clock::now();
  // Gathered first, since the wake below appends to grants_ and would invalidate the reference gr.
  std::vector<grant> revoked;
  for (size_t i = 0; i < grants_.size(); i++) {
    grant& gr = grants_[i];
    if (gr.via != node_id || now < gr.next) continue;
    // With max_sends_ 3 a grant leaves three times, one period apart, and is revoked one period
    // after the third.
    if (gr.sends < max_sends_) {
      send_grant(gr);
      continue;
    }
    // Nobody waits for it any more (the wait was interrupted): the lock goes back.
    revoked.push_back(gr);
    granted_.erase({gr.lock.client, gr.wait_ack});
    grants_.erase(grants_.begin() + (long)i--);
  }
  for (const grant& gr : revoked) {
    auto it = entries_.find(gr.eid);
    if (it == entries_.end()) continue;
    apply(it->second, gr.lock, true);
    wake(gr.eid, it->second);
  }
  // The registry tells nobody when a client leaves it: one port looks, while a client that
  // leaves would have something to drop.
  const bool watcher_here = watcher() && ports_.begin()->first == node_id;
  if (watcher_here && watch_wanted() && now - last_sweep_ >= k_sweep_period) {
    last_sweep_ = now;
    // Collected first, because erasing from registered_ would break the loop that walks it.
    std::vector<uint32_t> gone;
    for (uint32_t c : registered_)
      if (!client_known(c)) gone.push_back(c);
    for (uint32_t c : gone) {
      registered_.erase(c);
      drop_where([&](const std::string&, const held_lock& h) { return h.client == c; });
      for (auto it = granted_.begin(); it != granted_.end();) it = it->first == c ? granted_.erase(it) : std::next(it);
    }
  }
  clock::time_point next = clock::time_point::max();
  for (const grant& gr : grants_)
    if (gr.via == node_id) next = std::min(next, gr.next);
  if (watcher_here) {
    watching_ = watch_wanted();
    if (watching_) next = std::min(next, last_sweep_ + k_sweep_period);
  }
  if (next == clock::time_point::max()) return -1;
  // An overdue time gives 0, so poll returns at once. Longer waits are capped at a minute, which
  // only costs an early tick.
  if (next <= now) return 0;
  // Rounded up, so that the port does not wake just before the time and find nothing due.
  return (int)std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60000);
}

void lock_table::attach(uint32_t node_id, lock_port* port) {
  std::lock_guard<std::mutex> g(mu_);
  ports_[node_id] = port;
}

// Once this returns, the table no longer uses the port, as it looks ports up under mu_ each time.
void lock_table::detach(uint32_t node_id) {
  std::lock_guard<std::mutex> g(mu_);
  const bool was_watcher = !ports_.empty() && ports_.begin()->first == node_id;
  ports_.erase(node_id);
  // The next port takes the watch over.
  if (was_watcher && watching_) {
    // Cleared first, as arm_watch does nothing while the flag is set.
    watching_ = false;
    arm_watch();
  }
}

std::vector<held_lock> lock_table::held(const std::string& eid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(eid);
  return it == entries_.end() ? std::vector<held_lock>{} : it->second.locks;
}

size_t lock_table::waiting(const std::string& eid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(eid);
  return it == entries_.end() ? 0 : it->second.waiters.size();
}

std::vector<std::string> lock_table::grant_acks() {
  std::lock_guard<std::mutex> g(mu_);
  return grant_acks_;
}

size_t lock_table::pending_grants() {
  std::lock_guard<std::mutex> g(mu_);
  return grants_.size();
}

size_t lock_table::held_total() {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [eid, e] : entries_) n += e.locks.size();
  return n;
}

size_t lock_table::waiting_total() {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [eid, e] : entries_) n += e.waiters.size();
  return n;
}

// --- the port of one server ---------------------------------------------------------------------

lock_port::lock_port(server& srv, lock_table& table, uint32_t node_id, std::function<bool(const std::string&)> exists)
    : srv_(srv), table_(table), node_id_(node_id), exists_(std::move(exists)) {
  // Every failure below returns before attach: requests are still answered, but no grant can leave
  // from this node. The port number stays 0, so bind picks a free one.
  sockaddr_storage ss{};
  socklen_t len;
  auto* s4 = (sockaddr_in*)&ss;
  if (inet_pton(AF_INET, srv_.addr().c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    len = sizeof(*s4);
  } else {
    auto* s6 = (sockaddr_in6*)&ss;
    if (inet_pton(AF_INET6, srv_.addr().c_str(), &s6->sin6_addr) != 1) return;
    s6->sin6_family = AF_INET6;
    len = sizeof(*s6);
    v6_ = true;
  }
  fd_ = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, (sockaddr*)&ss, len) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // The wake descriptor must exist by now, since other threads may call wake as soon as the table
  // knows the port.
  table_.attach(node_id_, this);
  rx_ = std::thread([this] { run(); });
}

lock_port::~lock_port() {
  // Detaching first keeps other threads from using the port. stop_ is set before the wake, or the
  // thread could go back to sleep, and the descriptors close only after the join because run polls
  // them.
  table_.detach(node_id_);
  stop_ = true;
  wake();
  if (rx_.joinable()) rx_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void lock_port::wake() {
  // The eventfd adds wake-ups up until they are read, so one that comes before the poll is not
  // lost and several cost one round.
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void lock_port::send(const std::vector<char>& bytes, const void* to, unsigned len) {
  if (fd_ < 0 || (((const sockaddr*)to)->sa_family == AF_INET6) != v6_) return;
  // Must not block, since send_grant calls it with the table locked. A datagram that is lost is
  // made good by the next resend.
  sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, (const sockaddr*)to, len);
}

void lock_port::run() {
  std::vector<char> buf(65536);
  // 0 makes the first round go straight to tick, which finds out how long to sleep.
  int wait_ms = 0;
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, wait_ms) > 0) {
      uint64_t n_wakes;
      // Reading resets the counter; otherwise every later poll would return at once.
      if (p[1].revents & POLLIN) (void)!read(wake_fd_, &n_wakes, sizeof(n_wakes));
      // An error pending on the socket is taken by the receive, or the poll would not sleep.
      if (p[0].revents & (POLLIN | POLLERR)) {
        // One datagram per round; if more are queued, the next poll returns immediately.
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        std::string ack;
        if (n > 0 && decode_ack(buf.data(), (size_t)n, &ack)) table_.acked(ack);
      }
    }
    wait_ms = table_.tick(node_id_);
  }
}

reply lock_port::on_request(const request& r) {
  lock_table::request_rec rec{};
  rec.via = node_id_;
  if (r.hdr.op_code == QELT_OP_FLOCK_RANGE) {
    struct flock_range_msg m = {};
    msg_init(&m.base, QELT_OP_FLOCK_RANGE, &flock_range_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad flock range");
    rec = {lock_kind::range, m.client_node_id, m.pid,   m.lock_type, m.start, m.end, m.entry.eid ? m.entry.eid : "",
           text(m.fh_id),    text(m.ack_id),   node_id_};
  } else {
    struct flock_entry_msg m = {};
    // Both ops share one message struct, and the op code picks the table that decodes it.
    const bool append = r.hdr.op_code == QELT_OP_FLOCK_APPEND;
    msg_init(&m.base, r.hdr.op_code, append ? &flock_append_msg_ops : &flock_entry_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad flock");
    // The append lock is the process's: its callers send owner 0.
    rec = {append ? lock_kind::append : lock_kind::flock,
           m.client_node_id,
           append ? (uint64_t)m.pid : m.owner,
           m.lock_type,
           0,
           ~0ull,
           m.entry.eid ? m.entry.eid : "",
           text(m.fh_id),
           text(m.ack_id),
           node_id_};
  }
  // Existence is checked before the table is locked and for every request, so an unlock on an
  // entry that is gone also gets NOT_EXIST.
  uint32_t st = exists_(rec.eid) ? table_.request(rec) : (uint32_t)QELT_STATUS_NOT_EXIST;
  struct net_msg_int resp;
  net_msg_int_init(&resp, (u16)(r.hdr.op_code + 1), st);
  return reply::of(&resp.base);
}

}  // namespace devcluster
