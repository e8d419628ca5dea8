// The page-cache mode through a real `mount -t qelt`, where it used to lose or misreport data:
// writeback drops reported to every descriptor's fsync and close, the burst image after writes
// that go around it, locks that make the holder see what was written under them on another
// mount, and the shared read-only handle of enable_no_rw_open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

const uid_t NOBODY = 65534;

// Python steps that print "name ok", "name <bytes read>" or "name <errno name>".
const char* kSteps =
    "import os,sys,errno,fcntl\n"
    "def step(name,fn):\n"
    "  try:\n"
    "    r=fn()\n"
    "    print(name,r.decode() if isinstance(r,bytes) else 'ok')\n"
    "  except OSError as e:\n"
    "    print(name,errno.errorcode[e.errno])\n";

struct QeltPagecacheFaultsFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    if (sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
    start_cluster("0x1234abcd5eed0049");
  }
  // The page-cache mode with the given extra lines, for the mount and for a second one.
  static std::vector<std::string> cached(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "client_cache_type = cache");
    return extra;
  }
  void configure(const std::vector<std::string>& extra) { write_client_conf(cached(extra)); }
  void mount_second_cached(const std::vector<std::string>& extra) { mount_second(cached(extra)); }
  // The steps of a python3 script run with the arguments; its output.
  std::string steps(const std::string& body, const std::string& args, uid_t uid = 0) {
    return sh_ok("python3 -c \"$(cat <<'EOF'\n" + std::string(kSteps) + body + "EOF\n)\" " + args, uid);
  }
  // Every storage server answers each chunk write with value (0: writes succeed again).
  void fault_writes(long long value) {
    for (const auto& o : cl.desc().osss)
      ASSERT_EQ(cl.command("oss " + std::to_string(o.id) + " write_result 0 " + std::to_string(value)), 0);
  }
};

TEST_F(QeltPagecacheFaultsFuse, WritesDroppedByWritebackReachEveryDescriptorsFsyncOrClose) {
  configure({});
  mount_it();
  const std::string f = mnt + "/dropped";
  // Two descriptors write; the servers refuse every write; each descriptor hears of the loss
  // once, by fsync or by close; the page written whole is read from the servers again.
  const std::string body =
      "a=os.open(sys.argv[1],os.O_RDWR); b=os.open(sys.argv[1],os.O_RDWR)\n"
      "os.pwrite(a,b'B'*4096,0); os.pwrite(b,b'C'*100,8192)\n"
      "step('fsync-a',lambda: os.fsync(a))\n"
      "step('fsync-a-again',lambda: os.fsync(a))\n"
      "step('read-a',lambda: os.pread(a,4,0))\n"
      "step('close-b',lambda: os.close(b))\n"
      "step('close-a',lambda: os.close(a))\n";
  // 42: remote changed; 14: no space left (last: it fails the next write too); both drop the
  // pages at the first failure.
  const struct {
    long long result;
    const char* err;
  } cases[] = {{-42, "EIO"}, {-14, "ENOSPC"}};
  for (const auto& c : cases) {
    sh_ok("head -c 12288 /dev/zero | tr '\\000' A > " + f + " && chmod 666 " + f);
    fault_writes(c.result);
    const std::string e = c.err;
    EXPECT_EQ(steps(body, f, NOBODY),
              "fsync-a " + e + "\nfsync-a-again ok\nread-a AAAA\nclose-b " + e + "\nclose-a ok\n")
        << c.result;
    fault_writes(0);
    EXPECT_EQ(sh_ok("head -c 4 " + f), "AAAA");
  }
  sh_ok("umount " + mnt);
}

TEST_F(QeltPagecacheFaultsFuse, TheBurstImageIsForgottenByWritesAroundItTruncationAndALock) {
  configure({"enable_burst_buff = true", "client_cache_threshold = 65536"});
  mount_it();
  mount_second_cached({});
  const std::string f = mnt + "/burst";
  // A descriptor reads the file whole (the image is made); then the bytes change around the
  // image while a second descriptor stays open, and the first reads again.
  const struct {
    const char* name;
    const char* change;
    const char* want;  // the first 8 bytes read through the first descriptor after it
  } cases[] = {
      {"direct", "w=os.open(f,os.O_WRONLY|os.O_DIRECT); m=mmap.mmap(-1,4096); m.write(b'N'*4096); os.pwrite(w,m,0)\n",
       "NNNNNNNN"},
      {"bypass", "w=os.open(f,os.O_WRONLY); os.pwrite(w,b'Z'*100000,0)\n", "ZZZZZZZZ"},
      {"truncate", "w=os.open(f,os.O_WRONLY); os.ftruncate(w,0); os.ftruncate(w,8192)\n", "00000000"},
      {"lock", "w=os.open(f,os.O_RDONLY); os.system(sys.argv[2]); fcntl.lockf(a,fcntl.LOCK_SH)\n", "OTHERMNT"},
  };
  for (const auto& c : cases) {
    sh_ok("head -c 12288 /dev/zero | tr '\\000' A > " + f);
    const std::string got = steps(std::string("import mmap\nf=sys.argv[1]\na=os.open(f,os.O_RDONLY)\n"
                                              "step('whole',lambda: os.pread(a,12288,0)[:4])\n") +
                                      c.change +
                                      "step('after',lambda: os.pread(a,8,0).replace(b'\\0',b'0'))\n"
                                      "os.close(w); os.close(a)\n",
                                  f + " 'printf OTHERMNT | dd of=" + mnt2 + "/burst conv=notrunc status=none'");
    EXPECT_EQ(got, std::string("whole AAAA\nafter ") + c.want + "\n") << c.name;
  }
  sh_ok("umount " + mnt);
}

TEST_F(QeltPagecacheFaultsFuse, PagesTheBurstImageHoldsReachTheServersBeforeADirectReadOrACut) {
  configure({"enable_burst_buff = true"});
  mount_it();
  for (const char* name : {"/held_d", "/held_t"}) sh_ok("head -c 12288 /dev/zero | tr '\\000' A > " + mnt + name);
  // Pages written after the image was made are held back from writeback (a partly written one
  // makes the direct read miss the image).
  EXPECT_EQ(steps("import mmap\n"
                  "a=os.open(sys.argv[1],os.O_RDWR); os.pread(a,12288,0); os.pwrite(a,b'W'*4096,4096)\n"
                  "os.pwrite(a,b'P'*100,0)\n"
                  "d=os.open(sys.argv[1],os.O_RDONLY|os.O_DIRECT); m=mmap.mmap(-1,8192)\n"
                  "step('direct',lambda: (os.preadv(d,[m],0), m[:4]+m[4096:4100])[1])\n"
                  "b=os.open(sys.argv[2],os.O_RDWR); os.pread(b,12288,0); os.pwrite(b,b'V'*4096,8192)\n"
                  "os.ftruncate(b,9000); os.fsync(b); print('size',os.fstat(b).st_size)\n",
                  mnt + "/held_d " + mnt + "/held_t"),
            "direct PPPPWWWW\nsize 9000\n");
  EXPECT_EQ(sh_ok("stat -c %s " + mnt + "/held_t && tail -c 3 " + mnt + "/held_t"), "9000\nVVV");
  sh_ok("umount " + mnt);
}

// Two qeltd processes mount the cluster: the second mount has read the old bytes before the first
// writes under a lock; its own lock then shows it the new ones, POSIX lock or flock, with the
// locks kept by each client or by the cluster.
TEST_F(QeltPagecacheFaultsFuse, ALockShowsItsHolderWhatWasWrittenUnderTheLockOnAnotherMount) {
  const std::string body =
      "w=os.open(sys.argv[1],os.O_RDWR); r=os.open(sys.argv[2],os.O_RDWR)\n"
      "step('before',lambda: os.pread(r,8,0))\n"
      "lk=fcntl.lockf if sys.argv[3]=='posix' else fcntl.flock\n"
      "lk(w,fcntl.LOCK_EX); os.pwrite(w,b'NEWBYTES and more',0); lk(w,fcntl.LOCK_UN)\n"
      "lk(r,fcntl.LOCK_EX)\n"
      "step('locked',lambda: os.pread(r,100,0))\n"
      "print('size',os.fstat(r).st_size)\n"
      "lk(r,fcntl.LOCK_UN)\n"
      "os.close(w); os.close(r)\n";
  for (const char* locks : {"enable_global_file_lock = 0", "enable_global_file_lock = 1"}) {
    configure({locks});
    mount_it();
    mount_second_cached({locks});
    for (const char* kind : {"posix", "flock"}) {
      const std::string name = std::string("/locked_") + kind;
      sh_ok("printf OLDBYTES > " + mnt + name + " && chmod 666 " + mnt + name);
      EXPECT_EQ(steps(body, mnt + name + " " + mnt2 + name + " " + kind, NOBODY),
                "before OLDBYTES\nlocked NEWBYTES and more\nsize 17\n")
          << locks << kind;
    }
    sh_ok("umount " + mnt2);
    sh_ok("umount " + mnt);
  }
}

// With local locks the lock table is this client's now (its lock slots do the cache's work): a
// holder still excludes another process, and its close hands the lock to the waiter.
TEST_F(QeltPagecacheFaultsFuse, LocalLocksStillExcludeAndPassAtClose) {
  configure({});
  mount_it();
  const std::string f = mnt + "/held";
  sh_ok("echo data > " + f + " && chmod 666 " + f);
  const std::string body =
      "lk=fcntl.lockf if sys.argv[2]=='posix' else fcntl.flock\n"
      "a=os.open(sys.argv[1],os.O_RDWR); lk(a,fcntl.LOCK_EX)\n"
      "rd,wr=os.pipe()\n"
      "if os.fork()==0:\n"
      "  os.close(a); b=os.open(sys.argv[1],os.O_RDWR)\n"
      "  step('try',lambda: lk(b,fcntl.LOCK_EX|fcntl.LOCK_NB)); sys.stdout.flush(); os.write(wr,b'x')\n"
      "  step('wait',lambda: lk(b,fcntl.LOCK_EX)); sys.stdout.flush(); os._exit(0)\n"
      "os.read(rd,1); os.close(a); os.wait()\n";
  EXPECT_EQ(steps(body, f + " posix", NOBODY), "try EAGAIN\nwait ok\n");
  EXPECT_EQ(steps(body, f + " flock", NOBODY), "try EAGAIN\nwait ok\n");
  sh_ok("umount " + mnt);
}

TEST_F(QeltPagecacheFaultsFuse, NoRwOpenSharesTheReadOnlyHandleAcrossOverlappingOpens) {
  configure({});
  mount_it();
  const std::string f = mnt + "/shared";
  sh_ok("printf 'one two three' > " + f + " && chmod 644 " + f);
  sh_ok("umount " + mnt);
  configure({"enable_no_rw_open = true"});
  mount_it();
  // A second open while the first holds the shared handle, reads through both, then the closes.
  EXPECT_EQ(sh_ok("exec 3<" + f + "; cat " + f + "; cat <&3; exec 3<&-; cat " + f),
            "one two threeone two threeone two three");
  EXPECT_EQ(sh_ok("exec 3<" + f + "; exec 4<" + f + "; cat " + f + "; exec 3<&-; cat <&4; exec 4<&-", NOBODY),
            "one two threeone two three");
  // qeltd is still serving the mount.
  EXPECT_EQ(sh_ok("cat " + f), "one two three");
  sh_ok("umount " + mnt);
}

}  // namespace
