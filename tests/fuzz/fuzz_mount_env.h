// What the fuzz targets of a mounted file system share: the module loaded once, a devcluster in
// this process, and one kernel-level mount of it (no FUSE) holding a file, a mirrored file and a
// directory, kept for the whole run. The client's UDP ports are away from the default range;
// a request to a node that does not answer gives up after 1 s.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/mnt_idmapping.h"
#include "kernel/namei.h"
#include "kernel/netdevice.h"
#include "kernel/path.h"
#include "source/main/main.h"

namespace fuzz_mount {

struct env {
  devcluster::dev_cluster cluster;
  struct vfsmount* mnt = nullptr;
  struct dentry* file = nullptr;    // "f": striped
  struct dentry* mirror = nullptr;  // "m": mirrored
  struct dentry* dir = nullptr;     // "d"
};

inline struct dentry* fuzz_mount_entry(struct vfsmount* mnt, const char* name, bool is_dir, bool mirrored,
                                       devcluster::dev_cluster* cl) {
  if (mirrored) {
    devcluster::meta_entry e, out;
    e.type = ENTRY_TYPE_REG;
    e.mode = 0100666;
    devcluster::meta_space& space = cl->space(cl->desc().mdss[0].id);
    if (space.store.create("qecf", name, e, &out) != 0) return nullptr;
    space.store.xattr_set(out.eid, "user.devcluster.pattern", "mirror", 0);
  }
  struct dentry* d = lookup_one_len_unlocked(name, mnt->mnt_root, (int)strlen(name));
  if (IS_ERR(d)) return nullptr;
  if (!d_really_is_positive(d)) {
    const int err = is_dir ? vfs_mkdir(&nop_mnt_idmap, d_inode(mnt->mnt_root), d, 0777)
                           : vfs_create(&nop_mnt_idmap, d_inode(mnt->mnt_root), d, S_IFREG | 0666, false);
    if (err) {
      dput(d);
      return nullptr;
    }
  }
  return d;
}

// The environment, made at the first call; a trap when it cannot be made.
inline env* the_env() {
  static env* e = [] {
    klog_set_quiet(true);
    static const struct knetdev_fake_addr addr = {2 /* AF_INET */, {127, 0, 0, 1}, {127, 255, 255, 255}, 8};
    static const struct knetdev_fake_dev dev = {
        "eth0", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING, ARPHRD_ETHER, 6, {0x52, 0x54, 0, 1, 2, 3}, 1, &addr};
    knetdev_set_fake(&dev, 1);
    if (init_module() != 0) __builtin_trap();
    auto* made = new env;
    std::string err;
    if (!made->cluster.start_text("mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nmds 2 127.0.0.1 0\nmeta_mirror 1 1 2\n"
                                  "mds_state 1 0 0\nmds_state 2 0 0\nroot group 1\noss 3 127.0.0.1 0\n"
                                  "oss 4 127.0.0.1 0\ntarget 101 3\ntarget 102 3\ntarget 201 4\ntarget 202 4\n"
                                  "mirror 1 101 201\nroot_mode 1777\n",
                                  "", &err))
      __builtin_trap();
    char path[64];
    snprintf(path, sizeof(path), "/tmp/qelt-fuzz-mount-%d.conf", (int)getpid());
    FILE* f = fopen(path, "w");
    if (!f) __builtin_trap();
    const int base = 43000 + (int)(getpid() % 200) * 10;
    fprintf(f,
            "%slog_level = 0\nconn_client_port_udp_base = %d\nconn_client_port_udp_shift = 10\n"
            "mnt_wait_timeout_ms = 0\nconn_rw_retry_secs = 1\n",
            made->cluster.client_conf().c_str(), base);
    fclose(f);
    std::string opts = std::string("cfg_file=") + path;
    std::vector<char> raw(opts.begin(), opts.end());
    raw.push_back(0);
    struct vfsmount* m = vfs_kern_mount_by_name("qelt", 0, "qelt:/", raw.data());
    unlink(path);
    if (IS_ERR(m)) __builtin_trap();
    made->mnt = m;
    made->file = fuzz_mount_entry(m, "f", false, false, &made->cluster);
    made->mirror = fuzz_mount_entry(m, "m", false, true, &made->cluster);
    made->dir = fuzz_mount_entry(m, "d", true, false, &made->cluster);
    if (!made->file || !made->mirror || !made->dir) __builtin_trap();
    return made;
  }();
  return e;
}

}  // namespace fuzz_mount
