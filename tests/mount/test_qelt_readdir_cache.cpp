// The readdir entry cache of a kernel-level mount against devcluster: off until
// cache_readdir_valid_ms is written through /proc; then a directory listed from position 0 to its
// end in several iterate calls is listed again from the cache (a name made at the server
// meanwhile stays unseen), a seek finds the logical offset of a reported position, a position
// the cached listing never reported is read from the server, and the expiry pass drops
// listings older than the validity. Changes through the mount are in test_qelt_readdir_fuse.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/cred.h"
#include "kernel/host/kproc.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/common/net/msg/op_code.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/ioctl.h"
#include "source/fs/seqfs.h"
#include "source/net/fs/fs_dir_info.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

struct listed {
  std::string name;
  loff_t pos;
};

struct collect_ctx {
  struct dir_context ctx;
  std::vector<listed>* out;
  size_t room;
};

bool collect_actor(struct dir_context* ctx, const char* name, int len, loff_t pos, u64, unsigned) {
  auto* c = reinterpret_cast<collect_ctx*>(ctx);
  if (c->room == 0) return false;
  c->room--;
  c->out->push_back({std::string(name, (size_t)len), pos});
  return true;
}

struct QeltReaddirCache : qelt_test::qelt_mount_test {
  std::string proc;

  void SetUp() override {
    boot_and_mount("", {"admin_access_code = wxyz"});
    if (HasFatalFailure()) return;
    proc = std::string("fs/qelt/") + procfs_get_session_id(app()) + "/";
  }
  struct app* app() const {
    return app_of(mnt);
  }
  ssize_t proc_write(const char* entry, const std::string& text) {
    return kproc_write_text((proc + entry).c_str(), text.data(), text.size());
  }
  std::string proc_read(const char* entry) {
    std::string out;
    kproc_read_text((proc + entry).c_str(), &out);
    return out;
  }
  owned_ei make_dir_with(const std::string& name, int n) {
    owned_ei d;
    EXPECT_EQ(mkdir(root, name, &d), 0u);
    for (int i = 0; i < n; i++) EXPECT_EQ(mkfile(d, "f" + std::to_string(i)), 0u);
    return d;
  }
  struct file* open_dir(const std::string& name) {
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
    EXPECT_FALSE(IS_ERR_OR_NULL(d));
    struct path p = {mnt, d};
    struct file* f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
    dput(d);
    EXPECT_FALSE(IS_ERR(f));
    return f;
  }
  // Iterate calls of room entries each until one hands out nothing, as getdents does.
  static std::vector<listed> read_all(struct file* f, size_t room) {
    std::vector<listed> all;
    for (;;) {
      std::vector<listed> got;
      collect_ctx c = {{collect_actor, 0}, &got, room};
      EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
      if (got.empty()) return all;
      all.insert(all.end(), got.begin(), got.end());
    }
  }
  std::vector<listed> list(const std::string& name, size_t room = 3) {
    struct file* f = open_dir(name);
    std::vector<listed> all = read_all(f, room);
    EXPECT_EQ(static_cast<struct fs_dir_info*>(f->private_data)->logical_offset, FS_DIR_INFO_END_OFFSET);
    fput(f);
    return all;
  }
  static std::set<std::string> names(const std::vector<listed>& v) {
    std::set<std::string> out;
    for (const listed& e : v) out.insert(e.name);
    return out;
  }
  u32 state(const owned_ei& d) { return dcache_mapper_state_of(app()->dcache_mapper, d.eid.c_str()); }
};

TEST_F(QeltReaddirCache, OffUntilSetThroughProcThenListingsComeFromIt) {
  owned_ei d = make_dir_with("d", 10);
  // Off at start: listings are never kept, and every listing asks the server.
  ASSERT_EQ(proc_write("enable_admin", "wxyz"), 4);
  EXPECT_EQ(proc_read("cache_readdir_valid_ms"), "0\n");
  EXPECT_EQ(list("d").size(), 12u);  // with "." and ".."
  EXPECT_EQ(state(d), 0u);
  EXPECT_TRUE(app()->dcache_mapper->empty.load());
  ASSERT_EQ(mkfile(d, "x"), 0u);
  const std::vector<listed> uncached = list("d");
  EXPECT_EQ(names(uncached).count("x"), 1u);

  ASSERT_EQ(proc_write("cache_readdir_valid_ms", "60000"), 5);
  EXPECT_EQ(proc_read("cache_readdir_valid_ms"), "60000\n");
  // A reader placed at a position before the directory's listing is kept (one that no listing
  // reports: just before the second name's).
  const loff_t unknown = uncached[3].pos - 1;
  struct file* early = open_dir("d");
  ASSERT_EQ(early->f_op->llseek(early, unknown, SEEK_SET), unknown);
  early->f_pos = unknown;
  // Four iterate calls from position 0 to the end fill one complete listing.
  const std::vector<listed> first = list("d", 3);
  ASSERT_EQ(first.size(), 13u);
  EXPECT_EQ(state(d), (u32)DCACHE_STATE_COMPLETE);
  // A name made at the server (not through this mount) is not seen: the listing is the cache's,
  // in the same order with the same positions, whatever the reader's buffer.
  ASSERT_EQ(mkfile(d, "y"), 0u);
  for (size_t room : {1, 4, 100}) {
    const std::vector<listed> again = list("d", room);
    ASSERT_EQ(again.size(), first.size()) << room;
    for (size_t i = 0; i < first.size(); i++) {
      EXPECT_EQ(again[i].name, first[i].name);
      EXPECT_EQ(again[i].pos, first[i].pos);
    }
  }

  // A seek to a reported position (an entry's own position is where the one before it ended)
  // takes the logical offset the listing had there.
  struct file* f = open_dir("d");
  const loff_t at = first[6].pos;
  ASSERT_EQ(f->f_op->llseek(f, at, SEEK_SET), at);
  EXPECT_EQ(static_cast<struct fs_dir_info*>(f->private_data)->logical_offset, 6);
  f->f_pos = at;
  const std::vector<listed> tail = read_all(f, 2);
  ASSERT_EQ(tail.size(), 7u);
  EXPECT_EQ(tail.front().name, first[6].name);
  fput(f);
  // The early reader's position is not in the complete listing: it reads from the server, which
  // lists from there (the new name included), instead of ending its listing.
  std::set<std::string> from_server = names(read_all(early, 100));
  EXPECT_EQ(from_server.count("y"), 1u);
  EXPECT_EQ(from_server.size(), 12u);  // every name, from before the first one
  fput(early);
  EXPECT_EQ(state(d), (u32)DCACHE_STATE_COMPLETE);

  // A seek to a position it does not hold makes the listing aborted; the expiry pass drops it,
  // and the next listing fills the cache again from the server.
  f = open_dir("d");
  ASSERT_EQ(f->f_op->llseek(f, unknown, SEEK_SET), unknown);
  fput(f);
  EXPECT_EQ(state(d), (u32)DCACHE_STATE_ABORTED);
  EXPECT_EQ(names(list("d")).count("y"), 1u);
  dcache_mapper_core_sync(app()->dcache_mapper);
  EXPECT_EQ(state(d), 0u);
  EXPECT_EQ(list("d").size(), 14u);
  EXPECT_EQ(state(d), (u32)DCACHE_STATE_COMPLETE);

  // Listings reach their age: the expiry pass drops them and marks the cache empty.
  ASSERT_EQ(proc_write("cache_readdir_valid_ms", "1"), 1);
  EXPECT_TRUE(qelt_test::wait_until([&] {
    dcache_mapper_core_sync(app()->dcache_mapper);
    return state(d) == 0u;
  }));
  EXPECT_TRUE(app()->dcache_mapper->empty.load());
  EXPECT_EQ(proc_write("cache_readdir_valid_ms", "3600001"), -EINVAL);
}

TEST_F(QeltReaddirCache, AListingThatStartsAfterASeekIsNotKept) {
  owned_ei d = make_dir_with("p", 8);
  const std::vector<listed> all = list("p");
  ASSERT_EQ(all.size(), 10u);  // with "." and ".."
  ASSERT_EQ(proc_write("enable_admin", "wxyz"), 4);
  ASSERT_EQ(proc_write("cache_readdir_valid_ms", "60000"), 5);
  struct file* f = open_dir("p");
  ASSERT_EQ(f->f_op->llseek(f, all[3].pos, SEEK_SET), all[3].pos);
  f->f_pos = all[3].pos;
  EXPECT_EQ(read_all(f, 100).size(), 7u);
  fput(f);
  EXPECT_EQ(state(d), 0u);
  // From position 0 it is.
  EXPECT_EQ(list("p").size(), 10u);
  EXPECT_EQ(state(d), (u32)DCACHE_STATE_COMPLETE);
}

// Each way of making a name in a directory, run while a listing of it is between its read at the
// server and its offer to the cache.
struct change_case {
  const char* what;
  void (*make)(struct vfsmount* mnt, struct dentry* dir, const char* name);
  u16 op;  // the request that makes the name
};

void change_by_create(struct vfsmount*, struct dentry* dir, const char* name) {
  struct dentry* n = lookup_one_len_unlocked(name, dir, (int)strlen(name));
  ASSERT_FALSE(IS_ERR_OR_NULL(n));
  EXPECT_EQ(vfs_create(&nop_mnt_idmap, d_inode(dir), n, S_IFREG | 0644, true), 0);
  dput(n);
}

void change_by_ioctl(struct vfsmount* mnt, struct dentry* dir, const char* name) {
  struct path p = {mnt, dir};
  struct file* f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
  ASSERT_FALSE(IS_ERR(f));
  struct qelt_ioc_mkfile_stripe m = {(u64)(uintptr_t)name, 0644, 0, 0, 0};
  EXPECT_EQ(f->f_op->unlocked_ioctl(f, QELT_IOC_MKFILE_WITH_STRIPE, (unsigned long)&m), 0);
  fput(f);
}

TEST_F(QeltReaddirCache, AListingReadBeforeAChangeIsNotKeptOnceTheChangeHasReturned) {
  ASSERT_EQ(proc_write("enable_admin", "wxyz"), 4);
  ASSERT_EQ(proc_write("cache_readdir_valid_ms", "60000"), 5);
  const change_case cases[] = {{"create", change_by_create, QELT_OP_LOOKUP},
                               {"ioctl", change_by_ioctl, QELT_OP_MK_FILE}};
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dname = std::string("c-") + c.what;
    owned_ei d = make_dir_with(dname.c_str(), 4);
    struct dentry* dir = lookup_one_len_unlocked(dname.c_str(), mnt->mnt_root, (int)dname.size());
    ASSERT_FALSE(IS_ERR_OR_NULL(dir));
    {
      // A listing whose first batch the server reads, then holds until the change through this
      // mount has returned: the change came between its read and its offer.
      std::atomic<bool> read{false}, go{false}, held{false};
      std::shared_ptr<const devcluster::handler> own[2];
      for (u32 id : {1u, 2u}) {
        own[id - 1] = cl.mds_srv(id).handler_of(QELT_OP_LIST_DIR_FROM_OFFSET);
        ASSERT_TRUE(own[id - 1]);
        cl.mds_srv(id).on(QELT_OP_LIST_DIR_FROM_OFFSET,
                          [o = own[id - 1], &read, &go, &held](const devcluster::request& r) {
                            devcluster::reply out = (*o)(r);
                            if (!held.exchange(true)) {
                              read = true;
                              qelt_test::wait_until([&] { return go.load(); });
                            }
                            return out;
                          });
      }
      std::vector<listed> first;
      std::thread lister([&] { first = list(dname, 100); });
      ASSERT_TRUE(qelt_test::wait_until([&] { return read.load(); }));
      c.make(mnt, dir, "new");
      go = true;
      lister.join();
      for (u32 id : {1u, 2u}) cl.mds_srv(id).on(QELT_OP_LIST_DIR_FROM_OFFSET, *own[id - 1]);
      EXPECT_EQ(names(first).count("new"), 0u);
      // The listing that was read before the change is not what later listings get.
      EXPECT_EQ(names(list(dname)).count("new"), 1u);
    }
    {
      // A whole listing read while the server holds the change's request: the change had begun
      // and was not yet made.
      std::atomic<bool> in{false}, go{false};
      std::shared_ptr<const devcluster::handler> own[2];
      for (u32 id : {1u, 2u}) {
        own[id - 1] = cl.mds_srv(id).handler_of(c.op);
        ASSERT_TRUE(own[id - 1]);
        cl.mds_srv(id).on(c.op, [o = own[id - 1], &in, &go](const devcluster::request& r) {
          in = true;
          qelt_test::wait_until([&] { return go.load(); });
          return (*o)(r);
        });
      }
      std::thread changer([&] { c.make(mnt, dir, "newer"); });
      const bool began = qelt_test::wait_until([&] { return in.load(); });
      std::vector<listed> during;
      if (began) during = list(dname, 100);
      go = true;
      changer.join();
      for (u32 id : {1u, 2u}) cl.mds_srv(id).on(c.op, *own[id - 1]);
      ASSERT_TRUE(began) << "the change sends no create";
      EXPECT_EQ(names(during).count("newer"), 0u);
      // Once the change has returned, no listing read before it is served.
      EXPECT_EQ(names(list(dname)).count("newer"), 1u);
    }
    dput(dir);
  }
}

}  // namespace
