// The persistent client cache on a kernel-level mount against devcluster, with the cache
// directory on a tmpfs at /mnt of the test's own mount namespace and the manager and cleaner
// driven by the virtual clock: registration rules, the first read loading and later reads served
// locally, copies dropped when the file changes, expiry per user with purge and collection, the
// directory generation of a user who comes back before the purge, planted links and swapped
// directories in a user's subtree, and the inode and page-cache limits.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kernel/dcache.h"
#include "kernel/host/kclock.h"
#include "kernel/namei.h"
#include "kernel/pagemap.h"
#include "kernel/uio.h"
#include "source/app/config/cfg.h"
#include "source/fs/pcc_cleaner.h"
#include "source/fs/pcc_file.h"
#include "source/fs/pcc_mgr.h"
#include "source/fs/shrink.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"

namespace {

constexpr u32 U1 = 1001, U2 = 1002, U0 = 1000;
const std::string kCache = "/mnt/cache";

// The cache's background work takes longer than the fixture's default wait.
template <typename F>
bool wait_until(F cond, int ms = 8000) {
  return qelt_test::wait_until(cond, ms);
}

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 16);
  }
  return s;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct as_user {
  kuid_t uid;
  kgid_t gid;
  as_user(u32 u) : uid(current->fsuid), gid(current->fsgid) {
    current->fsuid = kuid_t{u};
    current->fsgid = kgid_t{u};
  }
  ~as_user() {
    current->fsuid = uid;
    current->fsgid = gid;
  }
};

struct Pcc : qelt_test::qelt_mount_test {
  std::unique_ptr<qelt_test::mount_env> menv;
  bool tmpfs = false;

  void SetUp() override {
    menv = std::make_unique<qelt_test::mount_env>();
    if (!menv->ok()) GTEST_SKIP() << menv->error();
    // /mnt of this namespace only.
    ASSERT_EQ(::mount("qelt-pcc", "/mnt", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    tmpfs = true;
    ASSERT_EQ(::mkdir(kCache.c_str(), 0755), 0);
  }
  void start(std::vector<std::string> cfg = {}) {
    cfg.push_back("enable_pcc = 1");
    cfg.push_back("pcc_mnt_path = " + kCache);
    boot_and_mount("", cfg);
    if (HasFatalFailure()) return;
    kclock_set_virtual(true);
  }
  void TearDown() override {
    kclock_set_virtual(false);
    qelt_mount_test::TearDown();
    if (tmpfs) umount2("/mnt", MNT_DETACH);
    menv.reset();
  }
  struct app* app() const {
    return app_of(mnt);
  }
  struct pcc_mgr* mgr() const {
    return app()->pcc_mgr;
  }

  void cleaner_cycle() { kclock_advance_ms(PCC_CLEANER_CYCLE_MS); }
  // Virtual seconds pass, one at a time (each step calls between), until cond holds.
  template <typename C, typename F>
  bool advance_until(C cond, F between, int steps = 12) {
    for (int i = 0; i < steps && !cond(); i++) {
      kclock_advance_ms(1000);
      between();
      wait_until(cond, 200);
    }
    return cond();
  }
  void ready() {
    cleaner_cycle();
    ASSERT_TRUE(wait_until([&] { return mgr()->cleared.load(); })) << log_text();
  }

  struct dentry* make(const std::string& name, const std::string& data) {
    EXPECT_EQ(mkfile(root, name), 0u);
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
    EXPECT_TRUE(!IS_ERR(d) && d_really_is_positive(d));
    if (!data.empty()) write(d, data, 0);
    return d;
  }
  struct file* open(struct dentry* d, int flags) {
    return qelt_test::open_dentry(mnt, d, flags);
  }
  static void close(struct file* f) { qelt_test::close_file(f); }
  static ssize_t io(struct file* f, bool w, void* buf, size_t n, loff_t pos) {
    return qelt_test::file_io(f, w, {{buf, n}}, pos);
  }
  void write(struct dentry* d, const std::string& s, loff_t pos) {
    struct file* f = open(d, O_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(io(f, true, (void*)s.data(), s.size(), pos), (ssize_t)s.size());
    close(f);
  }
  // A whole read through a new open, as the given user.
  std::string read_all(struct dentry* d, u32 uid, size_t n) {
    as_user u(uid);
    struct file* f = open(d, O_RDONLY);
    if (!f) return "<no open>";
    std::string s(n + 100, '\0');
    ssize_t got = io(f, false, s.data(), s.size(), 0);
    close(f);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
  }
  u64 oss_reads() {
    u64 n = 0;
    for (const auto& o : cl.desc().osss) n += cl.oss(o.id).reads();
    return n;
  }
  std::string eid(struct dentry* d) const { return QELT_I(d_inode(d))->entry_info.eid; }
  std::string peid(struct dentry* d) const { return QELT_I(d_inode(d))->entry_info.peid; }
  static std::string udir(u32 uid, u32 gen = 0) {
    char b[32];
    pcc_user_dir_name(uid, gen, b, sizeof(b));
    return kCache + "/" + b;
  }
  std::string copy_path(struct dentry* d, u32 uid, u32 gen = 0) const {
    return udir(uid, gen) + "/" + peid(d) + "/" + eid(d);
  }
  // The state of the user's record for the entry, -1 without one.
  int state(struct dentry* d, u32 uid) {
    struct entry_id_u32 id;
    if (convert_entry_id_to_u32(eid(d).c_str(), &id)) return -1;
    int st = -1;
    read_lock(&mgr()->user_lock);
    for (struct rb_node* n = rb_first(&mgr()->user_tree); n; n = rb_next(n)) {
      auto* u = rb_entry(n, struct pcc_user, tree_node);
      if (u->uid != uid) continue;
      read_lock(&u->file_lock);
      for (struct rb_node* fn = rb_first(&u->file_tree); fn; fn = rb_next(fn)) {
        auto* f = rb_entry(fn, struct pcc_file, tree_node);
        if (f->eid_u32.first == id.first && f->eid_u32.middle == id.middle && f->eid_u32.last == id.last)
          st = (int)pcc_file_get_stat(f);
      }
      read_unlock(&u->file_lock);
    }
    read_unlock(&mgr()->user_lock);
    return st;
  }
  // Reads until the user's copy is loaded.
  void load(struct dentry* d, u32 uid, const std::string& want) {
    EXPECT_EQ(read_all(d, uid, want.size()), want);
    ASSERT_TRUE(wait_until([&] { return state(d, uid) == PCC_FILE_LOAD; })) << log_text();
  }
  std::string users_table() {
    char* t = pcc_manager_dump_stat(mgr());
    std::string s = t;
    kfree(t);
    return s;
  }
  int sh_as(u32 uid, const std::string& script) {
    std::string out;
    int rc = qelt_test::run_as(uid, uid, {"/bin/sh", "-ec", script}, &out, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return rc;
  }
};

TEST_F(Pcc, RegistrationTakesOnlyCanonicalRootOwnedDirectoriesBelowMnt) {
  start();
  ASSERT_EQ(::mkdir("/mnt/open", 0777), 0);
  ASSERT_EQ(chmod("/mnt/open", 0777), 0);
  ASSERT_EQ(symlink(kCache.c_str(), "/mnt/link"), 0);
  ASSERT_EQ(::mkdir("/mnt/other", 0755), 0);
  struct {
    const char* path;
    int want;
  } cases[] = {
      {"/mnt", -1},
      {"/mnt/", -1},
      {"/mnt2/x", -1},
      {"/mnt/../etc", -1},
      {"/mnt/./other", -1},
      {"/mnt//other", -1},
      {"/mnt/other/", -1},
      {"/tmp", -1},
      {"/mnt/absent", -ENOENT},
      {"/mnt/link", -ENOTDIR},
      {"/mnt/link/x", -ENOTDIR},
      {"/mnt/open", -EPERM},
  };
  // The configured directory is registered: nothing else until it is unregistered.
  EXPECT_EQ(pcc_mgr_register(mgr(), "/mnt/other"), -1);
  EXPECT_EQ(pcc_mgr_unregister(mgr(), nullptr), 0);
  EXPECT_FALSE(pcc_mgr_is_registered(mgr()));
  for (const auto& c : cases) EXPECT_EQ(pcc_mgr_register(mgr(), c.path), c.want) << c.path;
  EXPECT_EQ(pcc_mgr_register(mgr(), "/mnt/other"), 0);
  EXPECT_EQ(pcc_mgr_register(mgr(), kCache.c_str()), -1);
  struct pcc_dump d = {};
  pcc_mgr_dump_stat(mgr(), &d);
  EXPECT_STREQ(d.path, "/mnt/other");
  EXPECT_GT(d.total_bytes, 0u);
  kfree(d.path);
}

TEST_F(Pcc, FirstReadLoadsLaterReadsAreLocalAndChangesAreNeverReadStale) {
  start();
  const std::string v1 = bytes(300000, 1);
  struct dentry* d = make("f", v1);
  // Nothing is cached before the cleaner's first pass has cleared the directory.
  EXPECT_EQ(read_all(d, U1, v1.size()), v1);
  EXPECT_EQ(state(d, U1), -1);
  ready();
  load(d, U1, v1);
  struct stat st;
  ASSERT_EQ(::stat(copy_path(d, U1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, U1);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ((size_t)st.st_size, v1.size());
  ASSERT_EQ(::stat(udir(U1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, U1);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const u64 reads = oss_reads();
  for (int i = 0; i < 3; i++) EXPECT_EQ(read_all(d, U1, v1.size()), v1);
  EXPECT_EQ(oss_reads(), reads);
  const std::string row = users_table();
  EXPECT_NE(row.find(std::to_string(U1)), std::string::npos) << row;
  EXPECT_NE(row.find("900000("), std::string::npos) << row;  // the three reads' hits
  EXPECT_NE(row.find("300000("), std::string::npos) << row;  // cached bytes
  // Another user has a copy of its own.
  load(d, U2, v1);

  // A write through this mount drops every user's copy; the next read sees the new bytes.
  const std::string v2 = bytes(300000, 2);
  write(d, v2, 0);
  EXPECT_EQ(state(d, U1), -1);
  EXPECT_FALSE(exists(copy_path(d, U1)));
  EXPECT_FALSE(exists(copy_path(d, U2)));
  EXPECT_EQ(read_all(d, U1, v2.size()), v2);
  ASSERT_TRUE(wait_until([&] { return state(d, U1) == PCC_FILE_LOAD; }));
  EXPECT_EQ(read_all(d, U1, v2.size()), v2);

  // A write through another mount: the next open sees another file version.
  struct vfsmount* other = mount("qelt:/", options());
  ASSERT_NE(other, nullptr);
  {
    struct dentry* od = lookup_one_len_unlocked("f", other->mnt_root, 1);
    ASSERT_TRUE(!IS_ERR(od) && d_really_is_positive(od));
    struct path p = {other, od};
    struct file* f = dentry_open(&p, O_WRONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    const std::string v3 = bytes(300000, 3);
    EXPECT_EQ(io(f, true, (void*)v3.data(), v3.size(), 0), (ssize_t)v3.size());
    close(f);
    dput(od);
    EXPECT_EQ(read_all(d, U1, v3.size()), v3);
    ASSERT_TRUE(wait_until([&] { return state(d, U1) == PCC_FILE_LOAD; }));
    EXPECT_EQ(read_all(d, U1, v3.size()), v3);
  }
  kclock_set_virtual(false);  // an unmount joins threads with timed waits
  kern_unmount(other);
  kclock_set_virtual(true);

  // A truncate drops the copy; the shorter file is read whole and nothing past it.
  {
    struct iattr ia = {};
    ia.ia_valid = ATTR_SIZE;
    ia.ia_size = 1000;
    inode_lock(d_inode(d));
    EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0);
    inode_unlock(d_inode(d));
  }
  EXPECT_EQ(state(d, U1), -1);
  const std::string got = read_all(d, U1, 300000);
  EXPECT_EQ(got.size(), 1000u);
  dput(d);
}

TEST_F(Pcc, AReadPastTheCopyIsAMissAndAnEmptyFileLoadsEmpty) {
  start();
  ready();
  struct dentry* e = make("empty", "");
  load(e, U1, "");
  EXPECT_TRUE(exists(copy_path(e, U1)));
  const std::string v = bytes(70000, 4);
  struct dentry* d = make("g", v);
  load(d, U1, v);
  // A record that holds less than the file (as a load cut short by a full disk leaves it).
  struct pcc_file* f = nullptr;
  {
    as_user u(U1);
    bool in_tree = false;
    f = pcc_mgr_init_file(mgr(), &QELT_I(d_inode(d))->entry_info, U1, &in_tree);
    ASSERT_TRUE(f && in_tree);
  }
  spin_lock(&f->stat_lock);
  f->loaded_bytes = 8192;
  f->fileStat = PCC_FILE_LOADING;
  spin_unlock(&f->stat_lock);
  char buf[4096];
  loff_t pos = 0;
  EXPECT_EQ(pcc_file_readfile(f, buf, sizeof(buf), &pos, (loff_t)v.size()), 4096);
  EXPECT_EQ(std::string(buf, 4096), v.substr(0, 4096));
  pos = 8192;
  EXPECT_EQ(pcc_file_readfile(f, buf, sizeof(buf), &pos, (loff_t)v.size()), -EINVAL);
  spin_lock(&f->stat_lock);
  f->fileStat = PCC_FILE_LOAD;
  spin_unlock(&f->stat_lock);
  // The copy ends before the file: past its end is a miss, not the end of the file.
  pos = 8192;
  EXPECT_EQ(pcc_file_readfile(f, buf, sizeof(buf), &pos, (loff_t)v.size()), -EINVAL);
  pos = 8192;
  EXPECT_EQ(pcc_file_readfile(f, buf, sizeof(buf), &pos, 8192), 0);
  pcc_mgr_put_file(mgr(), f);
  dput(d);
  dput(e);
}

TEST_F(Pcc, IdleUsersExpireOneAtATimeAndTheCleanerCollectsTheirTrees) {
  start();
  ready();
  pcc_mgr_set_expire_secs(mgr(), 5);
  const std::string v = bytes(5000, 5);
  struct dentry* d = make("h", v);
  load(d, U0, v);
  load(d, U1, v);
  load(d, U2, v);
  // U2 keeps reading; U0 and U1 go idle and expire in the same cycle.
  auto u2_reads = [&] { EXPECT_EQ(read_all(d, U2, v.size()), v); };
  ASSERT_TRUE(advance_until([&] { return !exists(udir(U0)); }, u2_reads)) << log_text();
  EXPECT_TRUE(exists(udir(U1)));  // one purge per cycle
  EXPECT_EQ(log_lines_with("policy prepare purge uid: " + std::to_string(U1)).size(), 1u);
  EXPECT_EQ(state(d, U1), -1);
  // U1 comes back before its purge: a directory of its own, which the purge leaves alone.
  load(d, U1, v);
  EXPECT_TRUE(exists(copy_path(d, U1, 1)));
  ASSERT_TRUE(advance_until([&] { return !exists(udir(U1)); }, u2_reads)) << log_text();
  EXPECT_TRUE(exists(copy_path(d, U1, 1)));
  const u64 reads = oss_reads();
  EXPECT_EQ(read_all(d, U1, v.size()), v);
  EXPECT_EQ(oss_reads(), reads);
  EXPECT_TRUE(exists(copy_path(d, U2)));
  // The cleaner takes the retired trees out of ".stale" and ".stale" itself.
  for (int i = 0; i < 3 && exists(kCache + "/.stale"); i++) cleaner_cycle();
  EXPECT_TRUE(wait_until([&] { return !exists(kCache + "/.stale"); })) << log_text();
  EXPECT_GE(log_lines_with("rmdir: .stale ret: succ").size(), 1u);
  dput(d);
}

// A victim outside every user's tree: a root-owned directory with a file, and a world-writable
// file on the cache's own file system (so that a user may hard-link it).
struct victims {
  std::string dir = "/mnt/victim", file = "/mnt/victim/passwd", shared = "/mnt/shared";
  victims() {
    mkdir(dir.c_str(), 0755);
    std::ofstream(file) << "root:x:0:0\n";
    std::ofstream(shared) << "shared bytes\n";
    chmod(shared.c_str(), 0666);
  }
  void check() const {
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(slurp(file), "root:x:0:0\n");
    ASSERT_EQ(lstat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(slurp(shared), "shared bytes\n");
  }
};

TEST_F(Pcc, LinksAndSwappedDirectoriesPlantedByAUserRedirectNothing) {
  start();
  ready();
  victims vic;
  const std::string v = bytes(9000, 6);
  struct dentry* a = make("a", v);
  struct dentry* b = make("b", v);
  struct dentry* c = make("c", v);
  struct dentry* p = make("p", v);
  load(a, U1, v);  // makes the user's directories
  const std::string pdir = udir(U1) + "/" + peid(a);
  // A symbolic link, a hard link and a fifo where the next copies will be made.
  sh_as(U1, "ln -s " + vic.file + " " + pdir + "/" + eid(b) + " && ln " + vic.shared + " " + pdir + "/" + eid(c) +
                " && mkfifo " + pdir + "/" + eid(p));
  EXPECT_EQ(read_all(b, U1, v.size()), v);
  EXPECT_EQ(read_all(c, U1, v.size()), v);
  EXPECT_EQ(read_all(p, U1, v.size()), v);
  ASSERT_TRUE(wait_until([&] {
    return state(b, U1) == PCC_FILE_DIRTY && state(c, U1) == PCC_FILE_DIRTY && state(p, U1) == PCC_FILE_DIRTY;
  }));
  vic.check();
  // Reads stay right (from the cluster) and the cache stays on for everyone.
  EXPECT_EQ(read_all(b, U1, v.size()), v);
  EXPECT_TRUE(pcc_mgr_cache_valid(mgr()));
  // The parent directory swapped for a link to the victim directory: no copy, chown or unlink
  // goes through it.
  sh_as(U1, "mv " + pdir + " " + udir(U1) + "/moved && ln -s " + vic.dir + " " + pdir);
  struct dentry* e = make("e", v);
  EXPECT_EQ(read_all(e, U1, v.size()), v);
  ASSERT_TRUE(wait_until([&] { return state(e, U1) == PCC_FILE_DIRTY; }));
  vic.check();
  // The user's tree, with links to the victims inside, retired and collected.
  sh_as(U1, "ln -s " + vic.dir + " " + udir(U1) + "/moved/dirlink && ln -s " + vic.file + " " + udir(U1) +
                "/filelink && mkdir -p " + udir(U1) + "/deep/a/b/c && ln -s / " + udir(U1) + "/deep/a/b/c/root");
  pcc_mgr_set_expire_secs(mgr(), 1);
  ASSERT_TRUE(advance_until([&] { return !exists(udir(U1)); }, [] {})) << log_text();
  for (int i = 0; i < 3 && exists(kCache + "/.stale"); i++) cleaner_cycle();
  EXPECT_TRUE(wait_until([&] { return !exists(kCache + "/.stale"); })) << log_text();
  vic.check();
  for (auto* x : {a, b, c, e, p}) dput(x);
}

TEST_F(Pcc, WhatAUserRemovesOfTheirOwnCopiesIsAMissNeverABrokenCache) {
  start();
  ready();
  const std::string v = bytes(9000, 7);
  struct dentry* a = make("a", v);
  struct dentry* b = make("b", v);
  struct dentry* c = make("c", v);
  load(a, U1, v);
  load(b, U1, v);
  // The user removes one copy, then the directory above the other: the reads go to the cluster
  // and the cache stays on for everyone.
  sh_as(U1, "rm " + copy_path(a, U1));
  EXPECT_EQ(read_all(a, U1, v.size()), v);
  EXPECT_TRUE(pcc_mgr_cache_valid(mgr()));
  sh_as(U1, "rm -r " + udir(U1) + "/" + peid(b));
  EXPECT_EQ(read_all(b, U1, v.size()), v);
  EXPECT_TRUE(pcc_mgr_cache_valid(mgr()));
  // A new copy is made below the directories made again, and read from there.
  load(c, U1, v);
  const u64 reads = oss_reads();
  EXPECT_EQ(read_all(c, U1, v.size()), v);
  EXPECT_EQ(oss_reads(), reads);
  // A drop that runs on another user's task removes the copy all the same.
  {
    as_user u(U2);
    EXPECT_EQ(pcc_mgr_drop_entry(mgr(), eid(c).c_str(), false, 0, 0), 1);
  }
  EXPECT_FALSE(exists(copy_path(c, U1)));
  for (auto* x : {a, b, c}) dput(x);
}

TEST_F(Pcc, InodeAndPageCacheLimitsHoldUnderALargerWorkload) {
  start();
  // Inodes: 300 looked-up files against a limit of 100.
  for (int i = 0; i < 300; i++) {
    const std::string n = "i" + std::to_string(i);
    ASSERT_EQ(mkfile(root, n), 0u);
    struct dentry* d = lookup_one_len_unlocked(n.c_str(), mnt->mnt_root, (int)n.size());
    ASSERT_TRUE(!IS_ERR(d) && d_really_is_positive(d));
    dput(d);
  }
  const u64 before = qelt_inode_get_total_inodes();
  EXPECT_GE(before, 300u);
  WRITE_ONCE(app()->max_inode_cache_counts, 100u);
  cleaner_cycle();
  EXPECT_LE(qelt_inode_get_total_inodes(), 100u);
  // Pages: 2000 cached pages of a few files against a limit of 500.
  std::vector<struct dentry*> files;
  for (int i = 0; i < 4; i++) {
    const std::string n = "p" + std::to_string(i);
    files.push_back(make(n, ""));
    struct address_space* m = d_inode(files.back())->i_mapping;
    for (pgoff_t idx = 0; idx < 500; idx++) {
      struct folio* f = __filemap_get_folio(m, idx, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
      ASSERT_FALSE(IS_ERR_OR_NULL(f));
      folio_mark_uptodate(f);
      folio_unlock(f);
      folio_put(f);
    }
  }
  WRITE_ONCE(app()->page_cache_hardlimit, true);
  WRITE_ONCE(app()->max_page_cache_gbytes, 1u);
  pcc_cleaner_limit_caches(app(), 500);
  u64 pages = 0, inodes = 0;
  qelt_get_nr_pages_and_inodes(mnt->mnt_sb, &pages, &inodes);
  EXPECT_LE(pages, 500u);
  EXPECT_EQ(READ_ONCE(app()->current_page_cache_counts), pages);
  // Without the hard limit, pages of files whose attributes are fresh stay.
  for (auto* d : files) {
    struct address_space* m = d_inode(d)->i_mapping;
    for (pgoff_t idx = 0; idx < 100; idx++) {
      struct folio* f = __filemap_get_folio(m, idx, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
      folio_mark_uptodate(f);
      folio_unlock(f);
      folio_put(f);
    }
    ktime_get_ts64(reinterpret_cast<struct timespec64*>(&QELT_I(d_inode(d))->attr_time));
  }
  WRITE_ONCE(app()->page_cache_hardlimit, false);
  u64 before_pages = 0;
  qelt_get_nr_pages_and_inodes(mnt->mnt_sb, &before_pages, &inodes);
  pcc_cleaner_limit_caches(app(), 10);
  qelt_get_nr_pages_and_inodes(mnt->mnt_sb, &pages, &inodes);
  EXPECT_EQ(pages, before_pages);
  // The limit 0 publishes 0 and drops nothing.
  EXPECT_EQ(qelt_drop_pagecache(mnt->mnt_sb, 0, 10), 0u);
  WRITE_ONCE(app()->max_page_cache_gbytes, 0u);
  EXPECT_EQ(qelt_drop_pagecache(mnt->mnt_sb, 100, 10), 0u);
  for (auto* d : files) dput(d);
}

}  // namespace
