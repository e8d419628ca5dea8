// The namespace operations of a kernel-level mount against devcluster where a server answer or a
// client switch makes the difference: the deferred unlink of a read-only-opened file and the
// entry it may remove, create's statuses, truncation sizes at the server, hard links stored as
// symbolic links with their relative text, rename flags, busy retries and their NFS form.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/op_code.h"
#include "source/fs/inode.h"
#include "source/fs/namei_ops.h"
#include "source/module/close_error_handler.h"
#include "source/module/projquota_mgr.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

struct QeltNamei : qelt_test::qelt_mount_test {
  void SetUp() override { boot_and_mount(); }
  struct app* app() const {
    return app_of(mnt);
  }
  struct dentry* root_dentry() const {
    return mnt->mnt_root;
  }
  struct inode* root_inode() const {
    return d_inode(mnt->mnt_root);
  }
  struct dentry* look(const std::string& name, struct dentry* dir = nullptr) {
    return lookup_one_len_unlocked(name.c_str(), dir ? dir : root_dentry(), (int)name.size());
  }
  // The entry id the cluster has under name in the root, "" for none.
  std::string server_eid(const std::string& name, const std::string& dir = ROOT_ENTRY_ID) {
    devcluster::meta_entry e;
    return cl.space(1).store.lookup(dir, name, &e) == 0 ? e.eid : "";
  }
  u64 server_size(const std::string& eid) {
    devcluster::meta_entry e;
    return cl.space(1).store.get(eid, &e) ? e.size : ~0ull;
  }
};

TEST_F(QeltNamei, DeferredUnlinkRemovesOnlyTheEntryTheNameStillNames) {
  for (bool replaced : {true, false}) {
    SCOPED_TRACE(replaced);
    owned_ei old_f;
    ASSERT_EQ(mkfile(root, "f", &old_f), 0u);
    struct dentry* d = look("f");
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_TRUE(d_really_is_positive(d));
    struct qelt_inode* qi = QELT_I(d_inode(d));
    struct dentry* held = dget(d);  // the open file's hold of its dentry
    qi->nr_ro_open_ref.store(1);    // a read-only open shares the file
    // The open that would keep the file at the server is refused: the unlink waits instead.
    cl.space(1).fault_status(QELT_OP_OPEN_FILE, 24, 1);
    ASSERT_EQ(vfs_unlink(&nop_mnt_idmap, root_inode(), d, nullptr), 0);
    EXPECT_EQ(server_eid("f"), old_f.eid) << "nothing is sent while read-only opens last";
    owned_ei new_f;
    if (replaced) {
      // Another client removes the name and makes a new file of it.
      ASSERT_EQ(unlink(root, "f"), 0u);
      ASSERT_EQ(mkfile(root, "f", &new_f), 0u);
      ASSERT_NE(new_f.eid, old_f.eid);
    }
    qi->nr_ro_open_ref.store(0);  // the last release sends what waited
    const int st = qelt_ops_send_deferred_unlink(d);
    if (replaced) {
      EXPECT_EQ(st, 8);
      EXPECT_EQ(server_eid("f"), new_f.eid) << "the new file survives";
      EXPECT_EQ(log_lines_with("unlink f skipped").size(), 1u) << log_text();
      ASSERT_EQ(unlink(root, "f"), 0u);
    } else {
      EXPECT_EQ(st, 0);
      EXPECT_EQ(server_eid("f"), "");
    }
    EXPECT_EQ(qi->unlink_pending, 0u);
    dput(held);
    dput(d);
  }
}

TEST_F(QeltNamei, ACreateThatMakesNoFileClosesTheHandleItsIntentOpened) {
  WRITE_ONCE(app()->ro_open, true);  // the create asks the server to open the file as well
  struct dentry* neg = look("o");
  ASSERT_FALSE(d_really_is_positive(neg));
  owned_ei other;
  ASSERT_EQ(mkfile(root, "o", &other), 0u);  // another client's, behind the absent entry
  // The create finds that file and makes none; the handle it was given is closed, and a close
  // that fails for want of the server is left to the close retries.
  cl.space(1).fault_status(QELT_OP_CLOSE_FILE, 3, 1);
  EXPECT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), neg, S_IFREG | 0644, false), -ESTALE);
  EXPECT_EQ(close_error_handler_get_close_error_length(app()->close_error_handler), 1u);
  EXPECT_EQ(log_lines_with("pending to close file").size(), 1u) << log_text();
  dput(neg);
}

TEST_F(QeltNamei, CreateStatusesAndTheEntryItAttaches) {
  struct dentry* d = look("n");
  ASSERT_FALSE(d_really_is_positive(d));
  ASSERT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), d, S_IFREG | 0640, true), 0);
  ASSERT_TRUE(d_really_is_positive(d));
  EXPECT_EQ(QELT_I(d_inode(d))->entry_info.eid, server_eid("n"));
  EXPECT_EQ(d_inode(d)->i_mode, (umode_t)(S_IFREG | 0640));
  dput(d);

  // The name came from another client after this one saw it missing.
  struct dentry* neg = look("other");
  ASSERT_FALSE(d_really_is_positive(neg));
  owned_ei other;
  ASSERT_EQ(mkfile(root, "other", &other), 0u);
  EXPECT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), neg, S_IFREG | 0644, true), -EEXIST);
  EXPECT_TRUE(d_unhashed(neg));
  dput(neg);
  neg = look("other2");
  ASSERT_EQ(mkfile(root, "other2", &other), 0u);
  // A plain create makes no file either: its entry goes, and the open looks the name up afresh.
  EXPECT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), neg, S_IFREG | 0644, false), -ESTALE);
  EXPECT_TRUE(d_unhashed(neg));
  dput(neg);
  neg = look("other2");
  ASSERT_TRUE(d_really_is_positive(neg));
  EXPECT_EQ(QELT_I(d_inode(neg))->entry_info.eid, other.eid);
  dput(neg);

  neg = look("fifo");
  EXPECT_EQ(app()->dir_iops->create(&nop_mnt_idmap, root_inode(), neg, S_IFIFO | 0644, false), -EINVAL);
  EXPECT_EQ(server_eid("fifo"), "");
  dput(neg);
}

// An atomic open makes the name and opens the file in one request, and the file's own open takes
// the handle (no open request of its own; the close at the release closes that handle). A name
// another client made meanwhile is opened unmarked, or refused with O_EXCL: the entry goes and the
// handle the server opened for it is closed.
TEST_F(QeltNamei, AnAtomicOpenMakesAndOpensTheFileInOneRequest) {
  auto requests = [this] { return cl.mds_srv(1).requests() + cl.mds_srv(2).requests(); };
  auto open_files = [this] {
    std::lock_guard<std::mutex> g(cl.space(1).mu);
    u32 n = 0;
    for (const auto& [eid, c] : cl.space(1).open_count) n += c;
    return n;
  };
  ASSERT_TRUE(app()->dir_iops->atomic_open);
  // The mount's first change of the namespace is sent twice (its first answer asks for an
  // acknowledgement): made before the counts.
  {
    struct dentry* d = look("first");
    ASSERT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), d, S_IFREG | 0644, true), 0);
    dput(d);
  }
  auto atomic_open = [&](struct dentry* d, int flags, int* err) {
    struct file* f = alloc_empty_file(flags & O_ACCMODE, nullptr);
    struct path p = {mnt, d};
    f->f_path = p;
    path_get(&p);
    *err = app()->dir_iops->atomic_open(root_inode(), d, f, (unsigned)flags, S_IFREG | 0600);
    return f;
  };
  struct {
    const char* name;
    bool made_meanwhile;
    int flags;
    int err;
    bool created;
  } cases[] = {
      {"new", false, O_CREAT | O_EXCL | O_WRONLY, 0, true},
      {"theirs", true, O_CREAT | O_RDWR, 0, false},
      {"theirs_excl", true, O_CREAT | O_EXCL | O_WRONLY, -EEXIST, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct dentry* d = look(c.name);
    ASSERT_FALSE(d_really_is_positive(d));
    owned_ei other;
    if (c.made_meanwhile) {
      ASSERT_EQ(mkfile(root, c.name, &other), 0u);
    }
    const u64 before = requests();
    int err = 1;
    struct file* f = atomic_open(d, c.flags, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ((f->f_mode & FMODE_CREATED) != 0, c.created);
    if (c.err) {
      EXPECT_FALSE(f->f_mode & FMODE_OPENED);
      EXPECT_TRUE(d_unhashed(d)) << "not kept as absent";
      EXPECT_EQ(requests() - before, 2u) << "the lookup and the close of the handle it opened";
      EXPECT_EQ(open_files(), 0u);
      fput(f);
      dput(d);
      continue;
    }
    ASSERT_TRUE(f->f_mode & FMODE_OPENED);
    EXPECT_EQ(requests() - before, 1u) << "one request for the name and the handle";
    ASSERT_TRUE(d_really_is_positive(d));
    EXPECT_EQ(QELT_I(d_inode(d))->entry_info.eid, server_eid(c.name));
    if (c.made_meanwhile) {
      EXPECT_EQ(QELT_I(d_inode(d))->entry_info.eid, other.eid);
    }
    if (c.created) {
      EXPECT_EQ(d_inode(d)->i_mode, (umode_t)(S_IFREG | 0600));
    }
    EXPECT_EQ(open_files(), 1u);
    fput(f);
    EXPECT_EQ(open_files(), 0u) << "the release closes the handle the lookup opened";
    dput(d);
  }
}

TEST_F(QeltNamei, TruncateSetsTheServersSizeAndSkipsWhatIsNotARegularFile) {
  struct dentry* d = look("t");
  ASSERT_EQ(vfs_create(&nop_mnt_idmap, root_inode(), d, S_IFREG | 0644, true), 0);
  const std::string eid = QELT_I(d_inode(d))->entry_info.eid;
  for (loff_t size : {(loff_t)1 << 20, (loff_t)10, (loff_t)0}) {
    struct iattr ia = {};
    ia.ia_valid = ATTR_SIZE;
    ia.ia_size = size;
    ASSERT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0) << size;
    EXPECT_EQ(server_size(eid), (u64)size);
    EXPECT_EQ(i_size_read(d_inode(d)), size);
  }
  dput(d);
  struct dentry* dir = look("dir");
  ASSERT_EQ(vfs_mkdir(&nop_mnt_idmap, root_inode(), dir, 0755), 0);
  const u64 before = server_size(QELT_I(d_inode(dir))->entry_info.eid);
  struct iattr ia = {};
  ia.ia_valid = ATTR_SIZE;
  ia.ia_size = 12345;
  EXPECT_EQ(app()->dir_iops->setattr(&nop_mnt_idmap, dir, &ia), 0);
  EXPECT_EQ(server_size(QELT_I(d_inode(dir))->entry_info.eid), before);
  dput(dir);
}

TEST_F(QeltNamei, LinkAcrossDirectoriesIsASymlinkWithTheRelativePathWhenSwitchedOn) {
  struct dentry* a = look("a");
  ASSERT_EQ(vfs_mkdir(&nop_mnt_idmap, root_inode(), a, 0755), 0);
  struct dentry* b = look("b");
  ASSERT_EQ(vfs_mkdir(&nop_mnt_idmap, root_inode(), b, 0755), 0);
  struct dentry* f = look("f", a);
  ASSERT_EQ(vfs_create(&nop_mnt_idmap, d_inode(a), f, S_IFREG | 0644, true), 0);
  struct dentry* l = look("l", b);
  EXPECT_EQ(app()->dir_iops->link(f, d_inode(b), l), -EPERM);
  EXPECT_FALSE(d_really_is_positive(l));
  app()->hardlink_as_symlink = true;
  ASSERT_EQ(app()->dir_iops->link(f, d_inode(b), l), 0);
  ASSERT_TRUE(d_really_is_positive(l));
  EXPECT_TRUE(S_ISLNK(d_inode(l)->i_mode));
  DEFINE_DELAYED_CALL(done);
  const char* text = d_inode(l)->i_op->get_link(l, d_inode(l), &done);
  ASSERT_FALSE(IS_ERR(text));
  EXPECT_STREQ(text, "../a/f");
  do_delayed_call(&done);
  EXPECT_EQ(d_inode(l)->i_size, 6);
  dput(l);
  dput(f);
  dput(b);
  dput(a);
}

TEST(QeltNameiText, RelativeLinkTexts) {
  const struct {
    const char* link;
    const char* file;
    const char* want;
  } cases[] = {
      {"dir1/dir2/link", "dir3/file", "../../dir3/file"},
      {"/link", "/file", "file"},
      {"//a///b/", "/c//d/", "../c/d"},
      {"/a/b/l", "/a/b/f", "../../a/b/f"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    char* got = qelt_ops_assistant_get_relative_link_str(c.link, c.file);
    EXPECT_STREQ(got, c.want) << c.link << " " << c.file;
    kfree(got);
  }
}

TEST_F(QeltNamei, RenameFlagsAreRefusedAndABusyEntryEndsBusyOrCrossDevice) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  struct dentry* d = look("f");
  struct dentry* to = look("g");
  EXPECT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, root_inode(), d, root_inode(), to, RENAME_NOREPLACE), -EINVAL);
  EXPECT_EQ(server_eid("f"), f.eid);
  cl.space(1).fault_status(QELT_OP_RENAME, 9);
  EXPECT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, root_inode(), d, root_inode(), to, 0), -EBUSY);
  app()->conn.cfg->rename_busy_for_nfs = true;
  EXPECT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, root_inode(), d, root_inode(), to, 0), -EXDEV);
  EXPECT_EQ(log_lines_with("rewrite busy").size(), 1u);
  app()->conn.cfg->rename_busy_for_nfs = false;
  cl.space(1).clear_faults();
  ASSERT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, root_inode(), d, root_inode(), to, 0), 0);
  EXPECT_EQ(server_eid("g"), f.eid);
  EXPECT_STREQ(QELT_I(d_inode(d))->entry_info.name, "g");
  dput(to);
  dput(d);
}

TEST_F(QeltNamei, ProjectsRefuseRenamesAcrossThemAndTheirRecordsGoWithRmdir) {
  owned_ei p1, p2;
  ASSERT_EQ(mkdir(root, "p1", &p1), 0u);
  ASSERT_EQ(mkdir(root, "p2", &p2), 0u);
  ASSERT_EQ(mkfile(p1, "f"), 0u);
  ASSERT_EQ(cl.quota_command("projquota " + p1.eid + " /p1 100 0"), "ok");
  ASSERT_EQ(cl.quota_command("projquota " + p2.eid + " /p2 100 0"), "ok");
  projquota_mgr_wakeup(app()->projquota_mgr);
  ASSERT_TRUE(qelt_test::wait_until(
      [&] { return __atomic_load_n(&app()->projquota_mgr->count, __ATOMIC_RELAXED) == 2; }, std::chrono::seconds(5)));
  struct dentry* d1 = look("p1");
  struct dentry* d2 = look("p2");
  struct dentry* f = look("f", d1);
  ASSERT_TRUE(d_really_is_positive(f));
  struct dentry* to = look("f", d2);
  EXPECT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, d_inode(d1), f, d_inode(d2), to, 0), -EPERM);
  EXPECT_EQ(log_lines_with("for not in same projquota").size(), 1u) << log_text();
  EXPECT_EQ(server_eid("f", p2.eid), "");
  dput(to);
  to = look("g", d1);
  EXPECT_EQ(app()->dir_iops->rename(&nop_mnt_idmap, d_inode(d1), f, d_inode(d1), to, 0), 0);
  dput(to);
  dput(f);

  // The manager is not master at first: the record's removal waits for it.
  ASSERT_EQ(cl.quota_command("master off"), "ok");
  int res = 1;
  std::thread rm([&] { res = vfs_rmdir(&nop_mnt_idmap, root_inode(), d2); });
  ASSERT_TRUE(qelt_test::wait_until([&] { return !log_lines_with("failed to rm projquota from node").empty(); },
                                    std::chrono::seconds(5)))
      << log_text();
  EXPECT_EQ(server_eid("p2"), "") << "the name goes first";
  ASSERT_EQ(cl.quota_command("master on"), "ok");
  rm.join();
  EXPECT_EQ(res, 0);
  EXPECT_EQ(log_lines_with("failed to rm projquota from node").size(), 1u) << "one refusal, then the retry took";
  EXPECT_EQ(cl.quota_command("quota").find("/p2 "), std::string::npos) << cl.quota_command("quota");
  EXPECT_NE(cl.quota_command("quota").find("/p1 "), std::string::npos);
  dput(d2);
  dput(d1);
}

}  // namespace
