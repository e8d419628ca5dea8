// Metadata request messages and replies against byte vectors written by hand from their field
// tables: each request is encoded and decoded back, each reply decoded and encoded back, and
// cut or inconsistent replies are refused.
#include <gtest/gtest.h>

#include <string>

#include "kernel/host/klog.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "tests/unit/storage/storage_fixtures.h"

namespace {

using namespace storage_test;

// Decodes a reply into a fresh object with the given flags, checks it encodes back the same.
template <typename T>
bool check_reply(T& out, const struct msg_ops* ops, u16 flags, const bytes& wire) {
  // The result says only whether the decode succeeded, so callers can expect false for a refused
  // reply. A difference after encoding back is reported by the EXPECT below and does not change
  // the result.
  if (!decode_fresh(out, ops, flags, wire)) return false;
  EXPECT_EQ(encode_payload(&out.base), wire) << "decoded reply encodes the same";
  return true;
}

TEST(MdsMsg, StatRequestWithHeader) {
  struct stat_msg m;
  msg_init(&m.base, QELT_OP_STAT, &stat_msg_ops);
  m.base.feature_flags = STAT_MSG_FLAG_ALWAYS | STAT_MSG_FLAG_PARENT_OWNER;
  m.base.flagsA = 1;
  m.base.uid = 1000;
  m.entry = file_ei();
  // The first word counts the header as well as the payload: 40 bytes of header and 54 of entry
  // info give 94. The flags word 0x3 is the two stat flags set above, and the uid lands at byte
  // 20, after the op code and a zero 16-bit word.
  bytes want = cat({le32(40 + 54),
                    le16(0x3),
                    {1},
                    {0},
                    {'q', 'e', 'l', 't', '4', '0', '4', 0},
                    le16(QELT_OP_STAT),
                    le16(0),
                    le32(1000),
                    le64(0),
                    le64(0),
                    file_ei_bytes()});
  // The buffer has exactly the expected size, so the encoder must manage without a spare byte.
  std::vector<char> buf(want.size());
  ASSERT_EQ(msg_encode_to_buf(&m.base, buf.data(), buf.size()), want.size());
  EXPECT_EQ(bytes(buf.begin(), buf.end()), want);
  EXPECT_EQ(stat_msg_ops.get_feature_mask(&m.base), 0x3);
  EXPECT_FALSE(stat_msg_ops.need_seq);
  // Neither stat flag adds payload: with both set, the entry info is still the only thing after
  // the header.
  check_both_ways(m, file_ei_bytes(), "stat");
}

// Feature flags decide which optional fields are on the wire. Bit 0x1 adds the stripe count and
// chunk size, 0x2 the 16-bit create value, both between the umask and the parent, and 0x4 adds the
// event at the very end.
TEST(MdsMsg, MkFileFlagDependentFields) {
  struct plist prefer;
  plist_init(&prefer);
  plist_add_tail_val(&prefer, 3);
  plist_add_tail_val(&prefer, 4);
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_CREATE, nullptr);
  ev.path = "/f.txt";

  struct chunk_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MK_FILE, &chunk_mk_msg_ops);
  m.uid = 10;
  m.gid = 20;
  m.mode = 0100644;
  m.umask = 022;
  m.stripe_count_hint = 4;
  m.chunk_size_hint = 1u << 20;
  m.create_value = 0x55;
  m.parent = root_ei();
  m.name = {"f.txt", 5};
  // The message holds only pointers to the list and the event, so both must stay alive until the
  // last encode.
  m.prefer_oss.list = &prefer;
  m.event.ev = &ev;

  bytes head = cat({le32(10), le32(20), le32(0100644), le32(022)});
  // The list of preferred servers starts with its total byte size, its own two header words
  // included: 8 + 2 * 2 = 12 for two 16-bit ids.
  bytes tail = cat({root_ei_bytes(),
                    {5, 0, 0, 0, 'f', '.', 't', 'x', 't', 0, 0, 0},  // name, NUL, 2 pad
                    le32(12),
                    le32(2),
                    le16(3),
                    le16(4)});  // preferred servers
  // Inside an event the path is not padded: 6 characters and the NUL follow the length word
  // directly, unlike the file name above, which is filled up to a multiple of four.
  bytes event = cat({le32(4), {6, 0, 0, 0, '/', 'f', '.', 't', 'x', 't', 0}, {0}});
  const struct {
    u16 flags;
    bytes want;
  } cases[] = {
      {0, cat({head, tail})},
      {0x1, cat({head, le32(4), le32(1u << 20), tail})},
      {0x2, cat({head, le16(0x55), tail})},
      {0x7, cat({head, le32(4), le32(1u << 20), le16(0x55), tail, event})},
  };
  for (auto& c : cases) {
    // The fields of m stay filled in for all four cases, so what is missing from the bytes is
    // missing because of the flags alone.
    m.base.feature_flags = c.flags;
    // Clears the stored length so that no case starts with the one left by the case before.
    m.base.msg_len = 0;
    check_both_ways(m, c.want, ("mk file flags " + std::to_string(c.flags)).c_str());
  }
  EXPECT_TRUE(chunk_mk_msg_ops.need_seq);
  file_event_uninit(&ev);
  plist_uninit(&prefer);
}

TEST(MdsMsg, MkdirSizeAndEvent) {
  struct dir_mk_msg m = {};
  msg_init(&m.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
  m.parent = root_ei();
  m.name = {"d", 1};
  // No preferred list is set, and the null pointer still encodes as an empty list: total size 8,
  // count 0. Leaving those 8 bytes out would shift whatever follows.
  bytes plain =
      cat({le32(0), le32(0), le32(0), le32(0), root_ei_bytes(), {1, 0, 0, 0, 'd', 0, 0, 0}, le32(8), le32(0)});
  check_both_ways(m, plain, "mkdir");
  // Header 40, four 32-bit numbers 16, parent entry 42, padded name 8 and empty list 8 add up to
  // 114.
  EXPECT_EQ(msg_get_len(&m.base), 40u + 16 + 42 + 8 + 8);
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_CREATE, nullptr);
  m.event.ev = &ev;
  // Only the flag brings the event into the message, appended after the list; the bytes before it
  // stay as they were.
  m.base.feature_flags = DIR_MK_MSG_FLAG_EVENT;
  check_both_ways(m, cat({plain, empty_event_bytes()}), "mkdir with event");
}

// The intent bits choose the sections, which follow the name in a fixed order: entry info for 0x1,
// open data for 0x8 or 0x40, create data for 0x2. The event comes last and depends on feature flag
// 0x8, not on an intent bit.
TEST(MdsMsg, LookupEachIntentSection) {
  struct plist prefer;
  plist_init(&prefer);
  plist_add_tail_val(&prefer, 9);
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_CREATE, nullptr);

  struct lookup_msg m = {};
  msg_init(&m.base, QELT_OP_LOOKUP, &lookup_msg_ops);
  m.parent = root_ei();
  m.name = {"abc", 3};
  m.entry = file_ei();
  m.open_value = 2;
  m.client_node_id = 77;
  m.uid = 1;
  m.gid = 2;
  m.mode = 0100600;
  m.umask = 077;
  m.prefer_oss.list = &prefer;
  m.event.ev = &ev;

  bytes name = {3, 0, 0, 0, 'a', 'b', 'c', 0};
  bytes open = cat({le32(2), le32(77)});
  // The create section ends with the preferred list: 8 bytes of list header and one 16-bit id make
  // the total size 10.
  bytes create = cat({le32(1), le32(2), le32(0100600), le32(077), le32(10), le32(1), le16(9)});
  // Bit 0x20 is in each case and adds nothing by itself, as the plain case shows. 0x26 has bit 0x4
  // on top of create, again without bytes of its own, and 0x2b is 0x20, 0x8, 0x2 and 0x1 together.
  const struct {
    u32 intent;
    u16 flags;
    bytes sections;
    const char* what;
  } cases[] = {
      {0x20, 0, {}, "plain"},
      {0x21, 0, file_ei_bytes(), "revalidate"},
      {0x28, 0, open, "open"},
      {0x60, 0, open, "read-only open"},
      {0x22, 0, create, "create"},
      {0x26, 0x8, cat({create, empty_event_bytes()}), "exclusive create with event"},
      {0x2b, 0x8, cat({file_ei_bytes(), open, create, empty_event_bytes()}), "all sections"},
  };
  for (auto& c : cases) {
    m.intent = c.intent;
    m.base.feature_flags = c.flags;
    check_both_ways(m, cat({le32(c.intent), root_ei_bytes(), name, c.sections}), c.what);
  }
  file_event_uninit(&ev);
  plist_uninit(&prefer);
}

TEST(MdsMsg, OtherRequests) {
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_RMDIR, nullptr);
  // An event without a path: type 8 for rmdir, text length 0, the NUL that is written even for an
  // empty text, and one more zero byte.
  bytes event8 = cat({le32(8), le32(0), {0}, {0}});
  bytes name_d = {1, 0, 0, 0, 'd', 0, 0, 0};

  struct dir_rm_msg rm = {};
  msg_init(&rm.base, QELT_OP_RMDIR, &dir_rm_msg_ops);
  // 0x19 is bits 0x1, 0x8 and 0x10. With these set, the project id, the tiering id and the event
  // are all on the wire, the two ids ahead of the parent.
  rm.base.feature_flags = 0x19;
  rm.project_id = 0x0102030405060708ull;
  rm.tiering_id = 6;
  rm.parent = root_ei();
  rm.name = {"d", 1};
  rm.event.ev = &ev;
  check_both_ways(rm, cat({le64(0x0102030405060708ull), le32(6), root_ei_bytes(), name_d, event8}), "rmdir");

  struct set_attr_msg sa = {};
  msg_init(&sa.base, QELT_OP_SET_ATTR, &set_attr_msg_ops);
  // The mask is 0x9 and names only mode and mtime, yet the atime, uid and gid are written as well:
  // the layout does not shrink with the mask. The modification time precedes the access time.
  sa.mask = SET_ATTR_MASK_MODE | SET_ATTR_MASK_MTIME;
  sa.mode = 0755;
  // A time before 1970 must survive as a signed 64-bit value; -1 is written as eight 0xff bytes.
  sa.mtime_sec = -1;
  sa.mtime_nsec = 2;
  sa.atime_sec = 3;
  sa.atime_nsec = 4;
  sa.uid = 5;
  sa.gid = 6;
  sa.entry = file_ei();
  check_both_ways(
      sa, cat({le32(0x9), le32(0755), le64(~0ull), le64(2), le64(3), le64(4), le32(5), le32(6), file_ei_bytes()}),
      "set attr");

  struct set_xattr_msg sx = {};
  msg_init(&sx.base, QELT_OP_SET_XATTR, &set_xattr_msg_ops);
  sx.entry = file_ei();
  sx.name = {"user.a", 6};
  // An attribute value is raw bytes behind a length, with no NUL or padding, so an empty one is
  // just the zero length word. The name does carry a NUL but is not padded: 4 + 6 + 1 = 11 bytes.
  sx.value = {"", 0};
  sx.flags = 1;
  check_both_ways(sx, cat({file_ei_bytes(), {6, 0, 0, 0, 'u', 's', 'e', 'r', '.', 'a', 0}, le32(0), le32(1)}),
                  "set xattr of an empty value");

  struct get_xattr_msg gx = {};
  msg_init(&gx.base, QELT_OP_GET_XATTR, &get_xattr_msg_ops);
  gx.entry = file_ei();
  gx.name = {"user.a", 6};
  gx.size = 100;
  check_both_ways(gx, cat({file_ei_bytes(), {6, 0, 0, 0, 'u', 's', 'e', 'r', '.', 'a', 0}, le32(100)}), "get xattr");

  struct dir_list_by_offset_msg ls = {};
  msg_init(&ls.base, QELT_OP_LIST_DIR_FROM_OFFSET, &dir_list_by_offset_msg_ops);
  ls.offset = 0x100;
  ls.max_entries = 64;
  ls.dir = root_ei();
  check_both_ways(ls, cat({le64(0x100), le32(64), root_ei_bytes(), {0}}), "list dir");

  // The new parent and name come before the old ones on the wire. Using different names, n and
  // abc, makes a swap visible.
  struct hard_link_msg hl = {};
  msg_init(&hl.base, QELT_OP_HARD_LINK, &hard_link_msg_ops);
  hl.entry = file_ei();
  hl.new_parent = root_ei();
  hl.new_name = {"n", 1};
  hl.old_parent = root_ei();
  hl.old_name = {"abc", 3};
  check_both_ways(hl,
                  cat({file_ei_bytes(),
                       root_ei_bytes(),
                       {1, 0, 0, 0, 'n', 0, 0, 0},
                       root_ei_bytes(),
                       {3, 0, 0, 0, 'a', 'b', 'c', 0}}),
                  "hard link");

  // Both texts here are padded: et takes 4 bytes after its length, and /abc takes 8, since 4
  // characters and a NUL round up from 5.
  struct refresh_etag_msg re = {};
  msg_init(&re.base, QELT_OP_REFRESH_ETAG, &refresh_etag_msg_ops);
  re.entry = file_ei();
  re.etag = {"et", 2};
  re.path = {"/abc", 4};
  check_both_ways(re,
                  cat({file_ei_bytes(), {2, 0, 0, 0, 'e', 't', 0, 0}, {4, 0, 0, 0, '/', 'a', 'b', 'c', 0, 0, 0, 0}}),
                  "refresh etag");
  file_event_uninit(&ev);
}

// A create reply is a status, followed by entry info only when the status is 0. A failed create is
// thus 4 bytes long and leaves the entry's id null, while a status of 0 with nothing behind it is
// refused.
TEST(MdsMsg, CreateRepliesEntryOnlyAfterSuccess) {
  struct dir_mk_resp_msg r;
  EXPECT_TRUE(check_reply(r, &dir_mk_resp_msg_ops, 0, le32(7)));
  EXPECT_EQ(r.status, 7u);
  EXPECT_EQ(r.entry.eid, nullptr);
  EXPECT_FALSE(check_reply(r, &dir_mk_resp_msg_ops, 0, le32(0))) << "status 0 needs the entry info";
  struct chunk_mk_resp_msg f;
  bytes ok = cat({le32(0), file_ei_bytes()});
  ASSERT_TRUE(check_reply(f, &chunk_mk_resp_msg_ops, 0, ok));
  expect_ei_eq(f.entry, file_ei());
  expect_every_cut_fails<chunk_mk_resp_msg>(ok, &chunk_mk_resp_msg_ops, 0, "mk file resp");
}

bytes stat_bytes() {
  bytes b(STAT_DATA_WIRE_LEN, 0);
  // Mode 0100644 is 0x81a4, stored low byte first from offset 4.
  b[4] = 0xa4;  // mode 0100644
  b[5] = 0x81;
  b[80] = 9;  // size
  return b;
}

TEST(MdsMsg, StatReplyParentPart) {
  struct stat_resp_msg r;
  ASSERT_TRUE(check_reply(r, &stat_resp_msg_ops, 0, cat({le32(0), stat_bytes()})));
  EXPECT_EQ(r.stat.mode, 0100644u);
  EXPECT_EQ(r.stat.size, 9u);
  // With flag 0x1, the parent's id as padded text and its owner's number follow the stat record.
  // The status is 8 here on purpose, to show that it does not cut the reply short as it does in a
  // create reply.
  bytes with_parent = cat({le32(8), stat_bytes(), {4, 0, 0, 0, 'q', 'e', 'c', 'f', 0, 0, 0, 0}, le32(3)});
  ASSERT_TRUE(check_reply(r, &stat_resp_msg_ops, 0x1, with_parent));
  EXPECT_EQ(r.status, 8u) << "the stat record is read whatever the status";
  EXPECT_STREQ(r.parent_eid.str, "qecf");
  EXPECT_EQ(r.parent_owner_id, 3u);
  expect_every_cut_fails<stat_resp_msg>(with_parent, &stat_resp_msg_ops, 0x1, "stat resp");
  EXPECT_EQ(stat_resp_msg_ops.get_feature_mask(&r.base), 0x3) << "0x4 is outside the mask";
}

TEST(MdsMsg, LookupReplySections) {
  bytes fh = {2, 0, 0, 0, 'f', 'h', 0, 0};
  bytes pi = cat({le32(5), {2, 0, 0, 0, 'p', 'i', 0, 0}});
  bytes open = cat({le32(0), fh, raid0_pattern_bytes(), pi});
  // The bits of r announce the sections between the two leading words and the entry info: 0x1 a
  // revalidation status, 0x2 a create status, 0x10 a stat status with its record, 0x4 the open
  // data. Bits 0x20 and 0x100 extend the open data by a project id or the S3 info. The entry flag
  // is true where the lookup or the create succeeded, so lookup status 8 with create status 0
  // still has an entry, and create status 7 has none.
  const struct {
    u16 r;
    u32 status;
    bytes sections;
    bool entry;
    const char* what;
  } cases[] = {
      {0, 0, {}, true, "plain hit"},
      {0, 8, {}, false, "plain miss ends after 8 bytes"},
      {0x10, 0, cat({le32(0), stat_bytes()}), true, "stat"},
      {0x1, 0, le32(1), true, "revalidation"},
      {0x2, 8, le32(0), true, "created"},
      {0x2, 8, le32(7), false, "create failed"},
      {0x4, 0, open, true, "open"},
      {0x224, 0, cat({open, le64(0x1122334455667788ull)}), true, "read-only open with project id"},
      {0x104, 0, cat({open, s3_bytes()}), true, "open with S3 info"},
  };
  for (auto& c : cases) {
    // The result bits travel as a 32-bit word although the table holds them in 16 bits.
    bytes wire = cat({le32(c.r), le32(c.status), c.sections, c.entry ? file_ei_bytes() : bytes{}});
    struct lookup_resp_msg r;
    ASSERT_TRUE(check_reply(r, &lookup_resp_msg_ops, 0, wire)) << c.what;
    EXPECT_EQ(r.lookup_status, c.status) << c.what;
    if (c.entry) expect_ei_eq(r.entry, file_ei());
    if (!(c.r & 0x2)) {
      EXPECT_EQ(r.create_status, 1u) << "an unannounced create status counts as 1";
    }
    // The mask 0x204 covers a plain open and a read-only open, which share the same first fields.
    if (c.r & 0x204) {
      EXPECT_STREQ(r.fh_id.str, "fh");
      EXPECT_EQ(r.pattern_hdr.total_len, 32u);
      EXPECT_EQ(r.pattern_hdr.stripe_size, 1u << 20);
      // The pattern is not copied: it points into the received bytes, so wire must outlive its
      // use. It starts at byte 20, after 8 bytes of result and lookup status, 4 of open status and
      // 8 of file handle.
      EXPECT_EQ(r.pattern, reinterpret_cast<const char*>(wire.data()) + 8 + 4 + fh.size());
      EXPECT_EQ(r.path_info.num, 5u);
      EXPECT_STREQ(r.path_info.str, "pi");
    }
    if (c.r & 0x20) {
      EXPECT_EQ(r.project_id, 0x1122334455667788ull);
    }
    if (c.r & 0x100) {
      EXPECT_STREQ(r.s3.s3_etag, "et");
    }
    expect_every_cut_fails<lookup_resp_msg>(wire, &lookup_resp_msg_ops, 0, c.what);
  }
  EXPECT_EQ(lookup_resp_msg_ops.get_feature_mask(nullptr), 0x3e0);
}

// Texts of fixed capacity and patterns that do not check out fail the decode.
TEST(MdsMsg, LookupReplyRefusesOversizedAndBadParts) {
  // Builds a successful open reply with an empty file handle, which still takes 8 bytes, so that
  // only the path text and the pattern vary between the checks.
  auto open_reply = [](const std::string& ro, const bytes& pattern) {
    bytes text = le32(static_cast<u32>(ro.size()));
    text.insert(text.end(), ro.begin(), ro.end());
    text.push_back(0);
    while ((text.size() - 4) % 4) text.push_back(0);
    return cat({le32(0x4), le32(0), le32(0), {0, 0, 0, 0, 0, 0, 0, 0}, pattern, le32(1), text, file_ei_bytes()});
  };
  struct lookup_resp_msg r;
  // The path text has room for 32 bytes with its NUL: 31 characters just fit, and 32 must fail the
  // decode instead of being cut off.
  EXPECT_TRUE(check_reply(r, &lookup_resp_msg_ops, 0, open_reply(std::string(31, 'r'), raid0_pattern_bytes())));
  EXPECT_EQ(std::string(r.path_info.str), std::string(31, 'r'));
  EXPECT_FALSE(check_reply(r, &lookup_resp_msg_ops, 0, open_reply(std::string(32, 'r'), raid0_pattern_bytes())));
  bytes zero_chunk = raid0_pattern_bytes();
  // Leaves a pattern with a chunk size of zero; the rest of the reply stays valid, so the refusal
  // can only come from the pattern check.
  zero_chunk[9] = zero_chunk[10] = 0;
  EXPECT_FALSE(check_reply(r, &lookup_resp_msg_ops, 0, open_reply("r", zero_chunk)));
  bytes long_total = raid0_pattern_bytes();
  // The real length is 32, and the whole reply is only 118 bytes long.
  long_total[0] = 200;  // announces more bytes than the reply holds
  EXPECT_FALSE(check_reply(r, &lookup_resp_msg_ops, 0, open_reply("r", long_total)));
}

// Four parallel lists describe the directory entries, so their counts must match. Each starts with
// its total size, header included, and its count: two 64-bit offsets give 8 + 16 = 24, two type
// bytes 10, the two id texts 27 and the two names 13.
TEST(MdsMsg, ListDirReplyListsMustAgree) {
  bytes offsets = cat({le32(24), le32(2), le64(1), le64(2)});
  bytes types = cat({le32(10), le32(2), {1, 2}});
  bytes eids = cat(
      {le32(27), le32(2), {'q', 'e', 'c', 'f', 0, '1', '0', '0', '0', '2', '0', '0', '0', '0', '0', '0', '0', '3', 0}});
  bytes names = cat({le32(13), le32(2), {'a', 0, 'b', 'b', 0}});
  bytes wire = cat({le64(100), offsets, le32(0), types, eids, names});
  struct dir_list_by_offset_resp_msg r;
  ASSERT_TRUE(check_reply(r, &dir_list_by_offset_resp_msg_ops, 0, wire));
  EXPECT_EQ(r.next_offset, 100u);
  EXPECT_EQ(r.offsets.count, 2u);
  // The decoded byte count leaves out the 8 bytes of list header: 13 - 8 = 5, with both NULs
  // counted.
  EXPECT_EQ(r.names.bytes, 5u);
  expect_every_cut_fails<dir_list_by_offset_resp_msg>(wire, &dir_list_by_offset_resp_msg_ops, 0, "list dir resp");

  // The capture has to exist before the refused decode, or the message counted below would not be
  // recorded.
  log_capture cap;
  // Well formed by itself, so this list is refused only for holding one name beside two offsets,
  // types and ids.
  bytes one_name = cat({le32(10), le32(1), {'a', 0}});
  EXPECT_FALSE(
      check_reply(r, &dir_list_by_offset_resp_msg_ops, 0, cat({le64(100), offsets, le32(0), types, eids, one_name})));
  EXPECT_EQ(klog_count("failed to check data, size of list mismatch"), 1);
  bytes short_names = cat({le32(10), le32(2), {'a', 0}});  // count says 2, bytes hold one text
  EXPECT_FALSE(check_reply(r, &dir_list_by_offset_resp_msg_ops, 0,
                           cat({le64(100), offsets, le32(0), types, eids, short_names})));
  // Numbers have a fixed width, so the count can be checked against the size: 24 - 8 leaves 16
  // bytes, room for two offsets and not three.
  bytes bad_offsets = cat({le32(24), le32(3), le64(1), le64(2)});  // count says 3, bytes hold 2
  EXPECT_FALSE(
      check_reply(r, &dir_list_by_offset_resp_msg_ops, 0, cat({le64(100), bad_offsets, le32(0), types, eids, names})));
}

// The length word may name more than the reply carries (a size query answered with the length
// alone); the framing of the value and the names is still checked.
TEST(MdsMsg, XattrReplyLengthWordsAreReadAsWritten) {
  struct get_xattr_resp_msg g;
  bytes value = cat({{3, 0, 0, 0, 'x', 'y', 'z'}, le32(3), le32(0)});
  ASSERT_TRUE(check_reply(g, &get_xattr_resp_msg_ops, 0, value));
  EXPECT_EQ(g.value_len, 3u);
  // The value has no NUL of its own, so the string must be built with its length.
  EXPECT_EQ(std::string(g.value.str, g.value.len), "xyz");
  ASSERT_TRUE(check_reply(g, &get_xattr_resp_msg_ops, 0, cat({le32(0), le32(4000), le32(0)})));
  EXPECT_EQ(g.value_len, 4000u);
  EXPECT_EQ(g.value.len, 0u);
  // The value claims 9 bytes and would swallow the 3 present plus 6 of the two words behind it,
  // leaving 2 bytes where a 4-byte length word is needed.
  EXPECT_FALSE(check_reply(g, &get_xattr_resp_msg_ops, 0, cat({{9, 0, 0, 0, 'x', 'y', 'z'}, le32(3), le32(0)})));

  struct list_xattr_resp_msg l;
  bytes names = cat({le32(13), le32(2), {'a', 0, 'b', 'c', 0}});
  ASSERT_TRUE(check_reply(l, &list_xattr_resp_msg_ops, 0, cat({names, le32(5), le32(0)})));
  EXPECT_EQ(l.names_len, 5u);
  EXPECT_EQ(l.names.count, 2u);
  // An empty list is its 8-byte header alone, while the separate length word still reports 600.
  ASSERT_TRUE(check_reply(l, &list_xattr_resp_msg_ops, 0, cat({le32(8), le32(0), le32(600), le32(0)})));
  EXPECT_EQ(l.names_len, 600u);
  EXPECT_EQ(l.names.bytes, 0u);
  EXPECT_FALSE(
      check_reply(l, &list_xattr_resp_msg_ops, 0, cat({le32(13), le32(2), {'a', 0, 'b', 'c', 'd'}, le32(5), le32(0)})))
      << "a name list must end in a NUL";
  EXPECT_FALSE(check_reply(l, &list_xattr_resp_msg_ops, 0, cat({le32(11), le32(2), {'a', 0, 'b'}, le32(2), le32(0)})))
      << "two names announced, one present";
}

TEST(MdsMsg, RefreshEtagReplyEtagFitsItsField) {
  // Builds a reply with status 0, size 4096 and an etag of n characters, padded like the other
  // aligned texts.
  auto reply = [](size_t n) {
    bytes text = le32(static_cast<u32>(n));
    text.insert(text.end(), n, 'e');
    text.push_back(0);
    while ((text.size() - 4) % 4) text.push_back(0);
    return cat({le32(0), le64(4096), text});
  };
  struct refresh_etag_resp_msg r;
  // The field holds 64 bytes with the NUL, so 63 characters are the longest etag accepted and 64
  // are refused.
  ASSERT_TRUE(check_reply(r, &refresh_etag_resp_msg_ops, 0, reply(63)));
  EXPECT_EQ(std::string(r.etag), std::string(63, 'e'));
  EXPECT_EQ(r.size, 4096u);
  EXPECT_FALSE(check_reply(r, &refresh_etag_resp_msg_ops, 0, reply(64)));
}

}  // namespace
