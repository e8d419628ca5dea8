// Fuzz target: arbitrary text written to the tunables of a mount's /proc directory (a
// kernel-level mount of devcluster), as a program writes them. The input's first byte picks the
// entry and whether admin mode is on first; the rest is the text. A write may only take the
// value or refuse it, and the entry reads back afterwards: no crash, no read past the text, no
// leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/host/kproc.h"
#include "source/fs/seqfs.h"
#include "tests/fuzz/fuzz_mount_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  fuzz_mount::env* e = fuzz_mount::the_env();
  struct app* app = static_cast<struct app*>(e->mnt->mnt_sb->s_fs_info);
  static const std::string dir = std::string(QELT_PROC_GENERAL_DIR) + "/" + procfs_get_session_id(app) + "/";
  static const size_t entries = [] {
    size_t n = 0;
    while (qelt_proc_files_rw[n].name[0]) n++;
    return n;
  }();
  const struct qelt_proc_file_rw& entry = qelt_proc_files_rw[(data[0] & 0x7f) % entries];
  // Its write sleeps for the seconds written (its number is read as every other entry's).
  if (strcmp(entry.name, "enable_dump_msg") == 0) return 0;
  const std::string path = dir + entry.name;
  kproc_write_text((dir + "enable_admin").c_str(), (data[0] & 0x80) ? "no" : "qelt", (data[0] & 0x80) ? 2 : 4);
  // An exact-size copy of the text, so that any read past it is caught.
  std::vector<char> text(data + 1, data + size);
  kproc_write_text(path.c_str(), text.data(), text.size());
  std::string back;
  kproc_read_text(path.c_str(), &back);
  // Keep the log quiet and the mount usable for the next input.
  kproc_write_text((dir + "log_level").c_str(), "0", 1);
  return 0;
}
