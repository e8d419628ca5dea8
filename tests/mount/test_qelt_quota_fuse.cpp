// Project quotas, QoS limits and SLA counts of a real `mount -t qelt` against devcluster, used with
// ordinary programs as root and as an unprivileged user: mkdir, touch and dd over a quota fail
// with "Disk quota exceeded", df of a mount of a quota directory shows the quota, a quota changed
// at the mgr holds after the next refresh, mv and rmdir move or drop the mgr's records; dd inside
// a QoS directory runs at its limits and outside it unthrottled; the mgr's SLA poll gathers the
// counts of a known workload.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"

namespace {

const uid_t NOBODY = 65534;
using clock_type = std::chrono::steady_clock;

// A UDP port free on every address now.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

struct QeltQuotaFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0003");
    // The SLA thread's shortest period; the client's UDP ports away from the default range, which
    // the other mount tests running beside this one share.
    std::ofstream(conf) << cl.client_conf() << "project_quota_datasync_secs = 1\n"
                        << "conn_client_port_udp_base = " << free_udp_port() << "\n";
  }
  void TearDown() override {
    // What the client said about its quotas and limits, when something failed.
    if (HasFailure() && env && env->ok()) {
      std::istringstream log(qeltd_log());
      int shown = 0;
      for (std::string l; std::getline(log, l) && shown < 60;)
        if (l.find("quota") != std::string::npos || l.find("qos") != std::string::npos) {
          fprintf(stderr, "qeltd: %s\n", l.c_str());
          shown++;
        }
    }
    qelt_fuse_fixture::TearDown();
  }
  void mount_at(const std::string& source, const std::string& dir) {
    sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:" + source + " " + dir);
  }
  // Runs script until it fails with "Disk quota exceeded" (true), or the deadline passes.
  bool until_refused(const std::string& script, uid_t uid = 0, int deadline_ms = 5000) {
    return qelt_test::wait_until(
        [&] {
          std::string out;
          return sh(script, &out, uid) != 0 && out.find("Disk quota exceeded") != std::string::npos;
        },
        std::chrono::milliseconds(deadline_ms));
  }
  bool until_ok(const std::string& script, uid_t uid = 0, int deadline_ms = 5000) {
    return qelt_test::wait_until([&] { return sh(script, nullptr, uid) == 0; }, std::chrono::milliseconds(deadline_ms));
  }
};

// The refresh period of a small cluster is 1 s: a change at the mgr holds within it (the deadline
// leaves room for the fetch and the programs).
constexpr int REFRESH_DEADLINE_MS = 3000;

TEST_F(QeltQuotaFuse, CreatesOverAnInodeQuotaFailAsRootAndAsAUser) {
  mount_at("/", mnt);
  sh_ok("mkdir " + mnt + "/q && chmod 777 " + mnt + "/q");
  ASSERT_EQ(cl.quota_command("projquota - /q 3 0"), "ok");
  sh_ok("mkdir " + mnt + "/q/d && touch " + mnt + "/q/f1 " + mnt + "/q/f2", NOBODY);
  // Three entries of three: the next create is refused once the client has the usage (a probe
  // that got in is taken away again).
  ASSERT_TRUE(until_refused("touch " + mnt + "/q/f3 && rm " + mnt + "/q/f3", NOBODY, REFRESH_DEADLINE_MS));
  std::string out;
  EXPECT_NE(sh("mkdir " + mnt + "/q/d2", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_NE(sh("mkdir " + mnt + "/q/d/below", &out, NOBODY), 0) << "a directory below counts on the project";
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_NE(sh("ln -s f1 " + mnt + "/q/l", &out, NOBODY), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  // Outside the project nothing is refused; inside, a removal makes room after the next refresh.
  sh_ok("touch " + mnt + "/outside", NOBODY);
  sh_ok("rm " + mnt + "/q/f2", NOBODY);
  EXPECT_TRUE(until_ok("touch " + mnt + "/q/f3", NOBODY, REFRESH_DEADLINE_MS));
  // A limit raised at the mgr holds within the refresh period.
  ASSERT_EQ(cl.quota_command("projquota - /q 10 0"), "ok");
  EXPECT_TRUE(until_ok("mkdir " + mnt + "/q/d2", 0, REFRESH_DEADLINE_MS));
}

TEST_F(QeltQuotaFuse, WritesOverAByteQuotaFail) {
  mount_at("/", mnt);
  sh_ok("mkdir " + mnt + "/b && chmod 777 " + mnt + "/b && touch " + mnt + "/b/old && chmod 666 " + mnt + "/b/old");
  ASSERT_EQ(cl.quota_command("projquota - /b 0 2097152"), "ok");
  sh_ok("touch " + mnt + "/b/new", NOBODY);
  // The check reads the usage of the last fetch: the first 3 MiB may all pass.
  sh("dd if=/dev/zero of=" + mnt + "/b/new bs=64k count=48 status=none", nullptr, NOBODY);
  ASSERT_TRUE(until_refused("dd if=/dev/zero of=" + mnt + "/b/new bs=4k count=1 oflag=append conv=notrunc status=none",
                            NOBODY, REFRESH_DEADLINE_MS));
  std::string out;
  // A file made before the quota was set, and one made after, as root too.
  EXPECT_NE(sh("dd if=/dev/zero of=" + mnt + "/b/old bs=4k count=1 conv=notrunc status=none", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_NE(sh("touch " + mnt + "/b/third && dd if=/dev/zero of=" + mnt + "/b/third bs=4k count=1 status=none", &out),
            0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  // A truncation that grows the file is refused too; outside the project writes go on.
  EXPECT_NE(sh("truncate -s 8M " + mnt + "/b/old", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  sh_ok("dd if=/dev/zero of=" + mnt + "/free bs=64k count=48 status=none", NOBODY);
  // Freed space is writable again after the next refresh.
  sh_ok("rm " + mnt + "/b/new", NOBODY);
  EXPECT_TRUE(until_ok("dd if=/dev/zero of=" + mnt + "/b/old bs=4k count=1 conv=notrunc status=none", NOBODY,
                       REFRESH_DEADLINE_MS));
}

TEST_F(QeltQuotaFuse, DfOfAQuotaDirectoryShowsTheQuotaAndFollowsTheMgr) {
  const std::string sub = env->make_dir("sub");
  mount_at("/", mnt);
  sh_ok("mkdir -p " + mnt + "/p/a " + mnt + "/p/b");
  ASSERT_EQ(cl.quota_command("projquota - /p 100 67108864"), "ok");
  mount_at("/p", sub);
  // Size in 1 KiB blocks, and files: 100 of which 2 used.
  auto df = [&](const std::string& what) {
    return sh_ok("df --output=" + what + " " + sub + " | tail -1 | tr -d ' '");
  };
  ASSERT_TRUE(
      qelt_test::wait_until([&] { return df("size") == "65536\n"; }, std::chrono::milliseconds(REFRESH_DEADLINE_MS)))
      << df("size");
  EXPECT_EQ(df("itotal"), "100\n");
  EXPECT_EQ(df("iused"), "2\n");
  // From a directory below the mount's root too, and as a user.
  EXPECT_EQ(sh_ok("df --output=itotal " + sub + "/a | tail -1 | tr -d ' '", NOBODY), "100\n");
  // The mount of the whole cluster keeps the cluster's figures.
  EXPECT_NE(sh_ok("df --output=size " + mnt + " | tail -1 | tr -d ' '"), "65536\n");
  // A change at the mgr shows within the refresh period.
  ASSERT_EQ(cl.quota_command("projquota - /p 300 134217728"), "ok");
  ASSERT_TRUE(
      qelt_test::wait_until([&] { return df("itotal") == "300\n"; }, std::chrono::milliseconds(REFRESH_DEADLINE_MS)));
  EXPECT_EQ(df("size"), "131072\n");
}

TEST_F(QeltQuotaFuse, MvAndRmdirMoveOrDropTheMgrsRecords) {
  mount_at("/", mnt);
  sh_ok("mkdir -p " + mnt + "/top/r " + mnt + "/top/gone && chmod -R 777 " + mnt + "/top");
  ASSERT_EQ(cl.quota_command("projquota - /top/r 50 0"), "ok");
  ASSERT_EQ(cl.quota_command("projquota - /top/gone 50 0"), "ok");
  auto has = [&](const std::string& path) {
    const std::string t = cl.quota_command("quota");
    return t.find(" " + path + " ") != std::string::npos;
  };
  ASSERT_TRUE(has("/top/r") && has("/top/gone")) << cl.quota_command("quota");
  // The client must know the directories before it renames or removes them.
  ASSERT_TRUE(until_ok("grep -q 'add path: /top/gone/' " + std::string(qelt_test::mount_env::run_dir) + "/qeltd.log"))
      << qeltd_log();
  sh_ok("mv " + mnt + "/top/r " + mnt + "/top/moved", NOBODY);
  EXPECT_TRUE(qelt_test::wait_until([&] { return has("/top/moved") && !has("/top/r"); }, std::chrono::seconds(3)))
      << cl.quota_command("quota");
  sh_ok("rmdir " + mnt + "/top/gone", NOBODY);
  EXPECT_TRUE(qelt_test::wait_until([&] { return !has("/top/gone"); }, std::chrono::seconds(3)))
      << cl.quota_command("quota");
  // The moved project still holds its limit.
  sh_ok("touch " + mnt + "/top/moved/f");
  EXPECT_TRUE(has("/top/moved"));
}

// Seconds a script takes.
double timed(QeltQuotaFuse& t, const std::string& script, uid_t uid = 0) {
  const auto t0 = clock_type::now();
  t.sh_ok(script, uid);
  const double d = std::chrono::duration<double>(clock_type::now() - t0).count();
  return d;
}

// The buckets start full and refill once a second, so a run of 3 x limit takes about 2 s; the
// rate without the first second's tokens, (amount - limit) / time, stays at the limit. The
// within-10 % figures over 10 s are bench/bench_qos.sh's.
TEST_F(QeltQuotaFuse, DdInsideAQosDirectoryRunsAtItsLimitsAndOutsideItUnthrottled) {
  mount_at("/", mnt);
  sh_ok("mkdir " + mnt + "/qd " + mnt + "/free && chmod 777 " + mnt + "/qd " + mnt + "/free");
  // Write bandwidth 1 MiB/s and 32 writes a second.
  const double bw = 1048576, iops = 32;
  ASSERT_EQ(cl.quota_command("qos - /qd 0 1048576 0 0 32 0 0"), "ok");
  ASSERT_TRUE(until_ok("grep -q 'qos init succ' " + std::string(qelt_test::mount_env::run_dir) + "/qeltd.log"))
      << qeltd_log();
  // 64 KiB writes: the bandwidth binds (16 a second).
  const double out_bw = timed(*this, "dd if=/dev/zero of=" + mnt + "/free/f bs=64k count=48 status=none", NOBODY);
  const double in_bw = timed(*this, "dd if=/dev/zero of=" + mnt + "/qd/f bs=64k count=48 status=none", NOBODY);
  EXPECT_LE((3 * bw - bw) / in_bw, 1.5 * bw) << in_bw << " s";
  EXPECT_GT(in_bw, 2 * out_bw) << "inside " << in_bw << " s, outside " << out_bw << " s";
  // 4 KiB writes: the write count binds.
  const double out_io = timed(*this, "dd if=/dev/zero of=" + mnt + "/free/g bs=4k count=64 status=none", NOBODY);
  const double in_io = timed(*this, "dd if=/dev/zero of=" + mnt + "/qd/g bs=4k count=64 status=none", NOBODY);
  EXPECT_LE((2 * iops - iops) / in_io, 1.5 * iops) << in_io << " s";
  EXPECT_GT(in_io, 2 * out_io) << "inside " << in_io << " s, outside " << out_io << " s";
  // Reads have no limit here.
  EXPECT_LT(timed(*this, "cat " + mnt + "/qd/f > /dev/null", NOBODY), in_bw);
}

TEST_F(QeltQuotaFuse, MetadataLimitThrottlesCreates) {
  mount_at("/", mnt);
  sh_ok("mkdir " + mnt + "/qm " + mnt + "/free && chmod 777 " + mnt + "/qm " + mnt + "/free");
  const double qps = 20;
  ASSERT_EQ(cl.quota_command("qos - /qm 0 0 0 0 0 0 20"), "ok");
  ASSERT_TRUE(until_ok("grep -q 'qos init succ' " + std::string(qelt_test::mount_env::run_dir) + "/qeltd.log"))
      << qeltd_log();
  // Through FUSE each mkdir is three or four requests of the limit (the lookup of the new name,
  // the mkdir, attributes). The bucket starts with one second's tokens, so 12 of them take about
  // 1 s at 20 a second however fast the machine is; unlimited they take about 0.05 s.
  auto mkdirs = [&](const std::string& dir) {
    std::string names;
    for (int i = 0; i < 12; i++) names += " d" + std::to_string(i);
    return "cd " + dir + " && mkdir" + names;
  };
  const double out = timed(*this, mkdirs(mnt + "/free"), NOBODY);
  const double in = timed(*this, mkdirs(mnt + "/qm"), NOBODY);
  EXPECT_LE(12 / in, 1.5 * qps) << in << " s";
  // A loaded machine slows the unlimited run too, so the limited one is held to a floor of its
  // own rather than to a multiple of the other.
  EXPECT_GT(in, 0.6) << "inside " << in << " s, outside " << out << " s";
  EXPECT_GT(in, out) << "inside " << in << " s, outside " << out << " s";
  EXPECT_EQ(sh_ok("ls " + mnt + "/qm | wc -l"), "12\n");
}

// The mgr's SLA poll gathers what a known workload through the mount did in a quota directory:
// the write count and bytes, and the sizes by bucket.
TEST_F(QeltQuotaFuse, SlaPollGathersAKnownWorkload) {
  mount_at("/", mnt);
  sh_ok("mkdir " + mnt + "/s && chmod 777 " + mnt + "/s");
  ASSERT_EQ(cl.quota_command("projquota - /s 0 0"), "ok");
  sh_ok("touch " + mnt + "/s/f", NOBODY);
  // The file counts on the project once the client knows it: its first write shows in the poll.
  std::string got;
  ASSERT_TRUE(qelt_test::wait_until(
      [&] {
        sh_ok("dd if=/dev/zero of=" + mnt + "/s/f bs=1 count=1 conv=notrunc status=none", NOBODY);
        got = cl.quota_command("sla");
        return got.find(" /s/ bytes ") != std::string::npos && got.find(" /s/ bytes 0/0 ") == std::string::npos;
      },
      std::chrono::seconds(5)))
      << got << "|" << cl.quota_command("quota");
  auto record = [&](const std::string& text) {
    const size_t at = text.find(" /s/ bytes ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string before = record(got);
  // 10 writes of 4 KiB, 5 of 20000 bytes and 3 reads of 100000 bytes.
  sh_ok("dd if=/dev/zero of=" + mnt + "/s/f bs=4096 count=10 conv=notrunc status=none", NOBODY);
  sh_ok("dd if=/dev/zero of=" + mnt + "/s/f bs=20000 count=5 seek=10 conv=notrunc status=none", NOBODY);
  sh_ok("dd if=" + mnt + "/s/f of=/dev/null bs=100000 count=3 iflag=fullblock status=none", NOBODY);
  got = cl.quota_command("sla");
  const std::string after = record(got);
  ASSERT_FALSE(after.empty()) << got;
  // "bytes R/W ops R/W ...": the differences from before the workload.
  auto fields = [](const std::string& r) {
    std::istringstream in(r);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  auto pair = [](const std::string& s) {
    const size_t slash = s.find('/');
    return std::make_pair(std::stoull(s.substr(0, slash)), std::stoull(s.substr(slash + 1)));
  };
  const auto b = fields(before), a = fields(after);
  ASSERT_EQ(a.size(), b.size()) << before << "\n" << after;
  ASSERT_EQ(a.size(), 29u) << after;
  // a[0] path, "bytes", a[2] R/W bytes, "ops", a[4] R/W ops.
  EXPECT_EQ(pair(a[2]).second - pair(b[2]).second, 10u * 4096 + 5u * 20000) << after;
  EXPECT_EQ(pair(a[2]).first - pair(b[2]).first, 300000u) << after;
  EXPECT_EQ(pair(a[4]).second - pair(b[4]).second, 15u) << after;
  EXPECT_EQ(pair(a[4]).first - pair(b[4]).first, 3u) << after;
  // Sizes: "(512B,4KB]" and "(8KB,32KB]" for the writes, "(32KB,128KB]" for the reads.
  size_t sizes = 0;
  while (sizes < a.size() && a[sizes] != "sizes") sizes++;
  ASSERT_LT(sizes + 9, a.size()) << after;
  auto size_diff = [&](size_t bucket) {
    const auto x = pair(a[sizes + 1 + bucket]), y = pair(b[sizes + 1 + bucket]);
    return std::make_pair(x.first - y.first, x.second - y.second);
  };
  EXPECT_EQ(size_diff(1), std::make_pair(0ull, 10ull)) << after;
  EXPECT_EQ(size_diff(3), std::make_pair(0ull, 5ull)) << after;
  EXPECT_EQ(size_diff(4), std::make_pair(3ull, 0ull)) << after;
  // Every request has one latency: the latency buckets add up to the ops.
  size_t lat = 0;
  while (lat < a.size() && a[lat] != "latency") lat++;
  unsigned long long writes = 0;
  for (size_t i = lat + 1; i < sizes; i++) writes += pair(a[i]).second - pair(b[i]).second;
  EXPECT_EQ(writes, 15u) << after;
}

}  // namespace
