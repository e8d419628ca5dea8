// A client-side environment for the lock-grant, ack manager, registration, delayed-unlock,
// close-retry and statfs tests: a zeroed client object with the connection-pool environment on
// its transport record and the fields these objects read.
#pragma once

#include "source/common/nodes/ack_stor.h"
#include "source/module/udp_server.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

namespace qelt_test {

struct mds_env {
  zeroed_app za;
  pool_env pool;
  struct ack_stor acks;
  struct udp_server server = {};
  bool udp_inited = false;
  bool udp_started = false;

  explicit mds_env(u32 max_socks = 8);
  ~mds_env();
  mds_env(const mds_env&) = delete;
  mds_env& operator=(const mds_env&) = delete;

  struct app* app() {
    return za.a;
  }
  // The mount's UDP server on a port range of this test process; true when it runs.
  bool start_udp();
  void stop_udp();
  u16 udp_port() const;  // host order
};

}  // namespace qelt_test
