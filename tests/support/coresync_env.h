// A client-side environment for the core sync and map-change handler tests: a zero-filled client
// object with the pool environment on its transport record, with the cluster maps, the UDP message server and the core
// sync object, plus a table of counting stages that tests can swap in to pin the loop's
// schedule without a management server.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "source/app/app.h"
#include "source/common/nodes/ack_stor.h"
#include "source/module/core_sync.h"
#include "source/module/udp_server.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

namespace qelt_test {

struct coresync_env {
  zeroed_app za;
  struct app* a = za.a;
  pool_env pool{za.a};
  struct ack_stor acks;
  struct udp_server server = {};
  struct core_sync* cs = nullptr;
  bool udp_inited = false;
  bool udp_started = false;
  bool sync_started = false;

  explicit coresync_env(const char* cluster_addr = "127.0.0.1", s32 port_base = 0);
  ~coresync_env();
  coresync_env(const coresync_env&) = delete;
  coresync_env& operator=(const coresync_env&) = delete;

  struct app* app() {
    return a;
  }
  bool init_udp();
  void start_udp();
  void stop_udp();
  u16 udp_port() const;  // host order
  void start_sync();
  void stop_sync();
  void set_cluster_addr(const char* list);
};

// Stages that count their calls (in order) and answer as told; installed with install().
struct fake_stages {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> master_found{true};  // discovery result
  std::atomic<bool> master_alive{true};  // probe result
  std::atomic<bool> register_ok{true};
  std::atomic<u32> register_id{7};
  std::atomic<bool> states_ok{true};
  struct core_sync_ops ops;

  fake_stages();
  void install(struct core_sync* cs);
  void note(const char* what);
  int count(const std::string& what);
  std::vector<std::string> take();  // the calls so far, cleared
  static fake_stages* of(struct core_sync* cs);
};

}  // namespace qelt_test
