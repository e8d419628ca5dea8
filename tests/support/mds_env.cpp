// A zeroed client object over a pool environment.
#include "tests/support/mds_env.h"

#include <unistd.h>

#include "kernel/byteorder.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/config/cfg.h"

namespace qelt_test {

mds_env::mds_env(u32 max_socks) : pool(za.a, max_socks) {
  ack_stor_init(&acks);
  app()->ack_stor = &acks;
  init_rwsem(&app()->cluster_addr_lock);
  pool.cfg.mnt_src_path = const_cast<char*>("/");
  strscpy(pool.cfg.client_mnt_time, "2026-12-18 00:00:00", sizeof(pool.cfg.client_mnt_time));
  // Spreads test processes over bases 40000 to 59990 in steps of 10: pid 12345 gives 345, so
  // 43450. Pids 2000 apart share a base.
  pool.cfg.conn_client_port_udp_base = 40000 + (s32)(getpid() % 2000) * 10;
  pool.cfg.conn_client_port_udp_shift = 10;
}

mds_env::~mds_env() {
  // The server thread must end before its server is torn down, and the ack store goes last as
  // app() points to it.
  stop_udp();
  if (udp_inited) udp_server_uninit(&server);
  pool.drain_xq();
  ack_stor_uninit(&acks);
  pool.cfg.mnt_src_path = nullptr;
}

}  // namespace qelt_test

namespace qelt_test {

bool mds_env::start_udp() {
  udp_inited = udp_server_init(&server, app(), pool.local);
  if (!udp_inited) return false;
  // Set before the thread starts, so the thread cannot run without it.
  app()->udp_server = &server;
  udp_started = os_thread_start(&server.thread);
  return udp_started;
}

void mds_env::stop_udp() {
  // Makes a repeated stop harmless, as when the destructor follows a test's own call.
  if (!udp_started) return;
  os_thread_self_terminate(&server.thread);
  os_thread_join(&server.thread);
  udp_started = false;
}

u16 mds_env::udp_port() const { return ntohs(server.port); }

}  // namespace qelt_test
