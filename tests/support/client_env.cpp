// The client object test environment.
#include "tests/support/client_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kernel/host/kclock.h"
#include "kernel/slab.h"
#include "source/app/client.h"
#include "source/app/config/mnt_cfg.h"
#include "tests/support/kernel_thread_helpers.h"

namespace qelt_test {

// Runs a client object against a private configuration, with ports derived from the process id:
// pid 4321 gives 30000 + 321 * 10 = 33210, the first of ten ports. The constructor writes the
// configuration and allocates the app, start parses the mount options and brings the client up,
// and stop takes it down. The virtual clock variants run the same two calls on a worker thread
// while the caller advances time. The destructor stops a client that still runs before it frees
// the app.
int client_env_udp_base() { return 30000 + (int)(getpid() % 2000) * 10; }

namespace {
const struct knetdev_fake_addr k_fake_addr = {2 /* AF_INET */, {127, 0, 0, 1}, {127, 255, 255, 255}, 8};
}

client_env::client_env(const std::vector<std::string>& lines, bool with_fake_nic) {
  char tmpl[] = "/tmp/qelt-client-XXXXXX";
  if (mkdtemp(tmpl)) dir = tmpl;
  std::string text = "cluster_addr = 127.0.0.1\n";
  text += "conn_client_port_udp_base = " + std::to_string(client_env_udp_base()) + "\n";
  text += "conn_client_port_udp_shift = 10\n";
  // The last of the ten ports, 33219 for a base of 33210.
  text += "conn_mgr_port_udp = " + std::to_string(client_env_udp_base() + 9) + "\n";
  text += "mnt_wait_timeout_ms = 0\n";
  for (const auto& l : lines) text += l + "\n";
  cfg_path = file("client.conf", text);
  if (with_fake_nic) {
    static const struct knetdev_fake_dev dev = {
        "eth0", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING, ARPHRD_ETHER, 6, {0x52, 0x54, 0, 1, 2, 3}, 1, &k_fake_addr};
    knetdev_set_fake(&dev, 1);
    fake_nic = true;
  }
  // Zeroed memory; the destructor frees it, after stop has finished with it.
  app = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
}

client_env::~client_env() {
  stop();
  kfree(app);
  if (fake_nic) knetdev_clear_fake();
  if (!dir.empty()) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str())) {
    }
  }
}

std::string client_env::file(const std::string& name, const std::string& text) const {
  std::string p = path(name);
  FILE* f = fopen(p.c_str(), "wb");
  if (f) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return p;
}

int client_env::start(const std::string& extra_options) {
  auto* mnt = static_cast<struct mnt_cfg*>(kzalloc(sizeof(struct mnt_cfg), GFP_KERNEL));
  // No separator is added, so extra_options has to begin with its own.
  std::string opts = "cfg_file=" + cfg_path + extra_options;
  // The parser takes a mutable char pointer, so it gets a writable copy with the terminating zero
  // added by hand.
  std::vector<char> raw(opts.begin(), opts.end());
  raw.push_back(0);
  mnt_cfg_parse_by_raw_options(mnt, raw.data());
  client_init(app, mnt);
  start_ret = client_start(app);
  return start_ret;
}

int client_env::start_on_virtual_clock(u64 step_ms, u64 limit_ms, u64* took_ms) {
  // -1000 means that start has not returned yet, so it must not be a result of start.
  std::atomic<int> ret{-1000};
  std::thread worker = qelt_test::managed_thread("mount", [&] { ret = start(); });
  u64 t = 0;
  for (; ret.load() == -1000 && t < limit_ms; t += step_ms) kclock_advance_ms(step_ms);
  // Past the limit the worker is still let finish, so the test fails instead of hanging.
  while (ret.load() == -1000) kclock_advance_ms(step_ms);
  worker.join();
  // Counts only the steps of the first loop: with steps of 100 and a limit of 250 it is at most
  // 300.
  if (took_ms) *took_ms = t;
  return ret.load();
}

void client_env::stop_on_virtual_clock(u64 step_ms) {
  std::atomic<bool> done{false};
  std::thread worker = qelt_test::managed_thread("umount", [&] {
    stop();
    done = true;
  });
  while (!done.load()) kclock_advance_ms(step_ms);
  worker.join();
}

void client_env::stop() {
  // start_ret is -1 until a start succeeds, so this does nothing for a client that never came up,
  // and nothing on a second call, such as the one from the destructor.
  if (stopped || start_ret < 0) return;
  client_stop(app);
  client_uninit(app);
  stopped = true;
}

}  // namespace qelt_test
