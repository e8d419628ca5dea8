// The whole system under faults: a client (qeltd with a mount, through mount.qelt) in a network
// namespace of its own, the qelt-devcluster program in another, one address per server, joined
// by a veth pair. While fio (verify=crc32c) and a small metadata workload (creates, renames,
// unlinks, listings) run through the mount, each case takes something away and gives it back:
// the master mgr, the master copy of a storage mirror group, the metadata mirror group's master,
// the whole cluster program, one storage server for less and for more than conn_rw_retry_sec,
// a share of every packet, everything, and qeltd itself. Each case ends by checking every byte
// fio wrote and had acknowledged, every name the workload made, and that nothing is left
// mounted or running. Root only; every wait has a limit.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/netns_cluster.h"

namespace {

using qelt_test::child_proc;
using qelt_test::netns_pair;
using qelt_test::run_limited;

namespace fs = std::filesystem;

// Server addresses: mgr 1 and 2, mds 1 and 2 (one metadata mirror group owning the root), oss 3
// and 4 with two targets each; 101 and 201 make storage mirror group 1.
const int k_mgr1 = 1, k_mgr2 = 2, k_mds1 = 3, k_oss3 = 5;
const int k_oss_port = 8003;
// Short, so that a partition can outlast it within a test.
const int k_retry_sec = 6;
const int k_connect_sec = 2;

std::string cluster_text() {
  auto a = [](int i) { return netns_pair::server_addr(i); };
  return "cluster_uuid 0x5eed00f1\naccess_mode 2\ncapacity 1099511627776 549755813888\n"
         "mgr 1 " +
         a(1) + " 8008 master\nmgr 2 " + a(2) +
         " 8008\n"
         "mds 1 " +
         a(3) + " 8005\nmds 2 " + a(4) +
         " 8005\nmds_state 1 0 0\nmds_state 2 0 0\n"
         "meta_mirror 1 1 2\nroot group 1\n"
         "oss 3 " +
         a(5) + " 8003\noss 4 " + a(6) +
         " 8003\n"
         "target 101 3 zone 1 state 0 0\ntarget 102 3 zone 1 state 0 0\n"
         "target 201 4 zone 2 state 0 0\ntarget 202 4 zone 2 state 0 0\n"
         "mirror 1 101 201\n";
}

// The metadata workload. "run ROOT JOURNAL STOPFILE": in four directories, each round creates
// f<i> (its bytes written and fsynced), renames it to g<i>, unlinks the g of two rounds before on
// every third round, and lists the directory, which must show exactly what lives there; each
// acknowledged change goes to the journal. "check ROOT JOURNAL": every name the journal leaves
// alive is there with its bytes, and no other.
const char* const k_meta_workload = R"PY(
import os, sys
mode, root, journal = sys.argv[1], sys.argv[2], sys.argv[3]
def body(i): return (('%d ' % i) * 40).encode()
def dirs(): return [os.path.join(root, 'd%d' % k) for k in range(4)]
def replay():
    live = {}
    for line in open(journal):
        op, path, i = line.split()
        if op == '+': live[path] = int(i)
        else: live.pop(path, None)
    return live
def check(live):
    for d in dirs():
        names = sorted(n for n in os.listdir(d))
        want = sorted(os.path.basename(p) for p in live if os.path.dirname(p) == d)
        if names != want:
            sys.exit('listing of %s: %s, want %s' % (d, names, want))
    for p, i in live.items():
        with open(p, 'rb') as f:
            if f.read() != body(i): sys.exit('bytes of %s differ' % p)
if mode == 'check':
    check(replay()); print('checked', len(replay())); sys.exit(0)
stop = sys.argv[4]
for d in dirs(): os.makedirs(d, exist_ok=True)
j = open(journal, 'a', buffering=1)
live = {}
i = 0
while not os.path.exists(stop) and i < 100000:
    d = dirs()[i % 4]
    p, q = os.path.join(d, 'f%d' % i), os.path.join(d, 'g%d' % i)
    with open(p, 'wb') as f:
        f.write(body(i)); f.flush(); os.fsync(f.fileno())
    os.rename(p, q)
    live[q] = i; j.write('+ %s %d\n' % (q, i))
    if i % 3 == 2:
        v = os.path.join(dirs()[(i - 2) % 4], 'g%d' % (i - 2))
        os.unlink(v); del live[v]; j.write('- %s %d\n' % (v, i - 2))
    names = set(os.listdir(d))
    want = set(os.path.basename(x) for x in live if os.path.dirname(x) == d)
    if names != want: sys.exit('round %d: listing of %s is %s, want %s' % (i, d, sorted(names), sorted(want)))
    i += 1
print('rounds', i)
)PY";

class FaultSuite : public ::testing::Test {
 protected:
  std::unique_ptr<qelt_test::mount_env> menv;
  netns_pair net;
  std::string dir, data, desc_path, cfg_path, mnt, dc_bin;
  std::unique_ptr<child_proc> dc;
  std::unique_ptr<child_proc> meta, fio;
  int dc_starts = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    menv = std::make_unique<qelt_test::mount_env>(qelt_test::mount_env::options{.deadline_s = 55, .kill_after_s = 5});
    if (!menv->ok()) GTEST_SKIP() << menv->error();
    if (!menv->has_helper()) GTEST_SKIP() << "the build has no mount.qelt";
    dc_bin = menv->build_dir() + "/devcluster/qelt-devcluster";
    if (access(dc_bin.c_str(), X_OK) != 0) GTEST_SKIP() << "the build has no qelt-devcluster";
    if (access("/usr/bin/fio", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs fio and nft";
    const std::string err = net.setup(6);
    if (!err.empty()) GTEST_SKIP() << err;
    dir = menv->make_dir("fault");
    data = dir + "/data";
    mnt = menv->make_dir("mnt");
    fs::create_directories(data);
    desc_path = write(dir + "/cluster.conf", cluster_text());
    cfg_path = write(dir + "/client.conf",
                     "cluster_addr = " + netns_pair::server_addr(k_mgr1) + "," + netns_pair::server_addr(k_mgr2) +
                         "\nconn_mgr_port = 8008\nconn_mgr_port_udp = 8008\n"
                         "conn_rw_retry_sec = " +
                         std::to_string(k_retry_sec) + "\nsock_conn_timeout_sec = " + std::to_string(k_connect_sec) +
                         "\nmnt_wait_timeout_ms = 16000\nenable_xattr = true\n");
    write(dir + "/meta.py", k_meta_workload);
    ASSERT_TRUE(start_dc());
    ASSERT_TRUE(mount_client());
  }

  void TearDown() override {
    if (!menv || !menv->ok() || dir.empty()) return;
    if (meta) meta->stop(SIGKILL, 2000);
    if (fio) fio->stop(SIGKILL, 2000);
    if (HasFailure()) {
      std::cerr << "--- qeltd log (tail)\n"
                << tail(read(std::string(qelt_test::mount_env::run_dir) + "/qeltd.log"), 60)
                << "--- devcluster log (tail)\n"
                << tail(dc ? dc->log() : "", 30);
    }
    menv.reset();
  }

  static std::string write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string tail(const std::string& text, int lines) {
    size_t at = text.size();
    for (int n = 0; n <= lines && at != std::string::npos && at > 0; n++) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
  }

  // The cluster program in the servers' namespace, on the data directory; true once it listens.
  bool start_dc() {
    dc = std::make_unique<child_proc>();
    const std::string log = dir + "/dc" + std::to_string(++dc_starts) + ".log";
    if (!dc->start({dc_bin, "--cluster", desc_path, "--data", data}, net.srv_fd, log)) return false;
    const bool up = qelt_test::wait_until(
        [&] { return dc->log().find("data in ") != std::string::npos || !dc->running(); }, std::chrono::seconds(15));
    EXPECT_TRUE(up && dc->running()) << dc->log();
    return up && dc->running();
  }
  // A command to the cluster program; its answer line.
  std::string dc_cmd(const std::string& line) {
    const size_t from = dc->log().size();
    EXPECT_TRUE(dc->write_line(line));
    std::string answer;
    EXPECT_TRUE(qelt_test::wait_until([&] {
      const std::string text = dc->log();
      const size_t at = text.find(line + ": ", from);
      if (at == std::string::npos) return false;
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) return false;
      answer = text.substr(at + line.size() + 2, end - at - line.size() - 2);
      return true;
    })) << line
        << "\n"
        << dc->log();
    EXPECT_NE(answer, "bad command") << line;
    return answer;
  }

  // A shell script (M is the mount point) in the test's network namespace, at most limit_ms.
  int sh(const std::string& script, std::string* out = nullptr, int limit_ms = 20000) {
    std::string o;
    const int rc = run_limited(-1, {"/bin/sh", "-ec", "M=" + mnt + "; D=" + dir + "\n" + script}, &o, limit_ms);
    if (out) *out = o;
    return rc;
  }
  std::string sh_ok(const std::string& script, int limit_ms = 20000) {
    std::string out;
    EXPECT_EQ(sh(script, &out, limit_ms), 0) << script << "\n" << out;
    return out;
  }

  bool mount_client() {
    std::string out;
    const int rc = run_limited(net.cli_fd,
                               {"/bin/sh", "-c",
                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin mount -t qelt qelt:/ " + mnt +
                                    " -o cfg_file=" + cfg_path + ",mnt_dest_path=" + mnt},
                               &out, 30000);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 && menv->mounted(mnt);
  }

  // A live process named qeltd (not a zombie).
  static bool alive(pid_t pid) {
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.find("(qeltd)") != std::string::npos && paren != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
  }
  pid_t qeltd_pid() {
    const pid_t pid = (pid_t)atoi(read(std::string(qelt_test::mount_env::run_dir) + "/qeltd.pid").c_str());
    return pid > 1 && alive(pid) ? pid : -1;
  }

  // fio through the mount: jobs files of size_mb each in M/SUB, 1 MiB blocks, crc32c in every
  // block, written (at rate_mb per second and job, when not 0) with an fsync at the end and read
  // back verified; with verify_only, only the read and the check.
  std::vector<std::string> fio_args(const std::string& sub, int jobs, int size_mb, int rate_mb, bool verify_only) {
    std::vector<std::string> a = {"/usr/bin/fio",
                                  "--name=v",
                                  "--directory=" + mnt + "/" + sub,
                                  "--rw=write",
                                  "--bs=1M",
                                  "--size=" + std::to_string(size_mb) + "M",
                                  "--numjobs=" + std::to_string(jobs),
                                  "--ioengine=psync",
                                  "--verify=crc32c",
                                  "--do_verify=1",
                                  "--verify_fatal=1",
                                  "--verify_state_save=0",
                                  "--end_fsync=1",
                                  "--group_reporting"};
    if (rate_mb) a.push_back("--rate=" + std::to_string(rate_mb) + "m");
    if (verify_only) a.push_back("--verify_only");
    return a;
  }
  void start_fio(const std::string& sub, int jobs, int size_mb, int rate_mb, bool verify_only = false) {
    sh_ok("mkdir -p $M/" + sub);
    fio = std::make_unique<child_proc>();
    ASSERT_TRUE(fio->start(fio_args(sub, jobs, size_mb, rate_mb, verify_only), -1,
                           dir + "/fio-" + sub + (verify_only ? "-verify" : "") + ".log"));
  }
  // fio's end within limit_ms, passed.
  void end_fio(int limit_ms = 30000) {
    const int rc = fio->wait(limit_ms);
    EXPECT_EQ(rc, 0) << fio->log();
    if (rc < 0) fio->stop(SIGKILL, 2000);
    EXPECT_NE(fio->log().find("err= 0"), std::string::npos) << fio->log();
    fio.reset();
  }
  void verify_fio(const std::string& sub, int jobs, int size_mb) {
    std::string out;
    const int rc = run_limited(-1, fio_args(sub, jobs, size_mb, 0, true), &out, 30000);
    EXPECT_EQ(rc, 0) << out;
  }

  void start_meta(const std::string& sub) {
    meta = std::make_unique<child_proc>();
    ASSERT_TRUE(meta->start({"/usr/bin/python3", dir + "/meta.py", "run", mnt + "/" + sub, dir + "/" + sub + ".journal",
                             dir + "/" + sub + ".stop"},
                            -1, dir + "/meta-" + sub + ".log"));
  }
  // Stops the workload after its current round; it must have ended on its own terms.
  void end_meta(const std::string& sub, int limit_ms = 20000) {
    write(dir + "/" + sub + ".stop", "");
    const int rc = meta->wait(limit_ms);
    EXPECT_EQ(rc, 0) << meta->log();
    if (rc < 0) meta->stop(SIGKILL, 2000);
    EXPECT_NE(meta->log().find("rounds"), std::string::npos) << meta->log();
    meta.reset();
  }
  void check_meta(const std::string& sub) {
    std::string out;
    EXPECT_EQ(
        run_limited(-1, {"/usr/bin/python3", dir + "/meta.py", "check", mnt + "/" + sub, dir + "/" + sub + ".journal"},
                    &out, 20000),
        0)
        << out;
  }
  // Rounds the workload has made so far.
  int meta_rounds(const std::string& sub) {
    std::ifstream j(dir + "/" + sub + ".journal");
    int n = 0;
    for (std::string l; std::getline(j, l);) n += l[0] == '+';
    return n;
  }
  // Waits until the workload made `more` rounds beyond what it had; false past limit.
  bool meta_progresses(const std::string& sub, int more, int limit_s = 15) {
    const int from = meta_rounds(sub);
    return qelt_test::wait_until([&] { return meta_rounds(sub) >= from + more || !meta->running(); },
                                 std::chrono::seconds(limit_s)) &&
           meta->running();
  }

  // The end of every case: unmounted, qeltd gone, the cluster program stopped, nothing left.
  void end_all() {
    const pid_t qd = qeltd_pid();
    sh_ok("umount $M");
    EXPECT_FALSE(menv->mounted(mnt));
    if (qd > 0) {
      kill(qd, SIGTERM);
      EXPECT_TRUE(qelt_test::wait_until([&] { return !alive(qd); }, std::chrono::seconds(10)));
    }
    const std::string log = read(std::string(qelt_test::mount_env::run_dir) + "/qeltd.log");
    EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << tail(log, 80);
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << tail(log, 80);
    EXPECT_EQ(log.find("Busy inodes"), std::string::npos) << tail(log, 80);
    EXPECT_EQ(dc->stop(SIGTERM, 10000), 0) << dc->log();
    EXPECT_TRUE(menv->fuse_mounts().empty());
  }

  // Chunk files of two targets hold the same bytes.
  void expect_same_copies(uint16_t a, uint16_t b) {
    const std::string da = data + "/target-" + std::to_string(a), db = data + "/target-" + std::to_string(b);
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(da)) {
      const std::string other = db + "/" + e.path().filename().string();
      EXPECT_EQ(read(e.path()), read(other)) << e.path() << " and " << other;
      n++;
    }
    size_t m = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(db)) m++;
    EXPECT_EQ(n, m);
    EXPECT_GT(n, 0u);
  }

  static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// The master mgr goes away (cut off and no longer master), the second one takes over; later the
// first comes back as a standby. I/O and metadata go on all along.
TEST_F(FaultSuite, MasterMgrStopsAndComesBack) {
  start_meta("meta");
  start_fio("data", 2, 16, 4);
  ASSERT_TRUE(meta_progresses("meta", 3));
  ASSERT_EQ(net.cut(netns_pair::server_addr(k_mgr1)), 0);
  dc_cmd("mgr 1 master off");
  dc_cmd("mgr 2 master on");
  EXPECT_TRUE(meta_progresses("meta", 5));
  ASSERT_EQ(net.heal(), 0);
  EXPECT_TRUE(meta_progresses("meta", 3));
  end_fio();
  end_meta("meta");
  verify_fio("data", 2, 16);
  check_meta("meta");
  end_all();
}

// The master copy of storage mirror group 1 goes down mid-write and comes back, then again
// mid-read: the data stays whole, and after the resync both copies hold the same bytes.
TEST_F(FaultSuite, StorageMirrorMasterDownMidWriteAndMidRead) {
  sh_ok("mkdir $M/m && setfattr -n user.devcluster.pattern -v mirror $M/m");
  start_fio("m", 2, 16, 4);
  pause_ms(1500);
  dc_cmd("target 101 down");
  pause_ms(1500);
  dc_cmd("target 101 up");
  end_fio();
  start_fio("m", 2, 16, 4, true);
  pause_ms(500);
  dc_cmd("target 101 down");
  pause_ms(1000);
  dc_cmd("target 101 up");
  end_fio();
  expect_same_copies(101, 201);
  end_all();
}

// The metadata mirror group's master goes away mid-workload (cut off, refusing), the mgrs name
// the other member master and push a refresh, and the client's requests go there with their
// sequence numbers: a request the old master applied but whose answer was lost gets that answer
// from the new one and is not run twice. Then the first comes back as the slave.
TEST_F(FaultSuite, MetadataMirrorMasterDown) {
  start_meta("meta");
  ASSERT_TRUE(meta_progresses("meta", 3));
  ASSERT_EQ(net.cut(netns_pair::server_addr(k_mds1)), 0);
  dc_cmd("server mds 1 refuse");
  pause_ms(1000);
  dc_cmd("mgr 1 group 1 1 2 1");
  dc_cmd("mgr 2 group 1 1 2 1");
  // The master mgr tells its clients to fetch the states and groups again.
  EXPECT_EQ(dc_cmd("mgr 1 push refresh_osd_stats"), "1");
  EXPECT_TRUE(meta_progresses("meta", 5, 25));
  ASSERT_EQ(net.heal(), 0);
  dc_cmd("server mds 1 accept");
  EXPECT_TRUE(meta_progresses("meta", 3));
  end_meta("meta");
  check_meta("meta");
  end_all();
}

// The whole cluster program stops and starts again on its data directory while the mount stays:
// the client's retries carry it over, and nothing acknowledged is lost.
TEST_F(FaultSuite, WholeClusterRestartsUnderTheMount) {
  start_meta("meta");
  start_fio("data", 2, 16, 4);
  ASSERT_TRUE(meta_progresses("meta", 3));
  EXPECT_EQ(dc->stop(SIGTERM, 10000), 0);
  pause_ms(1000);
  ASSERT_TRUE(start_dc());
  EXPECT_TRUE(meta_progresses("meta", 5));
  end_fio();
  end_meta("meta");
  verify_fio("data", 2, 16);
  check_meta("meta");
  end_all();
}

// One storage server cut off for less than conn_rw_retry_sec: the calls wait and succeed. For
// longer: they fail with ECOMM ("Communication error") once the retries are spent, never later
// than the bound, and the mount goes on once the server is back.
TEST_F(FaultSuite, OneStorageServerCutOffForLessAndForMoreThanTheRetryTime) {
  start_fio("data", 2, 16, 4);
  pause_ms(1000);
  ASSERT_EQ(net.cut(netns_pair::server_addr(k_oss3), k_oss_port), 0);
  pause_ms((k_retry_sec - 3) * 1000);
  ASSERT_EQ(net.heal(), 0);
  end_fio();
  verify_fio("data", 2, 16);

  // A file over all four targets: its first block lives on target 101 of oss 3.
  sh_ok("dd if=/dev/urandom of=$D/blob bs=1M count=4 status=none && cp $D/blob $M/blob && cmp $D/blob $M/blob");
  ASSERT_EQ(net.cut(netns_pair::server_addr(k_oss3), k_oss_port), 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::string out;
  const int rc = sh("dd if=$M/blob of=/dev/null bs=1M count=1 2>&1", &out, (k_retry_sec * 8 + 10) * 1000);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(rc, 124) << "the read hung past the bound";
  EXPECT_NE(out.find(strerror(ECOMM)), std::string::npos) << out;
  EXPECT_GE(took, k_retry_sec - 1);
  // The retry window, one connect timeout per retry of the schedule, and some slack.
  EXPECT_LE(took, k_retry_sec + (k_retry_sec + 1) * k_connect_sec + 5) << out;
  ASSERT_EQ(net.heal(), 0);
  sh_ok("cmp $D/blob $M/blob");
  end_all();
}

// A share of every packet lost, and then everything cut for a moment: the workloads go on.
TEST_F(FaultSuite, PacketLossAndABriefCutOfEverything) {
  start_meta("meta");
  start_fio("data", 2, 16, 4);
  ASSERT_TRUE(meta_progresses("meta", 3));
  ASSERT_EQ(net.lose(10), 0);
  EXPECT_TRUE(meta_progresses("meta", 5, 20));
  ASSERT_EQ(net.heal(), 0);
  ASSERT_EQ(net.cut_all(), 0);
  pause_ms(2000);
  ASSERT_EQ(net.heal(), 0);
  EXPECT_TRUE(meta_progresses("meta", 3));
  end_fio();
  end_meta("meta");
  verify_fio("data", 2, 16);
  check_meta("meta");
  end_all();
}

// qeltd is killed: the dead mount is taken away and mounted again, and what was fsynced (fio's
// end_fsync, the workload's fsync before each rename) is there.
TEST_F(FaultSuite, QeltdKilledAndMountedAgain) {
  start_meta("meta");
  start_fio("data", 2, 8, 0);
  end_fio();
  ASSERT_TRUE(meta_progresses("meta", 5));
  end_meta("meta");
  const pid_t qd = qeltd_pid();
  ASSERT_GT(qd, 0);
  kill(qd, SIGKILL);
  EXPECT_TRUE(qelt_test::wait_until([&] { return qeltd_pid() < 0; }));
  int rc = sh("ls $M >/dev/null 2>&1");
  EXPECT_NE(rc, 0);
  // The dead mount goes by hand; the new qeltd takes away the dead /proc mount of the old one.
  sh_ok("umount -l $M || fusermount3 -u -z $M");
  EXPECT_FALSE(menv->mounted(mnt));
  ASSERT_TRUE(mount_client());
  EXPECT_NE(read(std::string(qelt_test::mount_env::run_dir) + "/qeltd.log").find("left mounted by a qeltd that ended"),
            std::string::npos);
  verify_fio("data", 2, 8);
  check_meta("meta");
  end_all();
}

}  // namespace
