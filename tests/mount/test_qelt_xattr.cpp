// Extended attributes and POSIX ACLs of a kernel-level mount against devcluster, through the
// kernel's xattr calls and the super block's handlers: "user." and "security." names with size
// queries, short buffers, missing names and the limits; other prefixes refused; ACLs read from
// the server on every permission check; and the mounts with the options off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cred.h"
#include "kernel/namei.h"
#include "kernel/posix_acl.h"
#include "kernel/xattr.h"
#include "source/fs/xattr.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

// The xattr form of an ACL, written by hand: le32 version 2, then le16 tag, le16 perm, le32 id.
struct acl_entry {
  u16 tag;
  u16 perm;
  // Holds a user's number in the ACL_USER entries; the entries that name nobody carry k_no_id.
  u32 id;
};
// The result is 4 bytes of version plus 8 for each entry, so five entries give 44 bytes, the
// length that later cases expect.
std::string acl_bytes(const std::vector<acl_entry>& entries) {
  std::string out;
  // Writes the low n bytes of v, lowest first, whatever the byte order of the host: le(2, 4) gives
  // 02 00 00 00.
  auto le = [&out](u64 v, int n) {
    for (int i = 0; i < n; i++) out.push_back((char)((v >> (8 * i)) & 0xff));
  };
  le(2, 4);
  for (const auto& e : entries) {
    le(e.tag, 2);
    le(e.perm, 2);
    le(e.id, 4);
  }
  return out;
}
// The id of entries that name nobody: owner, owning group, mask and others.
constexpr u32 k_no_id = 0xffffffffu;

// Sets the current task's ids for one scope.
struct as_user {
  kuid_t uid;
  kgid_t gid;
  // The initialisers save the old ids before the body overwrites them. Just the two file-system
  // ids change.
  as_user(u32 u, u32 g) : uid(current->fsuid), gid(current->fsgid) {
    current->fsuid = kuid_t{u};
    current->fsgid = kgid_t{g};
  }
  // Puts the ids back at the end of the scope, so the checks after an inner block run as the
  // original user again.
  ~as_user() {
    current->fsuid = uid;
    current->fsgid = gid;
  }
};

// Sets two views of one file side by side. The helpers here take a dentry and go through the
// kernel's calls, returning negative errnos; the fixture's get_xattr and set_xattr take the entry
// and work at the server, returning its own codes. Comparing them shows what the mount really
// stored.
struct QeltXattr : qelt_test::qelt_mount_test {
  void start(const std::vector<std::string>& cfg) { boot_and_mount("", cfg); }
  // Looks up a single name directly below the mount's root. The caller owns the reference returned
  // and gives it back with dput.
  struct dentry* look(const std::string& name) {
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
    EXPECT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_TRUE(d_really_is_positive(d));
    return d;
  }
  // A size of 0 passes a null buffer, which asks for the length alone and leaves value empty.
  // Otherwise value is cut to the bytes read on success; on an error it keeps size zero bytes.
  static long get(struct dentry* d, const std::string& name, std::string* value, size_t size) {
    value->assign(size, '\0');
    const long n = vfs_getxattr(&nop_mnt_idmap, d, name.c_str(), size ? value->data() : nullptr, size);
    if (n >= 0 && size) value->resize((size_t)n);
    return n;
  }
  // With flags 0 the value is created or replaced; XATTR_CREATE and XATTR_REPLACE each allow one
  // of the two.
  static int set(struct dentry* d, const std::string& name, const std::string& value, int flags = 0) {
    return vfs_setxattr(&nop_mnt_idmap, d, name.c_str(), value.data(), value.size(), flags);
  }
  static int rm(struct dentry* d, const std::string& name) { return vfs_removexattr(&nop_mnt_idmap, d, name.c_str()); }
  // Asks for the length first and then reads into a buffer of just that size. An error comes back
  // as text such as "error -34", so a comparison with the expected names fails and shows the
  // errno.
  static std::string list(struct dentry* d, long* size_query = nullptr) {
    const long need = vfs_listxattr(d, nullptr, 0);
    if (size_query) *size_query = need;
    std::string buf(need > 0 ? (size_t)need : 0, '\0');
    const long n = vfs_listxattr(d, buf.data(), buf.size());
    return n >= 0 ? buf.substr(0, (size_t)n) : "error " + std::to_string(n);
  }
};

// Mounts with both options on before each case, so the cases can use mnt and root at once.
struct QeltXattrAcl : QeltXattr {
  void SetUp() override { start({"enable_xattr = true", "enable_acl = true"}); }
};

// Takes two attributes through create, replace, read, list and removal, checking at the server
// under the full name, prefix included.
TEST_F(QeltXattrAcl, UserAndSecurityNamesKeepTheirPrefixOnTheServer) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "f", &file), 0u);
  struct dentry* d = look("f");
  ASSERT_EQ(set(d, "user.a", "xyz", XATTR_CREATE), 0);
  EXPECT_EQ(set(d, "user.a", "again", XATTR_CREATE), -EEXIST);
  EXPECT_EQ(set(d, "user.none", "v", XATTR_REPLACE), -ENODATA);
  // An empty value is still an attribute: reading it later gives length 0, not -ENODATA.
  ASSERT_EQ(set(d, "security.s", ""), 0);
  ASSERT_EQ(set(d, "user.a", "four", XATTR_REPLACE), 0);
  std::string v;
  EXPECT_EQ(get_xattr(file, "user.a", &v), 0u);
  EXPECT_EQ(v, "four");
  EXPECT_EQ(get_xattr(file, "security.s", &v), 0u);

  EXPECT_EQ(get(d, "user.a", &v, 0), 4);  // a size query
  EXPECT_EQ(get(d, "user.a", &v, 4), 4);
  EXPECT_EQ(v, "four");
  // The value has four bytes, so three are too few. An error is returned rather than a shortened
  // value.
  EXPECT_EQ(get(d, "user.a", &v, 3), -ERANGE);
  EXPECT_EQ(get(d, "security.s", &v, 8), 0);
  EXPECT_EQ(get(d, "user.missing", &v, 8), -ENODATA);
  // A size query does not hide that the name is missing.
  EXPECT_EQ(get(d, "user.missing", &v, 0), -ENODATA);

  long need = 0;
  // The length is given because the list contains NULs: "security.s" takes 10 + 1 bytes and
  // "user.a" 6 + 1, in all 18.
  EXPECT_EQ(list(d, &need), std::string("security.s\0user.a\0", 18));  // the server's order
  EXPECT_EQ(need, 18);
  // One byte less than the list needs.
  char small[17];
  EXPECT_EQ(vfs_listxattr(d, small, sizeof(small)), -ERANGE);

  EXPECT_EQ(rm(d, "user.a"), 0);
  EXPECT_EQ(rm(d, "user.a"), -ENODATA);
  // The server answers a missing attribute with 28, where the mount returns -ENODATA.
  EXPECT_EQ(get_xattr(file, "user.a", &v), 28u);
  EXPECT_EQ(list(d), std::string("security.s\0", 11));
  // A missing attribute is an answer, not a failure; a short buffer is one.
  EXPECT_TRUE(log_lines_with("failed to request remove xattr").empty()) << log_text();
  // The single line belongs to the three-byte read of user.a; the two reads of user.missing must
  // add none.
  EXPECT_EQ(log_lines_with("failed to getxattr").size(), 1u) << log_text();
  dput(d);
}

// Each limit is tried at its last good value and just beyond it. The same errno comes back whether
// the server's smaller limit or the kernel's larger one is hit, so callers see no difference.
TEST_F(QeltXattrAcl, NamesAndValuesAtTheirLimits) {
  ASSERT_EQ(mkfile(root, "f"), 0u);
  struct dentry* d = look("f");
  const std::string name245 = "user." + std::string(240, 'n');
  const std::string value60000(60000, 'v');
  std::string v;
  ASSERT_EQ(set(d, name245, value60000), 0);
  // The buffer is larger than the value, and the return is still the value's true length.
  EXPECT_EQ(get(d, name245, &v, 65536), 60000);
  EXPECT_EQ(v, value60000);
  // Longer names and values than the server takes, then than the kernel takes.
  EXPECT_EQ(set(d, name245 + "x", "v"), -ERANGE);
  EXPECT_EQ(set(d, "user." + std::string(251, 'n'), "v"), -ERANGE);
  // One byte over what the server takes; the next value is one byte over the kernel's 65536.
  EXPECT_EQ(set(d, "user.big", std::string(60001, 'v')), -E2BIG);
  EXPECT_EQ(set(d, "user.big", std::string(65537, 'v')), -E2BIG);
  // Neither refused set may leave an attribute behind.
  EXPECT_EQ(get(d, "user.big", &v, 8), -ENODATA);
  dput(d);
}

// The attribute set at the server makes the refusals meaningful: reading trusted.t fails with
// -EOPNOTSUPP although it exists, and the list still names it.
TEST_F(QeltXattrAcl, OtherPrefixesAreNotServed) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "f", &file), 0u);
  ASSERT_EQ(set_xattr(file, "trusted.t", "x"), 0u);  // there on the server all the same
  struct dentry* d = look("f");
  std::string v;
  // A prefix alone names nothing; names outside the two prefixes have no handler.
  const struct {
    const char* name;
    int want;
  } cases[] = {{"trusted.t", -EOPNOTSUPP}, {"system.other", -EOPNOTSUPP},
               {"os2.x", -EOPNOTSUPP},     {"plain", -EOPNOTSUPP},
               {"user.", -EINVAL},         {"security.", -EINVAL}};
  // Set, get and remove must all refuse a name with the same errno. The trace adds the name to a
  // failure's message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(d, c.name, "x"), c.want);
    EXPECT_EQ(get(d, c.name, &v, 8), c.want);
    EXPECT_EQ(rm(d, c.name), c.want);
  }
  EXPECT_EQ(list(d), std::string("trusted.t\0", 10));  // the server's list is passed on as it is
  dput(d);
}

TEST_F(QeltXattrAcl, DefaultAclIsStoredAsGivenAndReadBackFromTheServerEachTime) {
  owned_ei dir;
  ASSERT_EQ(mkdir(root, "d", &dir, 0755), 0u);
  struct dentry* d = look("d");
  struct inode* inode = d_inode(d);
  // The entries stand in the order that the kernel's ACL check demands. This also lets the bytes
  // read back be compared directly with those given.
  const std::string dflt = acl_bytes({{ACL_USER_OBJ, 7, k_no_id},
                                      {ACL_USER, 5, 1000},
                                      {ACL_GROUP_OBJ, 5, k_no_id},
                                      {ACL_MASK, 5, k_no_id},
                                      {ACL_OTHER, 0, k_no_id}});
  ASSERT_EQ(set(d, XATTR_NAME_POSIX_ACL_DEFAULT, dflt), 0);
  std::string v;
  EXPECT_EQ(get_xattr(dir, XATTR_NAME_POSIX_ACL_DEFAULT, &v), 0u);
  EXPECT_EQ(v, dflt);
  EXPECT_EQ(get(d, XATTR_NAME_POSIX_ACL_DEFAULT, &v, 256), (long)dflt.size());
  EXPECT_EQ(v, dflt);

  // Returns a counted reference, which posix_acl_release gives back.
  struct posix_acl* acl = get_inode_acl(inode, ACL_TYPE_DEFAULT);
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  EXPECT_EQ(acl->a_count, 5u);
  posix_acl_release(acl);
  // Nothing is cached: a change at the server shows at once.
  EXPECT_EQ(inode->i_default_acl, ACL_NOT_CACHED);
  // Changes the ACL behind the mount's back, from five entries to three, so a kept copy would show
  // up as the old count below.
  ASSERT_EQ(set_xattr(dir, XATTR_NAME_POSIX_ACL_DEFAULT,
                      acl_bytes({{ACL_USER_OBJ, 7, k_no_id}, {ACL_GROUP_OBJ, 5, k_no_id}, {ACL_OTHER, 5, k_no_id}})),
            0u);
  acl = get_inode_acl(inode, ACL_TYPE_DEFAULT);
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  EXPECT_EQ(acl->a_count, 3u);
  posix_acl_release(acl);

  // Malformed values are refused; an empty one and the removal of a missing one are no ACL.
  EXPECT_EQ(set(d, XATTR_NAME_POSIX_ACL_DEFAULT, dflt.substr(0, dflt.size() - 1)), -EINVAL);
  // Setting an empty value succeeds and removes the ACL, as the server's 28 on the next line
  // shows.
  EXPECT_EQ(set(d, XATTR_NAME_POSIX_ACL_DEFAULT, ""), 0);
  EXPECT_EQ(get_xattr(dir, XATTR_NAME_POSIX_ACL_DEFAULT, &v), 28u);
  // Removing an ACL that is already gone succeeds, unlike a "user." attribute, whose second
  // removal gives -ENODATA.
  EXPECT_EQ(rm(d, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
  // Having no ACL is a null pointer, not an error pointer.
  EXPECT_EQ(get_inode_acl(inode, ACL_TYPE_DEFAULT), nullptr);
  EXPECT_EQ(get(d, XATTR_NAME_POSIX_ACL_ACCESS, &v, 64), -ENODATA);
  dput(d);
}

// Mode 0640 gives others nothing, so any access that user 1000 gets here must come from the ACL
// entry naming that user.
TEST_F(QeltXattrAcl, PermissionChecksFollowTheServersAccessAcl) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "f", &file, 0, 0100640), 0u);
  struct dentry* d = look("f");
  struct inode* inode = d_inode(d);
  // Through the inode operation, which stores the ACL and leaves the mode alone.
  struct posix_acl* acl = posix_acl_from_xattr(&init_user_ns,
                                               acl_bytes({{ACL_USER_OBJ, 6, k_no_id},
                                                          {ACL_USER, 6, 1000},
                                                          {ACL_GROUP_OBJ, 4, k_no_id},
                                                          {ACL_MASK, 6, k_no_id},
                                                          {ACL_OTHER, 0, k_no_id}})
                                                   .data(),
                                               44);
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  // The operation does not take over the caller's reference, which is released on the next line.
  ASSERT_EQ(inode->i_op->set_acl(&nop_mnt_idmap, d, acl, ACL_TYPE_ACCESS), 0);
  posix_acl_release(acl);
  std::string v;
  EXPECT_EQ(get_xattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v), 0u);
  EXPECT_EQ(v.size(), 44u);
  {
    as_user u(1000, 1000);
    // The named entry grants 6 and the mask 6 leaves it whole, so both reading and writing pass.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, inode, MAY_READ | MAY_WRITE), 0);
  }
  {
    as_user u(1001, 1001);
    // User 1001 has no entry and falls to ACL_OTHER, which grants 0.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, inode, MAY_READ), -EACCES);
    // Reading the ACL is open; setting it is the owner's.
    EXPECT_EQ(get(d, XATTR_NAME_POSIX_ACL_ACCESS, &v, 64), 44);
    // v holds the ACL just read, so the value is well formed and -EPERM is about the caller. The
    // empty suffix is what the ACL handlers expect.
    EXPECT_EQ(qelt_xattr_set_acl(&qelt_xattr_acl_access_handler, &nop_mnt_idmap, d, inode, "", v.data(), v.size(), 0),
              -EPERM);
  }
  // Removed at the server: the next check asks again and refuses the named user.
  ASSERT_EQ(inode->i_op->set_acl(&nop_mnt_idmap, d, nullptr, ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(get_xattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v), 28u);
  EXPECT_EQ(inode->i_op->set_acl(&nop_mnt_idmap, d, nullptr, ACL_TYPE_ACCESS), 0);  // nothing to remove
  {
    as_user u(1000, 1000);
    // With the ACL gone only the mode bits count, and 0640 refuses the user who could read and
    // write before.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, inode, MAY_READ), -EACCES);
  }
  EXPECT_EQ(inode->i_op->set_acl(&nop_mnt_idmap, d, nullptr, 0x1234), -EOPNOTSUPP);
  // The get operation reports its error inside the pointer, hence the comparison with ERR_PTR.
  EXPECT_EQ(inode->i_op->get_inode_acl(inode, 0x1234, false), ERR_PTR<struct posix_acl>(-EOPNOTSUPP));
  // An ACL's name is complete in itself, so any text after it is refused, for both reading and
  // setting.
  EXPECT_EQ(qelt_xattr_get_acl(&qelt_xattr_acl_access_handler, d, inode, "x", nullptr, 0), -EINVAL);
  EXPECT_EQ(qelt_xattr_set_acl(&qelt_xattr_acl_default_handler, &nop_mnt_idmap, d, inode, "x", nullptr, 0, 0), -EINVAL);
  dput(d);
}

// Compares addresses, so it proves which tables and functions were installed rather than how they
// behave.
TEST_F(QeltXattrAcl, SuperBlockAndInodesCarryTheHandlersAndAclOperations) {
  EXPECT_EQ(mnt->mnt_sb->s_xattr, qelt_xattr_handlers);
  EXPECT_TRUE(mnt->mnt_sb->s_flags & SB_POSIXACL);
  const struct inode_operations* ops = d_inode(mnt->mnt_root)->i_op;
  EXPECT_EQ(ops->listxattr, qelt_ops_listxattr);
  EXPECT_EQ(ops->get_inode_acl, qelt_ops_get_acl);
  EXPECT_EQ(ops->set_acl, qelt_ops_set_acl);
}

// Replaces the inherited SetUp with an empty one, so each case mounts with its own options. start
// must be called before mnt is used.
struct QeltXattrOptions : QeltXattr {
  void SetUp() override {}
};

// Turning ACLs off must leave ordinary attributes working: the ACL names are refused while a
// "user." name is still stored and read.
TEST_F(QeltXattrOptions, XattrsWithoutAclsServeNoAclNames) {
  start({"enable_xattr = true"});
  EXPECT_EQ(mnt->mnt_sb->s_xattr, qelt_xattr_handlers_noacl);
  EXPECT_FALSE(mnt->mnt_sb->s_flags & SB_POSIXACL);
  // The mount's own root dentry is used without taking a reference, so no dput follows.
  struct dentry* d = mnt->mnt_root;
  EXPECT_EQ(d_inode(d)->i_op->listxattr, qelt_ops_listxattr);
  EXPECT_EQ(d_inode(d)->i_op->get_inode_acl, nullptr);
  std::string v;
  EXPECT_EQ(set(d, XATTR_NAME_POSIX_ACL_ACCESS, acl_bytes({{ACL_USER_OBJ, 7, k_no_id}})), -EOPNOTSUPP);
  EXPECT_EQ(get(d, XATTR_NAME_POSIX_ACL_DEFAULT, &v, 64), -EOPNOTSUPP);
  EXPECT_EQ(set(d, "user.ok", "1"), 0);
  EXPECT_EQ(get(d, "user.ok", &v, 8), 1);
}

// Without the option there is neither a handler table nor a list operation, so even a size query
// for the list is refused.
TEST_F(QeltXattrOptions, WithXattrsOffNothingIsServed) {
  start({});
  EXPECT_EQ(mnt->mnt_sb->s_xattr, nullptr);
  struct dentry* d = mnt->mnt_root;
  EXPECT_EQ(d_inode(d)->i_op->listxattr, nullptr);
  std::string v;
  EXPECT_EQ(set(d, "user.a", "1"), -EOPNOTSUPP);
  EXPECT_EQ(get(d, "user.a", &v, 8), -EOPNOTSUPP);
  EXPECT_EQ(vfs_listxattr(d, nullptr, 0), -EOPNOTSUPP);
}

}  // namespace
