// Storage data, open, close and version messages against byte vectors written by hand from
// their field tables, with the parts that feature flags add.
#include <gtest/gtest.h>

#include <string>

#include "kernel/scatterlist.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "tests/unit/storage/storage_fixtures.h"

namespace {

using namespace storage_test;

// The wire form of this pair is the S3 info followed by the chunk value as a 64-bit number, so
// expected bytes for it are written as s3_bytes() and then le64(file_offset).
struct chunk_s3info chunk_s3(u64 file_offset) {
  struct chunk_s3info c = {};
  c.info = s3_fixture();
  c.chunk_value = file_offset;
  return c;
}

// One message is encoded and decoded under several flag words, with the fields unchanged between
// cases. The project id is set throughout, yet its bytes appear only in the case whose flags ask
// for it.
TEST(OssMsg, ReadChunkFlagDependentFields) {
  struct chunk_read_msg m = {};
  msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
  m.s3 = chunk_s3(0x200000);
  m.project_id = 0xabcdef;
  m.offset = 0x1000;
  m.count = 0x8000;
  m.access_flags = 1;
  m.fh_id = {"", 0};
  m.client_node_id = 42;
  m.stripe_target_id = 9;

  bytes s3 = cat({s3_bytes(), le64(0x200000)});
  // Field order is offset, count, access flags, handle text, client node id, path number, path
  // text, target id. A text is a 32-bit length, its characters, a zero byte, and zeros up to a
  // multiple of four: "fh" takes 4 + 4 bytes, "qecf" takes 4 + 8.
  bytes rest = cat({le64(0x1000),
                    le64(0x8000),
                    le32(1),
                    {0, 0, 0, 0, 0, 0, 0, 0},
                    le32(42),
                    le32(0),
                    {0, 0, 0, 0, 0, 0, 0, 0},
                    le16(9)});
  // 0x5e0 is 0x1e0 plus 0x400, which puts the project id between the S3 part and the offset. 0x9e0
  // is 0x1e0 plus 0x800, which ends the message with a 64-bit descriptor count, zero here because
  // m.rdma.info stays null.
  const struct {
    u16 flags;
    bytes want;
  } cases[] = {
      {0x1e0, cat({s3, rest})},
      {0x5e0, cat({s3, le64(0xabcdef), rest})},
      {0x9e0, cat({s3, rest, le64(0)})},
  };
  for (auto& c : cases) {
    m.base.feature_flags = c.flags;
    check_both_ways(m, c.want, ("read chunk " + std::to_string(c.flags)).c_str());
  }
  // With no flag set the size must match the first case: the S3 part plus 46 bytes. Only the
  // length is compared, since the content was covered above.
  m.base.feature_flags = 0;
  EXPECT_EQ(encode_payload(&m.base).size(), s3.size() + 8 + 8 + 4 + 8 + 4 + 4 + 8 + 2)
      << "empty texts, no optional parts";
}

// Flag bits are numbered per message. The project id of a write hangs on 0x80, while the read
// request carries 0x80 within 0x1e0 without sending one.
TEST(OssMsg, WriteChunkFlagDependentFields) {
  struct chunk_write_msg m = {};
  msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
  m.s3 = chunk_s3(0);
  m.offset = 0x10;
  m.count = 0x20;
  m.access_flags = 2;
  m.uid = 1000;
  m.gid = 100;
  m.project_id = 77;
  m.fh_id = {"fh", 2};
  m.client_node_id = 42;
  // The path text is copied into an array inside the message, whereas fh_id is assigned as a text
  // and its length.
  m.path_info.num = 3;
  std::strcpy(m.path_info.str, "abc");
  m.stripe_target_id = 0x101;

  bytes s3 = cat({s3_bytes(), le64(0)});
  bytes head = cat({le64(0x10), le64(0x20), le32(2)});
  bytes tail = cat({{2, 0, 0, 0, 'f', 'h', 0, 0}, le32(42), le32(3), {3, 0, 0, 0, 'a', 'b', 'c', 0}, le16(0x101)});
  // Bit 0x2 adds uid and gid, 0x80 adds the project id, and 0x1000 adds the closing descriptor
  // count. 0x1f82 is 0xf00 with all three, which fixes their relative order: uid, gid, project id,
  // then the fields of the tail, then the count.
  const struct {
    u16 flags;
    bytes want;
  } cases[] = {
      {0xf00, cat({s3, head, tail})},
      {0xf02, cat({s3, head, le32(1000), le32(100), tail})},
      {0xf80, cat({s3, head, le64(77), tail})},
      {0x1f82, cat({s3, head, le32(1000), le32(100), le64(77), tail, le64(0)})},
  };
  for (auto& c : cases) {
    m.base.feature_flags = c.flags;
    check_both_ways(m, c.want, ("write chunk " + std::to_string(c.flags)).c_str());
  }
}

// Encoding reads the descriptor through rdma.info, while decoding fills rdma.in, so the two
// directions use different members of the same message.
TEST(OssMsg, RdmaDescriptorOfAReadChunk) {
  struct scatterlist sg = {};
  sg.dma_address = 0x1000;
  sg.dma_length = 4096;
  sg.offset = 16;
  struct rdma_info info = {};
  info.ndesc = 1;
  info.key = 0xabc;
  info.addr = 0xdead0000;
  // The message only points at info, and info at sg, so both locals must outlive the encoding.
  info.dma_sgl = &sg;

  struct chunk_read_msg m = {};
  msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
  m.base.feature_flags = CHUNK_READ_MSG_FLAG_RDMA;
  m.rdma.info = &info;
  // The three 64-bit zeros after the S3 info are the chunk value, the offset and the count. The
  // descriptor starts straight after the 16-bit target id, with no padding between them.
  bytes fixed = cat({s3_bytes(),
                     le64(0),
                     le64(0),
                     le64(0),
                     le32(0),
                     {0, 0, 0, 0, 0, 0, 0, 0},
                     le32(0),
                     le32(0),
                     {0, 0, 0, 0, 0, 0, 0, 0},
                     le16(0)});
  // The descriptor is 44 bytes: an entry count, a 32-bit key and the remote address (20 bytes),
  // then 24 bytes for the one scatterlist entry, as DMA address, length and offset.
  bytes desc = cat({le64(1), le32(0xabc), le64(0xdead0000), le64(0x1000), le64(4096), le64(16)});
  // The S3 info has to be in place before the comparison, as the expected bytes start with it. The
  // chunk value keeps the zero from the initializer.
  m.s3.info = s3_fixture();
  check_both_ways(m, cat({fixed, desc}), "read chunk with a descriptor");

  struct chunk_read_msg back;
  bytes wire = cat({fixed, desc});
  ASSERT_TRUE(decode_fresh(back, &chunk_read_msg_ops, CHUNK_READ_MSG_FLAG_RDMA, wire));
  EXPECT_EQ(back.rdma.in.ndesc, 1u);
  EXPECT_EQ(back.rdma.in.key, 0xabcu);
  EXPECT_EQ(back.rdma.in.addr, 0xdead0000u);
  // A count that the bytes present cannot hold.
  bytes huge = cat({fixed, le64(1ull << 60), le32(0), le64(0), le64(0x1000), le64(4096), le64(16)});
  // At 24 bytes an entry, 2^60 entries come to 1.5 * 2^64 bytes, more than 64 bits can express. A
  // size check that multiplies first would see a wrapped number, so the count has to be refused
  // against what is left in the buffer.
  EXPECT_FALSE(decode_fresh(back, &chunk_read_msg_ops, CHUNK_READ_MSG_FLAG_RDMA, huge));
}

// The target id has no common width across these requests: fsync sends it in 16 bits, the
// attribute request in 32. Copying one layout to the other would shift or truncate the end of the
// message.
TEST(OssMsg, SmallDataRequests) {
  struct chunk_fsync_msg f = {};
  msg_init(&f.base, QELT_OP_FSYNC_LOCAL_FILE, &chunk_fsync_msg_ops);
  f.client_node_id = 5;
  f.fh_id = {"fh", 2};
  f.stripe_target_id = 3;
  check_both_ways(f, cat({le32(5), {2, 0, 0, 0, 'f', 'h', 0, 0}, le16(3)}), "fsync");

  struct get_chunk_file_attr_msg a = {};
  msg_init(&a.base, QELT_OP_GET_CHUNK_FILE_ATTRS, &get_chunk_file_attr_msg_ops);
  a.entry_id = {"qecf", 4};
  a.path_info.num = 1;
  a.stripe_target_id = 0x102;
  check_both_ways(a,
                  cat({{4, 0, 0, 0, 'q', 'e', 'c', 'f', 0, 0, 0, 0}, le32(1), {0, 0, 0, 0, 0, 0, 0, 0}, le32(0x102)}),
                  "chunk file attrs");

  struct get_osd_capacity_report_msg cap = {};
  msg_init(&cap.base, QELT_OP_GET_OSD_CAPACITY_REPORT, &get_osd_capacity_report_msg_ops);
  cap.node_type = 2;
  // Two more zero bytes follow the node type, although the test sets no field for them.
  check_both_ways(cap, cat({le32(2), le16(0)}), "capacity report");
}

TEST(OssMsg, OpenAndCloseRequests) {
  struct file_event ev;
  file_event_init(&ev, FILE_EVENT_CLOSE, nullptr);
  // The event takes ten bytes: its type, a 32-bit zero and two single zero bytes. The same event
  // serves the open and the close request, because only its presence and position matter here.
  bytes event3 = cat({le32(3), le32(0), {0}, {0}});

  struct chunk_open_msg o = {};
  msg_init(&o.base, QELT_OP_OPEN_FILE, &chunk_open_msg_ops);
  o.client_node_id = 42;
  // The two open flags combine to 0xc, which the expected bytes carry as a 32-bit number.
  o.open_flags = CHUNK_OPEN_RDWR | CHUNK_OPEN_APPEND;
  o.entry = file_ei();
  o.event.ev = &ev;
  o.base.feature_flags = 0xfc0;
  check_both_ways(o, cat({le32(42), le32(0xc), file_ei_bytes()}), "open");
  // For an open request bit 0x2 appends the event. The close request below uses bit 0x8 for the
  // same purpose, 0x1e0 becoming 0x1e8.
  o.base.feature_flags = 0xfc2;
  check_both_ways(o, cat({le32(42), le32(0xc), file_ei_bytes(), event3}), "open with event");
  EXPECT_TRUE(chunk_open_msg_ops.need_seq);

  struct chunk_close_msg c = {};
  msg_init(&c.base, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops);
  c.client_node_id = 42;
  // Unlike the read and write requests, a close carries plain S3 info with no chunk value after
  // it.
  c.s3 = s3_fixture();
  c.fh_id = {"fh1", 3};
  c.entry = file_ei();
  c.max_written_idx = 6;
  c.event.ev = &ev;
  bytes close = cat({le32(42), s3_bytes_without_etag(), {3, 0, 0, 0, 'f', 'h', '1', 0}, file_ei_bytes(), le32(6)});
  c.base.feature_flags = 0x1e0;
  check_both_ways(c, close, "close: the S3 info goes without its etag");
  c.base.feature_flags = 0x1e8;
  check_both_ways(c, cat({close, event3}), "close with event");
  EXPECT_TRUE(chunk_close_msg_ops.need_seq);

  struct rename_msg r = {};
  msg_init(&r.base, QELT_OP_RENAME, &rename_msg_ops);
  r.entry_type = ENTRY_TYPE_REG;
  r.src_dir = root_ei();
  r.dst_dir = root_ei();
  // Names of different lengths make the order visible on the wire: the old name comes before the
  // new one.
  r.old_name = {"abc", 3};
  r.new_name = {"de", 2};
  check_both_ways(
      r, cat({le32(2), root_ei_bytes(), root_ei_bytes(), {3, 0, 0, 0, 'a', 'b', 'c', 0}, {2, 0, 0, 0, 'd', 'e', 0, 0}}),
      "rename");
  // The open and close messages hold a pointer to ev, so it is released only after the last of
  // them has been encoded.
  file_event_uninit(&ev);
}

// Replies are decoded from handwritten bytes first and then encoded again. The second step catches
// a field that was read but dropped or moved.
TEST(OssMsg, OpenReply) {
  bytes head = cat(
      {le32(0), s3_bytes(), {2, 0, 0, 0, 'f', 'h', 0, 0}, le32(4), {1, 0, 0, 0, 'p', 0, 0, 0}, raid0_pattern_bytes()});
  struct chunk_open_resp_msg r;
  bytes plain = cat({head, le64(9)});
  ASSERT_TRUE(decode_fresh(r, &chunk_open_resp_msg_ops, 0, plain));
  EXPECT_EQ(r.file_version, 9u);
  EXPECT_EQ(r.project_id, 0u);
  EXPECT_STREQ(r.s3.s3_key, "k");
  EXPECT_STREQ(r.fh_id.str, "fh");
  EXPECT_EQ(r.path_info.num, 4u);
  EXPECT_STREQ(r.path_info.str, "p");
  EXPECT_EQ(r.pattern_hdr.type, 1u);
  // The pattern pointer refers to the record from its first byte, total length included, while
  // pattern_hdr holds the header fields already parsed.
  EXPECT_EQ(std::memcmp(r.pattern, raid0_pattern_bytes().data(), 32), 0);
  EXPECT_EQ(encode_payload(&r.base), plain);

  // Bit 0x1 inserts the project id between the pattern and the file version. The version is
  // checked again because a decoder that ignored the flag would report 0x55 as the version.
  bytes with_project = cat({head, le64(0x55), le64(9)});
  ASSERT_TRUE(decode_fresh(r, &chunk_open_resp_msg_ops, 0x1, with_project));
  EXPECT_EQ(r.project_id, 0x55u);
  EXPECT_EQ(r.file_version, 9u);
  // Cutting the payload short at any point must make decoding fail, so no field may be quietly
  // left unread.
  expect_every_cut_fails<chunk_open_resp_msg>(with_project, &chunk_open_resp_msg_ops, 0x1, "open resp");
  EXPECT_EQ(chunk_open_resp_msg_ops.get_feature_mask(&r.base), 0x1f);

  // A path_info text of 32 characters does not fit its field.
  bytes long_text = le32(32);
  long_text.insert(long_text.end(), 32, 'x');
  long_text.insert(long_text.end(), {0, 0, 0, 0});
  // Apart from the long path text this reply is well formed, with the length and zero padding that
  // 32 characters call for. The refusal can therefore only come from the size of the field, which
  // also needs room for the closing zero byte: 33 bytes in all.
  bytes bad =
      cat({le32(0), s3_bytes(), {2, 0, 0, 0, 'f', 'h', 0, 0}, le32(4), long_text, raid0_pattern_bytes(), le64(9)});
  EXPECT_FALSE(decode_fresh(r, &chunk_open_resp_msg_ops, 0, bad));
}

TEST(OssMsg, CloseReplyRedirect) {
  struct chunk_close_resp_msg r;
  // Without the flag the reply is just its status, and the redirect must read as absent.
  ASSERT_TRUE(decode_fresh(r, &chunk_close_resp_msg_ops, 0, le32(0)));
  EXPECT_FALSE(r.rof.redirect);
  bytes rof = cat({{1},
                   le32(12),
                   {2, 0, 0, 0, 'f', '2', 0, 0},
                   {1, 0, 0, 0, 'n', 0, 0, 0},
                   {4, 0, 0, 0, 'q', 'e', 'c', 'f', 0, 0, 0, 0}});
  // With bit 0x1 the status is followed by a presence byte, the owner id and three texts. The
  // middle text "n" has no check of its own and is covered by the encoding comparison below.
  bytes redirect = cat({le32(9), rof});
  ASSERT_TRUE(decode_fresh(r, &chunk_close_resp_msg_ops, 0x1, redirect));
  EXPECT_EQ(r.status, 9u);
  EXPECT_TRUE(r.rof.redirect);
  EXPECT_EQ(r.rof.owner_id, 12u);
  EXPECT_STREQ(r.rof.handle_id, "f2");
  EXPECT_STREQ(r.rof.peid, "qecf");
  EXPECT_EQ(encode_payload(&r.base), redirect);
  EXPECT_FALSE(decode_fresh(r, &chunk_close_resp_msg_ops, 0x1, le32(0))) << "announced redirect missing";
  // The same struct held a redirect from the decode before. After a failed decode it must read
  // false, or a caller could follow the old one.
  EXPECT_FALSE(r.rof.redirect);
  EXPECT_EQ(chunk_close_resp_msg_ops.get_feature_mask(&r.base), 0x1) << "0x2 is outside the mask";
}

// The status has no fixed place among these replies: it comes first in the version and path
// replies, last in the attribute reply, and the capacity reply has none.
TEST(OssMsg, SmallReplies) {
  struct get_file_ver_resp_msg v;
  ASSERT_TRUE(decode_fresh(v, &get_file_ver_resp_msg_ops, 0, cat({le32(8), le64(3)})));
  EXPECT_EQ(v.status, 8u);
  EXPECT_EQ(v.file_version, 3u);

  struct get_chunk_file_attr_resp_msg a;
  bytes plain = cat({le64(100), le64(1), le64(2), le64(3), le64(7), le32(0)});
  ASSERT_TRUE(decode_fresh(a, &get_chunk_file_attr_resp_msg_ops, 0, plain));
  EXPECT_EQ(a.size, 100u);
  EXPECT_EQ(a.block_count, 7u);
  // The flag does not append its two values but weaves them in: 10 goes before the third time
  // value and 11 after it. The payload grows from 44 to 60 bytes, and the block count and status
  // move back by 16.
  bytes extra = cat({le64(100), le64(1), le64(2), le64(10), le64(3), le64(11), le64(7), le32(5)});
  ASSERT_TRUE(decode_fresh(a, &get_chunk_file_attr_resp_msg_ops, 0x1, extra));
  EXPECT_EQ(a.extra1, 10u);
  EXPECT_EQ(a.extra2, 11u);
  EXPECT_EQ(a.status, 5u);
  EXPECT_EQ(encode_payload(&a.base), extra);

  struct stat_stor_path_resp_msg s;
  // The total comes before the free size, after a 32-bit status. The capacity reply below has the
  // same two numbers but starts with them directly.
  bytes sp = cat({le32(0), le64(1000), le64(400), le64(0), le64(0)});
  ASSERT_TRUE(decode_fresh(s, &stat_stor_path_resp_msg_ops, 0, sp));
  EXPECT_EQ(s.size_total, 1000u);
  EXPECT_EQ(s.size_free, 400u);
  expect_every_cut_fails<stat_stor_path_resp_msg>(sp, &stat_stor_path_resp_msg_ops, 0, "stat osd path resp");

  struct get_osd_capacity_report_resp_msg c;
  ASSERT_TRUE(
      decode_fresh(c, &get_osd_capacity_report_resp_msg_ops, 0, cat({le64(5000), le64(2000), le64(0), le64(0)})));
  EXPECT_EQ(c.size_total, 5000u);
  EXPECT_EQ(c.size_free, 2000u);
}

}  // namespace
