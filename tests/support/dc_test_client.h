// A bare POSIX client for devcluster tests: connect, send hand-made frames, read one reply.
// It knows nothing of the module's socket or message code, so it checks the server from outside.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace qelt_test {

// A 40-byte header followed by payload, spelled field by field (little-endian).
std::vector<char> dc_frame(u16 op, const std::vector<char>& payload, u64 seq = 0, u8 flagsA = 1);
std::vector<char> dc_le32(u32 v);

struct dc_client {
  int fd = -1;
  ~dc_client();
  bool connect_to(const char* addr, u16 port);
  bool send_bytes(const std::vector<char>& b);
  // Sends the connect-time pair a client connection starts with.
  bool send_hello(u32 node_id);
  // One reply frame (header + payload); empty on EOF, an error or timeout_ms without a frame.
  std::vector<char> recv_frame(int timeout_ms = 5000);
  // Exactly n bytes within timeout_ms; false on EOF, an error or the time running out.
  bool recv_bytes(char* p, size_t n, int timeout_ms = 5000);
  // True when the server closed the connection within timeout_ms.
  bool wait_eof(int timeout_ms = 5000);
  void close_fd();
};

// A bare listener on 127.0.0.1 that accepts one connection and reads what arrives on it.
struct dc_listener {
  int fd = -1;
  int conn = -1;
  u16 port = 0;
  dc_listener();
  ~dc_listener();
  // Accepts (once) and reads exactly n bytes; fewer when the peer closes or timeout_ms passes.
  std::vector<char> read_bytes(size_t n, int timeout_ms = 5000);
};

// Sends one datagram to 127.0.0.1:port and returns the answer (empty without one in timeout_ms).
std::vector<char> dc_udp_exchange(u16 port, const std::vector<char>& frame, int timeout_ms = 2000);

// The reply's fields at their wire offsets.
u32 dc_frame_len(const std::vector<char>& f);
u16 dc_frame_op(const std::vector<char>& f);
u64 dc_frame_seq(const std::vector<char>& f);
u32 dc_frame_u32(const std::vector<char>& f, size_t payload_off);

}  // namespace qelt_test
