// The UDP message server test environment.
#include "tests/support/udp_env.h"

#include <unistd.h>

#include <cstring>

#include "kernel/byteorder.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"

namespace qelt_test {

// Sets up the client object fields around a UDP message server and drives that server's life. A
// test calls init(), then start() once init() has succeeded; the destructor stops the thread
// before it takes down the server and the ack store. The port base spreads test processes by pid
// in steps of ten: pid 12345 gives 345, so 23450, and the highest base is 49990.
s32 udp_env_port_base() { return 20000 + (s32)(getpid() % 3000) * 10; }

udp_env::udp_env(const char* cluster_addr, s32 port_base) {
  pe.cfg.conn_client_port_udp_base = port_base;
  pe.cfg.conn_client_port_udp_shift = 10;
  pe.cfg.conn_mgr_port_udp = 8008;
  struct app* a = app();
  a->udp_server = &server;
  ack_stor_init(&acks);
  a->ack_stor = &acks;
  init_rwsem(&a->cluster_addr_lock);
  set_cluster_addr(cluster_addr);
  pe.cfg.mnt_src_path = const_cast<char*>("/");
  strscpy(pe.cfg.client_mnt_time, "2026-12-18 00:00:00", sizeof(pe.cfg.client_mnt_time));
}

udp_env::~udp_env() {
  stop();
  if (inited) udp_server_uninit(&server);
  ack_stor_uninit(&acks);
  kfree(app()->cluster_addr);
  pe.cfg.mnt_src_path = nullptr;
}

bool udp_env::init() {
  inited = udp_server_init(&server, app(), pe.local);
  return inited;
}

void udp_env::start() { started = os_thread_start(&server.thread); }

void udp_env::stop() {
  // Makes a second stop harmless, as when a test stops the server and the destructor calls this
  // again.
  if (!started) return;
  udp_server_request_stop(&server);
  os_thread_join(&server.thread);
  started = false;
}

u16 udp_env::port() const { return ntohs(server.port); }

void udp_env::set_cluster_addr(const char* list) {
  struct app* a = app();
  kfree(a->cluster_addr);
  // Cleared at once, so that a null list leaves no pointer to the freed string.
  a->cluster_addr = nullptr;
  if (!list) return;
  size_t n = strlen(list);
  a->cluster_addr = (char*)kmalloc(n + 1, GFP_KERNEL);
  memcpy(a->cluster_addr, list, n + 1);
}

std::vector<char> encode_msg(struct msg* m) {
  u32 len = msg_get_len(m);
  std::vector<char> out(len);
  msg_encode_to_buf(m, out.data(), out.size());
  return out;
}

}  // namespace qelt_test
