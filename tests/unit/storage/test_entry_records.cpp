// Entry records against byte vectors written by hand from their field tables: entry info,
// the 104-byte stat record, the owner redirect, file events; and the entry id conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/errno.h"
#include "kernel/host/klog.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "tests/kernel/vfs_fixture.h"
#include "tests/unit/storage/storage_fixtures.h"

namespace {

using namespace storage_test;
using qelt_test::wire_encode_both;

// Compares the encoders and decoders of entry info, stat data, owner redirect and file events with
// handwritten bytes, and checks the conversions of entry types and entry ids. The usual path is to
// encode and compare, decode the same bytes and compare fields, then require that every shortened
// input is refused. Decoded entry info texts point into the input, so the byte vector has to
// outlive the decoded structure. Several tests preset an output with a recognisable value, to tell
// a field that was written from one left alone.
TEST(EntryInfo, GoldenBothDirections) {
  struct {
    struct entry_info ei;
    bytes wire;
  } cases[] = {{file_ei(), file_ei_bytes()}, {root_ei(), root_ei_bytes()}};
  for (auto& c : cases) {
    EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { entry_info_encode(&c.ei, e); }), c.wire) << c.ei.eid;
    struct entry_info out;
    // A nonzero start value proves that the decoder itself writes the 0 expected below.
    out.open_owner_id = 99;
    struct decode_ctx d = decode_ctx_of(c.wire.data(), c.wire.size());
    ASSERT_TRUE(entry_info_decode(&d, &out));
    EXPECT_EQ(d.avail, 0u);
    expect_ei_eq(out, c.ei);
    EXPECT_EQ(out.open_owner_id, 0u) << "decoding leaves the second owner word 0";
    // The eid characters follow type (4), flags (4), the peid field and the eid length (4). The
    // peid "qecf" takes 12 bytes with length, NUL and padding, giving 24; an empty peid takes 8,
    // giving 20.
    EXPECT_EQ(out.eid, reinterpret_cast<const char*>(c.wire.data()) + (c.ei.peid[0] ? 24 : 20))
        << "texts point into the buffer";
    qelt_test::wire_expect_every_cut_fails(
        c.wire,
        [](struct decode_ctx* x) {
          struct entry_info e;
          return entry_info_decode(x, &e);
        },
        "entry info");
  }
}

TEST(EntryInfo, DecodeRefusesEmptyEidAndBadText) {
  bytes wire = root_ei_bytes();
  bytes empty_eid = wire;
  // Replace the eid (offset 16, 12 bytes) by an empty text (8 bytes).
  empty_eid.erase(empty_eid.begin() + 16, empty_eid.begin() + 28);
  empty_eid.insert(empty_eid.begin() + 16, {0, 0, 0, 0, 0, 0, 0, 0});
  struct entry_info out;
  struct decode_ctx d = decode_ctx_of(empty_eid.data(), empty_eid.size());
  EXPECT_FALSE(entry_info_decode(&d, &out));

  bytes no_nul = wire;
  // The eid length is at 16 and its four characters at 20 to 23, so byte 24 is the NUL. The
  // decoder must check it, as the texts are used in place as C strings.
  no_nul[24] = 'x';  // the eid's terminator
  d = decode_ctx_of(no_nul.data(), no_nul.size());
  EXPECT_FALSE(entry_info_decode(&d, &out));

  // The group bit sets owner_is_group, whatever else the flags hold.
  bytes flags = wire;
  // Byte 4 is the low byte of the flags. 0x6 is the group bit 0x2 plus one more bit, and both must
  // survive in out.flags.
  flags[4] = 0x6;
  d = decode_ctx_of(flags.data(), flags.size());
  ASSERT_TRUE(entry_info_decode(&d, &out));
  EXPECT_TRUE(out.owner_is_group);
  EXPECT_EQ(out.flags, 0x6u);
}

TEST(EntryInfo, EmptyEidIsSentAsItIsWithAWarning) {
  log_capture cap;
  struct entry_info ei = root_ei();
  ei.eid = "";
  bytes wire = qelt_test::wire_encode_both([&](struct encode_ctx* e) { entry_info_encode(&ei, e); });
  // The sum is type 4, flags 4, three empty texts of 8 each, owner 4 and reserved 2. An empty eid
  // is thus encoded, although the decoder refuses it.
  EXPECT_EQ(wire.size(), 38u) << "the empty eid takes 8 bytes";
  EXPECT_EQ(klog_count("notice here:eid len is invalid"), 1);
}

TEST(EntryInfo, EntryTypeToDirentType) {
  // Type 1, a directory, becomes 4 and type 2, a regular file, becomes 8. The values 0 and 8 lie
  // just outside the known types and give 0.
  const struct {
    u32 type;
    u8 dt;
  } cases[] = {{1, 4}, {2, 8}, {3, 10}, {4, 6}, {5, 2}, {6, 1}, {7, 12}, {0, 0}, {8, 0}};
  for (auto c : cases) EXPECT_EQ(entry_type_to_dt(c.type), c.dt) << c.type;
}

// Each field holds a value whose bytes tell it apart, one line per wire offset.
bytes stat_data_bytes() {
  // From offset 32 to 72 each value equals its own offset, so a mixed-up field shows where it was
  // read from. The negative birth time checks that seconds are decoded as signed.
  return cat({
      le32(0x11111111),             // 0  unused
      le32(0100644),                // 4  mode
      le64(0x0102030405060708ull),  // 8  blocks
      le64(static_cast<u64>(-5)),   // 16 birth seconds (negative)
      le64(16),                     // 24 birth nanoseconds
      le64(32),                     // 32 access seconds
      le64(40),                     // 40 access nanoseconds
      le64(48),                     // 48 modification seconds
      le64(56),                     // 56 modification nanoseconds
      le64(64),                     // 64 change seconds
      le64(72),                     // 72 change nanoseconds
      le64(0x1122334455667788ull),  // 80 size
      le32(3),                      // 88 link count
      le32(0x99999999),             // 92 unused
      le32(1000),                   // 96 uid
      le32(1001),                   // 100 gid
  });
}

TEST(StatData, GoldenEveryOffset) {
  bytes wire = stat_data_bytes();
  ASSERT_EQ(wire.size(), size_t{STAT_DATA_WIRE_LEN});
  struct stat_data sd;
  struct decode_ctx d = decode_ctx_of(wire.data(), wire.size());
  ASSERT_TRUE(stat_data_decode(&d, &sd));
  EXPECT_EQ(d.avail, 0u);
  EXPECT_EQ(sd.unused0, 0x11111111u);
  EXPECT_EQ(sd.mode, 0100644u);
  EXPECT_EQ(sd.blocks, 0x0102030405060708ull);
  EXPECT_EQ(sd.btime_sec, -5);
  EXPECT_EQ(sd.btime_nsec, 16);
  EXPECT_EQ(sd.atime_sec, 32);
  EXPECT_EQ(sd.atime_nsec, 40);
  EXPECT_EQ(sd.mtime_sec, 48);
  EXPECT_EQ(sd.mtime_nsec, 56);
  EXPECT_EQ(sd.ctime_sec, 64);
  EXPECT_EQ(sd.ctime_nsec, 72);
  EXPECT_EQ(sd.size, 0x1122334455667788ull);
  EXPECT_EQ(sd.nlink, 3u);
  EXPECT_EQ(sd.unused92, 0x99999999u);
  EXPECT_EQ(sd.uid, 1000u);
  EXPECT_EQ(sd.gid, 1001u);
  // The two unused words are kept in the structure too; otherwise the record could not be encoded
  // back to the same bytes.
  EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { stat_data_encode(&sd, e); }), wire);

  struct entry_stat st;
  // Regroups the flat seconds and nanoseconds into one pair per time, without changing their
  // values.
  entry_stat_from_stat_data(&st, &sd);
  EXPECT_EQ(st.mode, 0100644);
  EXPECT_EQ(st.nlink, 3u);
  EXPECT_EQ(st.size, 0x1122334455667788ull);
  EXPECT_EQ(st.atime.sec, 32);
  EXPECT_EQ(st.mtime.nsec, 56);
  EXPECT_EQ(st.ctime.sec, 64);
  EXPECT_EQ(st.btime.sec, -5);

  struct stat_data untouched = {};
  // One byte less than the full 104. The length is checked before anything is consumed, so all 103
  // bytes remain available and the zeroed structure stays as it was.
  bytes short_rec(wire.begin(), wire.end() - 1);
  d = decode_ctx_of(short_rec.data(), short_rec.size());
  EXPECT_FALSE(stat_data_decode(&d, &untouched));
  EXPECT_EQ(untouched.mode, 0u) << "a short record is not read at all";
  EXPECT_EQ(d.avail, 103u);
}

TEST(RofInfo, GoldenAndShort) {
  bytes wire = cat({
      {5},                             // redirect: any nonzero value
      le32(9),                         // new owner
      {3, 0, 0, 0, 'f', 'h', '1', 0},  // first text: handle id
      {2, 0, 0, 0, 'n', 'm', 0, 0},    // second text: name
      {1, 0, 0, 0, 'P', 0, 0, 0},      // third text: parent id
  });
  struct rof_info rof;
  struct decode_ctx d = decode_ctx_of(wire.data(), wire.size());
  ASSERT_TRUE(rof_info_decode(&d, &rof));
  EXPECT_TRUE(rof.redirect);
  EXPECT_EQ(rof.owner_id, 9u);
  EXPECT_STREQ(rof.handle_id, "fh1");
  EXPECT_STREQ(rof.name, "nm");
  EXPECT_STREQ(rof.peid, "P");
  // Decoding turns the redirect byte 5 into a plain true, which is encoded as 1. Only this first
  // byte differs from the input.
  bytes back = wire;
  back[0] = 1;
  EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { rof_info_encode(&rof, e); }), back);

  // Set to true first, to show that the decoder clears the flag even when it fails on empty input.
  rof.redirect = true;
  d = decode_ctx_of("", 0);
  EXPECT_FALSE(rof_info_decode(&d, &rof));
  EXPECT_FALSE(rof.redirect) << "nothing left: no redirect";
  qelt_test::wire_expect_every_cut_fails(
      wire,
      [](struct decode_ctx* x) {
        struct rof_info r;
        return rof_info_decode(x, &r);
      },
      "rof info");
}

TEST(FileEvent, GoldenForms) {
  struct file_event ev;
  // Without a dentry no path buffer is allocated, and the path is encoded as an empty text.
  file_event_init(&ev, FILE_EVENT_CREATE, nullptr);
  EXPECT_EQ(ev.path_buf, nullptr);
  bytes no_path = cat({le32(4), le32(0), {0}, {0}});  // type, empty path and its NUL, no second path
  EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { file_event_encode(&ev, e); }), no_path);

  // Pointing path at a literal leaves path_buf null, so the event does not own this text.
  ev.path = "/d/f";
  file_event_set_osd_str(&ev, "tgt");
  // Unlike the texts of entry info, these have a NUL but no padding: "/d/f" takes 4 + 4 + 1 = 9
  // bytes. The single byte after it tells whether a second path follows.
  bytes both = cat({le32(4), {4, 0, 0, 0, '/', 'd', '/', 'f', 0}, {1}, {3, 0, 0, 0, 't', 'g', 't', 0}});
  EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { file_event_encode(&ev, e); }), both);
  EXPECT_NE(ev.osd_path_buf, nullptr) << "the second path is an owned copy";

  struct file_event in;
  struct decode_ctx d = decode_ctx_of(both.data(), both.size());
  ASSERT_TRUE(file_event_decode(&d, &in));
  EXPECT_EQ(in.type, 4u);
  EXPECT_STREQ(in.path, "/d/f");
  EXPECT_STREQ(in.osd_path, "tgt");
  qelt_test::wire_expect_every_cut_fails(
      both,
      [](struct decode_ctx* x) {
        struct file_event e;
        return file_event_decode(x, &e);
      },
      "file event");

  // Passing null removes the second path again; the uninit then resets the path and the type.
  file_event_set_osd_str(&ev, nullptr);
  EXPECT_EQ(ev.osd_path, nullptr);
  file_event_uninit(&ev);
  EXPECT_EQ(ev.path, nullptr);
  EXPECT_EQ(ev.type, 0u);
}

// An event made from a dentry carries its path inside the mount, in the event's own buffer.
TEST(FileEvent, DentryPathsInsideTheMount) {
  vfs_test::mounted m;
  struct dentry* a = vfs_test::add_child(m.root(), "a", 2, S_IFDIR | 0755);
  struct dentry* b = vfs_test::add_child(a, "b", 3, S_IFREG | 0644);
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_RENAME, b);
  ASSERT_NE(ev.path_buf, nullptr);
  EXPECT_STREQ(ev.path, "/a/b");
  // The path only has to lie somewhere within the buffer, not at its start, so path_buf is the
  // pointer to keep for releasing it.
  EXPECT_GE(ev.path, ev.path_buf);
  EXPECT_LT(ev.path, ev.path_buf + FILE_EVENT_PATH_BUF_LEN);
  file_event_set_osd_dentry(&ev, a);
  EXPECT_STREQ(ev.osd_path, "/a");
  bytes want = cat({le32(11), {4, 0, 0, 0, '/', 'a', '/', 'b', 0}, {1}, {2, 0, 0, 0, '/', 'a', 0}});
  EXPECT_EQ(wire_encode_both([&](struct encode_ctx* e) { file_event_encode(&ev, e); }), want);
  // The structure is used again below, and a new init without this uninit would lose the first
  // event's buffers.
  file_event_uninit(&ev);
  file_event_init(&ev, FILE_EVENT_ETAG_REFRESH, m.root());
  EXPECT_STREQ(ev.path, "/");
  file_event_uninit(&ev);
  // Gives back the child's reference before the parent's, once no event needs the dentries.
  dput(b);
  dput(a);
}

TEST(EntryId, TextToTripleTable) {
  // Ids are split from the right: the last 8 hex digits are last, the 4 before them middle, and
  // the remaining 1 to 8 first. "1000200000003" is 1, 0002 and 00000003, listed here as {1, 3, 2}
  // because the structure stores last before middle. In "1G00200000003" the middle part "G002"
  // stops at once and gives 0. "qecf" is too short for this rule and is accepted as a whole text.
  const struct {
    const char* text;
    int ret;
    struct entry_id_u32 id;
  } cases[] = {
      {"qecf", 0, {0, 0xdeadbeef, 0xffff}},
      {"1000200000003", 0, {1, 3, 2}},
      {"FFFFFFFF1234ABCDEF01", 0, {0xffffffff, 0xabcdef01, 0x1234}},
      {"abcd0001deadbeef", 0, {0xabcd, 0xdeadbeef, 1}},  // lower case
      {"1G00200000003", 0, {1, 3, 0}},                   // reading stops at a non-digit
      {"100020000000", -EINVAL, {7, 7, 7}},              // 12 characters
      {"FFFFFFFFF1234ABCDEF01", -EINVAL, {7, 7, 7}},     // 21 characters
      {"", -EINVAL, {7, 7, 7}},
      {"qecg", -EINVAL, {7, 7, 7}},
  };
  log_capture cap;
  for (auto& c : cases) {
    // The sevens show that a refused text leaves the output untouched.
    struct entry_id_u32 id = {7, 7, 7};
    EXPECT_EQ(convert_entry_id_to_u32(c.text, &id), c.ret) << c.text;
    EXPECT_EQ(id.first, c.id.first) << c.text;
    EXPECT_EQ(id.last, c.id.last) << c.text;
    EXPECT_EQ(id.middle, c.id.middle) << c.text;
  }
  EXPECT_GE(klog_count("invalid entry id 100020000000"), 1);

  struct entry_id_u32 root;
  // Must give the same triple as converting "qecf" in the table above.
  root_dir_fill_fake_entryid(&root);
  EXPECT_EQ(root.first, 0u);
  EXPECT_EQ(root.last, 0xdeadbeefu);
  EXPECT_EQ(root.middle, 0xffffu);

  // Printing shows first, middle, last.
  const struct {
    // The first part is printed without leading zeros, middle with 4 digits and last with 8, in
    // upper case. The longest text is therefore 8 + 4 + 8 = 20 characters plus the NUL.
    struct entry_id_u32 id;
    const char* text;
  } prints[] = {{{1, 3, 2}, "1000200000003"}, {{0xffffffff, 0xabcdef01, 0x1234}, "FFFFFFFF1234ABCDEF01"}};
  for (auto& p : prints) {
    char buf[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&p.id, buf);
    EXPECT_STREQ(buf, p.text);
  }
}

}  // namespace
