// `mount -t qelt` of a devcluster directory through mount.qelt and qeltd, used by ordinary programs
// as root and as an unprivileged user: ls, stat, df and find, inode numbers, listings of 0 to
// 25,000 entries, telldir/seekdir, a directory changed during a listing, another client's removal
// seen after the cache time, two mounts at once, a directory's mode changed through one mount seen
// through the other within the cache time, and a mount whose cluster directory vanished
// unmounting itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "source/common/lib/hashlib.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/run_as.h"

namespace {

using qelt_test::owned_ei;

const uid_t k_nobody = 65534;

struct QeltMount : qelt_test::qelt_fuse_fixture<> {
  bool data_in_shm = false;

  QeltMount() { deadline_s = 40; }
  void SetUp() override {
    if (!enter()) return;
    char tmpl[] = "/dev/shm/qelt-dc-XXXXXX";
    if (data_in_shm && mkdtemp(tmpl)) data = data_dir = tmpl;
    // The mount wait brings the cluster's capacity (the description's) before the mount returns.
    start_cluster("0x1234abcd5eed0001", "capacity 1099511627776 549755813888\n");
    write_client_conf({"cache_file_valid_ms = 300", "cache_dir_valid_ms = 300", "cache_inode_valid_ms = 300",
                       "mnt_wait_timeout_ms = 16000"});
  }

  // A shell script as uid (gid the same) with M set to the mount; its output.
  std::string sh(const std::string& script, int* rc = nullptr, uid_t uid = 0) {
    std::string out;
    const int r = qelt_test::run_as(uid, uid, {"/bin/sh", "-ec", script}, &out,
                                    {"M=" + mnt, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, 0) << script << "\n" << out;
    return out;
  }
  void mount_at(const std::string& dev, const std::string& point) {
    int rc = 0;
    std::string out =
        sh("mount -t qelt " + dev + " " + point + " -o cfg_file=" + conf + ",mnt_dest_path=" + point, &rc);
    ASSERT_EQ(rc, 0) << out << qeltd_log();
  }
  owned_ei make_dir_with(const owned_ei& parent, const std::string& name, int n) {
    owned_ei d;
    EXPECT_EQ(mkdir(parent, name, &d), 0u);
    devcluster::meta_entry tmpl;
    tmpl.type = ENTRY_TYPE_REG;
    tmpl.mode = 0100644;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back("f" + std::to_string(i));
    EXPECT_EQ(cl.space(1).store.create_many(d.eid, names, tmpl), 0u);
    return d;
  }
  static u64 ino_of(const std::string& eid) {
    u64 ino = hashlib_hash(HASHLIB_HALF_MD4, 64, eid.c_str(), (s32)eid.size());
    return ino <= 2 ? hashlib_hash(HASHLIB_HALF_MD4, 64, eid.c_str(), (s32)eid.size() + 1) : ino;
  }
};

TEST_F(QeltMount, LsStatDfAndFindAsRootAndAsAnotherUser) {
  owned_ei d, f, sub;
  ASSERT_EQ(mkdir(root, "docs", &d), 0u);
  ASSERT_EQ(mkfile(d, "a.txt", &f), 0u);
  ASSERT_EQ(mkdir(d, "sub", &sub), 0u);
  ASSERT_EQ(mkfile(sub, "b.txt"), 0u);
  mount_at("qelt:/", mnt);
  EXPECT_EQ(sh("stat -c '%i %F' $M"), "2 directory\n");
  EXPECT_EQ(sh("stat -c '%i %F %s' $M/docs/a.txt"), std::to_string(ino_of(f.eid)) + " regular empty file 0\n");
  EXPECT_EQ(sh("ls $M/docs"), "a.txt\nsub\n");
  for (uid_t uid : {(uid_t)0, k_nobody}) {
    EXPECT_NE(sh("ls -la $M/docs", nullptr, uid).find("a.txt"), std::string::npos) << uid;
    EXPECT_EQ(sh("find $M | sort", nullptr, uid),
              mnt + "\n" + mnt + "/docs\n" + mnt + "/docs/a.txt\n" + mnt + "/docs/sub\n" + mnt + "/docs/sub/b.txt\n")
        << uid;
    // ls -i gives the numbers of the listing: the entry ids' hashes.
    EXPECT_EQ(sh("ls -i $M/docs/sub", nullptr, uid).find(" b.txt") != std::string::npos, true);
  }
  // statfs: the capacity of the description (1 TiB total and 512 GiB free) once the core sync
  // brought it.
  std::string df;
  EXPECT_TRUE(qelt_test::wait_until([&] {
    df = sh("df -B4096 --output=size,avail $M | tail -1 | awk '{print $1, $2}'");
    return df == "268435456 134217728\n";
  })) << df;
  EXPECT_EQ(sh("stat -f -c %l $M"), "255\n");
  int rc = 0;
  sh("stat $M/docs/missing", &rc);
  EXPECT_NE(rc, 0);
  sh("umount $M");
  EXPECT_TRUE(qelt_test::wait_until([] { return qeltd_log().find("qelt umounted") != std::string::npos; }))
      << qeltd_log();
  EXPECT_EQ(qeltd_log().find("Busy inodes"), std::string::npos);
  EXPECT_EQ(qeltd_log().find("node ref leak"), std::string::npos);
}

TEST_F(QeltMount, ListingsAroundTheBatchSizeWithLsAndFind) {
  for (int n : {0, 1, 999, 1000, 1001}) make_dir_with(root, "d" + std::to_string(n), n);
  mount_at("qelt:/", mnt);
  for (int n : {0, 1, 999, 1000, 1001}) {
    const std::string dir = "$M/d" + std::to_string(n);
    EXPECT_EQ(sh("ls -f " + dir + " | grep -c '^f' || true"), std::to_string(n) + "\n") << n;
    EXPECT_EQ(sh("find " + dir + " -mindepth 1 -maxdepth 1 | sort -u | wc -l", nullptr, k_nobody),
              std::to_string(n) + "\n")
        << n;
  }
}

// The namespace on a memory file system, where 25,000 creates go quickly.
struct QeltMountShm : QeltMount {
  QeltMountShm() { data_in_shm = true; }
  void TearDown() override {
    QeltMount::TearDown();
    if (data.rfind("/dev/shm/", 0) == 0) std::filesystem::remove_all(data);
  }
};

TEST_F(QeltMountShm, ListingOfTwentyFiveThousandEntries) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "making 25,000 names takes too long for the thread-sanitizer run";
#endif
  make_dir_with(root, "big", 25000);
  mount_at("qelt:/", mnt);
  // Every name once, as another user.
  EXPECT_EQ(sh("ls -f $M/big | grep '^f' | sort | uniq -c | awk '$1 == 1' | wc -l", nullptr, k_nobody), "25000\n");
}

TEST_F(QeltMount, TelldirAndSeekdirResumeAtTheReportedPosition) {
  make_dir_with(root, "s", 2500);
  mount_at("qelt:/", mnt);
  // Positions before each entry; back to the one before the 1501st name, the rest read again.
  const std::string perl =
      "perl -e 'opendir(D, $ARGV[0]) or die; my @p; my @n; while (1) { my $t = telldir(D); my $e = readdir(D); "
      "last unless defined $e; next if $e eq q(.) or $e eq q(..); push @p, $t; push @n, $e; } "
      "seekdir(D, $p[1500]); my @r; while (defined(my $e = readdir(D))) { push @r, $e; } "
      "print scalar(@n), q( ), scalar(@r), q( ), ($r[0] eq $n[1500] ? q(same) : q(other)), qq(\\n);' $M/s";
  EXPECT_EQ(sh(perl), "2500 1000 same\n");
}

// Names made and removed behind and ahead of a listing half read: no name comes twice and every
// name that stayed comes once; a listing read afterwards (twice) is exactly the directory.
TEST_F(QeltMount, ADirectoryChangedDuringAListingThroughTheMount) {
  make_dir_with(root, "c", 1600);
  mount_at("qelt:/", mnt);
  const std::string perl =
      "perl -e 'my $d = $ARGV[0]; opendir(D, $d) or die; my %s; my $n = 0; "
      "while ($n < 700 and defined(my $e = readdir(D))) { $s{$e}++; $n++; } "
      "for my $i (0..39) { open(my $f, q(>), qq($d/new$i)) or die; close($f); "
      "unlink(qq($d/f$i)) or die; unlink(qq($d/f) . (1200 + $i)) or die; } "
      "while (defined(my $e = readdir(D))) { $s{$e}++; } "
      "my $dup = grep { $s{$_} > 1 } keys %s; my $miss = grep { !$s{qq(f$_)} } (40..1199, 1240..1599); "
      "print qq($dup $miss\\n);' $M/c";
  EXPECT_EQ(sh(perl), "0 0\n");
  for (int pass = 0; pass < 2; pass++) EXPECT_EQ(sh("ls -f $M/c | grep -c -e '^f' -e '^new'"), "1560\n") << pass;
  EXPECT_EQ(sh("ls -f $M/c | grep -c '^new'", nullptr, k_nobody), "40\n");
}

TEST_F(QeltMount, AnotherClientsRemovalIsSeenAfterTheCacheTimeAndTwoMountsRunAtOnce) {
  owned_ei d, f;
  ASSERT_EQ(mkdir(root, "shared", &d), 0u);
  ASSERT_EQ(mkfile(d, "gone", &f), 0u);
  mount_at("qelt:/", mnt);
  const std::string second = env->make_dir("second");
  mount_at("qelt:/shared", second);
  EXPECT_EQ(sh("ls $M/shared && ls " + second), "gone\ngone\n");
  EXPECT_EQ(sh("stat -c %i " + second), std::to_string(ino_of(d.eid)) + "\n");
  ASSERT_EQ(unlink(d, "gone"), 0u);
  EXPECT_TRUE(qelt_test::wait_until([&] {
    int rc = 0;
    sh("stat $M/shared/gone >/dev/null 2>&1", &rc);
    return rc != 0;
  }));
  EXPECT_EQ(sh("ls " + second), "");
  sh("umount " + second);
}

// The kernel keeps a directory's attributes for what is left of the client's cache time (300 ms
// here): a change of its mode through one mount is seen through the other within that time, by
// a plain stat of the other mount's root (which no lookup refreshes) and by a user's path step,
// and at once through the mount that made it.
TEST_F(QeltMount, ADirectorysModeChangedThroughOneMountIsSeenThroughTheOtherWithinTheCacheTime) {
  owned_ei p, sub, f;
  ASSERT_EQ(mkdir(root, "p", &p), 0u);
  ASSERT_EQ(mkdir(p, "sub", &sub), 0u);
  ASSERT_EQ(mkfile(sub, "f", &f), 0u);
  mount_at("qelt:/", mnt);
  const std::string other = env->make_dir("other");
  mount_at("qelt:/p", other);
  // find's stat is a plain one (stat(1) asks for the birth time, which the kernel always fetches).
  const std::string other_root_mode = "find " + other + " -maxdepth 0 -printf %m";
  struct change {
    const char* dir_in_first;  // its path under the first mount
    const char* mode;
    std::string check;  // run through the other mount until it gives want
    uid_t as;
    std::string want;
  };
  const std::string user_step = "stat " + other + "/sub/f >/dev/null 2>&1 && echo reached || echo refused";
  const change changes[] = {{"p", "700", other_root_mode, 0, "700"},
                            {"p", "755", other_root_mode, 0, "755"},
                            {"p/sub", "700", user_step, k_nobody, "refused\n"},
                            {"p/sub", "755", user_step, k_nobody, "reached\n"}};
  for (const change& c : changes) {
    // Asked again and again first, so that the other mount's kernel holds the attributes.
    for (int i = 0; i < 10; i++) sh(c.check, nullptr, c.as);
    sh(std::string("chmod ") + c.mode + " $M/" + c.dir_in_first);
    EXPECT_EQ(sh("find $M/" + std::string(c.dir_in_first) + " -maxdepth 0 -printf %m"), c.mode)
        << "through the mount that changed it";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(qelt_test::wait_until([&] { return sh(c.check, nullptr, c.as) == c.want; }))
        << c.dir_in_first << " " << c.mode;
    // The cache time and a margin for a loaded machine; a kernel keeping them longer fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500))
        << c.dir_in_first << " " << c.mode;
  }
  sh("umount " + other);
}

TEST_F(QeltMount, AVanishedClusterDirectoryUnmountsItselfOnce) {
  owned_ei v;
  ASSERT_EQ(mkdir(root, "v", &v), 0u);
  mount_at("qelt:/v", mnt);
  EXPECT_EQ(sh("stat -f -c %l $M"), "255\n");
  ASSERT_EQ(rmdir(root, "v"), 0u);
  int rc = 0;
  std::string out = sh("stat -f $M", &rc);
  // The statfs that found the directory gone fails with ESTALE; when the lazy unmount it started
  // was quicker than the reply, the path already leads to the file system below.
  EXPECT_TRUE(rc != 0 || !env->mounted(mnt)) << out << qeltd_log();
  EXPECT_TRUE(qelt_test::wait_until([&] { return !env->mounted(mnt); })) << qeltd_log();
  const std::string log = qeltd_log();
  EXPECT_NE(log.find("mnt_src_path: /v/ not exists"), std::string::npos) << log;
  size_t starts = 0;
  for (size_t at = log.find("umount cmd: /usr/bin/umount -l " + mnt); at != std::string::npos;
       at = log.find("umount cmd: /usr/bin/umount -l " + mnt, at + 1))
    starts++;
  EXPECT_EQ(starts, 1u) << log;
}

}  // namespace
