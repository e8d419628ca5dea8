// A mount's /proc directory: named by the local node, holding every view and tunable with its
// mode, one per mount, made and removed whole, never touched by a mount without a local node,
// and its removal releasing files still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "kernel/host/klog.h"
#include "kernel/host/kproc.h"
#include "kernel/stat.h"
#include "source/app/app.h"
#include "source/fs/seqfs.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/zeroed_app.h"
#include "tests/unit/seqfs/seqfs_fixture.h"

using qelt_test::seqfs_client;

namespace {

// The views in the same order as qelt_proc_files. The order test compares the two element by
// element, so a view added to the table must be added at the same place here. The two-mount test
// also expects each of these names to have mode 0444.
const std::vector<std::string> k_views = {"config",    "mgr_nodes", "mds_nodes",     "osd_nodes",      "client_info",
                                          "mds_state", "osd_state", "version",       "projquota_info", "qos_info",
                                          "sla_info",  "pcc_stat",  "s3_tiering_cfg"};
// The writable counterpart of k_views, in the order of qelt_proc_files_rw. The two-mount test
// expects mode 0664 for these names, so an entry moved from one table to the other must move
// between these lists too.
const std::vector<std::string> k_tunables = {"log_level",
                                             "enable_aio",
                                             "projquota_sync_sec",
                                             "osd_upd_stats_sec",
                                             "core_sync_timeout_sec",
                                             "enable_local_sla",
                                             "enable_esxi_nfs",
                                             "enable_benchmark",
                                             "enable_qos",
                                             "enable_projquota",
                                             "pcc_register",
                                             "pcc_unregister",
                                             "enable_pcc",
                                             "pcc_expire_secs",
                                             "pcc_purge",
                                             "enable_remote_fsync",
                                             "enable_ro_open",
                                             "enable_admin",
                                             "enable_single_mode",
                                             "enable_dump_msg",
                                             "enable_symlink_cache",
                                             "enable_hardlink_as_symlink",
                                             "enable_max_page_cache_hardlimit",
                                             "defer_close_interval_ms",
                                             "cache_page_valid_ms",
                                             "cache_dir_valid_ms",
                                             "cache_file_valid_ms",
                                             "cache_inode_valid_ms",
                                             "cache_readdir_valid_ms",
                                             "max_inode_cache_counts",
                                             "max_page_cache_gbytes",
                                             "rdma_mode",
                                             "max_defer_close_files"};

// A result of 0 means that the path does not exist. An existing entry carries a file type bit such
// as S_IFREG, so the tests can compare with 0 to check that a directory is gone.
umode_t mode_of(const std::string& path) {
  struct proc_dir_entry* de = kproc_lookup(path.c_str());
  if (!de) return 0;
  struct kproc_attr a;
  kproc_getattr(de, &a);
  kproc_put(de);
  return a.mode;
}

// A missing directory and an empty one both give an empty list. Where the difference matters, a
// caller has to check mode_of as well.
std::vector<std::string> names_of(const std::string& dir) {
  std::vector<std::string> names;
  struct proc_dir_entry* de = kproc_lookup(dir.c_str());
  if (!de) return names;
  kproc_list(de, &names);
  kproc_put(de);
  return names;
}

}  // namespace

TEST(seqfs_tree, tables_hold_the_entries_in_order) {
  std::vector<std::string> views, tunables;
  // Neither table has a stored length: the walk ends at the entry whose name is the empty string.
  for (const qelt_proc_file* f = qelt_proc_files; f->name[0]; f++) views.push_back(f->name);
  for (const qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) tunables.push_back(f->name);
  EXPECT_EQ(views, k_views);
  EXPECT_EQ(tunables, k_tunables);
}

TEST(seqfs_tree, two_mounts_get_two_directories_with_every_entry_and_its_mode) {
  seqfs_client a, b;
  ASSERT_TRUE(a.built && b.built);
  // Stops the test here on equal names, since the checks below would otherwise compare one
  // directory with itself.
  ASSERT_NE(a.dir(), b.dir()) << "each mount is named by its own node id";
  std::vector<std::string> want = k_views;
  want.insert(want.end(), k_tunables.begin(), k_tunables.end());
  // The listing is expected in name order, while the two lists follow the tables, so they are
  // merged and sorted first.
  std::sort(want.begin(), want.end());
  for (const seqfs_client* c : {&a, &b}) {
    SCOPED_TRACE(c->dir());
    EXPECT_EQ(mode_of(c->dir()), (umode_t)(S_IFDIR | 0555));
    // Whole lists are compared, so an unexpected extra entry fails here just as a missing one
    // does.
    EXPECT_EQ(names_of(c->dir()), want);
    for (const std::string& v : k_views) EXPECT_EQ(mode_of(c->dir() + "/" + v), (umode_t)(S_IFREG | 0444)) << v;
    for (const std::string& t : k_tunables) EXPECT_EQ(mode_of(c->dir() + "/" + t), (umode_t)(S_IFREG | 0664)) << t;
  }
  // Each directory renders its own mount.
  a.write("enable_ro_open", "1");
  // The write went only through the first mount's directory. The second still reading 0 shows that
  // the value is kept per mount.
  EXPECT_EQ(a.read("enable_ro_open"), "1\n");
  EXPECT_EQ(b.read("enable_ro_open"), "0\n");

  const std::string gone = a.dir();
  seqfs_remove_entries(a.app());
  EXPECT_EQ(mode_of(gone), 0u);
  EXPECT_EQ(mode_of(b.dir()), (umode_t)(S_IFDIR | 0555)) << "the other mount keeps its directory";
  // The entries are already removed, so this keeps the destructor from calling
  // seqfs_remove_entries a second time. The environment's own teardown does not depend on this
  // flag.
  a.built = false;
}

TEST(seqfs_tree, removal_releases_files_still_open) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  // A baseline, so that the checks below are on the difference and not on an absolute number of
  // open files.
  const int before = kproc_open_files();
  struct proc_dir_entry* de = kproc_lookup(c.path("version").c_str());
  ASSERT_NE(de, nullptr);
  struct kproc_file* f = kproc_open(de, 0);
  kproc_put(de);
  ASSERT_FALSE(IS_ERR(f));
  char buf[256];
  // A successful read before the removal shows that the failure after it is caused by the removal.
  EXPECT_GT(kproc_read(f, buf, sizeof(buf), 0), 0);
  EXPECT_EQ(kproc_open_files(), before + 1);

  seqfs_remove_entries(c.app());
  c.built = false;
  // The file is released by the removal: a read now fails and renders nothing of the app.
  EXPECT_LT(kproc_read(f, buf, sizeof(buf), 0), 0);
  // The handle still belongs to the test after the removal and has to be released here. The count
  // is compared with the baseline only after that.
  kproc_release(f);
  EXPECT_EQ(kproc_open_files(), before);
}

TEST(seqfs_tree, a_mount_without_a_local_node_names_no_directory_and_touches_nothing) {
  // Gives the shared directory some content, so that an unnamed mount adding or removing anything
  // there would change the listing.
  seqfs_client other;
  ASSERT_TRUE(other.built);
  qelt_test::zeroed_app bare;
  EXPECT_EQ(procfs_get_session_id(bare.a), nullptr);
  const std::vector<std::string> before = names_of("fs/qelt");
  seqfs_create_entries(bare.a);
  EXPECT_EQ(names_of("fs/qelt"), before);
  seqfs_remove_entries(bare.a);
  EXPECT_EQ(names_of("fs/qelt"), before) << "removal of an unnamed mount removes nothing";
}

TEST(seqfs_tree, creation_failures_are_logged_and_leave_what_was_made) {
  qelt_test::klog_capture_scope capture;
  {
    // The directory's name is taken: nothing is made inside it.
    seqfs_client c({}, false);
    ASSERT_TRUE(c.built);
    ASSERT_NE(proc_mkdir(c.dir().c_str(), nullptr), nullptr);
    seqfs_create_entries(c.app());
    EXPECT_EQ(klog_count(("failed to create seqfs dir: " + c.dir()).c_str()), 1);
    EXPECT_TRUE(names_of(c.dir()).empty());
    // The removal is expected to take away the directory made by the test, although this mount's
    // own creation failed.
    seqfs_remove_entries(c.app());
    EXPECT_EQ(mode_of(c.dir()), 0u);
    c.built = false;
  }
  {
    // Without "fs/qelt" a mount makes no entries and says so.
    seqfs_remove_general_dir();
    // The constructor itself calls seqfs_create_entries here, so the failure is already logged
    // when it returns. The client still counts as built, because that flag does not depend on the
    // entries.
    seqfs_client c;
    ASSERT_TRUE(c.built);
    EXPECT_EQ(klog_count(("failed to create seqfs dir: " + c.dir()).c_str()), 1);
    EXPECT_EQ(mode_of(c.dir()), 0u);
    // Puts the shared directory back for the tests that run later in this process, and before this
    // client's destructor runs its own removal.
    seqfs_create_general_dir();
    ASSERT_NE(qelt_proc_general_dir, nullptr);
  }
}
