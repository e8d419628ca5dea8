// A client-side environment for UDP message server tests: a zeroed client object with a pool_env
// on its transport record, the fields the server and its handlers read, an ack store and the
// server itself, plus a plain UDP peer that plays a server sending datagrams from a chosen
// loopback address.
#pragma once

#include <string>
#include <vector>

#include "source/common/nodes/ack_stor.h"
#include "source/module/udp_server.h"
#include "tests/support/pool_env.h"
#include "tests/support/udp_peer.h"
#include "tests/support/zeroed_app.h"

namespace qelt_test {

// A port range of ten for this test process, away from the default 7004 so that parallel test
// programs do not collide.
s32 udp_env_port_base();

struct udp_env {
  zeroed_app za;
  pool_env pe{za.a};
  struct ack_stor acks;
  struct udp_server server = {};
  bool inited = false;
  bool started = false;

  explicit udp_env(const char* cluster_addr = "127.0.0.1", s32 port_base = udp_env_port_base());
  ~udp_env();
  udp_env(const udp_env&) = delete;
  udp_env& operator=(const udp_env&) = delete;

  struct app* app() {
    return za.a;
  }
  bool init();
  void start();
  void stop();
  u16 port() const;  // host order
  void set_cluster_addr(const char* list);
};

// The encoded bytes of a message.
std::vector<char> encode_msg(struct msg* m);

}  // namespace qelt_test
