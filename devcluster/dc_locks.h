// devcluster's lock table of a namespace: whole-file (flock) locks owned by a client's open file,
// byte-range (POSIX) locks owned by a client's process, and the append lock of a file, each kind
// with its own conflicts. A request that conflicts and may wait is queued and answered 16; when
// the lock in its way goes, the waiter gets the lock and a grant (3023) is sent over UDP to the
// client from the server the request came through, again until the client confirms it. The
// ports' threads sleep until a grant is due or a datagram comes. A resend
// of a granted request is answered 0. Locks go with an unlock, a release of all of an owner's
// locks (0x10), the close of the handle they were taken through, and the client's removal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"

namespace devcluster {

struct mgr_clients;
class lock_port;

enum class lock_kind : uint8_t { flock, range, append };

// One lock as the table holds it. The owner is the open file for flock locks and the process id
// for range and append locks, always together with the client.
struct held_lock {
  lock_kind kind;
  uint32_t client;
  uint64_t owner;
  bool exclusive;
  uint64_t start, end;  // inclusive; the whole file for flock and append locks
  std::string fh;       // the handle the lock was taken through
};

class lock_table {
 public:
  using clock = std::chrono::steady_clock;

  // One decoded request.
  struct request_rec {
    lock_kind kind;
    uint32_t client;
    uint64_t owner;
    uint32_t type;  // the request's lock type bits
    uint64_t start, end;
    std::string eid, fh, ack;
    uint32_t via;  // the server it came through
  };

  lock_table() = default;
  lock_table(const lock_table&) = delete;
  lock_table& operator=(const lock_table&) = delete;

  // Grants go to the interfaces and UDP port that the client registered with the mgrs; a client
  // seen there that is gone later loses its locks. Without a registry no grant is sent.
  void use_registry(mgr_clients* reg);

  // The status to answer: 0, 16, or 20 for a type that asks for nothing.
  uint32_t request(const request_rec& r);
  void handle_closed(const std::string& fh);
  void client_removed(uint32_t client);

  // Test switches: the grant resend period and the sends after which an unconfirmed grant is
  // taken back; the next n grant datagrams are not sent (counted as sent).
  void set_resend(std::chrono::milliseconds period, int max_sends);
  void drop_grants(int n) { drop_grants_ = n; }

  // Observations.
  std::vector<held_lock> held(const std::string& eid);
  size_t waiting(const std::string& eid);
  uint64_t grants_sent() const { return grants_sent_.load(); }
  std::vector<std::string> grant_acks();  // the grant ack ids that came back, in order
  size_t pending_grants();
  size_t held_total();                                    // locks held on every entry
  size_t waiting_total();                                 // waiters on every entry
  uint64_t requests() const { return requests_.load(); }  // lock requests that came

 private:
  friend class lock_port;
  struct waiter {
    held_lock lock;
    uint32_t type;
    std::string ack;
    uint32_t via;
  };
  struct entry {
    std::vector<held_lock> locks;
    std::deque<waiter> waiters;
  };
  // A grant on its way to a client until it confirms it.
  struct grant {
    std::string eid;
    held_lock lock;
    std::string wait_ack, grant_ack;
    uint32_t via;
    int sends;
    clock::time_point next;
  };

  void attach(uint32_t node_id, lock_port* port);
  void detach(uint32_t node_id);
  // From a port's socket: a client confirmed a grant.
  void acked(const std::string& grant_ack);
  // A port's timed work: resends of its due grants, unconfirmed grants taken back, and on one
  // port the watch for removed clients, whose locks are dropped. Returns how long the port may
  // sleep before its next tick (ms; -1: until it is woken).
  int tick(uint32_t node_id);

  uint32_t request_locked(const request_rec& r);
  static bool same_owner(const held_lock& a, const held_lock& b);
  static bool conflicts(const held_lock& a, const held_lock& b);
  bool blocked(const entry& e, const held_lock& l) const;
  static void apply(entry& e, const held_lock& l, bool unlock);
  void drop_where(const std::function<bool(const std::string& eid, const held_lock&)>& gone);
  void wake(const std::string& eid, entry& e);
  void send_grant(grant& g);
  bool client_known(uint32_t client);
  // Whether a client that leaves the registry would have locks, waits or grants to drop.
  bool watch_wanted() const;
  // The port that watches the registry: the first attached.
  lock_port* watcher() const;
  // After a request: the watcher is woken when the watch was off and is wanted now.
  void arm_watch();

  std::mutex mu_;
  std::map<std::string, entry> entries_;
  // Wait ack ids granted but not yet answered 0 on a resend, by client.
  std::set<std::pair<uint32_t, std::string>> granted_;
  std::vector<grant> grants_;
  std::map<uint32_t, lock_port*> ports_;
  std::set<uint32_t> registered_;  // clients seen in the registry
  mgr_clients* registry_ = nullptr;
  std::vector<std::string> grant_acks_;
  uint64_t grant_seq_ = 0;
  std::chrono::milliseconds resend_{500};
  int max_sends_ = 10;
  std::atomic<int> drop_grants_{0};
  std::atomic<uint64_t> grants_sent_{0};
  std::atomic<uint64_t> requests_{0};
  clock::time_point last_sweep_{};
  bool watching_ = false;  // the watcher knows that the watch is on
};

// The lock requests of one metadata server and its grant socket: a UDP socket on the server's
// address that grants leave from and their confirmations (4003) come back to.
class lock_port {
 public:
  // exists: whether an entry id names an entry of the namespace.
  lock_port(server& srv, lock_table& table, uint32_t node_id, std::function<bool(const std::string&)> exists);
  ~lock_port();
  lock_port(const lock_port&) = delete;
  lock_port& operator=(const lock_port&) = delete;

  // The reply to a 3025, 3027 or 3029 request.
  reply on_request(const request& r);

 private:
  friend class lock_table;
  // to: a sockaddr of len bytes (the header stays free of the host's socket headers).
  void send(const std::vector<char>& bytes, const void* to, unsigned len);
  // The port's thread ticks now (it has new work, or is to stop).
  void wake();
  void run();

  server& srv_;
  lock_table& table_;
  uint32_t node_id_;
  std::function<bool(const std::string&)> exists_;
  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd
  bool v6_ = false;
  std::atomic<bool> stop_{false};
  std::thread rx_;
};

}  // namespace devcluster
