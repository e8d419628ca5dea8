// POSIX answers of a real `mount -t qelt` against devcluster, each measured on a tmpfs of the
// same test and compared: creates of read-only files by their owner, the set-user-id and
// set-group-id bits that a write of another user kills, ftruncate through a writable descriptor,
// "now" times set by a non-owner, a parent directory's link count and times after this client's
// own changes, a create that meets a name it did not know of, and a name that a rename replaces
// under a reader. Scripts run as root and as an unprivileged user with ordinary programs (perl
// for the single system calls).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

const uid_t NOBODY = 65534;

struct QeltPosixFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0048");
    // Long enough that a name this client keeps as absent stays so for a case.
    write_client_conf({"cache_inode_valid_ms = 30000"});
    mount_tmpfs_twin();
    mount_it();
  }
  // A rename in the top directory by another client.
  u32 rename_at_server(const std::string& from, const std::string& to) {
    struct rename_msg m = {};
    msg_init(&m.base, QELT_OP_RENAME, &rename_msg_ops);
    m.base.feature_flags = 0x60;
    m.src_dir = root.ei;
    m.dst_dir = root.ei;
    m.old_name = {from.c_str(), (u32)from.size()};
    m.new_name = {to.c_str(), (u32)to.size()};
    struct net_msg_int r;
    net_msg_int_init(&r, QELT_OP_RENAME_RESP, ~0u);
    return mds.call(&m.base, &r.base, QELT_OP_RENAME_RESP) ? r.value : ~0u;
  }
};

// Each case's answers on the mount are tmpfs's, as root and as a user that owns nothing there.
TEST_F(QeltPosixFuse, AnswersAsTmpfsDoes) {
  struct posix_case {
    const char* name;
    const char* setup;  // as root, in D
    const char* script;
  };
  const posix_case cases[] = {
      // A file created without write bits, opened for writing by the create (cp of a read-only
      // file, tar x, git's object files), and one of mode 0 opened for reading and writing.
      {"create_ro", "echo data > src && chmod 0444 src",
       "perl -MFcntl -e 'sysopen(F, \"ro\", O_WRONLY|O_CREAT|O_EXCL, 0444) or die \"open: $!\\n\";"
       " print F \"abc\"; close F or die \"close: $!\\n\";"
       " sysopen(G, \"zero\", O_RDWR|O_CREAT|O_EXCL, 0) or die \"open 0: $!\\n\"; close G';"
       " stat -c '%a %s' ro zero; cp src copy && stat -c '%a %s' copy && cat copy;"
       " mkdir t && tar cf t.tar src && tar xf t.tar -C t && stat -c '%a %s' t/src"},
      // ftruncate through a descriptor opened for writing, whatever the mode says now.
      {"ftruncate_fd", "",
       "perl -MFcntl -e 'sysopen(F, \"z\", O_RDWR|O_CREAT|O_EXCL, 0) or die \"open: $!\\n\";"
       " truncate(F, 100) or die \"ftruncate: $!\\n\"; chmod(0, \"z\");"
       " sysopen(G, \"y\", O_WRONLY|O_CREAT, 0644) or die; chmod(0444, \"y\");"
       " truncate(G, 7) or die \"ftruncate y: $!\\n\"; print \"ok\\n\"'; stat -c '%a %s' z y;"
       " truncate -s 5 y || echo path truncate refused"},
      // A write of a non-owner kills set-user-id, and set-group-id where group execution is on;
      // a truncate kills them too.
      {"kill_priv", "for f in a b d; do echo x > $f; done; chmod 6777 a; chmod 4666 b; chmod 6777 d",
       "for f in a b; do echo more >> $f || echo write $f refused; done; truncate -s 1 d; stat -c '%n %a %s' a b d"},
      // Both times "now" need only write permission; a time given needs the owner.
      {"times_now", "touch f g && chmod 0666 f && chmod 0644 g",
       "touch f && echo touched; perl -e 'utime(undef, undef, \"f\") or die \"utime: $!\\n\"; print \"utime\\n\"';"
       " touch -d 2001-01-01 f || echo set refused; touch g || echo g refused;"
       " perl -e 'utime(undef, undef, \"g\") or die \"utime g: $!\\n\"'"},
      // git's object files are made read-only (0444) by their create.
      {"git", "",
       "export HOME=$PWD; git init -q r && cd r && echo x > f && git add f &&"
       " git -c user.name=u -c user.email=u@h commit -qm one && git gc -q && git fsck -q && git log --format=%s"},
      // The parent's link count after this client's own mkdir, rename and rmdir; its mtime after
      // each kind of change (set back first, so that any move shows).
      {"parent_attrs", "",
       "mkdir a && stat -c %h a && mkdir a/b a/c && stat -c %h a && mv a/c a/b/ && stat -c %h a a/b &&"
       " rmdir a/b/c && stat -c %h a/b && rmdir a/b && stat -c %h a;"
       " old() { touch -d 2000-01-01 a; }; moved() { test $(stat -c %Y a) -gt 946771200 && echo $1 moved a; };"
       " old; mkdir a/d; moved mkdir; old; rmdir a/d; moved rmdir; old; : > a/f; moved create;"
       " old; ln a/f a/g; moved link; old; mv a/g a/h; moved rename; old; rm a/h; moved unlink;"
       " old; mv a/f f2; moved rename-out"},
  };
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + "_" + std::to_string(uid);
      const std::string want = run_in(tmpfs, name, c.setup, c.script, uid);
      const std::string got = run_in(mnt, name, c.setup, c.script, uid);
      EXPECT_EQ(got, want) << c.name << " as uid " << uid;
    }
  }
}

// A create that meets a name this client took for absent (another client made it meanwhile)
// opens it as an open would: the permission check, and O_TRUNC cuts it.
TEST_F(QeltPosixFuse, CreateOverANameMadeElsewhereChecksAndTruncates) {
  struct late_case {
    const char* name;
    const char* mode;
    const char* script;  // as the user, in the file system's top directory
  };
  const late_case cases[] = {
      {"late_trunc", "0666", "printf x > late_trunc; od -An -c late_trunc | tr -s ' '"},
      {"late_private", "0600", "perl -MFcntl -e 'sysopen(F, \"late_private\", O_RDONLY|O_CREAT) or die \"$!\\n\"'"},
      {"late_ro", "0644", "echo y >> late_ro || echo refused; stat -c %s late_ro"},
  };
  sh_ok("chmod 0777 " + tmpfs + " " + mnt);
  for (const auto& c : cases) {
    const std::string name = c.name;
    sh_ok("printf 'hello world' > " + tmpfs + "/" + name + " && chmod " + c.mode + " " + tmpfs + "/" + name);
    std::string want_out, got_out;
    const int want = sh("cd " + tmpfs + " && " + c.script, &want_out, NOBODY);
    // The mount: the file is written under another name; the user looks this one up (the client
    // keeps it as absent), then another client renames the file to it.
    sh_ok("printf 'hello world' > " + mnt + "/" + name + ".src && chmod " + c.mode + " " + mnt + "/" + name + ".src");
    sh("test -e " + mnt + "/" + name, nullptr, NOBODY);
    ASSERT_EQ(rename_at_server(name + ".src", name), 0u) << name;
    const int got = sh("cd " + mnt + " && " + c.script, &got_out, NOBODY);
    EXPECT_EQ(got_out, want_out) << name;
    EXPECT_EQ(got, want) << name;
  }
}

// Opens and stats of dir/target from a reader thread while replace(i) puts a new file in its
// place n times, each time once the reader opened the new file and three more times after it (so
// that a reader's open meets at most one replacement: an open of the old file can still succeed
// while the client holds it open from an earlier one): the calls that found no file. replace
// returns the new file's inode number as the mount shows it, 0 when it failed.
template <typename F>
long gone_for_reader(const std::string& dir, int n, F replace) {
  const std::string path = dir + "/target";
  std::atomic<long> opened{0}, gone{0};
  std::atomic<ino_t> seen{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0) seen = st.st_ino;
        close(fd), opened++;
      } else {
        gone++;
      }
      struct stat st;
      if (stat(path.c_str(), &st) != 0) gone++;
    }
  });
  for (int i = 0; i < n; i++) {
    const ino_t ino = replace(i);
    if (!ino) break;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen != ino && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const long want = opened + 3;
    while (opened < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (opened < want) {
      ADD_FAILURE() << "the reader made no progress after replacement " << i << " in " << dir;
      break;
    }
  }
  stop = true;
  t.join();
  return gone;
}

// A name that a rename replaces again and again never goes missing for a reader that opens and
// stats it: renames on the same mount (a temporary file written, then renamed over the name, as
// editors save), and renames by another client, which this client learns of only when the file
// it had is gone.
TEST_F(QeltPosixFuse, ARenameOverANameNeverHidesItFromAReader) {
  auto local_replace = [](const std::string& dir) {
    return [dir](int i) -> ino_t {
      const std::string tmp = dir + "/t." + std::to_string(i);
      std::ofstream(tmp) << i << "\n";
      struct stat st;
      if (::stat(tmp.c_str(), &st) != 0) return 0;
      return ::rename(tmp.c_str(), (dir + "/target").c_str()) == 0 ? st.st_ino : 0;
    };
  };
  for (const std::string& top : {tmpfs, mnt}) {
    const std::string dir = top + "/replace";
    sh_ok("mkdir " + dir + " && echo 0 > " + dir + "/target");
    EXPECT_EQ(gone_for_reader(dir, 300, local_replace(dir)), 0) << top;
  }
  ASSERT_EQ(qelt_test::dc_mkfile(mds, root, "target"), 0u);
  const long gone = gone_for_reader(mnt, 100, [&](int i) -> ino_t {
    const std::string tmp = "t." + std::to_string(i);
    struct stat st;
    if (qelt_test::dc_mkfile(mds, root, tmp) != 0 || ::stat((mnt + "/" + tmp).c_str(), &st) != 0) return 0;
    return rename_at_server(tmp, "target") == 0 ? st.st_ino : 0;
  });
  EXPECT_EQ(gone, 0) << "another client's renames";
}

}  // namespace
