// Which channel a mount takes its FUSE requests on: the per-CPU ring queues of FUSE over io_uring
// where the kernel offers them (qeltd switches the fuse module's enable_uring on as root), else
// /dev/fuse: when the parameter is off and qeltd may not switch it, when the kernel refuses the
// ring's entries, or when the setting asks for the device. Each case does the same work through
// the mount and reads the channel and the ring queues' request count from "qeltd fuse-requests".
// These tests change the host's module parameter (restored after each): ctest runs them alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"

namespace {

const char* const ENABLE_URING = "/sys/module/fuse/parameters/enable_uring";

struct channel_case {
  const char* name;
  bool parameter_on;    // enable_uring before qeltd starts
  const char* setting;  // QELT_FUSE_CHANNEL (nullptr: unset, the default)
  const char* fault;    // QELT_FUSE_RING_FAULT
  bool ring;            // the ring queues serve the mount
  const char* logged;   // what qeltd's log says of it
};

struct QeltFuseChannel : qelt_test::qelt_fuse_fixture<::testing::WithParamInterface<channel_case>> {
  std::string saved;

  void SetUp() override {
    if (!enter()) return;
    if (access(ENABLE_URING, W_OK) != 0) GTEST_SKIP() << "this kernel has no FUSE over io_uring";
    saved = text_of(ENABLE_URING);
    start_cluster(nullptr);
    write_client_conf();
  }
  void TearDown() override {
    qelt_fuse_fixture::TearDown();
    if (!saved.empty()) set_parameter(saved[0] == 'Y');
  }
  static void set_parameter(bool on) { sh_ok(std::string("echo ") + (on ? "Y" : "N") + " > " + ENABLE_URING); }
  // The ring queues' request count and the mount's channel, as qeltd tells them.
  std::string told;
  void served(long* ring, std::string* channel) {
    told = sh_ok(env->qeltd() + " fuse-requests");
    std::istringstream in(told);
    *ring = -1;
    channel->clear();
    for (std::string word; in >> word;) {
      if (word == "ring") in >> *ring;
      if (word == "channel") {
        std::string kind, dir;
        in >> kind >> dir;
        if (dir == mnt) *channel = kind;
      }
    }
  }
};

// Data, names, attributes, a lock and a listing through the mount, each checked.
const char* const WORK =
    "cd $M && head -c 3000000 /dev/urandom > /tmp/qfc.$$ && cp /tmp/qfc.$$ f && cmp /tmp/qfc.$$ f && "
    "dd if=f of=/dev/null bs=4k count=64 skip=7 status=none && mkdir d && touch d/a d/b && mv d/a d/c && "
    "ls d && stat -c %s f && flock f true && rm -r d && rm f /tmp/qfc.$$ && ls -A";

TEST_P(QeltFuseChannel, ServesEachRequestOnTheChannelItTook) {
  const channel_case& c = GetParam();
  set_parameter(c.parameter_on);
  // The qeltd that the mount starts takes them from the command's environment.
  std::string vars;
  if (c.setting) vars += std::string("QELT_FUSE_CHANNEL=") + c.setting + " ";
  if (c.fault) vars += std::string("QELT_FUSE_RING_FAULT=") + c.fault + " ";
  sh_ok(vars + "mount -t qelt -o cfg_file=" + conf + " qelt:/ " + mnt);
  // The first request waits until the ring queues (set up after the mount returned) serve.
  EXPECT_EQ(sh_ok("stat -c %F " + mnt), "directory\n");
  long before, after;
  std::string channel;
  served(&before, &channel);
  EXPECT_EQ(sh_ok(std::string("M=") + mnt + "; " + WORK), "b\nc\n3000000\n");
  served(&after, &channel);
  EXPECT_EQ(channel, c.ring ? "ring" : "device") << told;
  if (c.ring)
    // The copy alone is tens of writes, the listing and the renames a dozen requests more.
    EXPECT_GE(after - before, 20);
  else
    EXPECT_EQ(after, 0);
  EXPECT_NE(qeltd_log().find(c.logged), std::string::npos) << qeltd_log();
}

// The teardown runs on whichever channel the suite runs its mounts on (QELT_FUSE_CHANNEL).
struct QeltFuseTeardown : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster(nullptr);
    write_client_conf();
  }
  // The requests qeltd has read so far, of every opcode and both channels.
  long requests() {
    long n = 0;
    for (const auto& [op, count] : fuse_requests()) n += count;
    return n;
  }
  static bool gone(const std::string& pids) {
    std::string out;
    sh("for p in $(cat " + pids + "); do kill -0 $p 2>/dev/null && echo $p; done; true", &out);
    return out.empty();
  }
};

// qeltd stops while reads, writes and name changes are in flight: it ends by itself (every
// worker and ring entry too), nothing stays in use, and the callers' loops end.
TEST_F(QeltFuseTeardown, StopWhileRequestsAreInFlight) {
  mount_it();
  const char* setting = getenv("QELT_FUSE_CHANNEL");
  const bool device = setting && strcmp(setting, "device") == 0;
  const bool ring = !device && access(ENABLE_URING, W_OK) == 0;
  EXPECT_EQ(sh_ok("stat -c %F " + mnt), "directory\n");
  EXPECT_NE(sh_ok(env->qeltd() + " fuse-requests").find(std::string("channel ") + (ring ? "ring " : "device ") + mnt),
            std::string::npos);
  sh_ok("head -c 4194304 /dev/urandom > " + mnt + "/f");
  const std::string pids = env->make_dir("loops") + "/pids";
  for (int i = 0; i < 6; i++) {
    const std::string t = mnt + "/t" + std::to_string(i);
    sh_ok("(while dd if=" + mnt + "/f of=/dev/null bs=64k status=none && echo x > " + t + " && mv " + t + " " + t +
          ".m && rm " + t + ".m; do :; done) >/dev/null 2>&1 & echo $! >> " + pids);
  }
  const long before = requests();
  long now = before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (now < before + 500 && std::chrono::steady_clock::now() < deadline) now = requests();
  ASSERT_GE(now, before + 500);
  EXPECT_TRUE(env->stop_qeltd()) << "qeltd did not end by itself within 10 s";
  expect_no_busy_inodes(qelt_test::mount_env::run_dir + "/qeltd.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone(pids) && std::chrono::steady_clock::now() < end) usleep(10000);
  EXPECT_TRUE(gone(pids)) << "a caller's loop still runs on the ended mount";
  sh("kill $(cat " + pids + ") 2>/dev/null; true");
}

INSTANTIATE_TEST_SUITE_P(
    Channels, QeltFuseChannel,
    ::testing::Values(
        channel_case{"RingSwitchedOn", false, nullptr, nullptr, true, "switched FUSE over io_uring on"},
        channel_case{"RingWhereOffered", true, "auto", nullptr, true, "ring queues of 2 entries to start with"},
        channel_case{"DeviceWhereNotOffered", false, "auto", nullptr, false, "the kernel offers no FUSE over io_uring"},
        channel_case{"DeviceWhereRefused", true, nullptr, "register", false,
                     "the kernel refused an entry of ring queue 0"},
        channel_case{"DeviceWhenAsked", true, "device", nullptr, false, "(QELT_FUSE_CHANNEL=device)"}),
    [](const ::testing::TestParamInfo<channel_case>& i) { return std::string(i.param.name); });

}  // namespace
