// Names made, changed and removed through `mount -t qelt` by ordinary programs, as root and as an
// unprivileged user: mkdir -p, rmdir and rm -r, mknod of each type, chmod, chown, utimes, symlinks
// read back and followed, hard links, mv of files and directories, and the statuses a user sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "source/common/net/msg/op_code.h"
#include "source/common/storage/entry_info.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/run_as.h"

namespace {

// Expected strings and paths also spell this id out, such as "65534 fifo" and pub/u65534, so the
// constant and those texts have to change together.
const uid_t k_nobody = 65534;

// Each test gets its own cluster and one mount of it. Commands go through the mount with sh(),
// while server_has() and chunk_files() read the cluster's own stores. A test can thus tell what
// the client shows from what the server keeps. The directory pub, made last in SetUp, is the place
// where unprivileged users can create names.
struct QeltNameiMount : qelt_test::qelt_fuse_fixture<> {
  QeltNameiMount() { deadline_s = 40; }
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0001");
    write_client_conf({"cache_file_valid_ms = 300", "cache_dir_valid_ms = 300", "cache_inode_valid_ms = 300",
                       "mnt_wait_timeout_ms = 16000"});
    // Passing rc keeps sh() from checking the status itself, so the assertion below can stop the
    // set-up and print the daemon's log with the command's output.
    int rc = 0;
    const std::string out = sh("mount -t qelt qelt:/ $M -o cfg_file=" + conf + ",mnt_dest_path=" + mnt, &rc);
    ASSERT_EQ(rc, 0) << out << qeltd_log();
    // A directory every user may write in, as /tmp.
    sh("mkdir $M/pub && chmod 1777 $M/pub");
  }

  // A shell script as uid (gid the same) with M set to the mount; its output and error output.
  std::string sh(const std::string& script, int* rc = nullptr, uid_t uid = 0) {
    std::string out;
    const int r = qelt_test::run_as(uid, uid, {"/bin/sh", "-c", script + " 2>&1"}, &out,
                                    {"M=" + mnt, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    // Without rc the caller expects success: a non-zero status fails the test, but the script's
    // output is still returned and the test goes on. With rc the status is only handed over, so a
    // caller that passes it has to check the status or the message.
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, 0) << script << "\n" << out;
    return out;
  }
  // What the cluster keeps under a path of the mount, from its own namespace.
  bool server_has(const std::string& path, devcluster::meta_entry* out = nullptr) {
    // The walk starts at the root entry and looks each name up under the id found before it:
    // "pub/b/f2" goes root, pub, b, f2. The first get() also gives an empty path a result, the
    // root itself.
    std::string eid = ROOT_ENTRY_ID;
    devcluster::meta_entry e;
    if (!cl.space(1).store.get(eid, &e)) return false;
    std::istringstream parts(path);
    for (std::string name; std::getline(parts, name, '/');) {
      if (name.empty()) continue;
      if (cl.space(1).store.lookup(eid, name, &e) != 0) return false;
      eid = e.eid;
    }
    // Reached only when every part was found, so on a false return the caller's entry keeps its
    // earlier contents.
    if (out) *out = e;
    return true;
  }
  // The chunk files of an entry on every storage target.
  size_t chunk_files(const std::string& eid) {
    size_t n = 0;
    struct stat st;
    // Each target adds at most one, so the result is the number of targets holding a chunk file of
    // the entry, not the number of chunks. A failing stat counts as no file.
    for (u16 t : cl.space(1).targets->ids()) n += ::stat(cl.space(1).targets->path(t, eid).c_str(), &st) == 0;
    return n;
  }
};

TEST_F(QeltNameiMount, DirectoriesAreMadeAndRemovedAsRootAndAsAUser) {
  for (uid_t uid : {(uid_t)0, k_nobody}) {
    const std::string base = "$M/pub/u" + std::to_string(uid);
    SCOPED_TRACE(uid);
    // The second mkdir -p meets a finished tree and must still succeed, since sh() without rc
    // fails the test on any other status.
    sh("mkdir -p " + base + "/a/b/c && mkdir -p " + base + "/a/b/c", nullptr, uid);
    EXPECT_EQ(sh("ls " + base + "/a/b", nullptr, uid), "c\n");
    // Mode 755 is the 0777 that mkdir asks for less a umask of 022.
    EXPECT_EQ(sh("stat -c '%F %u %a' " + base + "/a/b/c", nullptr, uid), "directory " + std::to_string(uid) + " 755\n");
    int rc = 0;
    EXPECT_NE(sh("mkdir " + base + "/a", &rc, uid).find("File exists"), std::string::npos);
    EXPECT_NE(rc, 0);
    EXPECT_NE(sh("rmdir " + base + "/a", &rc, uid).find("Directory not empty"), std::string::npos);
    EXPECT_NE(rc, 0);
    EXPECT_NE(sh("rmdir " + base + "/nothing", &rc, uid).find("No such file"), std::string::npos);
    sh("rmdir " + base + "/a/b/c", nullptr, uid);
    // The same directory was listed with c in it a moment ago, so the empty output also shows that
    // the old listing is no longer served.
    EXPECT_EQ(sh("ls " + base + "/a/b", nullptr, uid), "");
    sh("mkdir -p " + base + "/a/x/y " + base + "/a/z && rm -r " + base + "/a", nullptr, uid);
    EXPECT_EQ(sh("ls " + base, nullptr, uid), "");
  }
  EXPECT_FALSE(server_has("pub/u0/a"));
  EXPECT_FALSE(server_has("pub/u65534/a"));
  int rc = 0;
  sh("mkdir -m 755 $M/priv");
  // priv belongs to root with mode 755, so another user has no write permission in it. The server
  // is asked as well, to show that no entry was made before the refusal.
  EXPECT_NE(sh("mkdir $M/priv/notmine", &rc, k_nobody).find("Permission denied"), std::string::npos);
  EXPECT_FALSE(server_has("priv/notmine"));
}

TEST_F(QeltNameiMount, MknodOfEachTypeAndTheirRemoval) {
  sh("mkfifo $M/pub/fifo && mknod $M/pub/chr c 1 3 && mknod $M/pub/blk b 7 0");
  // mknod(1) makes neither regular files nor sockets, hence Python. The single quotes are closed
  // around $M so that the shell expands it inside the Python text.
  sh("python3 -c 'import os, stat; os.mknod(\"'$M'/pub/reg\", 0o600 | stat.S_IFREG); "
     "os.mknod(\"'$M'/pub/sock\", 0o644 | stat.S_IFSOCK)'");
  EXPECT_EQ(sh("cd $M/pub && stat -c '%n %F %a' blk chr fifo reg sock"),
            "blk block special file 644\nchr character special file 644\nfifo fifo 644\n"
            "reg regular empty file 600\nsock socket 644\n");
  // stat prints the device numbers in hexadecimal; 1 and 3 look the same in either base.
  EXPECT_EQ(sh("stat -c '%t %T' $M/pub/chr"), "1 3\n");
  devcluster::meta_entry e;
  ASSERT_TRUE(server_has("pub/fifo", &e));
  // The mask keeps the file type bits, and 0010000 is the type of a fifo, so this holds whatever
  // the permissions are.
  EXPECT_EQ(e.mode & 0170000u, 0010000u);
  int rc = 0;
  // Making a device node needs a privilege even in a directory open to all. A fifo does not, so
  // the mkfifo that follows succeeds for the same user.
  EXPECT_NE(sh("mknod $M/pub/chr2 c 1 3", &rc, k_nobody).find("Operation not permitted"), std::string::npos);
  sh("mkfifo $M/pub/ufifo", nullptr, k_nobody);
  EXPECT_EQ(sh("stat -c '%u %F' $M/pub/ufifo"), "65534 fifo\n");
  // The sticky bit of pub (mode 1777) lets only the owner of the file, the owner of the directory
  // or root remove a name. Uid 1234 is none of these, although it may write in pub.
  EXPECT_NE(sh("rm $M/pub/ufifo", &rc, 1234).find("Operation not permitted"), std::string::npos);
  sh("rm $M/pub/ufifo", nullptr, k_nobody);
  sh("cd $M/pub && rm blk chr fifo reg sock");
  EXPECT_EQ(sh("ls $M/pub"), "");
  EXPECT_FALSE(server_has("pub/reg"));
}

TEST_F(QeltNameiMount, ModeOwnerAndTimesAreSetAtTheServer) {
  sh("python3 -c 'import os, stat; os.mknod(\"'$M'/pub/f\", 0o644 | stat.S_IFREG)'");
  sh("chmod 640 $M/pub/f && chown 1000:1001 $M/pub/f");
  EXPECT_EQ(sh("stat -c '%a %u %g' $M/pub/f"), "640 1000 1001\n");
  devcluster::meta_entry e;
  ASSERT_TRUE(server_has("pub/f", &e));
  EXPECT_EQ(e.mode & 07777u, 0640u);
  EXPECT_EQ(e.uid, 1000u);
  EXPECT_EQ(e.gid, 1001u);
  int rc = 0;
  // The file now belongs to uid 1000, so this user is neither its owner nor root and may change
  // neither owner nor mode.
  EXPECT_NE(sh("chown 65534 $M/pub/f", &rc, k_nobody).find("Operation not permitted"), std::string::npos);
  EXPECT_NE(sh("chmod 777 $M/pub/f", &rc, k_nobody).find("Operation not permitted"), std::string::npos);
  // Each touch sets one time only. The second must leave the modification time of the first alone,
  // which two different values make visible.
  sh("touch -c -m -d @1000000000 $M/pub/f && touch -c -a -d @1100000000 $M/pub/f");
  EXPECT_EQ(sh("stat -c '%Y %X' $M/pub/f"), "1000000000 1100000000\n");
  ASSERT_TRUE(server_has("pub/f", &e));
  EXPECT_EQ(e.mtime.sec, 1000000000);
  EXPECT_EQ(e.atime.sec, 1100000000);
  // Without times: both become the current time.
  sh("touch -c $M/pub/f");
  // The clock is read after the touch, so some time has passed; five seconds either way allow for
  // it.
  const long now = (long)time(nullptr);
  const std::string both = sh("stat -c '%Y %X' $M/pub/f");
  long m = 0, a = 0;
  ASSERT_EQ(sscanf(both.c_str(), "%ld %ld", &m, &a), 2);
  EXPECT_LE(std::labs(now - m), 5);
  EXPECT_LE(std::labs(now - a), 5);
  // The owner of a user's own file changes its mode; a directory's times follow a touch.
  sh("mkdir $M/pub/ud && chmod 700 $M/pub/ud && touch -c -d @1200000000 $M/pub/ud", nullptr, k_nobody);
  EXPECT_EQ(sh("stat -c '%a %Y' $M/pub/ud"), "700 1200000000\n");
}

TEST_F(QeltNameiMount, SymlinksAreReadBackAndFollowed) {
  sh("mkdir -p $M/pub/d/sub && mkdir $M/pub/d/sub/inner && ln -s sub $M/pub/d/ls && ln -s /etc/hostname $M/pub/abs");
  EXPECT_EQ(sh("readlink $M/pub/d/ls $M/pub/abs"), "sub\n/etc/hostname\n");
  // The trailing slash makes ls follow the link, and the relative target "sub" is resolved from
  // pub/d, where the link lies.
  EXPECT_EQ(sh("ls $M/pub/d/ls/"), "inner\n");
  EXPECT_EQ(sh("stat -c '%F %s %a' $M/pub/d/ls"), "symbolic link 3 777\n");
  sh("ln -s x $M/pub/one", nullptr, k_nobody);
  EXPECT_EQ(sh("readlink $M/pub/one; stat -c '%s %u' $M/pub/one"), "x\n1 65534\n");
  // Targets up to the limit: 4094 bytes come back whole, 4095 do not fit the reader's page.
  const std::string t4094 = std::string(4094, 'a');
  sh("ln -s " + t4094 + " $M/pub/long");
  EXPECT_EQ(sh("readlink $M/pub/long"), t4094 + "\n");
  int rc = 0;
  sh("ln -s " + std::string(4095, 'b') + " $M/pub/toolong");
  // The link itself is made and its size is shown, as stat does not read the target; only reading
  // it back fails. readlink stays silent about errors without -v, and the echo ends the script
  // with status 0, which sh() expects here.
  EXPECT_EQ(sh("stat -c %s $M/pub/toolong; readlink -v $M/pub/toolong || echo refused"),
            "4095\nreadlink: " + mnt + "/pub/toolong: File name too long\nrefused\n");
  EXPECT_NE(sh("ln -s y $M/pub/one", &rc).find("File exists"), std::string::npos);
  sh("rm $M/pub/one $M/pub/long $M/pub/abs $M/pub/d/ls && rm -f $M/pub/toolong");
  EXPECT_EQ(sh("ls $M/pub"), "d\n");
}

TEST_F(QeltNameiMount, HardLinksInOneDirectoryAndRefusedAcrossDirectories) {
  sh("mkdir $M/pub/a $M/pub/b && python3 -c 'import os, stat; os.mknod(\"'$M'/pub/a/f\", 0o644 | stat.S_IFREG)'");
  sh("ln $M/pub/a/f $M/pub/a/g");
  EXPECT_EQ(sh("stat -c '%h' $M/pub/a/f"), "2\n");
  // Equal inode numbers show that both names lead to one file rather than to a copy.
  EXPECT_EQ(sh("stat -c '%i' $M/pub/a/f"), sh("stat -c '%i' $M/pub/a/g"));
  int rc = 0;
  EXPECT_NE(sh("ln $M/pub/a/f $M/pub/b/h", &rc).find("Operation not permitted"), std::string::npos);
  EXPECT_FALSE(server_has("pub/b/h"));
  EXPECT_NE(sh("ln $M/pub/a/f $M/pub/a/g", &rc).find("File exists"), std::string::npos);
  sh("rm $M/pub/a/f");
  EXPECT_EQ(sh("stat -c '%h %F' $M/pub/a/g"), "1 regular empty file\n");
}

TEST_F(QeltNameiMount, MvOfFilesAndDirectoriesWithinAndAcrossDirectories) {
  sh("mkdir -p $M/pub/a/deep/er $M/pub/b && mkfifo $M/pub/a/f $M/pub/a/g $M/pub/b/old", nullptr, k_nobody);
  sh("mv $M/pub/a/f $M/pub/a/f2 && mv $M/pub/a/f2 $M/pub/b/", nullptr, k_nobody);
  EXPECT_EQ(sh("ls $M/pub/a; ls $M/pub/b", nullptr, k_nobody), "deep\ng\nf2\nold\n");
  EXPECT_FALSE(server_has("pub/a/f"));
  EXPECT_TRUE(server_has("pub/b/f2"));
  // Over an existing name: the old one is replaced.
  devcluster::meta_entry g;
  ASSERT_TRUE(server_has("pub/a/g", &g));
  sh("mv $M/pub/a/g $M/pub/b/old", nullptr, k_nobody);
  devcluster::meta_entry now;
  ASSERT_TRUE(server_has("pub/b/old", &now));
  // The name old now carries the id that g had, so the entry itself was moved and not copied into
  // the replaced one.
  EXPECT_EQ(now.eid, g.eid);
  EXPECT_EQ(sh("stat -c %i $M/pub/b/old", nullptr, k_nobody), sh("ls -i $M/pub/b | awk '$2==\"old\"{print $1}'"));
  // Directories, within and across, and the refusal of a move into its own subtree.
  sh("mv $M/pub/a/deep $M/pub/a/deep2 && mv $M/pub/a/deep2 $M/pub/b/", nullptr, k_nobody);
  EXPECT_EQ(sh("ls $M/pub/b/deep2", nullptr, k_nobody), "er\n");
  int rc = 0;
  EXPECT_NE(sh("mv $M/pub/b/deep2 $M/pub/b/deep2/er/", &rc, k_nobody).find("subdirectory of itself"),
            std::string::npos);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(server_has("pub/b/deep2/er"));
  // A directory over a non-empty one is refused; over an empty one it takes its place.
  sh("mkdir -p $M/pub/full/x $M/pub/empty", nullptr, k_nobody);
  // With -T the target is the new name itself. Without it mv would put deep2 inside full and
  // succeed.
  EXPECT_NE(sh("mv -T $M/pub/b/deep2 $M/pub/full", &rc, k_nobody).find("not empty"), std::string::npos);
  sh("mv -T $M/pub/b/deep2 $M/pub/empty", nullptr, k_nobody);
  EXPECT_EQ(sh("ls $M/pub/empty", nullptr, k_nobody), "er\n");
  EXPECT_NE(sh("mv $M/pub/nothing $M/pub/x", &rc, k_nobody).find("No such file"), std::string::npos);
}

TEST_F(QeltNameiMount, RenameOfAnEntryInUseEndsBusyAfterTheRetries) {
  sh("mkfifo $M/pub/f");
  auto& role = cl.space(1);
  role.fault_status(QELT_OP_RENAME, 9);
  int rc = 0;
  EXPECT_NE(sh("mv $M/pub/f $M/pub/g", &rc).find("Device or resource busy"), std::string::npos);
  EXPECT_NE(rc, 0);
  // The same mv works once the fault is gone, which also shows that the failed one left f under
  // its old name.
  role.clear_faults();
  sh("mv $M/pub/f $M/pub/g");
  EXPECT_TRUE(server_has("pub/g"));
}

TEST_F(QeltNameiMount, FilesAreCreatedTruncatedCopiedOverArchivedAndRemovedWhileOpen) {
  for (uid_t uid : {(uid_t)0, k_nobody}) {
    SCOPED_TRACE(uid);
    const std::string d = "$M/pub/f" + std::to_string(uid);
    sh("mkdir " + d + " && touch " + d + "/new && echo hello > " + d + "/f && cp /etc/passwd " + d + "/f", nullptr,
       uid);
    EXPECT_EQ(sh("stat -c '%s %u' " + d + "/new", nullptr, uid), "0 " + std::to_string(uid) + "\n");
    EXPECT_EQ(sh("cmp /etc/passwd " + d + "/f && echo same", nullptr, uid), "same\n");
    sh("truncate -s 1M " + d + "/f", nullptr, uid);
    EXPECT_EQ(sh("stat -c %s " + d + "/f", nullptr, uid), "1048576\n");
    // Cutting from 1048576 to 4 bytes must keep the start of the file, so cat gives the first four
    // bytes of /etc/passwd.
    sh("truncate -s 4 " + d + "/f", nullptr, uid);
    EXPECT_EQ(sh("cat " + d + "/f", nullptr, uid), sh("head -c 4 /etc/passwd"));
    int rc = 0;
    // Only "exist" is searched for, which matches both "File exists" and "existing file", as
    // shells word this refusal differently.
    EXPECT_NE(sh("set -o noclobber; echo x > " + d + "/new", &rc, uid).find("exist"), std::string::npos);
  }
  devcluster::meta_entry e;
  ASSERT_TRUE(server_has("pub/f0/f", &e));
  EXPECT_EQ(e.size, 4u);

  // tar into the mount and back out again.
  const std::string src = env->make_dir("tree");
  sh("mkdir -p " + src + "/a/b && echo one > " + src + "/a/one && head -c 300000 /dev/urandom > " + src +
     "/a/b/big && ln -s one " + src + "/a/link && chmod 640 " + src + "/a/one");
  sh("mkdir $M/pub/x && tar -C " + src + " -cf - . | tar -C $M/pub/x -xpf -");
  EXPECT_EQ(sh("diff -r --no-dereference " + src + " $M/pub/x && echo same"), "same\n");
  // Fields 1 and 6 of the listing are mode and name. Sorting removes the order in which each
  // tree's directories were read.
  EXPECT_EQ(sh("tar -C $M/pub/x -cf - . | tar -tvf - | awk '{print $1, $6}' | sort"),
            sh("tar -C " + src + " -cf - . | tar -tvf - | awk '{print $1, $6}' | sort"));

  // An open file's data stays readable after its name went; the entry goes at the last close.
  ASSERT_TRUE(server_has("pub/x/a/b/big", &e));
  EXPECT_GT(chunk_files(e.eid), 1u) << "300000 bytes span several chunks";
  // Descriptor 3 keeps the file open across the rm. The ls must print nothing, or its output would
  // precede "readable". The shell's exit is the last close.
  EXPECT_EQ(sh("exec 3< $M/pub/x/a/b/big; rm $M/pub/x/a/b/big; ls $M/pub/x/a/b; cat <&3 | cmp - " + src +
               "/a/b/big && echo readable"),
            "readable\n");
  EXPECT_FALSE(server_has("pub/x/a/b/big"));
  devcluster::meta_entry gone;
  // The id in e was taken before the rm, as no path leads to the entry any more. The removal may
  // finish after the shell has ended, so it is polled for.
  EXPECT_TRUE(qelt_test::wait_until([&] { return !cl.space(1).store.get(e.eid, &gone); }, std::chrono::seconds(10)))
      << "the entry lives on after the last close";
  EXPECT_EQ(chunk_files(e.eid), 0u);
  sh("rm -r $M/pub/x");
}

TEST_F(QeltNameiMount, RenameAcrossTwoProjectsIsRefused) {
  sh("mkdir $M/p1 $M/p2 && echo data > $M/p1/f");
  devcluster::meta_entry p1, p2;
  ASSERT_TRUE(server_has("p1", &p1));
  ASSERT_TRUE(server_has("p2", &p2));
  ASSERT_EQ(cl.quota_command("projquota " + p1.eid + " /p1 100 0"), "ok");
  ASSERT_EQ(cl.quota_command("projquota " + p2.eid + " /p2 100 0"), "ok");
  // The client learns the projects at its next quota sync; until then the name may go back and forth.
  const std::string out =
      sh("s=p1; d=p2; for i in $(seq 100); do if mv $M/$s/f $M/$d/f 2>$M/../mv.err; then t=$s; s=$d; d=$t; sleep 0.1; "
         "else cat $M/../mv.err; echo \"in $s\"; break; fi; done");
  // The loop swaps s and d after each successful mv, so on a failure s names the directory still
  // holding f. The error has to be this one: on a cross-device error mv would copy and delete
  // instead, and succeed.
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  // The last "in " is the one the loop printed, so "in p1" yields "p1" even if the error text
  // before it contains the same letters.
  const std::string in = out.substr(out.rfind("in ") + 3, 2);
  EXPECT_EQ(sh("cat $M/" + in + "/f"), "data\n");
  // Within one project a rename is an ordinary one.
  sh("mv $M/" + in + "/f $M/" + in + "/g && test -f $M/" + in + "/g");
}

}  // namespace
