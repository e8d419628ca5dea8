// Namespace requests from a started client object through the real exchange against devcluster:
// lookups with and without intents, the directory read into its listing state, the create,
// remove, rename, link, attribute, truncate and refresh requests, their statuses, a 4009 in place
// of a reply and malformed replies refused without a read past the buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/create_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_stat.h"
#include "tests/cluster/mds_client_fixture.h"
#include "tests/support/dc_test_client.h"

namespace {

using qelt_test::owned_ei;
using qelt_test::put_ei;
using qelt_test::put_le;
using qelt_test::put_str4;

// Each test sets its intents in li and reads the answers from lo. lookup() overwrites only the
// parent and name in li, so an intent stays set for later lookups until the test assigns li = {}.
struct MdsNamespace : qelt_test::mds_client_test {
  struct lookup_info li = {};
  struct lookup_info_out lo;
  void SetUp() override {
    mds_client_test::SetUp();
    // lookup() starts by releasing lo, so lo has to be initialised before the first call.
    lookup_info_out_init(&lo);
  }
  void TearDown() override {
    lookup_info_out_uninit(&lo);
    mds_client_test::TearDown();
  }
  // Returns the result of the exchange, not what the server said about the name: a missing name
  // gives 0 here and 8 in lo.lookup_status. lo is emptied first, so a value found there afterwards
  // came from this reply. Copy the entry into an owned_ei if it is needed past the next call.
  int lookup(const owned_ei& parent, const char* name) {
    lookup_info_out_uninit(&lo);
    lookup_info_out_init(&lo);
    li.parent = &parent.ei;
    li.name = name;
    return qelt_ops_reqresp_lookup_intent(app(), &li, &lo);
  }
  // The mode carries the file type bits as well as the permissions, as in 0100640 or 040755. 022
  // is the umask, which the create requests send as a field of its own.
  struct create_info create(const char* name, u32 mode) {
    struct create_info ci = {};
    create_info_init(app(), nullptr, name, mode, 022, false, nullptr, 0, &ci);
    return ci;
  }
};

TEST_F(MdsNamespace, APlainLookupSendsIntent0x20WithoutSequenceNumber) {
  owned_ei dir, file;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  ASSERT_EQ(mkfile(dir, "f", &file), 0u);
  // The tap is set after the directory and file exist and records this op code, so the request
  // list below holds just the lookup.
  tap(QELT_OP_LOOKUP);
  ASSERT_EQ(lookup(dir, "f"), 0);
  EXPECT_EQ(lo.lookup_status, 0u);
  EXPECT_EQ(lo.result_flags & LOOKUP_RESP_STAT, (u32)LOOKUP_RESP_STAT);
  EXPECT_EQ(lo.stat_status, 0u);
  // 0170000 masks the file type bits; 0100000 is a regular file.
  EXPECT_EQ(lo.stat.mode & 0170000, 0100000);
  EXPECT_STREQ(lo.entry.eid, file.eid.c_str());
  EXPECT_STREQ(lo.entry.peid, dir.eid.c_str());
  EXPECT_STREQ(lo.entry.name, "f");
  EXPECT_EQ(lo.entry.open_owner_id, lo.entry.owner_id);
  // No open was asked for, so neither a handle id nor a stripe pattern may appear.
  EXPECT_EQ(lo.fh_id, nullptr);
  EXPECT_EQ(lo.pattern, nullptr);
  // The request as the Parts' field table spells it: intent, parent, padded name.
  auto reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0x1f00);
  EXPECT_EQ(reqs[0].hdr.flagsB & MSG_FLAGSB_SEQ, 0);
  std::vector<char> want;
  put_le(want, 0x20, 4);
  put_ei(want, dir.ei);
  put_str4(want, "f");
  EXPECT_EQ(reqs[0].payload, want);
  // A missing name: the status, and no entry.
  ASSERT_EQ(lookup(dir, "nothing"), 0);
  EXPECT_EQ(lo.lookup_status, 8u);
  EXPECT_EQ(lo.entry.eid, nullptr);
}

TEST_F(MdsNamespace, LookupWithCreateOpenAndRevalidation) {
  owned_ei dir;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  tap(QELT_OP_LOOKUP);
  // li.create keeps a pointer to ci, so ci has to outlive every lookup that still carries the
  // create intent.
  struct create_info ci = create("new", 0100640);
  li.create = &ci;
  li.open = true;
  li.open_flags = 0x2;
  ASSERT_EQ(lookup(dir, "new"), 0);
  // The lookup, create and open steps report separately. The name was absent when looked up, hence
  // 8, although the same request then created and opened it.
  EXPECT_EQ(lo.lookup_status, 8u);
  EXPECT_EQ(lo.create_status, 0u);
  EXPECT_EQ(lo.open_status, 0u);
  ASSERT_NE(lo.entry.eid, nullptr);
  // The next lookup() empties lo, so the entry is copied here for the revalidation further down.
  owned_ei made(lo.entry);
  ASSERT_NE(lo.fh_id, nullptr);
  EXPECT_EQ(lo.fh_id_len, strlen(lo.fh_id));
  ASSERT_NE(lo.pattern, nullptr);
  EXPECT_NE(lo.pattern->type, (u32)PATTERN_STRIPE_INVALID);
  // The path_info of the new file is its own entry id.
  EXPECT_STREQ(lo.path_info.str, made.eid.c_str());
  EXPECT_EQ(lo.stat.mode, 0100640);
  // With create or open the lookup takes the group's sequence number.
  auto reqs = tapped_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().hdr.flagsB & MSG_FLAGSB_SEQ, 0);
  u32 intent;
  memcpy(&intent, reqs.back().payload.data(), 4);
  // 0x20 is what the plain lookup sends; create and open together add 0x2 and 0x8, giving 0x2a.
  EXPECT_EQ(intent, 0x20u | 0x2 | 0x8);
  // An exclusive create of the name that now exists.
  li.exclusive = true;
  // li.create still points to ci, so this is a create of the same name. With open cleared no
  // handle may come back, which the null fh_id below checks.
  li.open = false;
  ASSERT_EQ(lookup(dir, "new"), 0);
  EXPECT_EQ(lo.lookup_status, 0u);
  // 7 is the status for a name that already exists; mkdir and hardlink return the same number in
  // the tests below.
  EXPECT_EQ(lo.create_status, 7u);
  EXPECT_EQ(lo.fh_id, nullptr);
  // Revalidating a known entry answers in the revalidation section; the entry is not copied.
  li = {};
  // li was reset just before, so neither the create nor the exclusive flag travels with the
  // revalidation.
  li.entry = &made.ei;
  ASSERT_EQ(lookup(dir, "new"), 0);
  EXPECT_EQ(lo.result_flags & LOOKUP_RESP_REVALIDATE, (u32)LOOKUP_RESP_REVALIDATE);
  EXPECT_EQ(lo.revalidate_result, 0u);
  EXPECT_EQ(lo.entry.eid, nullptr);
  EXPECT_EQ(lo.entry_flags, made.ei.flags);
  // A read-only open returns the shared handle id and the project id the reply carried.
  li = {};
  li.ro_open = true;
  ASSERT_EQ(lookup(dir, "new"), 0);
  EXPECT_EQ(lo.result_flags & LOOKUP_RESP_RO_OPEN, (u32)LOOKUP_RESP_RO_OPEN);
  EXPECT_EQ(lo.open_status, 0u);
  ASSERT_NE(lo.fh_id, nullptr);
}

// A lookup reply frame: section flags, lookup status, then the given tail.
static std::vector<char> lookup_frame(u32 flags, u32 lookup_status, const std::vector<char>& tail) {
  std::vector<char> p;
  put_le(p, flags, 4);
  put_le(p, lookup_status, 4);
  // The flags are not checked against the tail, so a case can announce a section that the tail
  // cuts short or lacks.
  p.insert(p.end(), tail.begin(), tail.end());
  return qelt_test::dc_frame(QELT_OP_LOOKUP_RESP, p, 0, 0);
}

// The open section of a lookup reply with the given handle id and path_info text.
static std::vector<char> open_section(const std::string& fh, const std::string& path_text) {
  std::vector<char> t;
  put_le(t, 0, 4);  // open status
  put_str4(t, fh);
  // A RAID0 pattern of one target: header, default count, the id list.
  put_le(t, 14 + 4 + 10, 4);
  // The pattern's length field counts itself: a 14-byte header (length, this type, 65536 and a
  // 2-byte field), 4 bytes of default count and 10 of id list make 28.
  put_le(t, 1, 4);
  put_le(t, 65536, 4);
  put_le(t, 0, 2);
  put_le(t, 1, 4);
  // The list length counts itself too: 4 for the length, 4 for the count and 2 for the single id
  // 101 make 10.
  put_le(t, 10, 4);
  put_le(t, 1, 4);
  put_le(t, 101, 2);
  put_le(t, 7, 4);
  put_str4(t, path_text);
  return t;
}

// Each case plants a hand-built reply and expects 1 when it is refused. The one good frame shows
// that the layout built here is accepted, so the refusals come from the defect named in the case.
TEST_F(MdsNamespace, MalformedLookupRepliesAreRefused) {
  owned_ei dir;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  std::vector<char> ei_bytes;
  put_ei(ei_bytes, dir.ei);
  std::vector<char> good_open = open_section("fh", std::string(31, 'p'));
  good_open.insert(good_open.end(), ei_bytes.begin(), ei_bytes.end());
  // Differs from good_open by one character of path text, so only the length can explain the
  // different result: 31 is the longest accepted.
  std::vector<char> long_path = open_section("fh", std::string(32, 'p'));
  long_path.insert(long_path.end(), ei_bytes.begin(), ei_bytes.end());
  std::vector<char> short_stat;
  put_le(short_stat, 0, 4);
  // 4 bytes of status and 60 more make 64, too few for a stat section. The case uses lookup status
  // 8, which needs no entry, so the missing entry cannot be what gets it refused.
  short_stat.resize(short_stat.size() + 60);
  struct {
    const char* what;
    std::vector<char> frame;
    int want;
  } cases[] = {
      {"status 0 without the entry", lookup_frame(0, 0, {}), 1},
      {"a stat section cut short", lookup_frame(LOOKUP_RESP_STAT, 8, short_stat), 1},
      {"a path_info of 32 characters", lookup_frame(LOOKUP_RESP_OPEN, 0, long_path), 1},
      {"a path_info of 31 characters", lookup_frame(LOOKUP_RESP_OPEN, 0, good_open), 0},
      {"the entry cut in its name", lookup_frame(0, 0, std::vector<char>(ei_bytes.begin(), ei_bytes.end() - 9)), 1},
  };
  for (auto& c : cases) {
    raw_reply(QELT_OP_LOOKUP, c.frame);
    EXPECT_EQ(lookup(dir, "x"), c.want) << c.what;
    if (c.want == 0) {
      EXPECT_STREQ(lo.path_info.str, std::string(31, 'p').c_str());
      EXPECT_STREQ(lo.fh_id, "fh");
      ASSERT_NE(lo.pattern, nullptr);
      EXPECT_EQ(lo.pattern->type, (u32)PATTERN_STRIPE_RAID0);
    } else {
      // lookup() emptied lo beforehand, so a pointer here would mean that a refused reply had
      // still been copied out.
      EXPECT_EQ(lo.entry.eid, nullptr) << c.what;
      EXPECT_EQ(lo.fh_id, nullptr) << c.what;
    }
    // The planted reply is removed from both servers before the next case plants its own.
    for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  }
  // A 4009 in place of the reply is the library's status; nothing was filled.
  generic_reply(QELT_OP_LOOKUP, 31);
  EXPECT_NE(lookup(dir, "x"), 0);
  EXPECT_EQ(lo.entry.eid, nullptr);
}

// Seven names read three at a time come as 3, 3 and 1. Each call continues from the resume offset
// that the previous one left in di.
TEST_F(MdsNamespace, ADirectoryReadsInBatchesFromServerOffsets) {
  owned_ei dir, sub;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  ASSERT_EQ(mkdir(dir, "sub", &sub), 0u);
  std::vector<owned_ei> files(4);
  for (int i = 0; i < 4; i++) ASSERT_EQ(mkfile(dir, "f" + std::to_string(i), &files[i]), 0u);
  struct fs_dir_info di;
  fs_dir_info_init(&di, app());
  EXPECT_EQ(di.kind, FS_DIR_INFO_KIND);
  ASSERT_EQ(qelt_ops_reqresp_list_dir_from_offset(&dir.ei, &di, 3), 0);
  ASSERT_EQ(str_cpy_vec_size(&di.names), 3u);
  // A batch of the full maximum leaves end false; the last one, with 1 of 3, sets it.
  EXPECT_FALSE(di.end);  // exactly the maximum came back
  // "." and ".." come first, as the directory itself and its parent.
  EXPECT_STREQ(str_cpy_vec_at(&di.names, 0), ".");
  EXPECT_STREQ(str_cpy_vec_at(&di.eids, 0), dir.eid.c_str());
  EXPECT_STREQ(str_cpy_vec_at(&di.names, 1), "..");
  EXPECT_STREQ(str_cpy_vec_at(&di.eids, 1), root.eid.c_str());
  EXPECT_STREQ(str_cpy_vec_at(&di.names, 2), "sub");
  EXPECT_STREQ(str_cpy_vec_at(&di.eids, 2), sub.eid.c_str());
  EXPECT_EQ(uint8_vec_at(&di.types, 2), ENTRY_TYPE_DIR);
  EXPECT_EQ(di.resume_offset, int64_cpy_vec_at(&di.offsets, 2));
  std::vector<std::string> seen;
  // The names are copied out because the next call replaces the contents of di.
  for (u64 i = 0; i < 3; i++) seen.push_back(str_cpy_vec_at(&di.names, i));
  ASSERT_EQ(qelt_ops_reqresp_list_dir_from_offset(&dir.ei, &di, 3), 0);
  // Index 0 is now f0, a regular file, so the second batch replaced the first and was not appended
  // to it.
  EXPECT_EQ(uint8_vec_at(&di.types, 0), ENTRY_TYPE_REG);
  for (u64 i = 0; i < str_cpy_vec_size(&di.names); i++) seen.push_back(str_cpy_vec_at(&di.names, i));
  // Stands for a reader partway through the old batch; a successful read has to set the index back
  // to 0 or entries of the new batch would be skipped.
  di.read_idx = 2;
  ASSERT_EQ(qelt_ops_reqresp_list_dir_from_offset(&dir.ei, &di, 3), 0);
  EXPECT_EQ(di.read_idx, 0u);
  ASSERT_EQ(str_cpy_vec_size(&di.names), 1u);
  EXPECT_TRUE(di.end);
  seen.push_back(str_cpy_vec_at(&di.names, 0));
  // Every name comes once and in order, so no entry is lost or repeated where one batch ends and
  // the next begins.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "sub", "f0", "f1", "f2", "f3"}));
  // A removed directory: 8, and the batch is left as it was.
  owned_ei gone = sub;
  ASSERT_EQ(rmdir(dir, "sub"), 0u);
  const s64 resume = di.resume_offset;
  // gone is a copy that still holds the removed directory's id. The failed call must leave both
  // the names and the resume offset alone.
  EXPECT_EQ(qelt_ops_reqresp_list_dir_from_offset(&gone.ei, &di, 3), 8);
  EXPECT_EQ(str_cpy_vec_size(&di.names), 1u);
  EXPECT_EQ(di.resume_offset, resume);
  fs_dir_info_uninit(&di);
}

// A listing reply: next offset, offsets, status, types, entry ids, names, with their counts.
static std::vector<char> list_frame(u32 n_off, u32 n_types, u32 n_eids, u32 n_names) {
  std::vector<char> p;
  // 99 lies outside the entry offsets, which start at 10, so a test can tell whether the resume
  // offset came from this field or from the last entry.
  put_le(p, 99, 8);
  // Every list length counts itself and the count, 8 bytes, plus the elements: two offsets give 8
  // + 16 = 24. Each list therefore matches its own count, and only a disagreement between lists
  // can make the frame wrong.
  put_le(p, 8 + 8 * n_off, 4);
  put_le(p, n_off, 4);
  for (u32 i = 0; i < n_off; i++) put_le(p, 10 + i, 8);
  put_le(p, 0, 4);
  put_le(p, 8 + n_types, 4);
  put_le(p, n_types, 4);
  for (u32 i = 0; i < n_types; i++) put_le(p, 2, 1);
  auto texts = [&](u32 n, char c) {
    // Each text is one character and its NUL, without a length or padding of its own, so two texts
    // give 8 + 4 = 12.
    put_le(p, 8 + 2 * n, 4);
    put_le(p, n, 4);
    for (u32 i = 0; i < n; i++) {
      p.push_back(c);
      p.push_back(0);
    }
  };
  texts(n_eids, 'e');
  texts(n_names, 'n');
  return qelt_test::dc_frame(QELT_OP_LIST_DIR_FROM_OFFSET_RESP, p, 0, 0);
}

// A matching reply is read first. It proves the frame layout and leaves two names in di, against
// which the refused replies are checked.
TEST_F(MdsNamespace, ListingRepliesWhoseCountsDifferAreRefused) {
  struct fs_dir_info di;
  fs_dir_info_init(&di, app());
  raw_reply(QELT_OP_LIST_DIR_FROM_OFFSET, list_frame(2, 2, 2, 2));
  ASSERT_EQ(qelt_ops_reqresp_list_dir_from_offset(&root.ei, &di, 10), 0);
  EXPECT_EQ(str_cpy_vec_size(&di.names), 2u);
  EXPECT_EQ(di.resume_offset, 99);
  EXPECT_EQ(int64_cpy_vec_at(&di.offsets, 1), 11);
  // Two entries came back where ten were allowed, so the listing is at its end.
  EXPECT_TRUE(di.end);
  // The offsets stay at 2 while one other list at a time is off: one type too few, one entry id
  // too many, one name too few.
  for (auto counts : {std::vector<u32>{2, 1, 2, 2}, {2, 2, 3, 2}, {2, 2, 2, 1}}) {
    // Cleared at the top of the loop because the good reply from above is still planted in the
    // first round.
    for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
    raw_reply(QELT_OP_LIST_DIR_FROM_OFFSET, list_frame(counts[0], counts[1], counts[2], counts[3]));
    EXPECT_EQ(qelt_ops_reqresp_list_dir_from_offset(&root.ei, &di, 10), 1);
    EXPECT_EQ(str_cpy_vec_size(&di.names), 2u);  // untouched
  }
  // One message for each of the three refused replies.
  EXPECT_EQ(klog_count("failed to check data, size of list mismatch"), 3);
  fs_dir_info_uninit(&di);
}

TEST_F(MdsNamespace, CreatesAndRemovesWithTheirFlagsAndStatuses) {
  tap(QELT_OP_MK_FILE);
  struct create_info ci = create("d", 040755);
  struct entry_info dir = {};
  ASSERT_EQ(qelt_ops_reqresp_mkdir(app(), &root.ei, &ci, &dir), 0);
  ASSERT_NE(dir.eid, nullptr);
  EXPECT_STREQ(dir.name, "d");
  struct entry_info again = {};
  // Unlike a lookup, these calls return the server's status directly, and on failure the caller's
  // record stays empty.
  EXPECT_EQ(qelt_ops_reqresp_mkdir(app(), &root.ei, &ci, &again), 7);
  EXPECT_EQ(again.eid, nullptr);
  // A file without hints: flags 0xa0 and no hint fields; a chunk size alone sends both u32.
  ci = create("f", 0100644);
  ASSERT_EQ(qelt_ops_reqresp_mkfile(app(), &dir, &ci, nullptr), 0);
  ci.name = "g";
  struct entry_info g = {};
  ASSERT_EQ(qelt_ops_reqresp_mkfile_with_stripe_hints(app(), &dir, &ci, 0, 65536, &g), 0);
  auto reqs = tapped_requests();
  // The tap is on MK_FILE, so the two mkdir calls are not counted.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0xa0);
  EXPECT_EQ(reqs[1].hdr.feature_flags, 0xa1);
  for (int i = 0; i < 2; i++) {
    std::vector<char> want;
    put_le(want, ci.uid, 4);
    put_le(want, ci.gid, 4);
    put_le(want, 0100644, 4);
    put_le(want, 022, 4);
    // The low bit in 0xa1 goes with two extra fields between the umask and the parent. The first
    // is sent as 0 although only the chunk size was given.
    if (i == 1) {
      put_le(want, 0, 4);
      put_le(want, 65536, 4);
    }
    put_ei(want, dir);
    put_str4(want, i ? "g" : "f");
    // The list length counts itself and the count, so an empty list is 8 followed by 0.
    put_le(want, 8, 4);  // the empty list of preferred storage servers
    put_le(want, 0, 4);
    EXPECT_EQ(reqs[i].payload, want) << i;
  }
  // A record that still holds texts is warned about once and overwritten.
  struct entry_info held = {};
  // held now has texts of its own, which is what triggers the warning when mkfile fills the same
  // record.
  qelt_entry_info_copy(&held, &g);
  ci.name = "h";
  ASSERT_EQ(qelt_ops_reqresp_mkfile(app(), &dir, &ci, &held), 0);
  EXPECT_STREQ(held.name, "h");
  EXPECT_EQ(klog_count("memleak here"), 1);
  // Removes: an rmdir with neither project nor tiering id sends the parent and name alone.
  taps.clear();
  tap(QELT_OP_RMDIR);
  // 13 is the answer for a directory that still has entries: d holds f, g and h here.
  EXPECT_EQ(qelt_ops_reqresp_rmdir(app(), &root.ei, "d", nullptr, 0, 0), 13);
  EXPECT_EQ(qelt_ops_reqresp_rmdir(app(), &root.ei, "nothing", nullptr, 5, 0), 8);
  reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0);
  std::vector<char> want;
  put_ei(want, root.ei);
  put_str4(want, "d");
  EXPECT_EQ(reqs[0].payload, want);
  EXPECT_EQ(reqs[1].hdr.feature_flags, 0x8);
  u64 project;
  // With flag 0x8 the project id stands at the very front of the payload, ahead of the parent.
  memcpy(&project, reqs[1].payload.data(), 8);
  EXPECT_EQ(project, 5u);
  // An unlink with an event: flag 0x01 and the event last.
  taps.clear();
  tap(QELT_OP_UNLINK_FILE);
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_UNLINK, nullptr);
  // Removing all three files also empties d, which the successful rmdir at the end of the test
  // depends on.
  for (const char* n : {"f", "g", "h"}) ASSERT_EQ(qelt_ops_reqresp_unlinkfile(app(), &dir, n, &ev), 0) << n;
  file_event_uninit(&ev);
  EXPECT_EQ(qelt_ops_reqresp_unlinkfile(app(), &dir, "f", nullptr), 8);
  reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The event adds 0x01 to the 0x10 that an unlink without one sends.
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0x11);
  EXPECT_EQ(reqs[3].hdr.feature_flags, 0x10);
  want.clear();
  put_ei(want, dir);
  put_str4(want, "f");
  put_le(want, FILE_EVENT_UNLINK, 4);
  put_le(want, 0, 4);  // no path, its NUL, no second path
  put_le(want, 0, 2);
  EXPECT_EQ(reqs[0].payload, want);
  // The planted status 9 answers one request. The next rmdir returning 0 shows that the fault is
  // used up and that the directory was still there; a removed one would give 8.
  status_fault(QELT_OP_RMDIR, 9);
  EXPECT_EQ(qelt_ops_reqresp_rmdir(app(), &root.ei, "d", nullptr, 0, 0), 9);
  ASSERT_EQ(qelt_ops_reqresp_rmdir(app(), &root.ei, "d", nullptr, 0, 0), 0);
  for (auto* e : {&dir, &g, &held}) qelt_entry_info_copy_free(e);
}

TEST_F(MdsNamespace, RenameLinkAttributesTruncateAndRefresh) {
  owned_ei a, b, f;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(root, "b", &b), 0u);
  ASSERT_EQ(mkfile(a, "f", &f), 0u);
  tap(QELT_OP_RENAME);
  // The number after each name is its length without the NUL.
  ASSERT_EQ(qelt_ops_reqresp_rename(app(), "f", 1, ENTRY_TYPE_REG, &a.ei, "g", 1, &b.ei, nullptr), 0);
  auto reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0x60);
  std::vector<char> want;
  // The wire order differs from the argument order: the type, both parents, then both names.
  put_le(want, ENTRY_TYPE_REG, 4);
  put_ei(want, a.ei);
  put_ei(want, b.ei);
  put_str4(want, "f");
  put_str4(want, "g");
  EXPECT_EQ(reqs[0].payload, want);
  ASSERT_EQ(lookup(b, "g"), 0);
  ASSERT_EQ(lo.lookup_status, 0u);
  // The later calls use this entry, looked up under the new parent, rather than f, which still
  // describes the file under a.
  owned_ei moved(lo.entry);
  EXPECT_EQ(moved.eid, f.eid);
  // A hard link, and the same name again.
  ASSERT_EQ(qelt_ops_reqresp_hardlink(app(), "g", 1, &moved.ei, &b.ei, "h", 1, &a.ei, nullptr), 0);
  EXPECT_EQ(qelt_ops_reqresp_hardlink(app(), "g", 1, &moved.ei, &b.ei, "h", 1, &a.ei, nullptr), 7);
  struct entry_stat st = {};
  ASSERT_EQ(qelt_ops_reqresp_stat_direct(app(), &moved.ei, &st), 0);
  // The refused second link must not have been counted: one link for g and one for h.
  EXPECT_EQ(st.nlink, 2u);
  // Attributes: the mode and the modification time, in the mask's order on the wire.
  taps.clear();
  tap(QELT_OP_SET_ATTR);
  struct set_attr_info attr = {};
  attr.mode = 0100600;
  attr.mtime_sec = 1234567;
  attr.mtime_nsec = 89;
  ASSERT_EQ(qelt_ops_reqresp_set_attr(app(), &moved.ei, &attr, SET_ATTR_INFO_MODE | SET_ATTR_INFO_MTIME, nullptr), 0);
  reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0x18);
  want.clear();
  // 0x9 is the mask of mode and modification time; it tells which of the fields behind it count.
  put_le(want, 0x9, 4);
  put_le(want, 0100600, 4);
  put_le(want, 1234567, 8);
  put_le(want, 89, 8);
  // The attributes not being set still travel, as 24 zero bytes, so the entry that follows keeps
  // its place.
  put_le(want, 0, 8 + 8 + 4 + 4);
  put_ei(want, moved.ei);
  EXPECT_EQ(reqs[0].payload, want);
  ASSERT_EQ(qelt_ops_reqresp_stat_direct(app(), &moved.ei, &st), 0);
  EXPECT_EQ(st.mode, 0100600);
  EXPECT_EQ(st.mtime.sec, 1234567);
  ASSERT_EQ(qelt_ops_reqresp_truncfile(app(), &moved.ei, 5000, nullptr), 0);
  ASSERT_EQ(qelt_ops_reqresp_stat_direct(app(), &moved.ei, &st), 0);
  EXPECT_EQ(st.size, 5000u);
  EXPECT_EQ(qelt_ops_reqresp_refresh_entry(app(), &moved.ei), 0);
  // The file has two links, so both names have to go before the calls below can answer 8 for a
  // missing file.
  for (const char* n : {"h"}) ASSERT_EQ(qelt_ops_reqresp_unlinkfile(app(), &a.ei, n, nullptr), 0);
  ASSERT_EQ(qelt_ops_reqresp_unlinkfile(app(), &b.ei, "g", nullptr), 0);
  EXPECT_EQ(qelt_ops_reqresp_refresh_entry(app(), &moved.ei), 8);
  EXPECT_EQ(qelt_ops_reqresp_truncfile(app(), &moved.ei, 0, nullptr), 8);
  EXPECT_EQ(qelt_ops_reqresp_set_attr(app(), &moved.ei, &attr, SET_ATTR_INFO_MODE, nullptr), 8);
  EXPECT_EQ(qelt_ops_reqresp_rename(app(), "g", 1, ENTRY_TYPE_REG, &b.ei, "x", 1, &a.ei, nullptr), 8);
}

TEST_F(MdsNamespace, SequencedTypesTakeDistinctNumbersAndTheOthersNone) {
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  for (u16 op : {QELT_OP_MK_FILE, QELT_OP_SET_ATTR, QELT_OP_TRUNC_FILE, QELT_OP_LIST_DIR_FROM_OFFSET,
                 QELT_OP_UNLINK_FILE, QELT_OP_REFRESH_ENTRY_INFO})
    tap(op);
  struct create_info ci = create("f", 0100644);
  struct entry_info f = {};
  ASSERT_EQ(qelt_ops_reqresp_mkfile(app(), &d.ei, &ci, &f), 0);
  struct set_attr_info attr = {};
  attr.mode = 0100644;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(qelt_ops_reqresp_set_attr(app(), &f, &attr, SET_ATTR_INFO_MODE, nullptr), 0);
    // Truncates to 0, 1 and 2 in turn, between requests that do take a number, so a number wrongly
    // taken here would show.
    ASSERT_EQ(qelt_ops_reqresp_truncfile(app(), &f, i, nullptr), 0);
    ASSERT_EQ(qelt_ops_reqresp_refresh_entry(app(), &f), 0);
  }
  struct fs_dir_info di;
  fs_dir_info_init(&di, app());
  ASSERT_EQ(qelt_ops_reqresp_list_dir_from_offset(&d.ei, &di, 10), 0);
  fs_dir_info_uninit(&di);
  ASSERT_EQ(qelt_ops_reqresp_unlinkfile(app(), &d.ei, "f", nullptr), 0);
  std::vector<u64> seqs;
  for (const auto& t : tapped_requests()) {
    // Of the op codes tapped here, truncation and listing go out without a sequence number.
    const bool sequenced = t.hdr.op_code != QELT_OP_TRUNC_FILE && t.hdr.op_code != QELT_OP_LIST_DIR_FROM_OFFSET;
    EXPECT_EQ((t.hdr.flagsB & MSG_FLAGSB_SEQ) != 0, sequenced) << t.hdr.op_code;
    if (sequenced) seqs.push_back(t.hdr.seq);
  }
  // One create, three attribute changes, three refreshes and one unlink make 8.
  ASSERT_EQ(seqs.size(), 1u + 3 + 3 + 1);
  // Strictly rising also means that no number is used twice.
  for (size_t i = 1; i < seqs.size(); i++) EXPECT_GT(seqs[i], seqs[i - 1]);
  qelt_entry_info_copy_free(&f);
}

TEST_F(MdsNamespace, AReadOnlyOpenCopiesOnlyWhatItsReplyCarried) {
  owned_ei dir;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  std::vector<char> ei_bytes;
  put_ei(ei_bytes, dir.ei);
  std::vector<char> without = open_section("ro", "p");
  without.insert(without.end(), ei_bytes.begin(), ei_bytes.end());
  std::vector<char> with = open_section("ro", "p");
  // The project id sits between the path text and the entry. If the client looked for it without
  // its flag, it would take the first 8 bytes of the entry instead.
  put_le(with, 4242, 8);
  with.insert(with.end(), ei_bytes.begin(), ei_bytes.end());
  // Stays set for both lookups below, since lookup() changes only the parent and the name.
  li.ro_open = true;
  raw_reply(QELT_OP_LOOKUP, lookup_frame(LOOKUP_RESP_RO_OPEN, 0, without));
  ASSERT_EQ(lookup(dir, "x"), 0);
  EXPECT_STREQ(lo.fh_id, "ro");
  EXPECT_EQ(lo.project_id, 0u);  // no project id in the section: none is made up
  EXPECT_EQ(lo.s3.s3_key, nullptr);
  for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  raw_reply(QELT_OP_LOOKUP, lookup_frame(LOOKUP_RESP_RO_OPEN | LOOKUP_RESP_PROJECT_ID, 0, with));
  ASSERT_EQ(lookup(dir, "x"), 0);
  EXPECT_EQ(lo.project_id, 4242u);
}

TEST_F(MdsNamespace, UidQuotaAddsItsHeaderBit) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  // Switched on after the file was made, so the four tapped requests are the ones sent with the
  // quota on.
  app()->conn.cfg->enable_uid_quota = true;
  for (u16 op : {QELT_OP_LOOKUP, QELT_OP_TRUNC_FILE, QELT_OP_SET_ATTR}) tap(op);
  ASSERT_EQ(lookup(root, "f"), 0);
  ASSERT_EQ(qelt_ops_reqresp_truncfile(app(), &f.ei, 1, nullptr), 0);
  struct set_attr_info attr = {};
  // Setting the user id turns the 0x18 of an ordinary attribute change into 0x19; the ATIME change
  // after it stays at 0x18.
  ASSERT_EQ(qelt_ops_reqresp_set_attr(app(), &f.ei, &attr, SET_ATTR_INFO_UID, nullptr), 0);
  ASSERT_EQ(qelt_ops_reqresp_set_attr(app(), &f.ei, &attr, SET_ATTR_INFO_ATIME, nullptr), 0);
  app()->conn.cfg->enable_uid_quota = false;
  auto reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 4u);
  // 0x1f00 of a plain lookup plus the quota bit 0x01.
  EXPECT_EQ(reqs[0].hdr.feature_flags, 0x1f01);
  EXPECT_EQ(reqs[1].hdr.feature_flags, 0x11);
  EXPECT_EQ(reqs[2].hdr.feature_flags, 0x19);
  EXPECT_EQ(reqs[3].hdr.feature_flags, 0x18);  // neither id changes
}

}  // namespace
