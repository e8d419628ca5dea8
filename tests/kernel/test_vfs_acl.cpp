// Extended-attribute handlers and POSIX ACLs: names resolved to handlers, the xattr codec
// against bytes written by hand, validity, the mode an ACL stands for, chmod and create
// narrowing, and access checks by entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cred.h"
#include "kernel/host/task_request.h"
#include "kernel/posix_acl.h"
#include "kernel/slab.h"
#include "kernel/xattr.h"
#include "tests/kernel/vfs_fixture.h"

namespace {

// Plain copy of one ACL entry, so that expected lists can be written as literals and compared as
// vectors.
struct entry {
  short tag;
  unsigned short perm;
  u32 id;
};

// The caller owns the returned ACL and gives it back with posix_acl_release. Entries keep the
// order given, even an invalid one, which the validity test relies on.
struct posix_acl* make_acl(std::vector<entry> es) {
  struct posix_acl* acl = posix_acl_alloc((int)es.size(), GFP_KERNEL);
  for (size_t i = 0; i < es.size(); i++) {
    acl->a_entries[i].e_tag = es[i].tag;
    acl->a_entries[i].e_perm = es[i].perm;
    // This also sets the id of ACL_GROUP entries, since the user and group ids of an entry share
    // the same storage.
    acl->a_entries[i].e_uid.val = es[i].id;
  }
  return acl;
}

// Keeps the stored order, so a comparison also catches entries that were moved.
std::vector<entry> entries_of(const struct posix_acl* acl) {
  std::vector<entry> out;
  for (unsigned i = 0; i < acl->a_count; i++)
    out.push_back({acl->a_entries[i].e_tag, acl->a_entries[i].e_perm, acl->a_entries[i].e_uid.val});
  return out;
}

bool operator==(const entry& a, const entry& b) { return a.tag == b.tag && a.perm == b.perm && a.id == b.id; }

constexpr u32 U = 0xffffffff;  // ACL_UNDEFINED_ID

// user::rw-, user:1000:r--, group::r-x, mask::rwx, other::---
const unsigned char kBytes[] = {
    0x02, 0x00, 0x00, 0x00,                          // version 2
    0x01, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // ACL_USER_OBJ rw-
    0x02, 0x00, 0x04, 0x00, 0xe8, 0x03, 0x00, 0x00,  // ACL_USER 1000 r--
    0x04, 0x00, 0x05, 0x00, 0xff, 0xff, 0xff, 0xff,  // ACL_GROUP_OBJ r-x
    0x10, 0x00, 0x07, 0x00, 0xff, 0xff, 0xff, 0xff,  // ACL_MASK rwx
    0x20, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,  // ACL_OTHER ---
};
// The same ACL as kBytes in decoded form; the codec, validity, mode, chmod and create tests share
// it.
const std::vector<entry> kEntries = {
    {ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 5, U}, {ACL_MASK, 7, U}, {ACL_OTHER, 0, U}};

TEST(VfsAcl, XattrCodecMatchesHandWrittenBytesBothWays) {
  struct posix_acl* acl = posix_acl_from_xattr(&init_user_ns, kBytes, sizeof(kBytes));
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  EXPECT_EQ(entries_of(acl), kEntries);
  EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), 0);

  struct posix_acl* built = make_acl(kEntries);
  // A null buffer of size 0 asks only for the length: a 4-byte header and five entries of 8 bytes
  // make 44.
  EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, built, nullptr, 0), (int)sizeof(kBytes));
  // The four spare bytes show that the result is the length written and not the size of the
  // buffer.
  unsigned char out[sizeof(kBytes) + 4] = {};
  EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, built, out, sizeof(out)), (int)sizeof(kBytes));
  EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof(kBytes)),
            std::vector<unsigned char>(kBytes, kBytes + sizeof(kBytes)));
  // One byte too few, 43 for 44, must give an error and not a shortened value.
  EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, built, out, sizeof(kBytes) - 1), -ERANGE);
  posix_acl_release(acl);
  posix_acl_release(built);
}

TEST(VfsAcl, MalformedXattrValuesAreRefused) {
  // Well formed apart from the version, so nothing else can cause the refusal.
  const unsigned char v1[] = {0x01, 0, 0, 0, 0x01, 0, 0x06, 0, 0xff, 0xff, 0xff, 0xff};
  // Has 11 bytes, a header and 7 of the 8 bytes of an entry, so the size does not come out to
  // whole entries.
  const unsigned char short_entry[] = {0x02, 0, 0, 0, 0x01, 0, 0x06, 0, 0xff, 0xff, 0xff};
  const unsigned char bad_tag[] = {0x02, 0, 0, 0, 0x40, 0, 0x06, 0, 0xff, 0xff, 0xff, 0xff};
  // An ACL_USER entry has to name a user, but the id here is the undefined one.
  const unsigned char user_no_id[] = {0x02, 0, 0, 0, 0x02, 0, 0x06, 0, 0xff, 0xff, 0xff, 0xff};
  const unsigned char header_only[] = {0x02, 0, 0, 0};
  struct {
    const unsigned char* v;
    size_t size;
    // Errors are encoded in the pointer itself, so rows can be compared by pointer value, and as
    // no row yields a real ACL there is nothing to release. A header without entries, like an
    // empty value, gives null and not an error; three bytes are too short even for the header.
    struct posix_acl* want;
  } rows[] = {
      {v1, sizeof(v1), ERR_PTR<struct posix_acl>(-EOPNOTSUPP)},
      {short_entry, sizeof(short_entry), ERR_PTR<struct posix_acl>(-EINVAL)},
      {bad_tag, sizeof(bad_tag), ERR_PTR<struct posix_acl>(-EINVAL)},
      {user_no_id, sizeof(user_no_id), ERR_PTR<struct posix_acl>(-EINVAL)},
      {header_only, 3, ERR_PTR<struct posix_acl>(-EINVAL)},
      {header_only, sizeof(header_only), nullptr},
      {nullptr, 0, nullptr},
  };
  for (auto& r : rows) EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, r.v, r.size), r.want) << r.size;
}

TEST(VfsAcl, ValidityOfEntryOrders) {
  struct {
    std::vector<entry> es;
    int want;
  } rows[] = {
      {{{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}}, 0},
      {kEntries, 0},
      {{{ACL_USER_OBJ, 7, U}, {ACL_USER, 4, 5}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}}, -EINVAL},  // no mask
      {{{ACL_GROUP_OBJ, 5, U}, {ACL_USER_OBJ, 7, U}, {ACL_OTHER, 0, U}}, -EINVAL},                    // order
      {{{ACL_USER_OBJ, 8, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}}, -EINVAL},                    // perm bits
      {{{ACL_USER_OBJ, 7, U}, {ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}}, -EINVAL},
      {{{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}}, -EINVAL},  // no other
  };
  // A bad row breaks a single rule each time: a named user needs a mask, entries must be in tag
  // order, permissions must fit in three bits (8 does not), the owner entry may not repeat, and
  // the entry for others is required.
  for (auto& r : rows) {
    struct posix_acl* acl = make_acl(r.es);
    EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), r.want) << r.es.size();
    posix_acl_release(acl);
  }
}

TEST(VfsAcl, EquivModeAndChmodTables) {
  struct {
    std::vector<entry> es;
    umode_t mode_in;
    // 0 means that the mode bits express the whole ACL; 1 means it holds more, such as named
    // entries or a mask, that a mode cannot carry.
    int equiv;
    umode_t mode_out;
  } equiv[] = {
      {{{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 0, U}},
       S_IFREG | S_ISUID | 0777,
       0,
       S_IFREG | S_ISUID | 0640},
      {kEntries, S_IFREG, 1, S_IFREG | 0670},  // the mask stands for the group bits
      {{{ACL_USER_OBJ, 7, U}, {ACL_GROUP, 5, 9}, {ACL_GROUP_OBJ, 1, U}, {ACL_MASK, 5, U}, {ACL_OTHER, 1, U}},
       S_IFDIR,
       1,
       S_IFDIR | 0751},
  };
  for (auto& r : equiv) {
    struct posix_acl* acl = make_acl(r.es);
    umode_t mode = r.mode_in;
    // Only the nine permission bits are replaced: the first row goes in with 0777 and comes out
    // with 0640, its file type and set-user-ID bit kept. In the third row the mask 5 wins over the
    // owning group's 1, giving 0751.
    EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), r.equiv);
    EXPECT_EQ(mode, r.mode_out);
    posix_acl_release(acl);
  }

  struct {
    std::vector<entry> es;
    umode_t mode;
    std::vector<entry> want;
  } chmod[] = {
      {{{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 0, U}},
       0751,
       {{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 1, U}}},
      // With a mask, chmod's group bits go to the mask; named entries and the owning group keep theirs.
      {kEntries,
       0604,
       {{ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 5, U}, {ACL_MASK, 0, U}, {ACL_OTHER, 4, U}}},
  };
  for (auto& r : chmod) {
    struct posix_acl* acl = make_acl(r.es);
    // Takes a second reference to the same ACL and copies nothing, so any change made in place
    // would show through this pointer.
    struct posix_acl* original = posix_acl_dup(acl);
    // Puts a changed copy in acl and drops the reference passed in, so afterwards acl and original
    // are two objects, each needing its own release.
    ASSERT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, r.mode), 0);
    EXPECT_EQ(entries_of(acl), r.want);
    EXPECT_EQ(entries_of(original), r.es);  // the change is made on a copy
    posix_acl_release(acl);
    posix_acl_release(original);
  }
}

TEST(VfsAcl, CreateNarrowsTheDefaultAclByTheMode) {
  struct posix_acl* acl = make_acl(kEntries);
  umode_t mode = S_IFREG | 0640;
  // The result 1 says that the ACL must be stored, as its named user does not fit into a mode. The
  // mode's group bits narrow the mask, 7 & 4 = 4, while the owning group's entry stays at 5. The
  // ACL may be replaced, so its address is passed.
  EXPECT_EQ(__posix_acl_create(&acl, GFP_KERNEL, &mode), 1);
  EXPECT_EQ(
      entries_of(acl),
      (std::vector<entry>{
          {ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 5, U}, {ACL_MASK, 4, U}, {ACL_OTHER, 0, U}}));
  EXPECT_EQ(mode, S_IFREG | 0640);
  posix_acl_release(acl);
}

TEST(VfsAcl, AccessByEntryWithTheMaskApplied) {
  vfs_test::mounted m;
  struct inode* inode = vfs_test::make_inode(m.sb(), 500, S_IFREG | 0670);
  // Uid 10 is the owner and gid 20 the owning group; the rows below pick their caller to match one
  // entry after the other.
  inode->i_uid = kuid_t{10};
  inode->i_gid = kgid_t{20};
  // The mask of 6 cuts the named user's 7 down to 6, which is why uid 1000 may read and write but
  // not execute. Others have execute alone, so a caller wrongly passed on to that entry would be
  // let in where a group match has to refuse.
  struct posix_acl* acl = make_acl({{ACL_USER_OBJ, 6, U},
                                    {ACL_USER, 7, 1000},
                                    {ACL_GROUP_OBJ, 4, U},
                                    {ACL_GROUP, 6, 30},
                                    {ACL_MASK, 6, U},
                                    {ACL_OTHER, 1, U}});
  struct {
    uid_t uid;
    gid_t gid;
    int want;
    int ret;
  } rows[] = {
      {10, 1, MAY_READ | MAY_WRITE, 0},    // owner entry, no mask
      {10, 1, MAY_EXEC, -EACCES},          //
      {1000, 1, MAY_READ | MAY_WRITE, 0},  // named user within the mask
      {1000, 1, MAY_EXEC, -EACCES},        // named user's x masked off
      {2000, 20, MAY_READ, 0},             // owning group
      {2000, 30, MAY_WRITE, 0},            // named group
      {2000, 20, MAY_EXEC, -EACCES},       // a matching group without x: not other
      {2000, 1, MAY_EXEC, 0},              // other
  };
  for (auto& r : rows) {
    // The request makes this uid and gid the caller's identity for the check; each begin is paired
    // with an end, so no row runs with the identity of the one before.
    struct ktask_request req = {r.uid, r.gid, 1, 0, 022, 0, nullptr, nullptr};
    ktask_begin_request(&req);
    EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, inode, acl, r.want), r.ret) << r.uid << "/" << r.gid;
    ktask_end_request();
  }
  posix_acl_release(acl);
  iput(inode);
}

// Written by the recording handlers and reset before each row; flags identify the handler that was
// called, and the name is the part it was given.
int got_flags;
std::string got_name;
int record_get(const struct xattr_handler* h, struct dentry*, struct inode*, const char* name, void*, size_t) {
  got_flags = h->flags;
  got_name = name;
  return 0;
}
int record_set(const struct xattr_handler* h, struct mnt_idmap*, struct dentry*, struct inode*, const char* name,
               const void*, size_t, int) {
  got_flags = h->flags;
  got_name = name;
  return 0;
}
// With .name set, the whole attribute name must match and the handler is given an empty rest; with
// .prefix, it gets what follows the prefix, such as "color" from "user.color".
const struct xattr_handler acl_access = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS, .flags = ACL_TYPE_ACCESS, .get = record_get, .set = record_set};
const struct xattr_handler user = {.prefix = XATTR_USER_PREFIX, .flags = 1, .get = record_get, .set = record_set};
const struct xattr_handler trusted = {.prefix = XATTR_TRUSTED_PREFIX, .flags = 2, .get = record_get};
// The null pointer ends the list, as the lookup gets no count.
const struct xattr_handler* const handlers[] = {&acl_access, &user, &trusted, nullptr};

TEST(VfsXattr, NamesGoToTheirHandlerAndNamespacesKeepTheirRules) {
  vfs_test::mounted m;
  m.sb()->s_xattr = handlers;
  struct dentry* file = vfs_test::add_child(m.root(), "f", 700, S_IFREG | 0644);
  struct dentry* link = vfs_test::add_child(m.root(), "l", 701, S_IFLNK | 0777);
  // With mode 0644 this leaves uid 2000 able to read but not to write, which the refused
  // "user.color" row depends on.
  d_inode(file)->i_uid = kuid_t{1000};
  struct {
    struct dentry* d;
    uid_t uid;
    const char* name;
    bool write;
    int ret;
    // Zero flags with an empty rest mean that no handler was reached: the call was refused before
    // it got that far.
    int flags;
    const char* rest;
  } rows[] = {
      {file, 1000, "user.color", true, 0, 1, "color"},
      {file, 1000, XATTR_NAME_POSIX_ACL_ACCESS, false, 0, ACL_TYPE_ACCESS, ""},
      {file, 1000, "user.", false, -EINVAL, 0, ""},                         // a prefix alone
      {file, 1000, "system.posix_acl_accessX", false, -EOPNOTSUPP, 0, ""},  // not the exact name
      {file, 1000, "os2.x", false, -EOPNOTSUPP, 0, ""},
      {file, 2000, "user.color", true, -EACCES, 0, ""},                // not writable by others
      {file, 2000, XATTR_NAME_POSIX_ACL_ACCESS, true, -EPERM, 0, ""},  // ACLs are the owner's
      {link, 1000, "user.color", false, -ENODATA, 0, ""},              // user.* only on files, dirs
      {file, 1000, "trusted.x", false, -ENODATA, 0, ""},               // trusted.* for root only
      {file, 0, "trusted.x", false, 0, 2, "x"},
  };
  for (auto& r : rows) {
    struct ktask_request req = {r.uid, r.uid, 1, 0, 022, 0, nullptr, nullptr};
    ktask_begin_request(&req);
    got_flags = 0;
    got_name = "";
    // Reading with a null buffer of size 0 only asks for the length, and record_get answers 0, so
    // success is 0 for reads and writes alike and one column of expected results serves both.
    int ret = r.write ? vfs_setxattr(&nop_mnt_idmap, r.d, r.name, "v", 1, 0)
                      : (int)vfs_getxattr(&nop_mnt_idmap, r.d, r.name, nullptr, 0);
    EXPECT_EQ(ret, r.ret) << r.name << " by " << r.uid;
    EXPECT_EQ(got_flags, r.flags) << r.name;
    EXPECT_EQ(got_name, r.rest) << r.name;
    ktask_end_request();
  }
  dput(file);
  dput(link);
  m.sb()->s_xattr = nullptr;
}

}  // namespace
