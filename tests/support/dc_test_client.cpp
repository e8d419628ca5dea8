// A bare POSIX client for devcluster tests.
#include "tests/support/dc_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "source/common/net/msg/op_code.h"

namespace qelt_test {

// Appends the low n bytes of x, lowest first, and drops the rest: 4009 (0x0FA9) with n = 2 gives
// A9 0F.
static void put(std::vector<char>& v, u64 x, int n) {
  for (int i = 0; i < n; i++) v.push_back((char)(x >> (8 * i)));
}

std::vector<char> dc_le32(u32 v) {
  std::vector<char> out;
  put(out, v, 4);
  return out;
}

// The fields add up to 4+2+1+1+8+2+2+4+8+8 = 40 bytes, which puts op at offset 16 and seq at 24,
// where the readers at the end look for them. msg_len counts the header too, so a 4-byte payload
// gives 44.
std::vector<char> dc_frame(u16 op, const std::vector<char>& payload, u64 seq, u8 flagsA) {
  std::vector<char> f;
  put(f, 40 + payload.size(), 4);  // msg_len
  put(f, 0, 2);                    // feature flags
  f.push_back((char)flagsA);
  f.push_back(0);  // flagsB
  const char magic[8] = {'q', 'e', 'l', 't', '4', '0', '4', 0};
  f.insert(f.end(), magic, magic + 8);
  put(f, op, 2);
  put(f, 0, 2);  // target id
  put(f, 0, 4);  // uid
  put(f, seq, 8);
  put(f, 0, 8);  // seq2
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

dc_client::~dc_client() { close_fd(); }

// Resetting fd to -1 makes a second call, or the destructor after it, harmless: the number may
// belong to another descriptor by then.
void dc_client::close_fd() {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Drops an earlier connection first, so one client can connect again. addr must be a numeric IPv4
// address, as inet_pton resolves no names.
bool dc_client::connect_to(const char* addr, u16 port) {
  close_fd();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return false;
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
    close_fd();
    return false;
  }
  return true;
}

bool dc_client::send_bytes(const std::vector<char>& b) {
  size_t off = 0;
  while (off < b.size()) {
    // send may take only part of the buffer, hence the loop. With MSG_NOSIGNAL a peer that has
    // gone gives an error here instead of a SIGPIPE that would end the test program.
    ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += (size_t)w;
  }
  return true;
}

bool dc_client::send_hello(u32 node_id) {
  std::vector<char> pi = dc_le32(3);
  std::vector<char> id = dc_le32(node_id);
  pi.insert(pi.end(), id.begin(), id.end());
  // Both frames go out with flagsA 0 and no reply is read; the second is not sent if the first
  // failed.
  return send_bytes(dc_frame(QELT_OP_SET_CHANNEL_DIRECT, dc_le32(0), 0, 0)) &&
         send_bytes(dc_frame(QELT_OP_PEER_INFO, pi, 0, 0));
}

static bool read_exact(int fd, char* p, size_t n, int timeout_ms) {
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    // The time limit starts anew for each wait, so it bounds the gap between pieces, not the whole
    // read.
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

std::vector<char> dc_client::recv_frame(int timeout_ms) {
  std::vector<char> f(40);
  if (!read_exact(fd, f.data(), 40, timeout_ms)) return {};
  u32 len = dc_frame_len(f);
  // A length below the header's own size would wrap around in len - 40 below. Exactly 40 is a
  // frame without payload, and the second read then returns at once.
  if (len < 40) return {};
  f.resize(len);
  if (!read_exact(fd, f.data() + 40, len - 40, timeout_ms)) return {};
  return f;
}

bool dc_client::recv_bytes(char* p, size_t n, int timeout_ms) { return read_exact(fd, p, n, timeout_ms); }

bool dc_client::wait_eof(int timeout_ms) {
  char b;
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeout_ms) <= 0) return false;
  // Unread data makes this false and costs the stream one byte, so replies must be read first. A
  // reset connection counts as closed too.
  return recv(fd, &b, 1, 0) <= 0;
}

dc_listener::dc_listener() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port, which getsockname then reads back
  // for the test to use.
  bind(fd, (sockaddr*)&sa, sizeof(sa));
  listen(fd, 4);
  socklen_t l = sizeof(sa);
  getsockname(fd, (sockaddr*)&sa, &l);
  port = ntohs(sa.sin_port);
}

dc_listener::~dc_listener() {
  if (conn >= 0) close(conn);
  close(fd);
}

// The accepted connection is kept in conn, so a later call goes on in the same stream where this
// one stopped.
std::vector<char> dc_listener::read_bytes(size_t n, int timeout_ms) {
  if (conn < 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return {};
    conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return {};
  }
  std::vector<char> out;
  char buf[4096];
  while (out.size() < n) {
    pollfd pf{conn, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) break;
    // Never asks for more than is still wanted; bytes beyond n stay in the socket for the next
    // call.
    ssize_t r = recv(conn, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<char> dc_udp_exchange(u16 port, const std::vector<char>& frame, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> out;
  if (sendto(fd, frame.data(), frame.size(), 0, (sockaddr*)&sa, sizeof(sa)) == (ssize_t)frame.size()) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) > 0) {
      // Larger than any UDP payload over IPv4, so the answer is not cut; it shrinks to the
      // received size below.
      out.resize(65536);
      ssize_t r = recv(fd, out.data(), out.size(), 0);
      out.resize(r > 0 ? (size_t)r : 0);
    }
  }
  close(fd);
  return out;
}

static u64 get(const std::vector<char>& f, size_t off, int n) {
  u64 v = 0;
  // The u8 cast comes first because char may be signed: a byte of A9 would otherwise widen with
  // all its upper bits set and spoil the OR.
  for (int i = 0; i < n; i++) v |= (u64)(u8)f[off + i] << (8 * i);
  return v;
}

// These readers check no bounds: f must hold the whole field, here at least 4 bytes.
u32 dc_frame_len(const std::vector<char>& f) { return (u32)get(f, 0, 4); }
u16 dc_frame_op(const std::vector<char>& f) { return (u16)get(f, 16, 2); }
u64 dc_frame_seq(const std::vector<char>& f) { return get(f, 24, 8); }
u32 dc_frame_u32(const std::vector<char>& f, size_t payload_off) { return (u32)get(f, 40 + payload_off, 4); }

}  // namespace qelt_test
