// devcluster's metadata servers through the client's message code: creates and removals with
// their statuses, lookup with intents, rename over a target, hard links, attributes, listing
// cookies under concurrent creates, xattrs, versions, find owner, the sequence numbers of the
// metadata mirror group and the answers kept by them, and the mgrs' mirror group members.
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "devcluster/dc_acl.h"
#include "devcluster/dc_meta_store.h"
#include "source/common/lib/codec_lists.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "tests/cluster/dc_fixture.h"

namespace qelt_test {
namespace {

using DcNamespace = dc_cluster_test;

TEST_F(DcNamespace, CreateStatAndRemoveWithTheirStatuses) {
  owned_ei dir, file, again;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  EXPECT_EQ(dir.ei.entry_type, (u32)ENTRY_TYPE_DIR);
  EXPECT_EQ(dir.peid, "qecf");
  EXPECT_EQ(dir.ei.owner_id, 1u);
  EXPECT_EQ(dir.ei.flags, ENTRY_INFO_FLAG_OWNER_GROUP);
  struct entry_id_u32 id;
  EXPECT_EQ(convert_entry_id_to_u32(dir.eid.c_str(), &id), 0) << dir.eid;
  EXPECT_NE(id.first, 0u);
  EXPECT_EQ(mkdir(root, "d"), 7u);
  ASSERT_EQ(mkfile(dir, "f", &file), 0u);
  EXPECT_NE(file.eid, dir.eid);
  EXPECT_EQ(mkfile(dir, "f"), 7u);

  struct stat_data sd;
  std::string parent;
  ASSERT_EQ(stat(file, &sd, &parent), 0u);
  EXPECT_EQ(parent, dir.eid);
  EXPECT_EQ(sd.mode, 0100644u);
  EXPECT_EQ(sd.nlink, 1u);
  EXPECT_EQ(sd.size, 0u);
  ASSERT_EQ(stat(dir, &sd), 0u);
  EXPECT_EQ(sd.nlink, 2u);

  EXPECT_EQ(rmdir(root, "d"), 13u);
  EXPECT_EQ(unlink(dir, "f"), 0u);
  EXPECT_EQ(unlink(dir, "f"), 8u);
  EXPECT_EQ(stat(file, &sd), 8u);
  EXPECT_EQ(rmdir(root, "d"), 0u);
  EXPECT_EQ(rmdir(root, "d"), 8u);
}

TEST_F(DcNamespace, ADirectorysChunkSizeXattrSetsItsNewFilesChunkSize) {
  // Values that are no power of two in range, or no number, leave the cluster's 65536.
  const struct {
    const char* value;
    u32 chunk;
  } rows[] = {{"262144", 262144},   {"4096", 4096},  {"67108864", 67108864}, {"3000", 65536},
              {"134217728", 65536}, {"2048", 65536}, {"256k", 65536},        {"", 65536}};
  int n = 0;
  for (const auto& row : rows) {
    owned_ei dir;
    const std::string d = "d" + std::to_string(n++);
    ASSERT_EQ(mkdir(root, d, &dir), 0u);
    ASSERT_EQ(cl.space(1).store.xattr_set(dir.eid, "user.devcluster.chunk_size", row.value, 0), 0u);
    struct lookup_resp_msg r;
    ASSERT_TRUE(lookup(dir, "f", LOOKUP_INTENT_CREATE | LOOKUP_INTENT_OPEN, &r, CHUNK_OPEN_WRITE));
    ASSERT_EQ(r.create_status, 0u) << row.value;
    EXPECT_EQ(r.pattern_hdr.type, 1u);
    EXPECT_EQ(r.pattern_hdr.stripe_size, row.chunk) << row.value;
    std::string fh(r.fh_id.str, r.fh_id.len);
    owned_ei f(r.entry);
    EXPECT_EQ(close(f, fh), 0u);
  }
}

// A directory's pattern, chunk size and default ACL together shape a file made by a create
// lookup and by a create, and the new file's stat in the lookup's reply is that of an empty file.
TEST_F(DcNamespace, ADirectorysXattrsTogetherShapeItsNewFiles) {
  // The default ACL u::rwx,u:1234:rw-,g::r-x,m::rwx,o::--- (version 2; tag, perm, id per entry).
  auto acl_entry = [](u16 tag, u16 perm, u32 id) {
    std::string e(8, '\0');
    e[0] = (char)tag, e[1] = (char)(tag >> 8), e[2] = (char)perm, e[3] = (char)(perm >> 8);
    for (int i = 0; i < 4; i++) e[4 + i] = (char)(id >> (8 * i));
    return e;
  };
  const std::string deflt = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 7, ~0u) + acl_entry(0x02, 6, 1234) +
                            acl_entry(0x04, 5, ~0u) + acl_entry(0x10, 7, ~0u) + acl_entry(0x20, 0, ~0u);
  auto& store = cl.space(1).store;
  owned_ei shaped, plain;
  ASSERT_EQ(mkdir(root, "shaped", &shaped), 0u);
  ASSERT_EQ(mkdir(root, "plain", &plain), 0u);
  ASSERT_EQ(store.xattr_set(shaped.eid, "user.devcluster.pattern", "mirror", 0), 0u);
  ASSERT_EQ(store.xattr_set(shaped.eid, "user.devcluster.chunk_size", "262144", 0), 0u);
  ASSERT_EQ(store.xattr_set(shaped.eid, devcluster::ACL_DEFAULT_NAME, deflt, 0), 0u);
  ASSERT_EQ(store.xattr_set(plain.eid, "user.other", "x", 0), 0u);
  std::vector<std::string> got;
  store.xattrs_get(shaped.eid, {"user.devcluster.chunk_size", "user.none", "user.devcluster.pattern"}, &got);
  EXPECT_EQ(got, (std::vector<std::string>{"262144", "", "mirror"}));

  const struct {
    const owned_ei* dir;
    u32 type, chunk;
    bool acl;
  } rows[] = {{&shaped, 2, 262144, true}, {&plain, 1, 65536, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chunk);
    struct lookup_resp_msg r;
    ASSERT_TRUE(lookup(*row.dir, "f", LOOKUP_INTENT_CREATE | LOOKUP_INTENT_OPEN, &r, CHUNK_OPEN_WRITE, 0100666));
    ASSERT_EQ(r.create_status, 0u);
    EXPECT_EQ(r.pattern_hdr.type, row.type);
    EXPECT_EQ(r.pattern_hdr.stripe_size, row.chunk);
    ASSERT_TRUE(r.result_flags & LOOKUP_RESP_STAT);
    EXPECT_EQ(r.stat.size, 0u);
    EXPECT_EQ(r.stat.blocks, 0u);
    owned_ei f(r.entry);
    EXPECT_EQ(close(f, std::string(r.fh_id.str, r.fh_id.len)), 0u);
    owned_ei g;
    ASSERT_EQ(mkfile(*row.dir, "g", &g), 0u);
    for (const owned_ei* e : {&f, &g}) {
      devcluster::meta_entry me;
      ASSERT_TRUE(store.get(e->eid, &me));
      EXPECT_EQ(me.stripe_type, row.type);
      EXPECT_EQ(me.chunk_size, row.chunk);
      std::string access;
      EXPECT_EQ(store.xattr_get(e->eid, devcluster::ACL_ACCESS_NAME, &access) == 0, row.acl);
    }
  }
}

TEST_F(DcNamespace, BadNamesAreRefusedAndNothingIsMade) {
  struct {
    std::string name;
    u32 status;
  } rows[] = {{"a/b", 20}, {".", 20}, {"..", 20}, {"", 20}, {std::string(256, 'n'), 51}, {std::string("a\0b", 3), 20}};
  for (const auto& r : rows) {
    EXPECT_EQ(mkdir(root, r.name), r.status) << r.name.size();
    EXPECT_EQ(mkfile(root, r.name), r.status) << r.name.size();
  }
  EXPECT_EQ(mkdir(root, std::string(255, 'n')), 0u);
  std::vector<std::string> names;
  u64 next = 0;
  ASSERT_EQ(list(root, 0, 100, &names, &next), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", std::string(255, 'n')}));
  // An entry id that is not one is refused before the namespace is asked.
  owned_ei bogus = root;
  bogus.eid = "../../etc";
  bogus.ei.eid = bogus.eid.c_str();
  EXPECT_EQ(mkdir(bogus, "x"), 20u);
}

TEST_F(DcNamespace, LookupWithIntents) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "a", &file), 0u);
  struct lookup_resp_msg r;

  ASSERT_TRUE(lookup(root, "missing", 0, &r));
  EXPECT_EQ(r.lookup_status, 8u);
  EXPECT_EQ(r.result_flags & LOOKUP_RESP_STAT, 0u);

  ASSERT_TRUE(lookup(root, "a", 0, &r));
  EXPECT_EQ(r.lookup_status, 0u);
  ASSERT_TRUE(r.result_flags & LOOKUP_RESP_STAT);
  EXPECT_EQ(r.stat_status, 0u);
  EXPECT_EQ(std::string(r.entry.eid), file.eid);

  // Create of a new name: the lookup status says it was not there, the create says it is now.
  ASSERT_TRUE(lookup(root, "b", LOOKUP_INTENT_CREATE | LOOKUP_INTENT_OPEN, &r, CHUNK_OPEN_WRITE));
  EXPECT_EQ(r.lookup_status, 8u);
  ASSERT_TRUE(r.result_flags & LOOKUP_RESP_CREATE);
  EXPECT_EQ(r.create_status, 0u);
  ASSERT_TRUE(r.result_flags & LOOKUP_RESP_OPEN);
  EXPECT_EQ(r.open_status, 0u);
  std::string fh(r.fh_id.str, r.fh_id.len);
  owned_ei b(r.entry);
  EXPECT_NE(fh.find(b.eid), std::string::npos);
  EXPECT_EQ(r.pattern_hdr.type, 1u);
  EXPECT_EQ(r.pattern_hdr.stripe_size, 65536u);
  EXPECT_STREQ(r.path_info.str, b.eid.c_str());
  EXPECT_EQ(close(b, fh), 0u);

  // Non-exclusive create of an existing name opens it; exclusive gives 7.
  ASSERT_TRUE(lookup(root, "b", LOOKUP_INTENT_CREATE, &r));
  EXPECT_EQ(r.lookup_status, 0u);
  EXPECT_EQ(r.create_status, 0u);
  ASSERT_TRUE(lookup(root, "b", LOOKUP_INTENT_CREATE | LOOKUP_INTENT_EXCLUSIVE, &r));
  EXPECT_EQ(r.create_status, 7u);

  // Revalidation: 0 for the entry the name holds, nonzero for another.
  ASSERT_TRUE(lookup(root, "a", LOOKUP_INTENT_REVALIDATE, &r, 0, 0100644, &file));
  ASSERT_TRUE(r.result_flags & LOOKUP_RESP_REVALIDATE);
  EXPECT_EQ(r.revalidate_result, 0u);
  ASSERT_TRUE(lookup(root, "a", LOOKUP_INTENT_REVALIDATE, &r, 0, 0100644, &b));
  EXPECT_NE(r.revalidate_result, 0u);

  ASSERT_TRUE(lookup(root, "a", LOOKUP_INTENT_RO_OPEN, &r));
  ASSERT_TRUE(r.result_flags & LOOKUP_RESP_RO_OPEN);
  EXPECT_EQ(std::string(r.fh_id.str, r.fh_id.len), "3E9#" + file.eid);
}

TEST_F(DcNamespace, RenameAcrossDirectoriesReplacesAsPosixDoes) {
  owned_ei d1, d2, a, b, sub, full;
  ASSERT_EQ(mkdir(root, "d1", &d1), 0u);
  ASSERT_EQ(mkdir(root, "d2", &d2), 0u);
  ASSERT_EQ(mkfile(d1, "a", &a), 0u);
  ASSERT_EQ(mkfile(d2, "b", &b), 0u);
  ASSERT_EQ(mkdir(d1, "sub", &sub), 0u);
  ASSERT_EQ(mkdir(d2, "full", &full), 0u);
  ASSERT_EQ(mkfile(full, "x"), 0u);

  EXPECT_EQ(rename(d1, "a", d2, "b"), 0u);  // a file over a file
  struct lookup_resp_msg r;
  ASSERT_TRUE(lookup(d2, "b", 0, &r));
  EXPECT_EQ(std::string(r.entry.eid), a.eid);
  struct stat_data sd;
  EXPECT_EQ(stat(b, &sd), 8u);  // the replaced file had no other name
  ASSERT_TRUE(lookup(d1, "a", 0, &r));
  EXPECT_EQ(r.lookup_status, 8u);

  EXPECT_EQ(rename(d1, "sub", d2, "b"), 12u);     // a directory over a file
  EXPECT_EQ(rename(d2, "b", d2, "full"), 9u);     // a file over a directory
  EXPECT_EQ(rename(d1, "sub", d2, "full"), 13u);  // over a directory that is not empty
  EXPECT_EQ(rename(root, "d1", d1, "x"), 20u);    // into itself
  EXPECT_EQ(rename(d1, "sub", d2, "sub2"), 0u);   // a directory to another parent
  ASSERT_EQ(stat(d1, &sd), 0u);
  EXPECT_EQ(sd.nlink, 2u);
  ASSERT_EQ(stat(d2, &sd), 0u);
  EXPECT_EQ(sd.nlink, 4u);  // full and sub2
  EXPECT_EQ(rename(d2, "nothing", d1, "y"), 8u);
}

// In a sticky directory only the entry's owner, the directory's owner and root remove or replace
// a name; a missing name is 8 there and elsewhere, whoever asks.
TEST_F(DcNamespace, AStickyDirectoryKeepsTheNamesOfOthers) {
  owned_ei pub, open_dir;
  ASSERT_EQ(mkdir(root, "pub", &pub, 01777), 0u);
  ASSERT_EQ(mkdir(root, "open", &open_dir, 0777), 0u);
  mds.uid = 1000;
  for (const char* n : {"mine", "kept"}) {
    ASSERT_EQ(mkfile(pub, n), 0u);
    ASSERT_EQ(mkfile(open_dir, n), 0u);
  }
  mds.uid = 2000;
  ASSERT_EQ(mkfile(pub, "theirs"), 0u);
  EXPECT_EQ(unlink(pub, "mine"), 24u);
  EXPECT_EQ(rename(pub, "mine", pub, "moved"), 24u);
  EXPECT_EQ(rename(pub, "theirs", pub, "kept"), 24u);  // over another's name
  EXPECT_EQ(unlink(pub, "missing"), 8u);
  EXPECT_EQ(rename(pub, "missing", pub, "kept"), 8u);
  EXPECT_EQ(unlink(open_dir, "missing"), 8u);
  EXPECT_EQ(unlink(open_dir, "mine"), 0u);
  EXPECT_EQ(rename(open_dir, "kept", pub, "theirs2"), 0u);
  EXPECT_EQ(unlink(pub, "theirs"), 0u);  // its own
  mds.uid = 1000;
  EXPECT_EQ(rename(pub, "mine", pub, "kept"), 0u);
  mds.uid = 0;
  EXPECT_EQ(unlink(pub, "kept"), 0u);
}

TEST_F(DcNamespace, HardLinksCountNames) {
  owned_ei f, d;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  EXPECT_EQ(link(f, d, "g"), 0u);
  EXPECT_EQ(link(f, d, "g"), 7u);
  EXPECT_EQ(link(d, root, "dlink"), 24u);
  struct stat_data sd;
  ASSERT_EQ(stat(f, &sd), 0u);
  EXPECT_EQ(sd.nlink, 2u);
  EXPECT_EQ(unlink(root, "f"), 0u);
  ASSERT_EQ(stat(f, &sd), 0u);
  EXPECT_EQ(sd.nlink, 1u);
  EXPECT_EQ(unlink(d, "g"), 0u);
  EXPECT_EQ(stat(f, &sd), 8u);
}

TEST_F(DcNamespace, SetAttrByMaskAndAccessFromTheHeaderUid) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  auto setattr = [&](u32 mask, u32 mode, u32 uid, u32 gid, s64 mtime) {
    struct set_attr_msg m = {};
    msg_init(&m.base, QELT_OP_SET_ATTR, &set_attr_msg_ops);
    m.base.feature_flags = 0x18;
    m.mask = mask;
    m.mode = mode;
    m.uid = uid;
    m.gid = gid;
    m.mtime_sec = mtime;
    m.entry = f.ei;
    return status_call(&m.base, QELT_OP_SET_ATTR_RESP);
  };
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE | SET_ATTR_MASK_MTIME, 0600, 0, 0, 1234), 0u);
  struct stat_data sd;
  ASSERT_EQ(stat(f, &sd), 0u);
  EXPECT_EQ(sd.mode, 0100600u);
  EXPECT_EQ(sd.mtime_sec, 1234);
  EXPECT_EQ(setattr(SET_ATTR_MASK_UID | SET_ATTR_MASK_GID, 0, 500, 600, 0), 0u);
  ASSERT_EQ(stat(f, &sd), 0u);
  EXPECT_EQ(sd.uid, 500u);
  EXPECT_EQ(sd.gid, 600u);
  EXPECT_EQ(sd.mode, 0100600u);

  mds.uid = 501;  // not the owner
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 0777, 0, 0, 0), 24u);
  EXPECT_EQ(setattr(SET_ATTR_MASK_UID, 0, 501, 0, 0), 24u);
  u32 st = 0;
  EXPECT_EQ(open(f, CHUNK_OPEN_READ, &st), "");
  EXPECT_EQ(st, 24u);
  mds.uid = 500;  // the owner
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 0640, 0, 0, 0), 0u);
  EXPECT_NE(open(f, CHUNK_OPEN_READ, &st), "");
  EXPECT_EQ(setattr(SET_ATTR_MASK_UID, 0, 0, 0, 0), 24u);  // only root gives a file away

  // A writer that is not the owner may drop the set-id bits (its write kills them), nothing more.
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 06666, 0, 0, 0), 0u);
  mds.uid = 501;
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 06664, 0, 0, 0), 24u);  // another bit with them
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 02666, 0, 0, 0), 0u);
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 06666, 0, 0, 0), 24u);  // one put back
  mds.uid = 500;
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 02644, 0, 0, 0), 0u);
  mds.uid = 501;
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 0644, 0, 0, 0), 24u);  // no write permission
  // The owner opens and truncates the file whatever its mode bits say; others do not.
  mds.uid = 500;
  EXPECT_EQ(setattr(SET_ATTR_MASK_MODE, 0, 0, 0, 0), 0u);
  EXPECT_NE(open(f, CHUNK_OPEN_RDWR, &st), "");
  EXPECT_EQ(truncate(f, 10), 0u);
  mds.uid = 501;
  EXPECT_EQ(open(f, CHUNK_OPEN_READ, &st), "");
  EXPECT_EQ(st, 24u);
  EXPECT_EQ(truncate(f, 0), 24u);
}

TEST_F(DcNamespace, ListCookiesStayStableUnderConcurrentCreates) {
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  std::set<std::string> before;
  for (int i = 0; i < 60; i++) {
    ASSERT_EQ(mkfile(d, "f" + std::to_string(i)), 0u);
    before.insert("f" + std::to_string(i));
  }
  std::atomic<bool> stop{false};
  std::thread creator([&] {
    dc_wire_client other;
    ASSERT_TRUE(other.connect(cl.desc().mdss[1].port));
    for (int i = 0; !stop && i < 200; i++) {
      struct chunk_mk_msg m = {};
      msg_init(&m.base, QELT_OP_MK_FILE, &chunk_mk_msg_ops);
      m.base.feature_flags = 0xa0;
      m.mode = 0100644;
      m.parent = d.ei;
      std::string n = "new" + std::to_string(i);
      m.name = {n.c_str(), (u32)n.size()};
      struct chunk_mk_resp_msg r = {};
      msg_init(&r.base, QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops);
      ASSERT_TRUE(other.call(&m.base, &r.base, QELT_OP_MK_FILE_RESP));
    }
  });
  std::vector<std::string> seen;
  u64 off = 0;
  for (int batch = 0; batch < 1000; batch++) {
    std::vector<std::string> names;
    u64 next = 0;
    ASSERT_EQ(list(d, off, 7, &names, &next), 0u);
    seen.insert(seen.end(), names.begin(), names.end());
    if (names.size() < 7) break;  // fewer than asked: the end
    EXPECT_GT(next, off);
    off = next;
  }
  stop = true;
  creator.join();
  std::multiset<std::string> all(seen.begin(), seen.end());
  for (const std::string& n : before) EXPECT_EQ(all.count(n), 1u) << n;
  for (const std::string& n : all) EXPECT_EQ(all.count(n), 1u) << n;
}

// A listing begins with "." (the directory) and ".." (its parent) at offsets of their own, so a
// listing resumed from any offset it handed out goes on after that entry: none twice, none lost.
TEST_F(DcNamespace, AListingBeginsWithDotAndDotDotAndResumesFromEveryOffset) {
  owned_ei d, sub;
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  ASSERT_EQ(mkdir(d, "sub", &sub), 0u);
  for (int i = 0; i < 5; i++) ASSERT_EQ(mkfile(d, "f" + std::to_string(i)), 0u);
  const std::vector<std::string> want = {".", "..", "sub", "f0", "f1", "f2", "f3", "f4"};

  // The first batch, byte for byte after the header: the next offset, the offsets list (total
  // length with its 8 header bytes, count, s64 each), the status, the types, the ids, the names.
  std::vector<std::string> names;
  u64 next = 0;
  ASSERT_EQ(list(d, 0, 3, &names, &next), 0u);
  const u64 sub_off = next;
  std::vector<char> p;
  auto u32le = [&](u32 v) {
    for (int i = 0; i < 4; i++) p.push_back((char)(v >> (8 * i)));
  };
  auto u64le = [&](u64 v) {
    for (int i = 0; i < 8; i++) p.push_back((char)(v >> (8 * i)));
  };
  auto texts = [&](const std::vector<std::string>& t) {
    size_t n = 0;
    for (const std::string& s : t) n += s.size() + 1;
    u32le((u32)(8 + n));
    u32le((u32)t.size());
    for (const std::string& s : t) p.insert(p.end(), s.c_str(), s.c_str() + s.size() + 1);
  };
  u64le(sub_off);
  u32le(8 + 24), u32le(3), u64le(1), u64le(2), u64le(sub_off);
  u32le(0);
  u32le(8 + 3), u32le(3), p.push_back(1), p.push_back(1), p.push_back(1);
  texts({d.eid, root.eid, sub.eid});
  texts({".", "..", "sub"});
  ASSERT_GE(mds.last.size(), 40u);
  EXPECT_EQ(std::vector<char>(mds.last.begin() + 40, mds.last.end()), p);
  EXPECT_GT(sub_off, 2u);

  // Every batch size reads the same listing; a resume after each entry reads the rest.
  for (u32 max : {1u, 2u, 3u, 1000u}) {
    std::vector<std::string> seen;
    u64 off = 0;
    for (int batch = 0; batch < 20; batch++) {
      names.clear();
      ASSERT_EQ(list(d, off, max, &names, &next), 0u);
      seen.insert(seen.end(), names.begin(), names.end());
      if (names.size() < max) break;
      off = next;
    }
    EXPECT_EQ(seen, want) << max;
  }
  u64 off = 0;
  for (size_t i = 0; i < want.size(); i++) {
    names.clear();
    ASSERT_EQ(list(d, off, 1, &names, &next), 0u);
    ASSERT_EQ(names, std::vector<std::string>{want[i]}) << i;
    std::vector<std::string> rest;
    u64 n2 = 0;
    ASSERT_EQ(list(d, next, 1000, &rest, &n2), 0u);
    EXPECT_EQ(rest, std::vector<std::string>(want.begin() + (long)i + 1, want.end())) << "resumed after " << want[i];
    off = next;
  }
  // The root's ".." is the root itself.
  names.clear();
  ASSERT_EQ(list(root, 0, 2, &names, &next), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
}

TEST_F(DcNamespace, XattrsAndVersions) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::string v;
  EXPECT_EQ(get_xattr(f, "user.a", &v), 28u);
  EXPECT_EQ(set_xattr(f, "user.a", std::string("v\0w", 3)), 0u);
  EXPECT_EQ(set_xattr(f, "user.a", "x", 1), 7u);   // create only
  EXPECT_EQ(set_xattr(f, "user.b", "x", 2), 28u);  // replace only
  EXPECT_EQ(set_xattr(f, "user.e", ""), 0u);
  ASSERT_EQ(get_xattr(f, "user.a", &v), 0u);
  EXPECT_EQ(v, std::string("v\0w", 3));
  EXPECT_EQ(set_xattr(f, std::string(256, 'x'), "v"), 27u);
  EXPECT_EQ(set_xattr(f, "user.big", std::string(65537, 'v')), 41u);

  struct list_xattr_msg lm = {};
  msg_init(&lm.base, QELT_OP_LIST_XATTR, &list_xattr_msg_ops);
  lm.entry = f.ei;
  struct list_xattr_resp_msg lr = {};
  msg_init(&lr.base, QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops);
  ASSERT_TRUE(mds.call(&lm.base, &lr.base, QELT_OP_LIST_XATTR_RESP));
  EXPECT_EQ(lr.status, 0u);
  EXPECT_EQ(std::string(lr.names.start, lr.names_len), std::string("user.a\0user.e\0", 14));

  struct rm_xattr_msg rm = {};
  msg_init(&rm.base, QELT_OP_RM_XATTR, &rm_xattr_msg_ops);
  rm.entry = f.ei;
  rm.name = {"user.a", 6};
  EXPECT_EQ(status_call(&rm.base, QELT_OP_RM_XATTR_RESP), 0u);
  EXPECT_EQ(status_call(&rm.base, QELT_OP_RM_XATTR_RESP), 28u);

  u64 v0 = version(f);
  std::string fh = open(f, CHUNK_OPEN_WRITE);
  ASSERT_NE(fh, "");
  EXPECT_EQ(close(f, fh, 0), 0u);  // the handle wrote
  EXPECT_EQ(version(f), v0 + 1);
  fh = open(f, CHUNK_OPEN_READ);
  EXPECT_EQ(close(f, fh), 0u);  // it did not
  EXPECT_EQ(version(f), v0 + 1);
  struct bump_file_ver_msg bm = {};
  msg_init(&bm.base, QELT_OP_BUMP_FILE_VER, &bump_file_ver_msg_ops);
  bm.entry = f.ei;
  EXPECT_EQ(status_call(&bm.base, QELT_OP_BUMP_FILE_VER_RESP), 0u);
  EXPECT_EQ(version(f), v0 + 2);
}

TEST_F(DcNamespace, FindOwnerAndEntryInfoOfTheRoot) {
  owned_ei a, b, c;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  ASSERT_EQ(mkfile(b, "c", &c), 0u);
  auto find = [&](const char* path, u32 depth, owned_ei* out) {
    struct find_owner_msg m = {};
    msg_init(&m.base, QELT_OP_FIND_OWNER, &find_owner_msg_ops);
    m.num_components = depth;
    m.start = root.ei;
    m.path = {path, (u32)strlen(path)};
    struct find_owner_resp_msg r = {};
    msg_init(&r.base, QELT_OP_FIND_OWNER_RESP, &find_owner_resp_msg_ops);
    if (!mds.call(&m.base, &r.base, QELT_OP_FIND_OWNER_RESP)) return ~0u;
    if (r.result == 0) {
      out->set(r.entry);
      EXPECT_EQ(r.num_resolved, depth);
    }
    return r.result;
  };
  owned_ei got;
  ASSERT_EQ(find("/a//b/c/", 3, &got), 0u);
  EXPECT_EQ(got.eid, c.eid);
  EXPECT_EQ(got.peid, b.eid);
  EXPECT_EQ(got.name, "c");
  EXPECT_EQ(find("/a/x", 2, &got), 8u);
  EXPECT_EQ(find("/a/b/c/d", 4, &got), 12u);

  struct get_entry_info_msg m = {};
  msg_init(&m.base, QELT_OP_GET_ENTRY_INFO, &get_entry_info_msg_ops);
  m.base.feature_flags = 2;
  m.entry = root.ei;
  struct get_entry_info_resp_msg r = {};
  msg_init(&r.base, QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops);
  ASSERT_TRUE(mds.call(&m.base, &r.base, QELT_OP_GET_ENTRY_INFO_RESP));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.pattern_hdr.type, 1u);
}

// A numbered mkdir of name (a literal) under parent, for the metadata mirror group.
struct dir_mk_msg numbered_mkdir(const owned_ei& parent, const char* name) {
  struct dir_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
  m.base.feature_flags = 0x40;
  m.base.flagsB = MSG_FLAGSB_SEQ;
  m.mode = 0755;
  m.parent = parent.ei;
  m.name = {name, (u32)strlen(name)};
  return m;
}

TEST_F(DcNamespace, SequencedRequestsGetABaseThenCarryNumbers) {
  struct dir_mk_msg m = numbered_mkdir(root, "s");
  u64 base = 0;
  EXPECT_EQ(mds.generic_code(&m.base, &base), 2);
  EXPECT_GT(base, 0u);
  ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));  // a 4009 ends the connection for the client
  m.base.seq = base + 1;
  struct dir_mk_resp_msg r = {};
  msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
  ASSERT_TRUE(mds.call(&m.base, &r.base, QELT_OP_MKDIR_RESP));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(cl.space(1).seq_max, base + 1);

  EXPECT_EQ(cl.command("mds 2 seq54 on"), 0);
  m.name = {"t", 1};
  m.base.seq = base + 2;
  ASSERT_TRUE(mds.call(&m.base, &r.base, QELT_OP_MKDIR_RESP));
  EXPECT_EQ(r.status, 54u);  // the group's members share the switch
  EXPECT_EQ(cl.command("mds 1 seq54 off"), 0);
}

TEST_F(DcNamespace, ChosenStatusesForChosenOps) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  for (u32 code : {2u, 3u, 6u, 9u, 14u, 42u}) {
    ASSERT_EQ(cl.command("mds 1 status 2007 " + std::to_string(code) + " 1"), 0);
    EXPECT_EQ(unlink(root, "f"), code);
    ASSERT_EQ(cl.command("mds 1 status 2059 " + std::to_string(code) + " 1"), 0);
    struct lookup_resp_msg r;
    ASSERT_TRUE(lookup(root, "f", 0, &r));
    EXPECT_EQ(r.lookup_status, code);
    ASSERT_EQ(cl.command("mds 1 status 3001 " + std::to_string(code) + " 1"), 0);
    u32 st = 0;
    EXPECT_EQ(open(f, CHUNK_OPEN_READ, &st), "");
    EXPECT_EQ(st, code);
  }
  ASSERT_EQ(cl.command("mds 2 status 0 9"), 0);  // every op, until cleared
  struct stat_data sd;
  EXPECT_EQ(stat(f, &sd), 9u);
  ASSERT_EQ(cl.command("mds 1 clear"), 0);
  EXPECT_EQ(stat(f, &sd), 0u);
  EXPECT_EQ(unlink(root, "f"), 0u);  // nothing was removed by the failed ones
  EXPECT_EQ(cl.command("mds 1 status 2007 55"), -1);
}

// A number already answered (its answer lost and the request sent again, maybe to the group's
// other member after a failover) gets its first answer and is not run a second time.
TEST_F(DcNamespace, AResentNumberGetsItsFirstAnswerFromEitherMember) {
  struct dir_mk_msg m = numbered_mkdir(root, "again");
  u64 base = 0;
  ASSERT_EQ(mds.generic_code(&m.base, &base), 2);
  ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
  dc_wire_client other;
  ASSERT_TRUE(other.connect(cl.desc().mdss[1].port));
  m.base.seq = base + 1;
  struct dir_mk_resp_msg r = {};
  for (dc_wire_client* c : {&mds, &mds, &other}) {
    msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
    ASSERT_TRUE(c->call(&m.base, &r.base, QELT_OP_MKDIR_RESP));
    EXPECT_EQ(r.status, 0u);  // never "Entry exists already"
  }
  // A new number runs it again.
  m.base.seq = base + 2;
  msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
  ASSERT_TRUE(other.call(&m.base, &r.base, QELT_OP_MKDIR_RESP));
  EXPECT_EQ(r.status, 7u);
}

// The kept answers outlive a stop of the program: a request applied just before the stop and
// sent again after the start on the same data directory gets its first answer, from either member.
TEST(DcRestartAnswers, AResentNumberGetsItsFirstAnswerAfterARestart) {
  const std::string dir = ::testing::TempDir() + "dc-answers-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  struct T : dc_cluster_test {
    void TestBody() override {}
  };
  auto mkdir_status = [](dc_wire_client& c, const owned_ei& root, u64 seq) {
    struct dir_mk_msg m = numbered_mkdir(root, "once");
    m.base.seq = seq;
    struct dir_mk_resp_msg r = {};
    msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
    return c.call(&m.base, &r.base, QELT_OP_MKDIR_RESP) ? r.status : ~0u;
  };
  u64 base = 0;
  {
    T t;
    t.data_dir = dir;
    t.start();
    struct dir_mk_msg m = numbered_mkdir(t.root, "once");
    ASSERT_EQ(t.mds.generic_code(&m.base, &base), 2);
    ASSERT_TRUE(t.mds.connect(t.cl.desc().mdss[0].port));
    ASSERT_EQ(mkdir_status(t.mds, t.root, base + 1), 0u);
    t.cl.stop();
  }
  T t;
  t.data_dir = dir;
  t.start();
  dc_wire_client other;
  ASSERT_TRUE(other.connect(t.cl.desc().mdss[1].port));
  EXPECT_EQ(mkdir_status(t.mds, t.root, base + 1), 0u);  // never "Entry exists already"
  EXPECT_EQ(mkdir_status(other, t.root, base + 1), 0u);
  EXPECT_EQ(mkdir_status(other, t.root, base + 2), 7u);  // a new number runs again
  t.cl.stop();
  std::filesystem::remove_all(dir);
}

// Which kept answers are stored for a restart: every one but a close's and a plain open's (their
// handles die with the program; an open that cut the file must not cut it again), a refresh's and
// a lookup's that creates nothing.
TEST_F(DcNamespace, AnswersThatOutliveTheProgram) {
  owned_ei file;
  ASSERT_EQ(mkfile(root, "f", &file), 0u);
  auto as_request = [](struct msg* m, std::vector<char>* bytes) {
    *bytes = devcluster::reply::of(m).data;
    devcluster::request r{};
    r.hdr.op_code = m->op_code;
    r.hdr.feature_flags = m->feature_flags;
    r.hdr.msg_len = (u32)bytes->size();
    r.data = bytes->data();
    r.len = bytes->size();
    return r;
  };
  std::vector<char> bytes;
  for (u32 flags : {CHUNK_OPEN_READ, CHUNK_OPEN_WRITE | CHUNK_OPEN_TRUNC}) {
    struct chunk_open_msg m = {};
    msg_init(&m.base, QELT_OP_OPEN_FILE, &chunk_open_msg_ops);
    m.base.feature_flags = 0xfc0;
    m.open_flags = flags;
    m.entry = file.ei;
    EXPECT_EQ(devcluster::meta_role::outlives_the_program(as_request(&m.base, &bytes)), (flags & CHUNK_OPEN_TRUNC) != 0)
        << flags;
  }
  struct chunk_close_msg c = {};
  msg_init(&c.base, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops);
  c.entry = file.ei;
  EXPECT_FALSE(devcluster::meta_role::outlives_the_program(as_request(&c.base, &bytes)));
  struct dir_mk_msg d = numbered_mkdir(root, "d");
  EXPECT_TRUE(devcluster::meta_role::outlives_the_program(as_request(&d.base, &bytes)));
  // A lookup only when it may create; a refresh never (both answer what holds when run again).
  for (u32 intent : {0u, (u32)LOOKUP_INTENT_REVALIDATE, (u32)(LOOKUP_INTENT_OPEN | LOOKUP_INTENT_RO_OPEN),
                     (u32)LOOKUP_INTENT_CREATE, (u32)(LOOKUP_INTENT_CREATE | LOOKUP_INTENT_EXCLUSIVE)}) {
    struct lookup_msg l = {};
    msg_init(&l.base, QELT_OP_LOOKUP, &lookup_msg_ops);
    l.intent = intent;
    l.parent = root.ei;
    l.name = {"n", 1};
    l.entry = file.ei;
    EXPECT_EQ(devcluster::meta_role::outlives_the_program(as_request(&l.base, &bytes)),
              (intent & LOOKUP_INTENT_CREATE) != 0)
        << intent;
  }
  struct refresh_entry_info_msg f = {};
  msg_init(&f.base, QELT_OP_REFRESH_ENTRY_INFO, &refresh_entry_info_msg_ops);
  f.entry = file.ei;
  EXPECT_FALSE(devcluster::meta_role::outlives_the_program(as_request(&f.base, &bytes)));
}

// The store answers from what is committed: a transaction that fails leaves no trace of its
// changes (the directory it touched included), and what it answered before a reopen is what the
// database holds after it.
TEST(DcMetaStore, AnswersWhatIsCommittedAndSurvivesAReopen) {
  const std::string path = ::testing::TempDir() + "dc-store-" + std::to_string(getpid()) + ".sqlite";
  std::filesystem::remove(path);
  using namespace devcluster;
  meta_store st;
  std::string err;
  ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
  meta_entry dir, file, before, after, e;
  dir.type = ENTRY_TYPE_DIR;
  dir.mode = 040755;
  file.type = ENTRY_TYPE_REG;
  file.mode = 0100644;
  ASSERT_EQ(st.create("qecf", "d", dir, &dir), QELT_STATUS_SUCCESS);
  ASSERT_EQ(st.create(dir.eid, "keep", file, &file), QELT_STATUS_SUCCESS);
  ASSERT_TRUE(st.get(dir.eid, &before));
  EXPECT_EQ(st.create_many(dir.eid, {"a", "b", "keep"}, file), QELT_STATUS_EXISTS);
  ASSERT_TRUE(st.get(dir.eid, &after));
  EXPECT_EQ(after.mtime.sec, before.mtime.sec);
  EXPECT_EQ(after.mtime.nsec, before.mtime.nsec);
  EXPECT_EQ(st.lookup(dir.eid, "a", &e), QELT_STATUS_NOT_EXIST) << "the failed transaction made nothing";
  // Committed changes, each read back before and after a reopen.
  ASSERT_EQ(st.create(dir.eid, "sub", dir, &e), QELT_STATUS_SUCCESS);
  bool replaced = false;
  ASSERT_EQ(st.rename(dir.eid, "keep", "qecf", "moved", &e, &replaced), QELT_STATUS_SUCCESS);
  ASSERT_TRUE(st.get(file.eid, &e));
  e.size = 4242;
  ASSERT_EQ(st.update(e), QELT_STATUS_SUCCESS);
  meta_entry removed;
  ASSERT_EQ(st.remove(dir.eid, "sub", true, &removed), QELT_STATUS_SUCCESS);
  // A file goes with its last name in the same transaction, unless it is in use.
  meta_entry busy, idle, gone;
  ASSERT_EQ(st.create(dir.eid, "busy", file, &busy), QELT_STATUS_SUCCESS);
  ASSERT_EQ(st.create(dir.eid, "idle", file, &idle), QELT_STATUS_SUCCESS);
  auto in_use = [&](const std::string& eid) { return eid == busy.eid; };
  bool dropped = true;
  ASSERT_EQ(st.remove(dir.eid, "busy", false, &gone, in_use, &dropped), QELT_STATUS_SUCCESS);
  EXPECT_FALSE(dropped);
  ASSERT_EQ(st.remove(dir.eid, "idle", false, &gone, in_use, &dropped), QELT_STATUS_SUCCESS);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(gone.nlink, 0u);
  auto snapshot = [&](meta_store& s) {
    meta_entry d, f, root, other;
    EXPECT_TRUE(s.get(busy.eid, &other)) << "an unlinked file in use stays";
    EXPECT_EQ(other.nlink, 0u);
    EXPECT_FALSE(s.get(idle.eid, &other)) << "an unlinked file not in use is gone";
    EXPECT_TRUE(s.get(dir.eid, &d));
    EXPECT_TRUE(s.get(file.eid, &f));
    EXPECT_TRUE(s.get("qecf", &root));
    EXPECT_FALSE(s.get(removed.eid, &other)) << "a removed directory is gone";
    EXPECT_EQ(s.lookup("qecf", "moved", &other), QELT_STATUS_SUCCESS);
    EXPECT_EQ(other.eid, file.eid);
    return std::to_string(d.nlink) + " " + std::to_string(d.mtime.nsec) + " " + std::to_string(f.size) + " " +
           std::to_string(f.ctime.nsec) + " " + std::to_string(root.nlink);
  };
  const std::string cached = snapshot(st);
  EXPECT_NE(cached.find(" 4242 "), std::string::npos) << cached;
  st.close();
  meta_store again;
  ASSERT_TRUE(again.open(path, 1, 0755, &err)) << err;
  EXPECT_EQ(snapshot(again), cached);
  again.close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
}

// Entry ids and cookies come from blocks the store reserves: they stay unique and growing across
// a reopen, and a block reserved by a transaction that failed is not handed out again.
TEST(DcMetaStore, IdsStayUniqueAcrossReopensAndFailedTransactions) {
  const std::string path = ::testing::TempDir() + "dc-ids-" + std::to_string(getpid()) + ".sqlite";
  std::filesystem::remove(path);
  using namespace devcluster;
  meta_entry dir, file, e;
  dir.type = ENTRY_TYPE_DIR;
  dir.mode = 040755;
  file.type = ENTRY_TYPE_REG;
  file.mode = 0100644;
  std::set<std::string> eids;
  std::string err;
  {
    meta_store st;
    ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
    ASSERT_EQ(st.create("qecf", "d", dir, &dir), QELT_STATUS_SUCCESS);
    // More names than a block holds, the last one taken: the transaction fails after it reserved.
    std::vector<std::string> many;
    for (int i = 0; i < 1500; i++) many.push_back("m" + std::to_string(i));
    many.push_back("d");
    EXPECT_EQ(st.create_many("qecf", many, file), QELT_STATUS_EXISTS);
    ASSERT_EQ(st.create(dir.eid, "b", file, &e), QELT_STATUS_SUCCESS);
    eids.insert(e.eid);
  }
  meta_store st;
  ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
  int made = 0;
  for (int i = 0; i < 1500; i++) {
    made += st.create(dir.eid, "n" + std::to_string(i), file, &e) == QELT_STATUS_SUCCESS;
    eids.insert(e.eid);
  }
  EXPECT_EQ(made, 1500);
  EXPECT_EQ(eids.size(), 1501u) << "no id handed out twice";
  std::vector<meta_dirent> names;
  ASSERT_EQ(st.list(dir.eid, 0, 2000, &names), QELT_STATUS_SUCCESS);
  ASSERT_EQ(names.size(), 1501u);
  EXPECT_EQ(names.front().name, "b") << "cookies grow across the reopen";
  EXPECT_EQ(names.back().name, "n1499");
  st.close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
}

// What a commit answered is in the files when it returns: a process that ends without closing
// the store (as at a crash) loses none of it, across log checkpoints and a transaction larger
// than what the store gathers before writing.
TEST(DcMetaStore, WhatACommitAnsweredOutlivesTheProcess) {
  const std::string path = ::testing::TempDir() + "dc-crash-" + std::to_string(getpid()) + ".sqlite";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  using namespace devcluster;
  const int files = 400;
  std::vector<std::string> many;
  for (int i = 0; i < 4000; i++) many.push_back("m" + std::to_string(i) + std::string(200, 'x'));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    meta_store st;
    std::string err;
    meta_entry dir, file, e, gone;
    dir.type = ENTRY_TYPE_DIR;
    dir.mode = 040755;
    file.type = ENTRY_TYPE_REG;
    file.mode = 0100644;
    if (!st.open(path, 1, 0755, &err)) _exit(2);
    if (st.create("qecf", "d", dir, &dir) != QELT_STATUS_SUCCESS) _exit(3);
    if (st.create_many(dir.eid, many, file) != QELT_STATUS_SUCCESS) _exit(4);
    bool ok = true;
    for (int i = 0; ok && i < files; i++)
      ok = st.create(dir.eid, "f" + std::to_string(i), file, &e) == QELT_STATUS_SUCCESS;
    for (int i = 0; ok && i < files; i += 2) {
      bool replaced = false;
      ok = st.rename(dir.eid, "f" + std::to_string(i), "qecf", "r" + std::to_string(i), &e, &replaced) ==
           QELT_STATUS_SUCCESS;
    }
    for (int i = 1; ok && i < files; i += 4)
      ok = st.remove(dir.eid, "f" + std::to_string(i), false, &gone) == QELT_STATUS_SUCCESS;
    ok = ok && st.answer_put({7, 99, QELT_OP_RENAME, {'a', 'b'}}, 16);
    _exit(ok ? 0 : 1);  // no close, no destructor
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  meta_store st;
  std::string err;
  ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
  meta_entry dir, e;
  ASSERT_EQ(st.lookup("qecf", "d", &dir), QELT_STATUS_SUCCESS);
  EXPECT_EQ(st.lookup(dir.eid, many.back(), &e), QELT_STATUS_SUCCESS);
  int found = 0;
  for (int i = 0; i < files; i++) {
    const std::string n = std::to_string(i);
    const bool moved = i % 2 == 0, removed = i % 4 == 1;
    found += st.lookup("qecf", "r" + n, &e) == (moved ? QELT_STATUS_SUCCESS : QELT_STATUS_NOT_EXIST) &&
             st.lookup(dir.eid, "f" + n, &e) == (moved || removed ? QELT_STATUS_NOT_EXIST : QELT_STATUS_SUCCESS);
  }
  EXPECT_EQ(found, files);
  const std::vector<meta_store::stored_answer> answers = st.answers(16);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].seq, 99u);
  st.close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
}

// Batches served from the names read before answer what the rows say at that moment, whatever
// changed in between: names made, removed, renamed within, out of and into the directory, hard
// links, resumes at cookies and between them, more directories than the store keeps, a file and
// a removed directory.
TEST(DcMetaStore, ListBatchesAnswerWhatTheRowsSayAfterEveryChange) {
  const std::string path = ::testing::TempDir() + "dc-list-" + std::to_string(getpid()) + ".sqlite";
  std::filesystem::remove(path);
  using namespace devcluster;
  meta_store st;
  std::string err;
  ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
  meta_entry dir, file, e;
  dir.type = ENTRY_TYPE_DIR;
  dir.mode = 040755;
  file.type = ENTRY_TYPE_REG;
  file.mode = 0100644;
  std::vector<meta_entry> dirs(10);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(st.create("qecf", "d" + std::to_string(i), dir, &dirs[i]), QELT_STATUS_SUCCESS);
  const std::string d = dirs[0].eid;
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(st.create(d, "f" + std::to_string(i), i % 9 ? file : dir, nullptr), QELT_STATUS_SUCCESS);
  auto rows_of = [](const meta_store::listing_batch& b) {
    std::vector<meta_dirent> out;
    const char* eid = b.eids.data();
    const char* name = b.names.data();
    for (u32 i = 0; i < b.count; i++) {
      u64 c = 0;
      for (int k = 0; k < 8; k++) c |= (u64)(u8)b.cookies[8 * i + k] << (8 * k);
      out.push_back({name, eid, (u8)b.types[i], (int64_t)c});
      eid += strlen(eid) + 1;
      name += strlen(name) + 1;
    }
    EXPECT_EQ(eid, b.eids.data() + b.eids.size());
    EXPECT_EQ(name, b.names.data() + b.names.size());
    return out;
  };
  auto same = [&](const std::string& dir_eid, int64_t after, uint32_t max) {
    std::vector<meta_dirent> want;
    meta_store::listing_batch b;
    const uint32_t want_st = st.list(dir_eid, after, max, &want), got_st = st.list_batch(dir_eid, after, max, &b);
    EXPECT_EQ(got_st, want_st) << after;
    const std::vector<meta_dirent> got = rows_of(b);
    EXPECT_EQ(got.size(), want.size()) << after;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
      EXPECT_EQ(got[i].name, want[i].name) << after;
      EXPECT_EQ(got[i].eid, want[i].eid) << after;
      EXPECT_EQ(got[i].type, want[i].type) << after;
      EXPECT_EQ(got[i].cookie, want[i].cookie) << after;
    }
    if (!got.empty()) {
      EXPECT_EQ(b.last, got.back().cookie);
    }
    return got;
  };
  // Each walk lists d in batches of 7 and makes the step's change after its second batch.
  const std::vector<std::function<void()>> changes = {
      [] {},
      [&] { ASSERT_EQ(st.create(d, "late", file, nullptr), QELT_STATUS_SUCCESS); },
      [&] { ASSERT_EQ(st.remove(d, "f30", false, &e), QELT_STATUS_SUCCESS); },
      [&] {
        bool replaced = false;
        ASSERT_EQ(st.rename(d, "f2", d, "f2b", &e, &replaced), QELT_STATUS_SUCCESS);
      },
      [&] {
        bool replaced = false;
        ASSERT_EQ(st.rename(d, "f20", "qecf", "out", &e, &replaced), QELT_STATUS_SUCCESS);
      },
      [&] {
        bool replaced = false;
        ASSERT_EQ(st.rename("qecf", "out", d, "back", &e, &replaced), QELT_STATUS_SUCCESS);
      },
      [&] {
        ASSERT_EQ(st.lookup(d, "f5", &e), QELT_STATUS_SUCCESS);
        ASSERT_EQ(st.link(e.eid, d, "f5link"), QELT_STATUS_SUCCESS);
      },
  };
  for (const auto& change : changes) {
    int64_t after = 0;
    for (int batch = 0;; batch++) {
      const std::vector<meta_dirent> got = same(d, after, 7);
      if (batch == 1) change();
      if (got.size() < 7) break;
      // Resumes between two cookies and at a cookie the last batches held.
      same(d, got[3].cookie + 1, 7);
      same(d, got[0].cookie, 3);
      after = got.back().cookie;
    }
  }
  // Ten directories listed in turn: more than the store keeps windows for.
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < 10; i++) {
      if (round == 1) {
        ASSERT_EQ(st.create(dirs[i].eid, "r" + std::to_string(i), file, nullptr), QELT_STATUS_SUCCESS);
      }
      same(dirs[i].eid, 0, 1000);
    }
  // A file, and a directory listed and then removed.
  ASSERT_EQ(st.lookup(d, "f1", &e), QELT_STATUS_SUCCESS);
  same(e.eid, 0, 10);
  meta_entry gone;
  ASSERT_EQ(st.create("qecf", "gone", dir, &gone), QELT_STATUS_SUCCESS);
  same(gone.eid, 0, 10);
  ASSERT_EQ(st.remove("qecf", "gone", true, &e), QELT_STATUS_SUCCESS);
  same(gone.eid, 0, 10);
  st.close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
}

// What the mgrs report for a mirror group follows the "group" command (a failover).
TEST_F(DcNamespace, MgrGroupCommandMovesAGroupsMaster) {
  EXPECT_EQ(cl.command("mgr 1 group 1 1 2 1"), 0);
  EXPECT_EQ(cl.command("mgr 1 group 2 1 201 101"), 0);
  EXPECT_EQ(cl.command("mgr 1 group 1 9 2 1"), -1);  // no such group
  EXPECT_EQ(cl.command("mgr 1 group 3 1 2 1"), -1);  // no such type
  dc_wire_client mgr;
  ASSERT_TRUE(mgr.connect(cl.mgr_port()));
  for (u32 type : {1u, 2u}) {
    struct net_msg_int m;
    net_msg_int_init(&m, QELT_OP_GET_STATS_AND_MIRROR_GROUPS, type);
    struct get_stats_and_mgroups_resp_msg r = {};
    msg_init(&r.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, &get_stats_and_mgroups_resp_msg_ops);
    ASSERT_TRUE(mgr.call(&m.base, &r.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP));
    struct plist masters, slaves;
    plist_init(&masters);
    plist_init(&slaves);
    EXPECT_TRUE(decode_uint16_list(&r.master_ids.view, &masters));
    EXPECT_TRUE(decode_uint16_list(&r.slave_ids.view, &slaves));
    ASSERT_EQ(masters.count, 1u) << type;
    EXPECT_EQ(plist_data_to_val(masters.head->data), type == 1 ? 2u : 201u);
    EXPECT_EQ(plist_data_to_val(slaves.head->data), type == 1 ? 1u : 101u);
    plist_uninit(&masters);
    plist_uninit(&slaves);
  }
}

TEST_F(DcNamespace, MgrAccessModeAndClusterInfo) {
  dc_wire_client mgr;
  ASSERT_TRUE(mgr.connect(cl.mgr_port()));
  auto mode = [&] {
    struct get_client_access_mode_msg m = {};
    msg_init(&m.base, QELT_OP_GET_CLIENT_ACL_MODE, &get_client_access_mode_msg_ops);
    struct get_client_access_mode_resp_msg r = {};
    msg_init(&r.base, QELT_OP_GET_CLIENT_ACL_MODE_RESP, &get_client_access_mode_resp_msg_ops);
    return mgr.call(&m.base, &r.base, QELT_OP_GET_CLIENT_ACL_MODE_RESP) ? r.access_mode : ~0u;
  };
  EXPECT_EQ(mode(), 2u);
  EXPECT_EQ(cl.command("mgr 1 access ro"), 0);
  EXPECT_EQ(mode(), 1u);
  EXPECT_EQ(cl.command("mgr 1 access refuse"), 0);
  EXPECT_EQ(mode(), 0u);
  EXPECT_EQ(cl.command("mgr 1 access sometimes"), -1);

  struct get_cluster_info_msg m = {};
  msg_init(&m.base, QELT_OP_GET_CLUSTER_INFO, &get_cluster_info_msg_ops);
  struct get_cluster_info_resp_msg r = {};
  msg_init(&r.base, QELT_OP_GET_CLUSTER_INFO_RESP, &get_cluster_info_resp_msg_ops);
  ASSERT_TRUE(mgr.call(&m.base, &r.base, QELT_OP_GET_CLUSTER_INFO_RESP));
  EXPECT_NE(r.cluster_uuid, 0u);
}

}  // namespace
}  // namespace qelt_test
