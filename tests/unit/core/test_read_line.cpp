// Reading configuration lines one at a time from kernel-opened files: line ends, a last line
// without a line feed, cut long lines, and read errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "source/common/lib/str_lib.h"

namespace {

// A file that lives as long as the object; the destructor removes it by path.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& content) {
    char tmpl[] = "/tmp/qelt_readline_XXXXXX";
    // Creates the file and writes its final name into tmpl. The descriptor is closed because the
    // content is written through a stream that opens the path itself.
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    path = tmpl;
    // The unnamed stream is flushed and closed at the end of this statement, so the content is in
    // place before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~temp_file() { unlink(path.c_str()); }
};

// The outcome of one call: its return value, the text left in the buffer and the end-of-file flag.
// Equality and printing let gtest compare whole vectors and show the differing line.
struct line {
  bool ok;
  std::string text;
  bool eof;
  bool operator==(const line& o) const { return ok == o.ok && text == o.text && eof == o.eof; }
};
std::ostream& operator<<(std::ostream& os, const line& l) {
  return os << "{" << l.ok << ", '" << l.text << "', " << l.eof << "}";
}

// Reads lines until the end-of-file flag or a failure.
std::vector<line> read_all(const std::string& content, size_t bufsize) {
  temp_file tf(content);
  struct file* f = filp_open(tf.path.c_str(), O_RDONLY, 0);
  EXPECT_FALSE(IS_ERR_OR_NULL(f));
  std::vector<line> out;
  // Filled with a letter and without a terminator, so the terminator that ends each text must come
  // from the call.
  std::vector<char> buf(bufsize, 'Z');
  // The limit keeps a reader that never reports the end from hanging the test.
  for (int i = 0; i < 100; i++) {
    // Set to true before each call: a call that left the flag alone would end the loop early and
    // be caught as a missing line.
    bool eof = true;
    bool ok = str_lib_read_one_line_from_file(f, buf.data(), bufsize, &eof);
    out.push_back({ok, buf.data(), eof});
    if (!ok || eof) break;
  }
  filp_close(f, nullptr);
  return out;
}

TEST(ReadLine, LinesAndEndOfFile) {
  // A file that ends in a line feed gives one more, empty line with the end flag: "a=1\nb=2\n"
  // takes three calls. A line longer than the buffer is cut to bufsize - 1 characters and its rest
  // is skipped, so the 600-character line gives 511 and the next call starts at "next". A one-byte
  // buffer has room for the terminator alone.
  struct Case {
    const char* what;
    std::string content;
    size_t bufsize;
    std::vector<line> want;
  } cases[] = {
      {"empty file", "", 512, {{true, "", true}}},
      {"last line without line feed", "abc", 512, {{true, "abc", true}}},
      {"two lines", "a=1\nb=2\n", 512, {{true, "a=1", false}, {true, "b=2", false}, {true, "", true}}},
      {"empty lines", "\n\nx", 512, {{true, "", false}, {true, "", false}, {true, "x", true}}},
      {"carriage return is kept", "k\r\n", 512, {{true, "k\r", false}, {true, "", true}}},
      {"long line cut and consumed",
       std::string(600, 'L') + "\nnext\n",
       512,
       {{true, std::string(511, 'L'), false}, {true, "next", false}, {true, "", true}}},
      {"exactly n-1 characters",
       std::string(7, 'e') + "\nz",
       8,
       {{true, std::string(7, 'e'), false}, {true, "z", true}}},
      {"long last line without line feed", std::string(20, 'q'), 8, {{true, std::string(7, 'q'), true}}},
      {"buffer of one byte", "abc\nd", 1, {{true, "", false}, {true, "", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.content, c.bufsize), c.want) << c.what;
}

// A file of the kernel's own, served from memory, that counts its read calls.
struct counted_text {
  // Static because the read callback gets no object; the test sets the text and resets the counter
  // before use.
  static std::string text;
  static int reads;
  // Follows the usual read contract: it hands out at most n bytes from *pos, moves *pos on, and
  // returns 0 at the end of the text.
  static ssize_t read(struct file*, char* buf, size_t n, loff_t* pos) {
    reads++;
    if (*pos >= (loff_t)text.size()) return 0;
    size_t k = std::min(n, text.size() - (size_t)*pos);
    memcpy(buf, text.data() + *pos, k);
    *pos += (loff_t)k;
    return (ssize_t)k;
  }
};
std::string counted_text::text;
int counted_text::reads;

TEST(ReadLine, ReadsAChunkAtATimeAndStopsBehindEachLine) {
  std::string lines;
  for (int i = 0; i < 100; i++) lines += "key" + std::to_string(i) + " = value\n";
  // 100 short lines, a long one and a last one without a line feed make the 102 lines expected
  // below.
  counted_text::text = lines + std::string(3000, 'x') + "\nlast";
  counted_text::reads = 0;
  static const struct file_operations fops = {.read = counted_text::read};
  struct file f = {};
  f.f_mode = FMODE_READ;
  f.f_op = &fops;
  // No host descriptor stands behind this file; its bytes come from the read callback.
  f.f_hostfd = -1;
  char buf[512];
  bool eof = false;
  ASSERT_TRUE(str_lib_read_one_line_from_file(&f, buf, sizeof(buf), &eof));
  EXPECT_STREQ(buf, "key0 = value");
  // "key0 = value" has 12 characters and a line feed. The call reads a larger chunk, so the
  // position has to be set back to 13 for the next call to start at key1.
  EXPECT_EQ(f.f_pos, 13) << "the position is just behind the first line feed";
  int lines_read = 1;
  while (!eof) {
    // The 3000-character line does not fit into 512 bytes but still counts as one line, since its
    // rest is consumed in the same call.
    ASSERT_TRUE(str_lib_read_one_line_from_file(&f, buf, sizeof(buf), &eof));
    lines_read++;
  }
  EXPECT_EQ(lines_read, 102);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(f.f_pos, (loff_t)counted_text::text.size());
  // One read per line, a few more for the long one and the end: never one per byte.
  EXPECT_LE(counted_text::reads, 100 + 3000 / STR_LIB_READ_CHUNK + 4);
}

TEST(ReadLine, ReadErrorFails) {
  // A directory opens but cannot be read.
  struct file* f = filp_open("/tmp", O_RDONLY, 0);
  if (IS_ERR_OR_NULL(f)) GTEST_SKIP() << "directories cannot be opened here";
  char buf[16];
  // Set to true so that the false below must have been written by the failing call, as must the
  // empty text in the uninitialised buffer.
  bool eof = true;
  EXPECT_FALSE(str_lib_read_one_line_from_file(f, buf, sizeof(buf), &eof));
  EXPECT_FALSE(eof);
  EXPECT_STREQ(buf, "");
  filp_close(f, nullptr);
}

}  // namespace
