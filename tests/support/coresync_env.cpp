// The core sync test environment and its counting stages.
#include "tests/support/coresync_env.h"

#include <unistd.h>

#include <cstring>

#include "kernel/byteorder.h"
#include "kernel/rwsem.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/s3_stor.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/common/nodes/zone_mapper.h"

namespace qelt_test {

namespace {
// One table of fakes may be installed per object; tests run one object at a time.
std::mutex fakes_mu;
// The stage functions receive only the core_sync pointer, so this map leads them back to their
// fake_stages. install adds the entry and the destructor of coresync_env removes it.
std::map<struct core_sync*, fake_stages*> fakes_of;
}  // namespace

coresync_env::coresync_env(const char* cluster_addr, s32 port_base) {
  struct cfg& cfg = pool.cfg;
  // A port_base of 0 selects a range by process id: pid 4321 gives 30000 + 321 * 10 = 33210.
  cfg.conn_client_port_udp_base = port_base ? port_base : 30000 + (s32)(getpid() % 2000) * 10;
  cfg.conn_client_port_udp_shift = 10;
  cfg.conn_mgr_port_udp = 8008;
  cfg.conn_rw_retry_sec = 600;
  cfg.nr_conn_socks_pernode = 8;
  a->udp_server = &server;
  a->core_sync_timeout_sec = 2;
  a->osd_upd_stats_sec = 10;
  a->cache_readdir_valid_ms = 1000;
  ack_stor_init(&acks);
  a->ack_stor = &acks;
  // Must come before set_cluster_addr, which takes this lock.
  init_rwsem(&a->cluster_addr_lock);
  set_cluster_addr(cluster_addr);
  // A string literal, not heap memory; the destructor takes the pointer out of the configuration
  // again.
  cfg.mnt_src_path = const_cast<char*>("/");
  a->osd_mapper = osd_mapper_construct();
  a->zone_mapper = zone_mapper_construct();
  a->storage_mirrors = mirror_mapper_construct();
  a->conn.meta_mirrors = mirror_mapper_construct();
  a->standby_mapper = standby_mapper_construct();
  a->s3_stor = s3_stor_construct();
  a->osd_states = osd_stat_stor_construct();
  a->mds_states = osd_stat_stor_construct();
  pool.local->num_id = 0;  // not registered yet
  // Constructed after the mappers and stores, so the app it receives already has them.
  cs = core_sync_construct(app());
  a->core_sync = cs;
}

// Both threads are joined first, because they may use everything released below. The map entry
// goes only after the sync thread has ended, since a stage still running would fail its lookup.
// The stores and mappers are then destroyed in reverse order of construction.
coresync_env::~coresync_env() {
  stop_sync();
  stop_udp();
  {
    std::lock_guard<std::mutex> g(fakes_mu);
    fakes_of.erase(cs);
  }
  core_sync_destruct(cs);
  if (udp_inited) udp_server_uninit(&server);
  pool.drain_xq();
  osd_stat_stor_destruct(a->mds_states);
  osd_stat_stor_destruct(a->osd_states);
  s3_stor_destruct(a->s3_stor);
  standby_mapper_destruct(a->standby_mapper);
  mirror_mapper_destruct(a->conn.meta_mirrors);
  mirror_mapper_destruct(a->storage_mirrors);
  zone_mapper_destruct(a->zone_mapper);
  osd_mapper_destruct(a->osd_mapper);
  ack_stor_uninit(&acks);
  kfree(a->cluster_addr);
  pool.cfg.mnt_src_path = nullptr;
}

// Call this before start_udp. The core sync object gets the server only if the initialisation
// succeeded, and the destructor uninitialises it only in that case.
bool coresync_env::init_udp() {
  udp_inited = udp_server_init(&server, app(), pool.local);
  if (udp_inited) cs->udp_server = &server;
  return udp_inited;
}

void coresync_env::start_udp() { udp_started = os_thread_start(&server.thread); }

// Asks the thread to end, then waits for it. Clearing the flag makes a second call harmless, so a
// test may stop the thread itself before the destructor does.
void coresync_env::stop_udp() {
  if (!udp_started) return;
  os_thread_self_terminate(&server.thread);
  os_thread_join(&server.thread);
  udp_started = false;
}

// The server keeps its port in network byte order; callers get host order.
u16 coresync_env::udp_port() const { return ntohs(server.port); }

void coresync_env::start_sync() { sync_started = os_thread_start(&cs->thread); }

void coresync_env::stop_sync() {
  if (!sync_started) return;
  os_thread_self_terminate(&cs->thread);
  os_thread_join(&cs->thread);
  sync_started = false;
}

void coresync_env::set_cluster_addr(const char* list) {
  down_write(&a->cluster_addr_lock);
  kfree(a->cluster_addr);
  a->cluster_addr = nullptr;
  if (list) {
    size_t n = strlen(list);
    a->cluster_addr = (char*)kmalloc(n + 1, GFP_KERNEL);
    memcpy(a->cluster_addr, list, n + 1);
  }
  up_write(&a->cluster_addr_lock);
}

// --- counting stages -----------------------------------------------------------------------------

fake_stages* fake_stages::of(struct core_sync* cs) {
  std::lock_guard<std::mutex> g(fakes_mu);
  // at() throws if no fakes were installed for this object. The lock covers only the lookup, so
  // the fake_stages must outlive the threads that call its stages.
  return fakes_of.at(cs);
}

void fake_stages::note(const char* what) {
  std::lock_guard<std::mutex> g(mu);
  calls.emplace_back(what);
}

int fake_stages::count(const std::string& what) {
  std::lock_guard<std::mutex> g(mu);
  int n = 0;
  for (const std::string& c : calls) n += c == what;
  return n;
}

// The swap happens under the lock, so a call noted at the same time lands either in this result or
// in the next one, and none is lost or given twice.
std::vector<std::string> fake_stages::take() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

// The lambda captures nothing and finds its object through of(), so one form serves all stages
// that only record their name.
#define FAKE_VOID(name) [](struct core_sync* cs) { fake_stages::of(cs)->note(name); }

fake_stages::fake_stages() {
  ops.wait_for_mgr_hb = [](struct core_sync* cs) {
    fake_stages* f = of(cs);
    f->note("discover");
    // Read anew on each call, so a test can change the outcome while the sync thread runs.
    return f->master_found.load();
  };
  ops.upd_mgr_status = [](struct core_sync* cs) {
    fake_stages* f = of(cs);
    f->note("probe");
    return f->master_alive.load();
  };
  ops.register_node = [](struct core_sync* cs) {
    fake_stages* f = of(cs);
    f->note("register");
    // A refused registration is still counted, but leaves the node id and the registered flag as
    // they were.
    if (!f->register_ok.load()) return false;
    // The id is written before the flag, so a thread that sees registered set also finds the id.
    cs->app->conn.local_node->num_id = f->register_id.load();
    cs->registered.store(true);
    return true;
  };
  ops.reregister_node = FAKE_VOID("heartbeat");
  ops.fetch_and_sync_mds_nodes = FAKE_VOID("mds");
  ops.fetch_and_sync_oss_nodes = FAKE_VOID("oss");
  ops.fetch_and_sync_client_nodes = FAKE_VOID("clients");
  ops.fetch_and_sync_osd_mappings = FAKE_VOID("osdmap");
  ops.fetch_and_sync_zone_mappings = FAKE_VOID("zonemap");
  ops.upd_osd_stats_and_mgroups = [](struct core_sync* cs, u32 type) {
    fake_stages* f = of(cs);
    // Type 1 is noted as "states1", any other value as "states2".
    f->note(type == 1 ? "states1" : "states2");
    return f->states_ok.load() ? 0 : -1;
  };
  ops.upd_standby_groups = FAKE_VOID("standby");
  ops.upd_s3_info = FAKE_VOID("s3");
  ops.refresh_projquota = FAKE_VOID("projquota");
  ops.refresh_mgr_addrs = FAKE_VOID("mgraddrs");
  ops.queue_delayed_unlocks = FAKE_VOID("unlocks");
  // The return type is spelled out because the literal 0 would make it int.
  ops.drop_idle_conns = [](struct core_sync* cs) -> u32 {
    of(cs)->note("idle");
    return 0;
  };
  ops.release_low_prio_conns = FAKE_VOID("lowprio");
  ops.dcache_sync = FAKE_VOID("dcache");
}

}  // namespace qelt_test

namespace qelt_test {
// The map entry is made before ops is switched, because a stage called through the new table looks
// itself up at once. Install before start_sync, so that the thread's first stages are counted too.
// The table is a member of this object, which must therefore outlive its use by cs.
void fake_stages::install(struct core_sync* cs) {
  {
    std::lock_guard<std::mutex> g(fakes_mu);
    fakes_of[cs] = this;
  }
  cs->ops = &ops;
}
}  // namespace qelt_test
