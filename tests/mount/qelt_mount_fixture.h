// A whole devcluster in process and mounts of the file system type `qelt` against it, made at
// kernel level (the type's mount through vfs_kern_mount), with the kernel log captured. A test
// fails when one of its unmounts finds inodes still in use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/klog.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/uio.h"
#include "source/app/app.h"
#include "source/fs/inode.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/klog_test_capture.h"

namespace qelt_test {

// n bytes of a pseudo-random pattern of its own for each seed.
inline std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

// Polls cond every 5 ms for at most ms of real time; its last value.
template <typename F>
bool wait_until(F cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The positive entry name of mnt's root (a test failure otherwise).
inline struct dentry* look_up(struct vfsmount* mnt, const std::string& name) {
  struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
  EXPECT_FALSE(IS_ERR(d));
  EXPECT_TRUE(!IS_ERR(d) && d_really_is_positive(d)) << name;
  return d;
}
// d of mnt opened with flags by the current credentials; nullptr (and a test failure) when refused.
inline struct file* open_dentry(struct vfsmount* mnt, struct dentry* d, int flags) {
  struct path p = {mnt, d};
  struct file* f = dentry_open(&p, flags, current_cred());
  EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
  return IS_ERR(f) ? nullptr : f;
}
// The last close of f, as close(2) does it: the flush's error.
inline int close_file(struct file* f) {
  int err = filp_flush(f, nullptr);
  fput(f);
  return err;
}
// One read_iter or write_iter of f at pos over the kernel vector of the given pieces.
inline ssize_t file_io(struct file* f, bool write, std::vector<struct kvec> v, loff_t pos) {
  size_t total = 0;
  for (auto& k : v) total += k.iov_len;
  struct iov_iter iter;
  iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, v.data(), v.size(), total);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = pos;
  return write ? f->f_op->write_iter(&kio, &iter) : f->f_op->read_iter(&kio, &iter);
}

struct qelt_mount_test : dc_cluster_test {
  klog_capture_scope klog;
  std::unique_ptr<client_env> env;
  // The mount of boot_and_mount; TearDown unmounts it unless the test did (and set it to nullptr).
  struct vfsmount* mnt = nullptr;

  void SetUp() override {}
  // A derived TearDown lets go of its files, dentries and other mounts first, then calls this.
  void TearDown() override {
    if (mnt) kern_unmount(mnt);
    mnt = nullptr;
    // Every unmount of the test has run by now: an inode still held at one is a reference the
    // module (or the test) never let go of.
    std::string busy;
    for (const auto& l : log_lines_with("Busy inodes")) busy += l + "\n";
    EXPECT_EQ(busy, "") << "an unmount of this test left inodes in use";
    env.reset();
  }

  // Starts the cluster with the extra description lines and writes the client's configuration.
  void boot(const std::string& more = "", const std::vector<std::string>& cfg_lines = {}) {
    std::string err;
    ASSERT_TRUE(cl.start_text(dc_small_cluster_text() + "cluster_uuid 0x1234abcd5eed0001\n" + more, data_dir, &err))
        << err;
    mds = dc_wire_client();
    ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    for (const auto& l : cfg_lines) lines.push_back(l);
    env = std::make_unique<client_env>(lines);
  }
  std::string options(const std::string& extra = "") const { return "cfg_file=" + env->cfg_path + extra; }
  // boot, then the cluster's root mounted into mnt with options().
  void boot_and_mount(const std::string& more = "", const std::vector<std::string>& cfg_lines = {}) {
    boot(more, cfg_lines);
    if (HasFatalFailure()) return;
    mnt = mount("qelt:/", options());
    ASSERT_NE(mnt, nullptr) << log_text();
  }

  // The type's mount: a mount or the error pointer's errno in *err.
  struct vfsmount* mount(const std::string& dev, const std::string& opts, int* err = nullptr) {
    std::vector<char> raw(opts.begin(), opts.end());
    raw.push_back(0);
    struct vfsmount* mnt = vfs_kern_mount_by_name("qelt", 0, dev.c_str(), raw.data());
    if (err) *err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
    return IS_ERR(mnt) ? nullptr : mnt;
  }
  static struct app* app_of(struct vfsmount* mnt) { return static_cast<struct app*>(mnt->mnt_sb->s_fs_info); }

  static std::string log_text() {
    std::string all;
    for (const auto& l : klog_captured_lines()) all += l + "\n";
    return all;
  }
  // The captured lines that hold needle, in their order.
  static std::vector<std::string> log_lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : klog_captured_lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Index of the first captured line holding needle, -1 without one.
  static int log_index(const std::string& needle) {
    auto lines = klog_captured_lines();
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(needle) != std::string::npos) return (int)i;
    return -1;
  }
};

}  // namespace qelt_test
