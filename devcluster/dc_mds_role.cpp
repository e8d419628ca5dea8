// devcluster's first metadata server role: heartbeat acks, lock requests and grants, closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "devcluster/mds_role.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace devcluster {

namespace {

// Answers a client's metadata requests with results the caller sets beforehand, and records what
// arrived so it can be read back. The server calls the handlers registered by the constructor;
// lock grants take a separate UDP socket, where send_grant sends and a background thread collects
// the acks. The recorded lists and the queue of lock statuses are shared between these threads
// under mu_. The destructor must stop that thread before the socket closes.
std::string text(const struct wire_text& t) { return std::string(t.str ? t.str : "", t.len); }

}  // namespace

// The handlers capture this, so the role must outlive every request the server passes to them.
mds_role::mds_role(server& s, u32 node_id) : srv_(s), node_id_(node_id) {
  srv_.on(QELT_OP_HB, [this](const request& r) { return on_hb(r); });
  srv_.on(QELT_OP_ACK, [this](const request& r) { return on_tcp_ack(r); });
  for (u16 op : {(u16)QELT_OP_FLOCK_ENTRY, (u16)QELT_OP_FLOCK_RANGE, (u16)QELT_OP_FLOCK_APPEND})
    srv_.on(op, [this](const request& r) { return on_flock(r); });
  srv_.on(QELT_OP_CLOSE_FILE, [this](const request& r) { return on_close(r); });
  open_grant_socket();
}

// Queued statuses are used once each, oldest first. With 5 and 7 queued and flock_status_ at 0,
// three lock requests are answered 5, 7 and 0.
void mds_role::push_flock_status(u32 st) {
  std::lock_guard<std::mutex> g(mu_);
  next_flock_status_.push_back(st);
}

std::vector<mds_role::flock_seen> mds_role::flocks() const {
  std::lock_guard<std::mutex> g(mu_);
  return flocks_;
}

// The list comes by reference so that its content is read only once mu_ is held; a by-value
// parameter would be copied before the lock.
std::vector<std::string> mds_role::copy(const std::vector<std::string>& v) const {
  std::lock_guard<std::mutex> g(mu_);
  return v;
}

reply mds_role::on_hb(const request& r) {
  struct hb_msg_ex hb = {};
  hb_msg_ex_init(&hb, r.hdr.feature_flags);
  if (!r.decode(&hb.base)) return reply::none();
  std::string id = text(hb.ack_id);
  u32 seen;
  {
    std::lock_guard<std::mutex> g(mu_);
    hb_ids_.push_back(id);
    // Counted per ack id, so a resend of the same heartbeat is told from a new one: under on_retry
    // the first "a" gets no reply, the second (seen = 2) gets its ack.
    seen = ++hb_seen_[id];
  }
  hb_ack mode = hb_mode_.load();
  if (id.empty() || mode == hb_ack::never || (mode == hb_ack::on_retry && seen < 2)) return reply::none();
  struct ack_msg_ex ack;
  ack_msg_ex_init(&ack, id.c_str());
  return reply::of(&ack.base);
}

reply mds_role::on_tcp_ack(const request& r) {
  struct ack_msg_ex ack = {};
  ack_msg_ex_init(&ack, "");
  if (r.decode(&ack.base)) {
    std::lock_guard<std::mutex> g(mu_);
    (r.over_udp ? udp_acks_ : tcp_acks_).push_back(text(ack.ack_id));
  }
  return reply::none();
}

// A request that fails to decode returns early: it is not recorded and uses up no queued status.
// Range requests leave owner at zero, the others leave start and end at zero.
reply mds_role::on_flock(const request& r) {
  flock_seen seen = {};
  seen.op = r.hdr.op_code;
  if (r.hdr.op_code == QELT_OP_FLOCK_RANGE) {
    struct flock_range_msg m = {};
    msg_init(&m.base, QELT_OP_FLOCK_RANGE, &flock_range_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad flock");
    seen.lock_type = m.lock_type;
    seen.start = m.start;
    seen.end = m.end;
    seen.ack_id = text(m.ack_id);
    seen.eid = m.entry.eid ? m.entry.eid : "";
  } else {
    struct flock_entry_msg m = {};
    msg_init(&m.base, r.hdr.op_code,
             r.hdr.op_code == QELT_OP_FLOCK_ENTRY ? &flock_entry_msg_ops : &flock_append_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    if (!r.decode(&m.base)) return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad flock");
    seen.lock_type = m.lock_type;
    seen.owner = m.owner;
    seen.ack_id = text(m.ack_id);
    seen.eid = m.entry.eid ? m.entry.eid : "";
  }
  u32 status = flock_status_.load();
  {
    std::lock_guard<std::mutex> g(mu_);
    flocks_.push_back(seen);
    if (!next_flock_status_.empty()) {
      status = next_flock_status_.front();
      next_flock_status_.erase(next_flock_status_.begin());
    }
  }
  struct net_msg_int resp;
  // The reply's op code is taken to be the request's plus one, for all three lock ops.
  net_msg_int_init(&resp, (u16)(r.hdr.op_code + 1), status);
  return reply::of(&resp.base);
}

// The request is not decoded: every close counts and gets the configured status.
reply mds_role::on_close(const request&) {
  closes_++;
  struct chunk_close_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_CLOSE_FILE_RESP, &chunk_close_resp_msg_ops);
  resp.status = close_status_.load();
  return reply::of(&resp.base);
}

void mds_role::record_udp_ack(const char* buf, size_t n) {
  std::string id;
  if (!decode_ack(buf, n, &id)) {
    stray_++;
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  udp_acks_.push_back(id);
}

std::vector<char> mds_role::grant_bytes(const std::string& wait_id, const std::string& grant_id) const {
  struct lock_allow_msg_ex m = {};
  msg_init(&m.base, QELT_OP_LOCK, &lock_allow_msg_ex_ops);
  // Both ids are only pointed to here, so the strings must stay alive until the message is encoded
  // below.
  m.ack_id = {wait_id.c_str(), (u32)wait_id.size()};
  m.grant_ack_id = {grant_id.c_str(), (u32)grant_id.size()};
  m.mds_node_id = node_id_;
  std::vector<char> buf(msg_get_len(&m.base));
  // An empty buffer tells send_grant that encoding failed.
  if (msg_encode_to_buf(&m.base, buf.data(), buf.size()) != buf.size()) buf.clear();
  return buf;
}

mds_role::~mds_role() {
  stop_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
  // The thread polls and reads both descriptors, so they are closed only after it has ended.
  if (rx_.joinable()) rx_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// True means the whole datagram was handed to the kernel, not that the client received it.
bool mds_role::send_grant(const char* client_ip, u16 client_port, const std::string& wait_id,
                          const std::string& grant_id) {
  std::vector<char> buf = grant_bytes(wait_id, grant_id);
  if (buf.empty() || fd_ < 0) return false;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(client_port);
  if (inet_pton(AF_INET, client_ip, &to.sin_addr) != 1) return false;
  return sendto(fd_, buf.data(), buf.size(), 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)buf.size();
}

void mds_role::open_grant_socket() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one at bind.
  inet_pton(AF_INET, srv_.addr().c_str(), &a.sin_addr);
  if (fd_ < 0 || bind(fd_, (sockaddr*)&a, sizeof(a)) != 0) return;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  // Started last, since the thread uses both descriptors from its first poll.
  rx_ = std::thread([this] { grant_rx(); });
}

// Sleeps until a datagram comes or the destructor wakes it.
void mds_role::grant_rx() {
  std::vector<char> buf(65536);
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A wake alone lands in continue, and the loop then ends on stop_. POLLERR goes on to recv,
    // which clears the pending socket error; otherwise poll would return at once again and again.
    if (poll(p, 2, -1) <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
    // Must not block: a thread waiting in recv would not notice wake_fd_.
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) record_udp_ack(buf.data(), (size_t)n);
  }
}

}  // namespace devcluster
