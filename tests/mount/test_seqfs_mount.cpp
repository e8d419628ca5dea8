// A mount's /proc directory on kernel-level mounts against devcluster: made by the mount and gone
// at unmount, its views showing the live mount and cluster, a cache time written through it
// changing what the mount serves, and readers of every entry while mounts sync, come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/kproc.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/fs/inode.h"
#include "source/fs/seqfs.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

// Fixture for reading and writing a mount's own proc entries. The session id is part of dir, so
// with several mounts up, read() and write() still reach only the directory of mnt.
struct SeqfsMount : qelt_test::qelt_mount_test {
  std::string dir;

  void SetUp() override {
    boot_and_mount("", {"admin_access_code = wxyz"});
    // A failed ASSERT in boot_and_mount returns only from that function, so without this check
    // app() would run on a mount that may not exist.
    if (HasFatalFailure()) return;
    dir = std::string("fs/qelt/") + procfs_get_session_id(app()) + "/";
  }
  struct app* app() const {
    return app_of(mnt);
  }
  // A caller that passes no err sees a failed read only through the text it gets back.
  std::string read(const char* entry, int* err = nullptr) {
    std::string out;
    int e = kproc_read_text((dir + entry).c_str(), &out);
    if (err) *err = e;
    return out;
  }
  // On success the tests expect the count of bytes taken, newline included: "600000\n" gives 7.
  ssize_t write(const char* entry, const std::string& text) {
    return kproc_write_text((dir + entry).c_str(), text.data(), text.size());
  }
  // Asks through the inode's own getattr, so the answer is whatever the mount serves at that
  // moment, cached or fresh. A failed lookup, a name that does not exist and a failing getattr all
  // give -1, which no real size can be. An error pointer holds no reference, so only the later
  // path needs dput.
  s64 size_of(const std::string& name) {
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
    if (IS_ERR(d)) return -1;
    s64 size = -1;
    if (d_really_is_positive(d)) {
      struct kstat st = {};
      struct path p = {mnt, d};
      if (d_inode(d)->i_op->getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT) == 0)
        size = st.size;
    }
    dput(d);
    return size;
  }
};

}  // namespace

TEST_F(SeqfsMount, the_directory_shows_the_live_mount_and_goes_at_unmount) {
  const std::string config = read("config");
  const std::regex stamp("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  for (const char* key : {"mnt_src_path_atime", "client_mnt_time"}) {
    const size_t at = config.find(std::string(key) + " ");
    ASSERT_NE(at, std::string::npos) << key;
    // Keys are padded to 32 columns and followed by "= ", so the value starts 34 characters after
    // the key and runs to the end of the line.
    const std::string line = config.substr(at + 34, config.find('\n', at) - at - 34);
    EXPECT_TRUE(std::regex_match(line, stamp)) << key << ": " << line;
  }
  // Once the mount is complete the backing device's window and name are shown.
  EXPECT_EQ(config.find("read_ahead_kb                   = 0\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("read_ahead_name                 = \n"), std::string::npos) << config;

  ASSERT_EQ(write("enable_admin", "wxyz"), 4);
  const std::string mds = read("mds_nodes");
  EXPECT_NE(mds.find("    connections: TCP "), std::string::npos) << mds;
  const std::string states = read("mds_state");
  EXPECT_NE(states.find(": up / clean \n"), std::string::npos) << states;
  EXPECT_NE(read("osd_state").find("@ qelt-osd "), std::string::npos);
  EXPECT_NE(read("mgr_nodes").find(" [ID: "), std::string::npos);

  const std::string gone = dir;
  kern_unmount(mnt);
  // The mount was given up above, so app() and size_of() must not be used from here on.
  mnt = nullptr;
  std::string out;
  EXPECT_EQ(kproc_read_text((gone + "version").c_str(), &out), -ENOENT);
}

TEST_F(SeqfsMount, a_cache_time_written_through_proc_changes_what_the_mount_serves) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "f", &file), 0u);
  // This first lookup leaves the mount knowing size 0, the value the check after the first
  // truncate expects to be served still.
  ASSERT_EQ(size_of("f"), 0);
  ASSERT_EQ(write("cache_file_valid_ms", "600000\n"), 7);
  ASSERT_EQ(write("cache_inode_valid_ms", "600000\n"), 7);
  ASSERT_EQ(truncate(file, 5000), 0u);
  EXPECT_EQ(size_of("f"), 0) << "another client's truncate is not seen inside the cache time";
  ASSERT_EQ(write("cache_file_valid_ms", "0\n"), 2);
  ASSERT_EQ(write("cache_inode_valid_ms", "0\n"), 2);
  EXPECT_EQ(size_of("f"), 5000) << "with the times at 0 the mount asks at once";
  // A second change with the times still at 0 shows that the mount keeps asking, not that it
  // refreshed just once.
  ASSERT_EQ(truncate(file, 7000), 0u);
  EXPECT_EQ(size_of("f"), 7000);
}

TEST_F(SeqfsMount, readers_of_every_entry_while_mounts_sync_come_and_go) {
  std::vector<std::string> entries;
  // Both tables end with an entry whose name is empty.
  for (const qelt_proc_file* f = qelt_proc_files; f->name[0]; f++) entries.push_back(f->name);
  for (const qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) entries.push_back(f->name);
  ASSERT_EQ(write("enable_admin", "wxyz"), 4);
  std::atomic<bool> stop{false};
  std::atomic<int> renders{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::vector<std::string> names;
        struct proc_dir_entry* de = kproc_lookup("fs/qelt");
        if (de) {
          kproc_list(de, &names);
          kproc_put(de);
        }
        // The names are copies and the directory reference is already dropped, so a mount may
        // vanish between the listing and these reads.
        for (const std::string& n : names)
          for (const std::string& e : entries) {
            std::string out;
            const int err = kproc_read_text(("fs/qelt/" + n + "/" + e).c_str(), &out);
            if (err == 0 && e == "config") {
              EXPECT_NE(out.find("log_level                       = "), std::string::npos) << "a whole text";
              // Only complete config texts count, so the wait below cannot be met by failed reads.
              renders++;
            } else if (err) {
              EXPECT_TRUE(err == -ENOENT || err == -EPERM || err == -EIO) << e << " " << err;
            }
          }
      }
    });
  }
  // A second mount comes and goes while the first one syncs with the cluster.
  struct vfsmount* other = mount("qelt:/", options());
  ASSERT_NE(other, nullptr) << log_text();
  const int before = renders.load();
  // At least three more config reads must succeed while both mounts exist: from 10, the count has
  // to reach 13.
  ASSERT_TRUE(qelt_test::wait_until([&] { return renders.load() > before + 2; }));
  kern_unmount(other);
  // Set only after the unmount, so that the readers keep running all through it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(renders.load(), 0);
}
