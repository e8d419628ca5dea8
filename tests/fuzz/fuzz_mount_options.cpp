// Fuzz target for the mount option string: parse it, print it back, and merge it into a
// configuration record (without reading a file). No input may crash or leak, and the printed
// form never holds a raw blank or newline from a value; a refused string says why in the log.
#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/seq_file.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog_set_quiet(true);
  klog_capture_start();
  kclock_set_virtual(true);  // each input gets a fresh rate-limit interval
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the option string ends at its first NUL, as the kernel hands it over

  klog_capture_clear();
  kclock_advance_ms(5001);
  struct mnt_cfg mnt = {};
  if (!mnt_cfg_parse_by_raw_options(&mnt, text.data())) {
    if (!klog_contains("mnt opt: '")) __builtin_trap();
  } else {
    static char buf[1 << 16];
    struct seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    m.count = 0;
    mnt_cfg_show_options(&mnt, &m);
    if (m.count < m.size && memchr(buf, ' ', m.count)) __builtin_trap();
    if (m.count < m.size && memchr(buf, '\n', m.count)) __builtin_trap();

    // The file is the one source left out: it could name anything on the host.
    kfree(mnt.cfg_file);
    mnt.cfg_file = nullptr;
    struct cfg* cfg = cfg_construct(&mnt);
    if (!cfg && !klog_contains("qelt: warn")) __builtin_trap();
    cfg_destruct(cfg);
  }
  mnt_cfg_uninit(&mnt);
  return 0;
}
