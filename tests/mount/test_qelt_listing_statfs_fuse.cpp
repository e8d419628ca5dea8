// A real `mount -t qelt` against devcluster answering as tmpfs does, measured on a tmpfs of the
// same test: listings with "." and ".." (ls -a, find, a readdir count and a seekdir back), times
// set on a file written through an open descriptor (cp -p, tar x, utime before and after close),
// statfs (inodes in use, the disk under the targets counted once, EFBIG past the largest file),
// and the create ioctls as another user: the set-group-id bit of a group the caller is not in,
// and the inode quota of the directory the ioctl was issued on.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

const uid_t NOBODY = 65534;

struct QeltListingStatfsFuse : qelt_test::qelt_fuse_fixture<> {
  std::string prog;

  void SetUp() override {
    if (!enter()) return;
    prog = env->build_dir() + "/tests/qelt_ioctl_prog";
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "the build has no " << prog;
    start_cluster("0x1234abcd5eed0148");
    // Every statfs asks the targets (the mount's first figures are the mgr's).
    write_client_conf({"project_quota_datasync_secs = 1", "statfs_cache_sec = 0"});
    mount_tmpfs_twin();
    mount_it();
  }
  // The entry of a path below the root as the metadata server holds it.
  bool server_entry(const std::string& path, devcluster::meta_entry* e) {
    std::string dir = "qecf";
    size_t at = 0;
    while (at <= path.size()) {
      const size_t slash = path.find('/', at);
      const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (cl.space(1).store.lookup(dir, part, e) != QELT_STATUS_SUCCESS) return false;
      dir = e->eid;
      if (slash == std::string::npos) return true;
      at = slash + 1;
    }
    return false;
  }
};

// ls -a, find and a readdir count hold "." and ".." as tmpfs's do; a seekdir back to the position
// after them reads on from the first name, and back to 0 reads them again.
TEST_F(QeltListingStatfsFuse, ListingsHoldDotAndDotDot) {
  const std::string setup = "mkdir sub && touch a b sub/c && ln -s a l";
  const std::string script =
      "ls -a; ls -a sub; find . | sort; find . -mindepth 1 | wc -l;"
      " perl -e 'opendir(D, \".\") or die; my @n; my @p; while (1) { push @p, telldir(D);"
      " my $e = readdir(D); last unless defined $e; push @n, $e } my %s = map { $_ => 1 } @n;"
      " print scalar(@n), \" \", ($s{\".\"} && $s{\"..\"} ? \"dots\" : \"no dots\"), \"\\n\";"
      " seekdir(D, $p[0]); my @again; while (defined(my $e = readdir(D))) { push @again, $e }"
      " print scalar(@again), \"\\n\"; my ($i) = grep { $n[$_] eq \"..\" } 0..$#n; seekdir(D, $p[$i + 1]);"
      " my @rest; while (defined(my $e = readdir(D))) { push @rest, $e }"
      " print scalar(@rest), \" \", (grep({ $_ eq \".\" or $_ eq \"..\" } @rest) ? \"repeated\" : \"once\"), \"\\n\"'";
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    const std::string name = "l" + std::to_string(uid);
    const std::string want = run_in(tmpfs, name, setup, script, uid);
    EXPECT_NE(want.find("6 dots\n6\n"), std::string::npos) << want;
    EXPECT_EQ(run_in(mnt, name, setup, script, uid), want) << "as uid " << uid;
  }
  // 5000 names (made at the server, so that the test is quick): 5002 entries, each once.
  devcluster::meta_entry d, tmpl, out;
  d.type = ENTRY_TYPE_DIR;
  d.mode = 040777;
  ASSERT_EQ(cl.space(1).store.create("qecf", "big", d, &out), 0u);
  tmpl.type = ENTRY_TYPE_REG;
  tmpl.mode = 0100644;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; i++) names.push_back("f" + std::to_string(i));
  ASSERT_EQ(cl.space(1).store.create_many(out.eid, names, tmpl), 0u);
  const std::string count =
      "perl -e 'opendir(D, $ARGV[0]) or die; my %s; my $n = 0; while (defined(my $e = readdir(D))) { $n++; $s{$e}++ }"
      " print $n, \" \", scalar(keys %s), \"\\n\"' ";
  EXPECT_EQ(sh_ok(count + mnt + "/big", NOBODY), "5002 5002\n");
  EXPECT_EQ(sh_ok("ls -a " + mnt + "/big | wc -l"), "5002\n");
}

// Times set on a file written through an open descriptor stick whichever comes first at the
// server, the set or the close; a write after the set moves the time again.
const char* const k_times_script =
    "echo data > src && touch -d @1000000000 src && cp -p src cpp && mkdir t && tar cf a.tar src &&"
    " tar xf a.tar -C t &&"
    " perl -MFcntl -e 'sysopen(F, \"w1\", O_WRONLY|O_CREAT) or die; syswrite(F, \"x\");"
    " utime(1000000001, 1000000001, \"w1\") or die; close F;"
    " sysopen(G, \"w2\", O_WRONLY|O_CREAT) or die; syswrite(G, \"x\"); close G;"
    " utime(1000000002, 1000000002, \"w2\") or die;"
    " sysopen(H, \"w3\", O_WRONLY|O_CREAT) or die; utime(1000000003, 1000000003, \"w3\") or die;"
    " syswrite(H, \"x\"); close H' &&"
    " stat -c '%n %Y' src cpp t/src w1 w2";

TEST_F(QeltListingStatfsFuse, TimesSetAfterWritesStickThroughTheClose) {
  const std::string script = k_times_script;
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    const std::string name = "t" + std::to_string(uid);
    const std::string want = run_in(tmpfs, name, "", script, uid);
    EXPECT_EQ(want, "src 1000000000\ncpp 1000000000\nt/src 1000000000\nw1 1000000001\nw2 1000000002\nrc 0\n");
    EXPECT_EQ(run_in(mnt, name, "", script, uid), want) << "as uid " << uid;
    // Once every close has reached the server, the server holds the same times.
    ASSERT_TRUE(qelt_test::wait_until([&] { return server_handles() == 0; }));
    const std::pair<const char*, int64_t> held[] = {
        {"cpp", 1000000000}, {"t/src", 1000000000}, {"w1", 1000000001}, {"w2", 1000000002}};
    for (const auto& [file, mtime] : held) {
      devcluster::meta_entry e;
      ASSERT_TRUE(server_entry(name + "/" + file, &e)) << file;
      EXPECT_EQ(e.mtime.sec, mtime) << file << " as uid " << uid;
    }
    // A write after the set moves the time again (at the close, which comes after close()).
    devcluster::meta_entry e;
    ASSERT_TRUE(server_entry(name + "/w3", &e));
    EXPECT_GT(e.mtime.sec, 1000000003) << "as uid " << uid;
  }
}

// The page-cache mode, through a mount of its own: the pages written before a time is set reach
// the servers before it, so the close after them leaves the time as it was set.
TEST_F(QeltListingStatfsFuse, TimesSetAfterWritesStickInThePageCacheMode) {
  const std::string cached_conf = env->make_dir("conf-cache") + "/client.conf", cached = env->make_dir("mnt-cache");
  std::ofstream(cached_conf) << cl.client_conf()
                             << "conn_client_port_udp_base = " << qelt_test::client_env_udp_base() + 40
                             << "\nclient_cache_type = cache\n";
  sh_ok("umount " + mnt + " && mount -t qelt -o cfg_file=" + cached_conf + " qelt:/ " + cached);
  const std::string want = run_in(tmpfs, "c", "", k_times_script, NOBODY);
  EXPECT_EQ(run_in(cached, "c", "", k_times_script, NOBODY), want);
  ASSERT_TRUE(qelt_test::wait_until([&] { return server_handles() == 0; }));
  for (const char* file : {"cpp", "t/src", "w1", "w2"}) {
    devcluster::meta_entry e;
    ASSERT_TRUE(server_entry(std::string("c/") + file, &e)) << file;
    EXPECT_LT(e.mtime.sec, 1000000003) << file;
  }
  sh("umount " + cached);
}

// statfs: the four targets of the cluster lie on the one disk of the data directory, which df
// counts once, from the targets and from the mgr's report alike; a truncate past the largest file the servers hold is
// EFBIG, as a local file system answers past its own largest file.
TEST_F(QeltListingStatfsFuse, StatfsCountsTheDiskOnceAndTooLargeIsEfbig) {
  struct statvfs disk = {}, m = {};
  ASSERT_EQ(statvfs(data.c_str(), &disk), 0);
  ASSERT_EQ(statvfs(mnt.c_str(), &m), 0);
  const double disk_bytes = (double)disk.f_blocks * disk.f_frsize, mount_bytes = (double)m.f_blocks * m.f_frsize;
  // The same disk within a block per target, not four times it.
  EXPECT_NEAR(mount_bytes, disk_bytes, 4.0 * 4096) << "df: " << sh_ok("df -B1 " + mnt + " " + data);
  EXPECT_LE((double)m.f_bavail * m.f_frsize, (double)disk.f_bavail * disk.f_frsize + 4.0 * 4096 + (64 << 20));
  // A mount's first figures, which come from the mgr's report, are that disk too.
  const std::string second_conf = env->make_dir("conf-2") + "/client.conf", second = env->make_dir("mnt-2");
  std::ofstream(second_conf) << cl.client_conf()
                             << "conn_client_port_udp_base = " << qelt_test::client_env_udp_base() + 60 << "\n";
  sh_ok("mount -t qelt -o cfg_file=" + second_conf + " qelt:/ " + second);
  struct statvfs first = {};
  ASSERT_EQ(statvfs(second.c_str(), &first), 0);
  EXPECT_NEAR((double)first.f_blocks * first.f_frsize, disk_bytes, 4.0 * 4096);
  sh("umount " + second);
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    std::string out;
    sh_ok("chmod 777 " + mnt);
    EXPECT_NE(sh("cd " + mnt + " && touch big" + std::to_string(uid) + " && truncate -s 4E big" + std::to_string(uid),
                 &out, uid),
              0);
    EXPECT_NE(out.find("File too large"), std::string::npos) << out;
    // A size the servers hold is fine.
    EXPECT_EQ(sh("truncate -s 1T " + mnt + "/big" + std::to_string(uid), &out, uid), 0) << out;
  }
}

// df -i shows the inodes in use, as tmpfs counts them: 50 files and a directory more are 51 more,
// and the mount's figure is the number of the namespace's entries.
TEST_F(QeltListingStatfsFuse, DfShowsTheInodesInUse) {
  auto used = [&](const std::string& top) { return std::stoll(sh_ok("df --output=iused " + top + " | tail -1")); };
  sh_ok("chmod 777 " + tmpfs + " " + mnt);
  for (const std::string& top : {tmpfs, mnt}) {
    const long long before = used(top);
    sh_ok("mkdir " + top + "/i && cd " + top + "/i && for i in $(seq 50); do : > f$i; done", NOBODY);
    EXPECT_EQ(used(top) - before, 51) << top;
  }
  EXPECT_EQ((uint64_t)used(mnt), cl.space(1).store.entry_count());
  EXPECT_GT(used(mnt), 51);
}

// The create ioctls as a user outside the directory's group: a 2777 directory of group 4321 gives
// its group, and the set-group-id bit of a file only to a member (or root), as install -m 2755
// finds on tmpfs; a directory still gets the bit.
TEST_F(QeltListingStatfsFuse, CreateIoctlsDropTheGroupBitOfAGroupTheCallerIsNotIn) {
  for (const std::string& top : {tmpfs, mnt})
    sh_ok("mkdir " + top + "/g && chgrp 4321 " + top + "/g && chmod 2777 " + top + "/g");
  for (uid_t uid : {NOBODY, (uid_t)0}) {
    const std::string u = std::to_string(uid);
    const std::string script =
        "install -m 2755 /dev/null inst" + u + " && mkdir dir" + u + " && stat -c '%a %g' inst" + u + " dir" + u;
    std::string want, got;
    ASSERT_EQ(sh("cd " + tmpfs + "/g && " + script, &want, uid), 0) << want;
    ASSERT_EQ(sh("cd " + mnt + "/g && " + script, &got, uid), 0) << got;
    EXPECT_EQ(got, want) << "as uid " << uid;
    const std::string file_line = want.substr(0, want.find('\n') + 1);
    const std::string dir = mnt + "/g";
    std::string out;
    EXPECT_EQ(sh(prog + " mkfile " + dir + " hinted" + u + " 2755 0 0", &out, uid), 0) << out;
    EXPECT_EQ(sh(prog + " create " + dir + " " + dir + " rec" + u + " 8 2755 " + u + " 4321 0 0", &out, uid), 0) << out;
    EXPECT_EQ(sh_ok("stat -c '%a %g' " + dir + "/hinted" + u + " " + dir + "/rec" + u), file_line + file_line)
        << "as uid " << uid;
  }
}

// A project's own root at its inode limit refuses the create ioctls issued on it, as it refuses
// touch.
TEST_F(QeltListingStatfsFuse, CreateIoctlsCheckTheQuotaOfTheOpenedDirectory) {
  sh_ok("mkdir " + mnt + "/proj && chmod 777 " + mnt + "/proj");
  ASSERT_EQ(cl.quota_command("projquota - /proj 1 0"), "ok");
  sh_ok("touch " + mnt + "/proj/a", NOBODY);
  std::string last;
  ASSERT_TRUE(qelt_test::wait_until(
      [&] {
        std::string out;
        const bool refused = sh("touch " + mnt + "/proj/b", &out, NOBODY) != 0;
        last = out;
        if (!refused) sh("rm -f " + mnt + "/proj/b");
        return refused && out.find("Disk quota exceeded") != std::string::npos;
      },
      std::chrono::milliseconds(5000)))
      << last << sh_ok("ls -la " + mnt + "/proj");
  const std::string dir = mnt + "/proj";
  std::string out;
  sh(prog + " mkfile " + dir + " hinted 644 0 0", &out, NOBODY);
  EXPECT_EQ(out, "err=122\n");
  sh(prog + " create " + dir + " " + dir + " rec 8 644 0 0 0 0", &out, NOBODY);
  EXPECT_EQ(out, "err=122\n");
  EXPECT_EQ(sh_ok("ls " + dir), "a\n");
  // Outside the project the same commands go on.
  sh_ok("chmod 777 " + mnt);
  sh(prog + " mkfile " + mnt + " outside 644 0 0", &out, NOBODY);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
