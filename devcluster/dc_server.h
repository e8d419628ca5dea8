// devcluster's server core: a TCP and UDP listener on one address and port that reads requests
// with the module's own header code, hands them by op code to the handlers that roles register,
// and writes their replies. Tests start it in process and inject faults through it; the
// qelt-devcluster program runs it standalone. It keeps its own std::thread timing, so it goes on
// answering while a test advances the module's virtual clock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/ops_state.h"

namespace devcluster {

// Largest message the server accepts; a longer announced length closes the connection.
constexpr size_t max_msg_len = 64u << 20;

// Whole writes and reads on a blocking descriptor; false on an error or the peer's end.
bool fd_write_all(int fd, const char* p, size_t n);
bool fd_read_all(int fd, char* p, size_t n);

// The connect-time messages every client connection carries before its first request.
constexpr u16 op_set_channel_direct = QELT_OP_SET_CHANNEL_DIRECT;
constexpr u16 op_peer_info = QELT_OP_PEER_INFO;
constexpr u16 op_generic_resp = QELT_OP_GENERIC_RESP;
constexpr u16 op_ack_notify_resp = QELT_OP_ACK_NOTIFY_RESP;

// The bytes that follow a request on its connection: first those received with it, then the
// socket's.
struct conn_input {
  int fd;
  char* buf;
  size_t have;  // bytes in buf
  size_t pos;   // the next unread one
  // How long a wait for more of the bytes may last without one arriving (ms; < 0: no bound),
  // so that a client that vanished without closing does not hold the thread for ever. The
  // connection's receive timeout bounds the receives the same way.
  int wait_ms = -1;
  // Exactly n bytes; false when the peer went first or the bytes stopped coming.
  bool read(char* p, size_t n);
  // Waits for the socket to have bytes (or its end) within wait_ms; false when none came.
  bool wait_readable() const;
};

// Whether the peer of a connection has ended it (closed, shut down its sending side, or reset
// it); bytes it sent before the end may still be queued.
bool peer_ended(int fd);

// One received request: its decoded header and the whole message (header included).
struct request {
  struct msg_header hdr;
  const char* data;
  size_t len;
  bool over_udp;
  u64 conn_id;         // 0 over UDP
  u32 peer_node_type;  // from the connection's peer info, 0 before it
  u32 peer_node_id;
  // The connection's socket and what follows the request on it (-1 and none over UDP):
  // data-path handlers read the bytes behind a request from input and stream a reply without a
  // message to fd; they then answer reply::none().
  int fd;
  struct conn_input* input;

  const char* payload() const { return data + MSG_HEADER_LEN; }
  size_t payload_len() const { return len - MSG_HEADER_LEN; }
  // Decodes the payload into m with its type's decode slot; false when it does not decode.
  bool decode(struct msg* m) const;
};

// What a handler answers.
struct reply {
  enum class kind { none, bytes, drop };
  kind k = kind::none;
  std::vector<char> data;
  // Long byte runs that go out from where they are; their room in data is left unwritten.
  struct encode_refs refs = {};

  static reply none() { return reply{}; }
  static reply drop() { return reply{kind::drop, {}, {}}; }
  // An encoded message; its header gets the request's sequence fields unless m sets its own.
  static reply of(struct msg* m);
  // As of(), but m's long byte runs are sent from where they are, so they must outlive the
  // handler (the request's own bytes do): a large echo is then not copied.
  static reply of_borrowed(struct msg* m);
  // Copies the referenced runs into data (for a datagram, which goes in one piece).
  void fill_refs();
  // A 4009 generic reply with a code, a cause text and the header's seq value.
  static reply generic(u32 code, const char* text = "", u64 seq = 0);
  // Bytes exactly as given (for malformed-reply tests).
  static reply raw(std::vector<char> bytes) { return reply{kind::bytes, std::move(bytes), {}}; }
};

using handler = std::function<reply(const request&)>;

// The ack id of a 4003 ack datagram of n bytes at buf, or false when it is none.
bool decode_ack(const char* buf, size_t n, std::string* out);

// What one connection has carried so far, for tests that check the connect-time messages.
struct conn_info {
  u64 id;
  std::vector<u16> ops;  // op codes in arrival order (the first 64)
  bool got_channel_direct;
  u32 channel_direct_value;
  bool got_peer_info;
  u32 peer_node_type;
  u32 peer_node_id;
  bool open;
};

class server {
 public:
  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The spin limit in microseconds of the connection threads' wait for the next request (util/
  // busy_poll.h; 0: none), set before start; negative (the default): the process's limit.
  void set_busy_poll_us(int us) { busy_poll_us_ = us; }
  // How long the rest of a request and the bytes that follow it (a write's payload) may stop
  // coming before the connection is given up (ms; <= 0: no bound), for connections accepted
  // after the call. The default is the client's own wait for a reply.
  void set_payload_wait_ms(int ms) { payload_wait_ms_ = ms; }
  // Listens on addr (an IPv4 or IPv6 literal) and port (0: any); 0 or a negative errno.
  int start(const char* addr, u16 port, bool with_udp = true);
  void stop();
  u16 port() const { return port_; }
  const std::string& addr() const { return addr_; }

  // Handlers by op code; a later registration for the same code replaces the earlier one.
  // Requests without a handler are answered with a 4009 of code 5.
  void on(u16 op, handler h);
  // The handler of op, or none: a test wraps it to watch the requests it serves.
  std::shared_ptr<const handler> handler_of(u16 op) const;

  // Faults. times < 0: until cleared; otherwise for that many matching requests. Op 0 matches
  // every request. Faults apply before the handler runs.
  void set_refuse(bool refuse);  // close the listener (connects fail) or open it again
  void fault_generic(u16 op, u32 code, u64 seq = 0, int times = -1);
  void fault_delay(u16 op, u32 ms, int times = -1);  // then the handler runs
  void fault_drop(u16 op, int times = -1);           // close the connection without a reply
  void fault_silent(u16 op, int times = -1);         // read the request, answer nothing
  void fault_raw(u16 op, std::vector<char> bytes, int times = -1);
  void clear_faults();

  // Answers one request as a connection would, faults first (for fuzzing the handlers).
  reply serve(const request& req) { return dispatch(req); }

  // Observations.
  u64 accepted() const { return accepted_.load(); }
  u64 requests() const { return requests_.load(); }
  // Requests answered so far by op code (codes past the table count under its last row).
  u64 requests_of(u16 op) const { return op_requests_[std::min<size_t>(op, OP_ROWS - 1)].load(); }
  static constexpr size_t OP_ROWS = 8192;
  u32 open_connections() const { return open_conns_.load(); }
  std::vector<conn_info> connections() const;
  // Closes every open client connection (the listener stays).
  void close_connections();

 private:
  struct fault_rule {
    enum class kind { generic, delay, drop, silent, raw } k;
    u16 op;
    u32 code;
    u64 seq;
    u32 ms;
    int times;
    std::vector<char> bytes;
  };
  struct conn;

  int open_listener();
  void close_listener();
  void accept_loop();
  void conn_loop(std::shared_ptr<conn> c);
  void udp_recv(int fd);
  // The reply to one request, faults applied; drop/none as the reply kind.
  reply dispatch(const request& req);
  bool take_fault(u16 op, fault_rule* out);
  bool sleep_unless_stopped(u32 ms);
  void add_fault(fault_rule r);

  std::string addr_;
  u16 port_ = 0;
  bool ipv6_ = false;
  bool with_udp_ = false;
  std::atomic<int> busy_poll_us_{-1};
  std::atomic<int> payload_wait_ms_{120000};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> running_{false};
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  // Shared, so a request runs its handler without copying it and without the lock.
  std::map<u16, std::shared_ptr<const handler>> handlers_;
  std::vector<fault_rule> faults_;
  std::atomic<size_t> nr_faults_{0};  // faults_.size(), read without the lock on every request
  std::vector<std::shared_ptr<conn>> conns_;
  u64 next_conn_id_ = 1;

  std::atomic<u64> accepted_{0};
  std::atomic<u64> requests_{0};
  std::array<std::atomic<u64>, OP_ROWS> op_requests_{};
  std::atomic<u32> open_conns_{0};
};

}  // namespace devcluster
