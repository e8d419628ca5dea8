// Fuzz target for the configuration file: the input is written to a real file and loaded as a
// mount's configuration. No input may crash, hang or leak; a bad one is refused (null record)
// with a warning in the log.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"
#include "source/common/net/sock/net_filter.h"

// A plain array: the exit handler that removes the file runs after static objects are gone.
static char fuzz_conf_path[64];

static void fuzz_remove_conf() { unlink(fuzz_conf_path); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog_set_quiet(true);
  klog_capture_start();
  // Warnings are rate-limited per call site: each input gets a fresh interval of virtual time.
  kclock_set_virtual(true);
  snprintf(fuzz_conf_path, sizeof(fuzz_conf_path), "/tmp/qelt-fuzz-config-%d.conf", (int)getpid());
  atexit(fuzz_remove_conf);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(fuzz_conf_path, "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  klog_capture_clear();
  kclock_advance_ms(5001);
  struct mnt_cfg mnt = {};
  mnt.cfg_file = kstrdup(fuzz_conf_path, GFP_KERNEL);
  struct cfg* cfg = cfg_construct(&mnt);
  if (cfg) {
    // What loaded must be usable by the filter builder too.
    if (cfg->conn_subnet_filter) net_filter_destruct(net_filter_str_construct(cfg->conn_subnet_filter));
    if (cfg->inode_block_size != (1u << cfg->inode_block_bits) || cfg->nr_conn_socks_pernode > 65535) __builtin_trap();
    if (cfg->cfg_map.count != 0) __builtin_trap();
    cfg_destruct(cfg);
  } else if (!klog_contains("qelt: warn")) {
    __builtin_trap();  // refused without saying why
  }
  mnt_cfg_uninit(&mnt);
  return 0;
}
