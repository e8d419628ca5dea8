// Fuzz target: arbitrary argument records for every ioctl command of a kernel-level mount of
// devcluster. The input's first byte picks the command, the second the file (striped, mirrored,
// a directory, the root) and whether the caller is a 32-bit program; the rest is the caller's
// memory at the argument address, through a user window as the bridge hands it over, so that the
// addresses and lengths inside a record reach into those bytes or are refused. A command may only
// answer or refuse: no read or write outside the window, no crash, no leak.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/host/user_window.h"
#include "source/fs/ioctl.h"
#include "tests/fuzz/fuzz_mount_env.h"

namespace {

const unsigned k_cmds[] = {QELT_IOC_TEST_IS_QELT,
                           QELT_IOC_GET_VERSION,
                           QELT_IOC_GET_VERSION_V2,
                           QELT_IOC32_GET_VERSION,
                           QELT_IOC32_GET_VERSION_V2,
                           QELT_IOC_GET_STRIPE,
                           QELT_IOC_GET_STRIPE_TARGET,
                           QELT_IOC_GET_STRIPE_COPIES,
                           QELT_IOC_GET_INODE_ID,
                           QELT_IOC_GET_ENTRY_INFO,
                           QELT_IOC_DUMP_FILE_INFO,
                           QELT_IOC_GET_MOUNT_ID,
                           QELT_IOC_GET_CFG_FILE,
                           QELT_IOC_GET_RUNTIME_CFG_FILE,
                           QELT_IOC_GET_MNT_PATH,
                           QELT_IOC_MKFILE_WITH_STRIPE,
                           QELT_IOC_CREATE_FILE,
                           QELT_IOC_MTIOCGET,
                           0x5401u,
                           0x540fu,
                           0x5413u};
// The caller's address of the argument: small, so that a record's addresses can name it.
const unsigned long k_arg = 0x10000;

struct file* open_of(struct dentry* d) {
  struct path p = {fuzz_mount::the_env()->mnt, d};
  struct file* f = dentry_open(&p, d_is_dir(d) ? O_RDONLY : O_RDWR, current_cred());
  if (IS_ERR(f)) __builtin_trap();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  fuzz_mount::env* e = fuzz_mount::the_env();
  static struct file* files[4] = {open_of(e->file), open_of(e->mirror), open_of(e->dir), open_of(e->mnt->mnt_root)};
  const unsigned cmd = k_cmds[data[0] % (sizeof(k_cmds) / sizeof(k_cmds[0]))];
  struct file* f = files[data[1] & 3];
  const bool compat = (data[1] & 4) != 0;
  // Exact-size copies, so that any access past the caller's bytes is caught.
  std::vector<uint8_t> in(data + 2, data + size);
  std::vector<uint8_t> out(sizeof(struct qelt_ioc_mnt_path));
  struct kuser_window w = {};
  w.addr = k_arg;
  w.in = in.data();
  w.in_len = in.size();
  w.out = out.data();
  w.out_len = out.size();
  w.compat = compat;
  kuser_window_begin(&w);
  const long rc = compat ? f->f_op->compat_ioctl(f, cmd, k_arg) : f->f_op->unlocked_ioctl(f, cmd, k_arg);
  kuser_window_end();
  (void)rc;
  return 0;
}
