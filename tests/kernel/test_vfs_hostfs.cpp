// The namespace calls over the host's own file system: lookups relative to held directories,
// mkdir, create, chown, open, read and write, listing, statfs, getattr, rename, unlink and rmdir
// in a scratch directory, with links never followed, changes made behind the cache noticed, no
// descriptor kept for what nobody holds, each mount namespace resolved on its own, and the
// credentials a task works with overridden and put back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "kernel/cred.h"
#include "kernel/namei.h"
#include "kernel/stat.h"
#include "kernel/statfs.h"

namespace {

// Gives a test its own host directory and removes the whole tree at the end. Declared first in a
// test, it is destroyed after the test's other locals.
struct scratch {
  std::string dir;
  scratch() {
    char tmpl[] = "/tmp/qelt-hostfs-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~scratch() { EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0); }
};

// The directory actor is a plain function pointer and its lambda can't capture, so the names are
// gathered in a global.
std::set<std::string> g_seen;

// lookup_one_len must run with the parent's inode locked. The result is a referenced dentry, which
// the caller puts, or an error pointer, which must not be put.
struct dentry* lookup_locked(struct dentry* parent, const char* name) {
  inode_lock(d_inode(parent));
  struct dentry* d = lookup_one_len(name, parent, (int)strlen(name));
  inode_unlock(d_inode(parent));
  return d;
}

TEST(VfsHostFs, CacheTreeIsBuiltUsedAndRemovedThroughTheVfs) {
  scratch s;
  struct path top;
  ASSERT_EQ(kern_path(s.dir.c_str(), LOOKUP_DIRECTORY, &top), 0);
  struct inode* dir = d_inode(top.dentry);

  // mkdir 0700 and hand it to another owner, as the client cache does for a user's directory.
  inode_lock(dir);
  // A missing name gives a negative dentry, not an error. The lock is held from the lookup through
  // vfs_mkdir, so no other caller that locks the directory can create the name in between.
  struct dentry* udir = lookup_one_len("03e8", top.dentry, 4);
  ASSERT_FALSE(IS_ERR(udir));
  EXPECT_TRUE(d_really_is_negative(udir));
  ASSERT_EQ(vfs_mkdir(&nop_mnt_idmap, dir, udir, 0700), 0);
  inode_unlock(dir);
  struct stat st;
  // Asks the host directly, so the check doesn't depend on what the cache believes.
  ASSERT_EQ(stat((s.dir + "/03e8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  bool root = geteuid() == 0;
  if (root) {
    struct iattr ia = {};
    // Only the fields named in ia_valid are applied; the mode stays as it was.
    ia.ia_valid = ATTR_UID | ATTR_GID;
    ia.ia_uid = kuid_t{1000};
    ia.ia_gid = kgid_t{1000};
    // A change of attributes needs the lock of the inode being changed, where creating or removing
    // a name needs the parent's.
    inode_lock(d_inode(udir));
    EXPECT_EQ(notify_change(&nop_mnt_idmap, udir, &ia, nullptr), 0);
    inode_unlock(d_inode(udir));
    ASSERT_EQ(stat((s.dir + "/03e8").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    // The cached inode has to follow the change, since permission checks read the owner from it.
    EXPECT_EQ(d_inode(udir)->i_uid.val, 1000u);
  }

  // create 0600, write, read back.
  inode_lock(d_inode(udir));
  struct dentry* copy = lookup_one_len("eid", udir, 3);
  ASSERT_FALSE(IS_ERR(copy));
  ASSERT_EQ(vfs_create(&nop_mnt_idmap, d_inode(udir), copy, 0600, true), 0);
  inode_unlock(d_inode(udir));
  ASSERT_EQ(stat((s.dir + "/03e8/eid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct path cp = {top.mnt, copy};
  struct file* f = dentry_open(&cp, O_RDWR, current_cred());
  ASSERT_FALSE(IS_ERR(f));
  loff_t pos = 0;
  EXPECT_EQ(kernel_write(f, "chunk-data", 10, &pos), 10);
  char back[16] = {};
  // The write advanced pos to 10, so without this reset the read would start at the end of the
  // file.
  pos = 0;
  // Asks for 16 bytes and gets the 10 that exist. The zeroed rest of back ends the string for the
  // comparison below.
  EXPECT_EQ(kernel_read(f, back, sizeof(back), &pos), 10);
  EXPECT_STREQ(back, "chunk-data");
  fput(f);

  // List the user directory.
  struct path up = {top.mnt, udir};
  struct file* d = dentry_open(&up, O_RDONLY, current_cred());
  ASSERT_FALSE(IS_ERR(d));
  g_seen.clear();
  struct dir_context ctx = {[](struct dir_context*, const char* name, int len, loff_t, u64, unsigned type) -> bool {
                              g_seen.insert(std::string(name, len) + (type == DT_REG ? ":f" : ":d"));
                              return true;
                            },
                            0};
  EXPECT_EQ(iterate_dir(d, &ctx), 0);
  // A set is compared because a host file system may list entries in any order.
  EXPECT_EQ(g_seen, (std::set<std::string>{".:d", "..:d", "eid:f"}));
  fput(d);

  struct kstatfs sfs;
  EXPECT_EQ(vfs_statfs(&up, &sfs), 0);
  EXPECT_GT(sfs.f_blocks, 0u);

  // rmdir of a directory that is not empty fails; unlink, then rmdir.
  inode_lock(dir);
  // The file eid is still inside. The lock is on the parent of the name being removed, so it moves
  // to udir for the unlink and back to dir for the final rmdir.
  EXPECT_EQ(vfs_rmdir(&nop_mnt_idmap, dir, udir), -ENOTEMPTY);
  inode_unlock(dir);
  inode_lock(d_inode(udir));
  EXPECT_EQ(vfs_unlink(&nop_mnt_idmap, d_inode(udir), copy, nullptr), 0);
  inode_unlock(d_inode(udir));
  // The dentry is still held, so it stays valid after the unlink and just loses its inode.
  EXPECT_TRUE(d_really_is_negative(copy));
  dput(copy);
  inode_lock(dir);
  EXPECT_EQ(vfs_rmdir(&nop_mnt_idmap, dir, udir), 0);
  inode_unlock(dir);
  dput(udir);
  EXPECT_NE(stat((s.dir + "/03e8").c_str(), &st), 0);
  path_put(&top);
}

TEST(VfsHostFs, LinksAreNotFollowedAndChangesBehindTheCacheAreSeen) {
  scratch s;
  ASSERT_EQ(mkdir((s.dir + "/real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((s.dir + "/real").c_str(), (s.dir + "/link").c_str()), 0);
  struct path p;
  // A link in the middle of a path is not walked through, so it fails as something that is not a
  // directory.
  EXPECT_EQ(kern_path((s.dir + "/link/x").c_str(), 0, &p), -ENOTDIR);
  // LOOKUP_FOLLOW makes no difference: the last component stays a link and so fails
  // LOOKUP_DIRECTORY. Without that flag, the next call returns the link itself.
  EXPECT_EQ(kern_path((s.dir + "/link").c_str(), LOOKUP_DIRECTORY | LOOKUP_FOLLOW, &p), -ENOTDIR);
  ASSERT_EQ(kern_path((s.dir + "/link").c_str(), 0, &p), 0);
  EXPECT_TRUE(S_ISLNK(d_inode(p.dentry)->i_mode));
  path_put(&p);
  EXPECT_EQ(kern_path((s.dir + "/missing").c_str(), 0, &p), -ENOENT);
  // Only absolute paths are accepted. A failed kern_path leaves nothing in p to put.
  EXPECT_EQ(kern_path("relative/path", 0, &p), -EINVAL);

  struct path top;
  ASSERT_EQ(kern_path(s.dir.c_str(), LOOKUP_DIRECTORY, &top), 0);
  struct dentry* real = lookup_locked(top.dentry, "real");
  ASSERT_FALSE(IS_ERR(real));
  EXPECT_TRUE(d_is_dir(real));
  dput(real);
  // Replaced behind the cache: the cached dentry is not trusted, the new file is found.
  ASSERT_EQ(rmdir((s.dir + "/real").c_str()), 0);
  int fd = open((s.dir + "/real").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  real = lookup_locked(top.dentry, "real");
  ASSERT_FALSE(IS_ERR(real));
  EXPECT_TRUE(d_is_reg(real));
  dput(real);
  // Names that would step out of the parent or span several components are refused before any
  // lookup.
  EXPECT_EQ(lookup_locked(top.dentry, ".."), ERR_PTR<struct dentry>(-EACCES));
  EXPECT_EQ(lookup_locked(top.dentry, "a/b"), ERR_PTR<struct dentry>(-EACCES));
  path_put(&top);
}

// The count includes the dot entries and the descriptor of the listing itself. These are the same
// on each call, so only the difference between two counts means something.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

struct dentry* child(const struct path& dir, const char* name) {
  return lookup_locked(dir.dentry, name);
}

TEST(VfsHostFs, RenameGetattrAndOpensOfSwappedNames) {
  scratch s;
  ASSERT_EQ(mkdir((s.dir + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s.dir + "/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s.dir + "/b/in").c_str(), 0755), 0);
  struct path top;
  ASSERT_EQ(kern_path(s.dir.c_str(), LOOKUP_DIRECTORY, &top), 0);
  struct dentry* a = child(top, "a");
  struct dentry* b = child(top, "b");
  ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));

  // getattr gives the host's own device and inode number.
  struct path ap = {top.mnt, a};
  struct kstat ks;
  ASSERT_EQ(vfs_getattr(&ap, &ks, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT), 0);
  struct stat st;
  ASSERT_EQ(stat((s.dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(ks.dev, st.st_dev);
  EXPECT_EQ(ks.ino, st.st_ino);
  EXPECT_TRUE(S_ISDIR(ks.mode));

  // a into b as "in": refused without replacing; as "moved" it goes, and the dentry follows.
  struct dentry* trap = lock_rename(top.dentry, b);
  EXPECT_EQ(trap, b);
  struct dentry* in = lookup_one_len("in", b, 2);
  struct dentry* moved = lookup_one_len("moved", b, 5);
  ASSERT_TRUE(!IS_ERR(in) && !IS_ERR(moved));
  struct renamedata rd = {&nop_mnt_idmap, d_inode(top.dentry), a, &nop_mnt_idmap, d_inode(b), in,
                          nullptr,        RENAME_NOREPLACE};
  // The name "in" exists, and RENAME_NOREPLACE turns that into an error. The same request then
  // works with "moved", whose dentry is negative.
  EXPECT_EQ(vfs_rename(&rd), -EEXIST);
  rd.new_dentry = moved;
  EXPECT_EQ(vfs_rename(&rd), 0);
  unlock_rename(top.dentry, b);
  EXPECT_EQ(a->d_parent, b);
  EXPECT_EQ(stat((s.dir + "/a").c_str(), &st), -1);
  EXPECT_EQ(stat((s.dir + "/b/moved").c_str(), &st), 0);
  // st was refilled from the new path, while ks dates from before the rename, so equal numbers
  // show that the same directory moved.
  EXPECT_EQ(st.st_ino, ks.ino);
  for (auto* d : {in, moved, a}) dput(d);

  // A name given to a fifo after the lookup: the open neither blocks nor opens the fifo.
  int fd = open((s.dir + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct dentry* f = child(top, "f");
  ASSERT_TRUE(!IS_ERR(f) && d_is_reg(f));
  ASSERT_EQ(unlink((s.dir + "/f").c_str()), 0);
  ASSERT_EQ(mkfifo((s.dir + "/f").c_str(), 0666), 0);
  struct path fp = {top.mnt, f};
  // The dentry still describes the regular file that was unlinked, so the open reports it as
  // stale.
  EXPECT_EQ(dentry_open(&fp, O_RDONLY, current_cred()), ERR_PTR<struct file>(-ESTALE));
  dput(f);
  dput(b);
  path_put(&top);
}

TEST(VfsHostFs, NothingUnheldKeepsADescriptor) {
  scratch s;
  for (int i = 0; i < 50; i++) ASSERT_EQ(mkdir((s.dir + "/d" + std::to_string(i)).c_str(), 0755), 0);
  struct path top;
  ASSERT_EQ(kern_path(s.dir.c_str(), LOOKUP_DIRECTORY, &top), 0);
  // Taken after top was resolved, so whatever top itself holds open is in both counts.
  const int before = open_fds();
  for (int i = 0; i < 50; i++) {
    const std::string n = "d" + std::to_string(i);
    struct dentry* d = child(top, n.c_str());
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_TRUE(d_is_dir(d));
    dput(d);
  }
  EXPECT_EQ(open_fds(), before);
  path_put(&top);
}

TEST(VfsHostFs, EachMountNamespaceResolvesItsOwnMounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  scratch s;
  ASSERT_EQ(mkdir((s.dir + "/m").c_str(), 0755), 0);
  struct path p;
  ASSERT_EQ(kern_path((s.dir + "/m").c_str(), LOOKUP_DIRECTORY, &p), 0);  // this namespace's mount first
  path_put(&p);
  // The start values mean "not set up" and "not found". A thread that returns early leaves ok at
  // 0, which is reported apart from a failed lookup.
  int in_own = 1, ok = 0;
  // unshare changes only the calling thread's namespace, so the main thread keeps its own. Making
  // the mounts private first stops the tmpfs from spreading back there.
  std::thread t([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qelt-hostfs", (s.dir + "/m").c_str(), "tmpfs", 0, nullptr) != 0)
      return;
    ok = 1;
    close(open((s.dir + "/m/only-here").c_str(), O_CREAT | O_WRONLY, 0600));
    struct path q;
    in_own = kern_path((s.dir + "/m/only-here").c_str(), 0, &q);
    // The path is let go before the unmount, and MNT_DETACH detaches the mount even if something
    // still uses it.
    if (!in_own) path_put(&q);
    umount2((s.dir + "/m").c_str(), MNT_DETACH);
  });
  // The plain ints may be read only after the join.
  t.join();
  ASSERT_TRUE(ok) << "no mount namespace of a thread's own here";
  EXPECT_EQ(in_own, 0);
  // Here the mount point is still the empty directory beneath the tmpfs, so the file made on the
  // tmpfs doesn't exist.
  EXPECT_EQ(kern_path((s.dir + "/m/only-here").c_str(), 0, &p), -ENOENT);
}

TEST(VfsHostFs, OverriddenCredentialsHoldUntilReverted) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  scratch s;
  // mkdtemp makes the directory 0700. With 0755 another user can search it but not write, so the
  // refusals below come from the missing write permission.
  ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
  struct path top;
  ASSERT_EQ(kern_path(s.dir.c_str(), LOOKUP_DIRECTORY, &top), 0);
  // Copies the credentials before the ids change, so root_cred keeps the original ones.
  struct cred* root_cred = prepare_creds();
  const kuid_t uid = current->fsuid;
  const kgid_t gid = current->fsgid;
  current->fsuid = kuid_t{1000};
  current->fsgid = kgid_t{1000};
  // Returns the lookup's or the mkdir's error. The lock is dropped on both paths, and the dentry
  // is put only if there is one.
  auto mkdir_as_caller = [&](const char* name) {
    inode_lock(d_inode(top.dentry));
    struct dentry* d = lookup_one_len(name, top.dentry, (int)strlen(name));
    int r = IS_ERR(d) ? (int)PTR_ERR(d) : vfs_mkdir(&nop_mnt_idmap, d_inode(top.dentry), d, 0700);
    inode_unlock(d_inode(top.dentry));
    if (!IS_ERR(d)) dput(d);
    return r;
  };
  EXPECT_EQ(mkdir_as_caller("u"), -EACCES);
  // override_creds returns the credentials it replaced, and exactly these have to go back through
  // revert_creds.
  const struct cred* old = override_creds(root_cred);
  EXPECT_EQ(current_fsuid().val, uid.val);
  EXPECT_EQ(mkdir_as_caller("r"), 0);
  revert_creds(old);
  EXPECT_EQ(current_fsuid().val, 1000u);
  EXPECT_EQ(current_fsgid().val, 1000u);
  // The first attempt made nothing, so a second refusal of the same name shows that the override
  // left no rights behind.
  EXPECT_EQ(mkdir_as_caller("u"), -EACCES);
  // The ids belong to the thread, which goes on to run other tests, so they are put back by hand.
  current->fsuid = uid;
  current->fsgid = gid;
  put_cred(root_cred);
  path_put(&top);
}

}  // namespace
