// The VFS bridge mounted inside the test program over the in-memory test file system, used
// with ordinary programs as root and as an unprivileged user, and unmounted with umount(8).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/vfs_bridge.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "tests/host_bridge/testfs.h"
#include "tests/support/host_caches_lock.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"

namespace {

// Runs a shell script as uid/gid with M set to the mount; its exit code, output in *out.
int sh_as(uid_t uid, gid_t gid, const std::string& mnt, const std::string& script, std::string* out) {
  return qelt_test::run_as(uid, gid, {"/bin/sh", "-ec", script}, out,
                           {"M=" + mnt, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

class vfs_bridge : public ::testing::Test {
 protected:
  std::unique_ptr<qelt_test::mount_env> env;
  std::string mnt;
  struct qelt_vfs_mount* m = nullptr;

  void SetUp() override {
    env = std::make_unique<qelt_test::mount_env>();
    if (!env->ok()) GTEST_SKIP() << env->error();
    testfs_register();
    mnt = env->make_dir("mnt");
    ASSERT_FALSE(mnt.empty());
  }

  void mount_testfs() { ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", "", mnt.c_str(), 0, &m), 0); }

  // umount(8) from outside, then the end of the super block; every inode must be gone.
  void unmount() {
    std::string out;
    ASSERT_EQ(sh_as(0, 0, mnt, "umount \"$M\"", &out), 0) << out;
    qelt_vfs_mount_wait(m);
    m = nullptr;
    EXPECT_EQ(testfs_live_inodes(), 0) << "every inode is evicted at unmount";
    EXPECT_FALSE(env->mounted(mnt));
  }

  void TearDown() override {
    if (m) {
      qelt_vfs_mount_stop(m);
      qelt_vfs_mount_wait(m);
    }
    env.reset();
  }

  std::string sh(const std::string& script, int* rc = nullptr, uid_t uid = 0) {
    std::string out;
    int r = sh_as(uid, uid, mnt, script, &out);
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, 0) << script << "\n" << out;
    return out;
  }
};

TEST_F(vfs_bridge, ordinary_programs_then_umount) {
  mount_testfs();
  EXPECT_TRUE(env->mounted(mnt));
  std::string src = env->make_dir("src");
  sh("S=" + src +
     "\n"
     "dd if=/dev/urandom of=$S/big bs=64k count=48 status=none\n"  // 3 MiB: many 1 MiB requests
     "mkdir -p $M/a/b/c\n"
     "cp $S/big $M/a/b/c/f\n"
     "test \"$(sha256sum < $S/big)\" = \"$(sha256sum < $M/a/b/c/f)\"\n"
     "mv $M/a/b/c/f $M/a/g\n"
     "test ! -e $M/a/b/c/f\n"
     "ln -s g $M/a/l\n"
     "test \"$(readlink $M/a/l)\" = g\n"
     "cmp $S/big $M/a/l\n"
     "ln $M/a/g $M/a/h\n"
     "test \"$(stat -c %h $M/a/g)\" = 2\n"
     "dd if=/dev/zero of=$M/a/g bs=1k count=1 seek=1 conv=notrunc status=none\n"
     "cmp $M/a/g $M/a/h\n"
     "test \"$(stat -c %s $M/a/g)\" = 3145728\n"
     "printf abc > $M/a/g\n"
     "test \"$(cat $M/a/h)\" = abc\n"
     "printf def >> $M/a/h\n"
     "test \"$(cat $M/a/g)\" = abcdef\n"
     "for i in $(seq 1 300); do : > $M/a/b/n$i; done\n"
     "test \"$(ls $M/a/b | wc -l)\" = 301\n"
     "test \"$(find $M -type f | wc -l)\" = 302\n"
     "ls -la $M/a > /dev/null\n"
     "tar -C $M -cf $S/t.tar a\n"
     "mkdir $M/x\n"
     "tar -C $M/x -xf $S/t.tar\n"
     "diff -r $M/a $M/x/a\n"
     "mv $M/x $M/a/b/c/\n"
     "test -d $M/a/b/c/x/a/b\n"
     "printf new > $M/a/new && mv -f $M/a/new $M/a/h\n"  // rename over a name in use
     "test \"$(cat $M/a/h)\" = new && test \"$(stat -c %h $M/a/g)\" = 1\n"
     "mkdir $M/a/empty && mv -T $M/a/b/c $M/a/empty && test -d $M/a/empty/x && test ! -e $M/a/b/c\n"
     "rm -r $M/a\n"
     "test -z \"$(ls -A $M)\"\n"
     "df $M > /dev/null\n"
     ": > $M/x1 && setfattr -n user.colour -v blue $M/x1 && setfattr -n user.size -v 7 $M/x1\n"
     "test \"$(getfattr --only-values -n user.colour $M/x1)\" = blue\n"
     "test \"$(getfattr --absolute-names -d $M/x1 | grep -c '^user\\.')\" = 2\n"
     "setfattr -x user.colour $M/x1\n"
     "! getfattr -n user.colour $M/x1 2> $S/err\n"
     "grep -q 'No such attribute' $S/err\n"
     "rm $M/x1\n"
     "rm -r $S\n");
  // Inodes the kernel lets go arrive as forgets, and the bridge's holds go with them.
  qelt_test::drop_host_caches();
  EXPECT_TRUE(qelt_test::wait_until([&] { return qelt_vfs_mount_nodes(m) == 0; }))
      << qelt_vfs_mount_nodes(m) << " nodes still held";
  sh("mkdir $M/kept && : > $M/kept/f");  // held by the kernel across the unmount
  unmount();
}

// With handles, the bridge keeps a forgotten node's handle and an inode's node id for the
// kernel's later lookups by handle; files created and removed keep neither, however many come
// and go, while a file that stays keeps its handle after the kernel let it go. What the kernel
// let go is not kept as an unused dentry either.
TEST_F(vfs_bridge, removed_files_leave_nothing_in_the_node_table) {
  ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", "export", mnt.c_str(), 0, &m), 0);
  sh("mkdir $M/d && echo kept > $M/d/kept");
  size_t handles0, ids0, handles, ids;
  qelt_vfs_mount_kept(m, &handles0, &ids0);
  const size_t nodes0 = qelt_vfs_mount_nodes(m);
  sh("for r in 1 2 3; do for i in $(seq 200); do echo $i > $M/d/f$i; done; cat $M/d/f7 > /dev/null; "
     "ls $M/d > /dev/null; rm $M/d/f*; done");
  // The kernel forgets an unlinked file once it drops its inode, right after the unlink. Tests
  // beside this one may drop the host's caches meanwhile, so d and d/kept may be forgotten too,
  // and then keep their handles and ids.
  EXPECT_TRUE(qelt_test::wait_until([&] { return qelt_vfs_mount_nodes(m) <= nodes0; }))
      << qelt_vfs_mount_nodes(m) << " nodes held, " << nodes0 << " before";
  qelt_vfs_mount_kept(m, &handles, &ids);
  EXPECT_LE(handles, handles0 + 2) << "handles kept of removed files";
  EXPECT_LE(ids, ids0 + 2) << "node ids kept of removed files";
  qelt_test::drop_host_caches();
  EXPECT_TRUE(qelt_test::wait_until([&] { return qelt_vfs_mount_nodes(m) == 0; }))
      << qelt_vfs_mount_nodes(m) << " nodes still held";
  qelt_vfs_mount_kept(m, &handles, &ids);
  EXPECT_EQ(handles, handles0 + 2) << "d and d/kept keep their handles";
  EXPECT_EQ(dcache_nr_unused(), 0u) << "names the kernel let go are not kept as unused dentries";
  EXPECT_EQ(sh("cat $M/d/kept"), "kept\n");
  unmount();
}

TEST_F(vfs_bridge, callers_own_what_they_make_and_are_refused_what_they_may_not) {
  mount_testfs();
  sh("mkdir $M/pub && chmod 1777 $M/pub && echo root > $M/rootfile && mkdir $M/closed && chmod 700 $M/closed");
  const uid_t nobody = 65534;
  EXPECT_EQ(sh("umask 027 && echo hi > $M/pub/f && mkdir $M/pub/d && mkfifo $M/pub/p && stat -c %u:%g:%a $M/pub/f "
               "$M/pub/d $M/pub/p",
               nullptr, nobody),
            "65534:65534:640\n65534:65534:750\n65534:65534:640\n")
      << "owned by the caller, modes cut by the caller's umask";
  struct {
    const char* script;
    const char* why;
    const char* error;
  } refused[] = {
      {"echo x > $M/rootfile", "write to another's 0644 file", "Permission denied"},
      {"mkdir $M/mine", "create in root's 0755 directory", "Permission denied"},
      {"ls $M/closed", "list a 0700 directory of root", "Permission denied"},
      {"rm $M/rootfile", "unlink in root's directory", "Permission denied"},
      {"chmod 777 $M/rootfile", "chmod of another's file", "Operation not permitted"},
      {"chown 0 $M/pub/f", "giving one's file away without the capability", "Operation not permitted"},
  };
  for (auto& c : refused) {
    int rc = 0;
    std::string out = sh(c.script, &rc, nobody);
    EXPECT_NE(rc, 0) << c.why << ": " << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.why << ": " << out;
  }
  // Sticky directory: root's file there is not nobody's to remove.
  sh("echo r > $M/pub/rootowned");
  int rc = 0;
  sh("rm -f $M/pub/rootowned", &rc, nobody);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(sh("cat $M/rootfile"), "root\n");
  unmount();
}

// A caller's supplementary groups are read only when a check needs them: a group's directory is
// open to a member through a supplementary group alone, and closed to everyone else.
TEST_F(vfs_bridge, a_supplementary_group_opens_its_directory) {
  mount_testfs();
  sh("mkdir $M/team && chgrp 4242 $M/team && chmod 0770 $M/team && echo ok > $M/team/f && chgrp 4242 $M/team/f && "
     "chmod 0660 $M/team/f");
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 ";
  EXPECT_EQ(sh(as_nobody + "--groups=7,4242 sh -ec 'cat $M/team/f; echo new > $M/team/g; ls $M/team'"), "ok\nf\ng\n");
  int rc = 0;
  std::string out = sh(as_nobody + "--groups=7 sh -c 'cat $M/team/f; echo x > $M/team/h'", &rc);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_EQ(sh("stat -c %u:%g $M/team/g"), "65534:65534\n");
  unmount();
}

void on_signal(int) {}

// A child that reads a blocking file with a handled SIGUSR1 (no restart) and writes the read's
// result and errno to the pipe. Between fork and exit it makes only system calls.
pid_t blocked_reader(const std::string& path, int out_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    int fd = open(path.c_str(), O_RDONLY);
    char buf[16];
    int res[2] = {fd < 0 ? -2 : (int)read(fd, buf, sizeof(buf)), errno};
    (void)!write(out_fd, res, sizeof(res));
    _exit(0);
  }
  return pid;
}

TEST_F(vfs_bridge, a_blocked_request_stalls_nobody_and_a_signal_ends_it_with_eintr) {
  mount_testfs();
  testfs_unblock(false);
  sh("printf data > $M/blockfile && printf other > $M/other");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t interrupted = blocked_reader(mnt + "/blockfile", fds[1]);
  pid_t released = blocked_reader(mnt + "/blockfile", fds[1]);
  ASSERT_TRUE(qelt_test::wait_until([] { return testfs_blocked_readers() == 2; }));
  EXPECT_EQ(sh("cat $M/other && ls $M | wc -l"), "other2\n") << "others go on beside the waiting reads";
  kill(interrupted, SIGUSR1);
  int res[2] = {};
  ASSERT_EQ(read(fds[0], res, sizeof(res)), (ssize_t)sizeof(res));
  EXPECT_EQ(res[0], -1);
  EXPECT_EQ(res[1], EINTR);
  testfs_unblock(true);
  ASSERT_EQ(read(fds[0], res, sizeof(res)), (ssize_t)sizeof(res));
  EXPECT_EQ(res[0], 4) << "the other reader gets its bytes once let through";
  waitpid(interrupted, nullptr, 0);
  waitpid(released, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  unmount();
}

// A MAP_SHARED mapping of a direct-I/O file: its writes reach the file system, and when the file
// system drops its pages of a range another writer changed, the kernel's mapped pages go too.
TEST_F(vfs_bridge, a_shared_mapping_writes_through_and_never_reads_a_stale_byte) {
  mount_testfs();
  const std::string dir = env->make_dir("handshake");
  const char* script =
      "import mmap, os, sys, time\n"
      "p, d = sys.argv[1], sys.argv[2]\n"
      "fd = os.open(p, os.O_RDWR | os.O_CREAT, 0o644)\n"
      "os.pwrite(fd, b'a' * 8192, 0)\n"
      "m = mmap.mmap(fd, 8192, mmap.MAP_SHARED)\n"
      "assert m[4096:4101] == b'aaaaa'\n"
      "m[0:5] = b'hello'\n"
      "m.flush()\n"
      "assert os.pread(fd, 5, 0) == b'hello', 'the shared write reached the file system'\n"
      "open(d + '/ready', 'w').close()\n"
      "end = time.time() + 10\n"
      "while not os.path.exists(d + '/rewritten') and time.time() < end: time.sleep(0.005)\n"
      "end = time.time() + 5\n"
      "while m[4096:4101] != b'WORLD' and time.time() < end: time.sleep(0.005)\n"
      "print(m[4096:4101].decode())\n";
  std::string out;
  int rc = -1;
  std::thread user([&] { rc = qelt_test::run_as(0, 0, {"/usr/bin/python3", "-c", script, mnt + "/f", dir}, &out); });
  bool ready = qelt_test::wait_until([&] { return access((dir + "/ready").c_str(), F_OK) == 0; });
  EXPECT_TRUE(ready) << out;
  EXPECT_TRUE(testfs_rewrite("f", 4096, "WORLD"));
  close(open((dir + "/rewritten").c_str(), O_CREAT | O_WRONLY, 0644));
  user.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "WORLD\n") << "the mapping shows the new bytes";
  unmount();
}

// flock and fcntl locks between two processes: held against each other either way; they reach the
// file system (its lock table) only when it keeps the cluster's locks, else the host kernel keeps
// them.
TEST_F(vfs_bridge, locks_reach_the_file_system_only_when_it_keeps_them) {
  for (const char* opts : {"locks", ""}) {
    SCOPED_TRACE(opts);
    ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", opts, mnt.c_str(), 0, &m), 0);
    const std::string d = env->make_dir(std::string("locks") + opts);
    sh(": > $M/f && : > $M/p");
    std::string out;
    std::thread holder([&] {
      sh_as(0, 0, mnt,
            "D=" + d +
                "\n"
                "flock $M/f -c \"touch $D/flock; while [ ! -e $D/release ]; do sleep 0.01; done\" &\n"
                "python3 -c \"import fcntl, os, time\n"
                "fd = os.open('$M/p', os.O_RDWR)\n"
                "fcntl.lockf(fd, fcntl.LOCK_EX, 10, 0)\n"
                "open('$D/posix', 'w').close()\n"
                "while not os.path.exists('$D/release'): time.sleep(0.01)\"\n"
                "wait\n",
            &out);
    });
    EXPECT_TRUE(qelt_test::wait_until([&] {
      return access((d + "/flock").c_str(), F_OK) == 0 && access((d + "/posix").c_str(), F_OK) == 0;
    })) << out;
    int rc = 0;
    sh("flock -n $M/f true", &rc);
    EXPECT_EQ(rc, 1) << "the flock lock is held";
    EXPECT_EQ(sh("python3 -c \"import fcntl, os\n"
                 "fd = os.open('$M/p', os.O_RDWR)\n"
                 "try:\n"
                 "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 5, 2)\n"
                 "    print('got')\n"
                 "except OSError:\n"
                 "    print('busy')\n"
                 "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 5, 20)\n"
                 "print('beyond')\""),
              "busy\nbeyond\n")
        << "the byte range is held, the bytes beyond it are free";
    const bool fs_keeps = *opts != 0;
    EXPECT_EQ(testfs_has_locks("f"), fs_keeps);
    EXPECT_EQ(testfs_has_locks("p"), fs_keeps);
    close(open((d + "/release").c_str(), O_CREAT | O_WRONLY, 0644));
    holder.join();
    sh("flock -n $M/f true");
    EXPECT_TRUE(qelt_test::wait_until([] { return !testfs_has_locks("f") && !testfs_has_locks("p"); }));
    unmount();
  }
}

TEST_F(vfs_bridge, ioctls_carry_their_argument_bytes_both_ways) {
  mount_testfs();
  sh("printf 12345 > $M/f");
  // _IOR('t', 1, u64) and _IOWR('t', 2, u64), written out: direction bits, size 8, type 't'.
  EXPECT_EQ(sh("python3 -c \"import fcntl, os, struct\n"
               "fd = os.open('$M/f', os.O_RDONLY)\n"
               "print(struct.unpack('Q', fcntl.ioctl(fd, 0x80087401, bytes(8)))[0])\n"
               "print(struct.unpack('Q', fcntl.ioctl(fd, 0xC0087402, struct.pack('Q', 21)))[0])\n"
               "try:\n"
               "    fcntl.ioctl(fd, 0x80087409, bytes(8))\n"
               "except OSError as e:\n"
               "    print(os.strerror(e.errno))\""),
            "5\n42\nInappropriate ioctl for device\n");
  unmount();
}

// A missing name: by default every lookup of it reaches the file system; with a negative-dentry
// time the kernel keeps the negative entry that long. A create through the kernel ends it.
TEST_F(vfs_bridge, negative_entries_last_as_long_as_the_file_system_says) {
  qelt_test::host_caches_lock kept(false);  // the lookups counted are the kernel's own
  struct {
    const char* opts;
    const char* name;
    int lookups;
  } cases[] = {{"", "missing0", 2}, {"neg=60000", "missing1", 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.opts);
    ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", c.opts, mnt.c_str(), 0, &m), 0);
    const std::string path = std::string("$M/") + c.name;
    sh("! stat " + path + " 2>/dev/null && ! stat " + path + " 2>/dev/null");
    EXPECT_EQ(testfs_lookups(c.name), c.lookups);
    sh("touch " + path + " && stat " + path + " > /dev/null");
    unmount();
  }
}

TEST_F(vfs_bridge, a_read_only_super_block_mounts_read_only) {
  ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", "", mnt.c_str(), SB_RDONLY, &m), 0);
  int rc = 0;
  std::string out = sh(": > $M/f", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_EQ(sh("ls -A $M && stat -c %a $M"), "755\n");
  unmount();
}

TEST_F(vfs_bridge, failed_mount_leaves_nothing_mounted) {
  struct {
    const char* type;
    const char* opts;
    int err;
  } cases[] = {{"qelt_testfs", "fail=22", -EINVAL}, {"qelt_testfs", "fail=13", -EACCES}, {"no_such_type", "", -ENODEV}};
  for (auto& c : cases) {
    EXPECT_EQ(qelt_vfs_mount_create(c.type, "/t", c.opts, mnt.c_str(), 0, &m), c.err) << c.opts;
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(env->mounted(mnt));
  }
  EXPECT_EQ(testfs_live_inodes(), 0);
}

}  // namespace
