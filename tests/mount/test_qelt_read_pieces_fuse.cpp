// A read of 1 MiB into a buffer that does not start on a page, through a real `mount -t qelt`:
// the host kernel cuts reads by pages, and the mount asks for one page more than 1 MiB, so where
// the host's fs.fuse.max_pages_limit allows it the read is one request (else 1 MiB less the
// buffer's offset, then those bytes). Either way the caller gets the file's bytes, to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mount/qelt_fuse_fixture.h"

namespace {

constexpr int OP_READ = 15;
constexpr size_t MIB = 1 << 20, PAGE = 4096, OFF = 16;
// The first piece's size when the kernel cuts the read in two.
constexpr size_t FIRST = MIB - OFF;

// The host's bound on pages per FUSE request (256 before the setting existed).
unsigned host_max_pages() {
  unsigned limit = 256;
  if (FILE* p = fopen("/proc/sys/fs/fuse/max_pages_limit", "re")) {
    if (fscanf(p, "%u", &limit) != 1) limit = 256;
    fclose(p);
  }
  return limit;
}

struct mode {
  const char* name;
  std::vector<std::string> lines;
  bool counts;  // the storage servers see every read (no page cache of the client's)
};

struct QeltReadPiecesFuse : qelt_test::qelt_fuse_fixture<::testing::WithParamInterface<mode>> {
  std::string dir;

  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed004a");
    std::vector<std::string> lines = {"enable_xattr = true"};
    for (const auto& l : GetParam().lines) lines.push_back(l);
    write_client_conf(lines);
    mount_it();
  }
  // A directory whose files get chunks of this size, and a file of size bytes of a known pattern.
  std::string make_file(size_t chunk, size_t size) {
    dir = mnt + "/c" + std::to_string(chunk);
    sh_ok("mkdir -p " + dir + " && setfattr -n user.devcluster.chunk_size -v " + std::to_string(chunk) + " " + dir);
    const std::string path = dir + "/f";
    const std::string bytes = pattern(size, 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, bytes.data(), size, 0), (ssize_t)size);
    EXPECT_EQ(::close(fd), 0);
    return path;
  }
  static std::string pattern(size_t size, unsigned seed) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++) s[i] = (char)((i * 7 + i / 4093 + seed * 31) & 0xff);
    return s;
  }
  // Where got first differs from want's len bytes at at (len when it does not).
  static size_t first_difference(const char* got, const std::string& want, size_t at, size_t len) {
    size_t i = 0;
    while (i < len && got[i] == want[at + i]) i++;
    return i;
  }
  long fuse_reads() { return fuse_requests()[OP_READ]; }
  uint64_t oss_reads() {
    uint64_t n = 0;
    for (const auto& o : cl.desc().osss) n += cl.oss(o.id).reads();
    return n;
  }
  // A page-aligned buffer of size bytes (and a page more, for an offset into it).
  struct aligned {
    explicit aligned(size_t size) : p(static_cast<char*>(std::aligned_alloc(PAGE, size + PAGE))) {}
    ~aligned() { free(p); }
    char* p;
  };
};

// 1 MiB at a chunk's start into a buffer 16 bytes into a page: one request where the host allows
// 257 pages (the storage servers then read each chunk once, as for an aligned buffer), else the
// kernel's two pieces; the bytes are right either way, also where the file ends in the last ones.
TEST_P(QeltReadPiecesFuse, AReadIntoABufferOffAPageIsOneRequestWhereTheHostAllowsIt) {
  const bool one = host_max_pages() > MIB / PAGE;
  for (size_t chunk : {MIB, (size_t)65536}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const std::string path = make_file(chunk, 3 * MIB), want = pattern(3 * MIB, 0);
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    aligned buf(2 * MIB);
    // The requests and storage server reads of 1 MiB at at into the buffer at skip.
    auto read_at = [&](size_t skip, off_t at, long* fuse, uint64_t* oss) {
      const long fuse0 = fuse_reads();
      const uint64_t oss0 = oss_reads();
      ASSERT_EQ(pread(fd, buf.p + skip, MIB, at), (ssize_t)MIB);
      *fuse = fuse_reads() - fuse0;
      *oss = oss_reads() - oss0;
      EXPECT_EQ(first_difference(buf.p + skip, want, (size_t)at, MIB), MIB);
    };
    for (off_t at : {(off_t)MIB, (off_t)(2 * MIB)}) {
      SCOPED_TRACE("at " + std::to_string(at));
      long fuse_aligned, fuse_off;
      uint64_t oss_aligned, oss_off;
      read_at(0, at, &fuse_aligned, &oss_aligned);
      read_at(OFF, at, &fuse_off, &oss_off);
      EXPECT_EQ(fuse_aligned, 1);
      EXPECT_EQ(fuse_off, one ? 1 : 2);
      if (GetParam().counts) {
        EXPECT_EQ(oss_aligned, MIB / chunk);
        if (one) {
          EXPECT_EQ(oss_off, oss_aligned);
        }
      }
    }
    // A file that ends inside the last bytes, and one that ends right before them.
    for (size_t end : {FIRST + 5, FIRST}) {
      ASSERT_EQ(ftruncate(fd, (off_t)end), 0);
      ASSERT_EQ(pread(fd, buf.p + OFF, MIB, 0), (ssize_t)end);
      EXPECT_EQ(first_difference(buf.p + OFF, want, 0, end), end);
    }
    EXPECT_EQ(::close(fd), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltReadPiecesFuse,
                         ::testing::Values(mode{"uncached", {}, true},
                                           mode{"pagecache", {"enable_cache = true"}, false}),
                         [](const ::testing::TestParamInfo<mode>& i) { return std::string(i.param.name); });

}  // namespace
