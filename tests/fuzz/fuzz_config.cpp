// Fuzz target for the configuration file: the input is written to a real file and loaded as a
// mount's configuration. No input may crash, hang or leak; a bad one is refused (null record).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"
#include "source/app/net_filter.h"

static std::string fuzz_conf_path() {
  static std::string path = "/tmp/qelt-fuzz-config-" + std::to_string(getpid()) + ".conf";
  return path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog_set_quiet(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_conf_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  struct mnt_cfg mnt = {};
  mnt.cfg_file = kstrdup(path.c_str(), GFP_KERNEL);
  struct cfg* cfg = cfg_construct(&mnt);
  if (cfg) {
    // What loaded must be usable by the filter builder too.
    if (cfg->conn_subnet_filter) net_filter_destruct(net_filter_str_construct(cfg->conn_subnet_filter));
    if (cfg->inode_block_size != (1u << cfg->inode_block_bits) || cfg->nr_conn_socks_pernode > 65535) __builtin_trap();
    if (cfg->cfg_map.count != 0) __builtin_trap();
    cfg_destruct(cfg);
  }
  mnt_cfg_uninit(&mnt);
  return 0;
}
