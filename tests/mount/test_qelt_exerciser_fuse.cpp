// The file exerciser (tests/mount/progs/qelt_exercise.c) through real `mount -t qelt` mounts
// against devcluster: seeded random reads, writes, holes, truncates, mmap reads and writes, fsyncs
// and reopens, every read checked against a model of the file. It runs in the default mode while
// the storage servers answer late or close connections without answering and the metadata servers
// answer late, in the page-cache mode as an unprivileged user and under the same faults, with the
// store full for a while (the error is reported, nothing else changes), and with two qeltd
// processes (each its own run directory and mount), one writing and the other reading after the
// writer's close or under a lock after the writer's.
// Narrow mixes of operations put one road at a time (truncating opens, O_DIRECT descriptors, maps,
// second descriptors) and the switches of the page cache and of the opens beside cached pages.
// Hand-offs: two processes on two mounts take turns on a set of files, each turn given up by a
// close or by exclusive locks (fcntl, flock), every byte checked by the next holder, while replies
// come late, past the client's wait, or not at all, and while a mirror member is out. The long
// run of each case: QELT_HANDOFF_OPS=20000 build/debug/tests/test_mount
// --gtest_filter='Cases/QeltExerciserHandoffs.*' (about 5-10 minutes a case).
// After a run the exerciser replays its seed and reads every byte back through a new mount.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "source/common/net/msg/op_code.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

const uid_t NOBODY = 65534;

// Storage servers that answer late (tens to hundreds of ms, well inside the client's wait) or
// close the connection without an answer (the client sends again), and metadata servers that
// answer late, at random, until stopped.
class reply_storm {
 public:
  reply_storm(devcluster::dev_cluster& cl, unsigned seed) : cl_(cl), rng_(seed) {}
  ~reply_storm() { stop(); }
  void start() {
    th_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
    for (u32 id : {3u, 4u}) cl_.oss_srv(id).clear_faults();
    for (u32 id : {1u, 2u}) cl_.mds_srv(id).clear_faults();
  }
  unsigned delays() const { return delays_; }
  unsigned drops() const { return drops_; }

 private:
  void run() {
    const u16 ops[] = {QELT_OP_WRITE_CHUNK, QELT_OP_WRITE_CHUNK, QELT_OP_READ_CHUNK, QELT_OP_FSYNC_LOCAL_FILE};
    std::unique_lock<std::mutex> g(mu_);
    while (!cv_.wait_for(g, std::chrono::milliseconds(400), [this] { return stopping_; })) {
      if (rng_() % 3 == 0) {
        // The next requests of any kind (opens, closes, truncates, stats) wait.
        cl_.mds_srv(rng_() % 2 ? 1 : 2).fault_delay(0, 20 + rng_() % 230, 1 + (int)(rng_() % 3));
        delays_++;
        continue;
      }
      devcluster::server& srv = cl_.oss_srv(rng_() % 2 ? 3 : 4);
      const u16 op = ops[rng_() % 4];
      if (rng_() % 4 == 0) {
        srv.fault_drop(op, 1);
        drops_++;
      } else {
        srv.fault_delay(op, 20 + rng_() % 230, 1 + (int)(rng_() % 4));
        delays_++;
      }
    }
  }

  devcluster::dev_cluster& cl_;
  std::mt19937 rng_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  unsigned delays_ = 0, drops_ = 0;
};

struct QeltExerciserFuse : qelt_test::qelt_fuse_fixture<> {
  std::string prog;
  QeltExerciserFuse() { deadline_s = 280; }
  void SetUp() override {
    if (!enter()) return;
    prog = env->build_dir() + "/tests/qelt_exercise_prog";
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "the build has no " << prog;
    start_cluster("0x1234abcd5eed0049");
  }
  void configure(const std::vector<std::string>& lines) { write_client_conf(lines); }
  // A file made at the server, writable by everyone (kind 2: mirrored over both storage servers).
  void make(const std::string& name, u16 kind = 0) {
    ASSERT_EQ(qelt_test::dc_mkfile(mds, root, name, nullptr, kind, 0100666), 0u) << name;
  }
  // One run of the exerciser; its output (the seed, and on a failure the report) in *out.
  int exercise(const std::string& args, std::string* out, uid_t uid = 0) { return sh(prog + " " + args, out, uid); }
};

TEST_F(QeltExerciserFuse, DefaultModeKeepsEveryByteWhileRepliesComeLateOrNever) {
  make("plain");
  make("mirr", 2);
  configure({});
  mount_it();
  const std::string args = "-s 44001 -n 20000 -m 4194304 " + mnt + "/plain " + mnt + "/mirr";
  reply_storm storm(cl, 44001);
  storm.start();
  std::string out;
  int rc = exercise("-c 2500 " + args, &out);
  storm.stop();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GT(storm.drops(), 0u);
  // Nothing is left to come: every byte read again through a new mount.
  sh_ok("umount " + mnt);
  mount_it();
  EXPECT_EQ(exercise("-V " + args, &out), 0) << out;
}

TEST_F(QeltExerciserFuse, PageCacheModeKeepsEveryByteForAUser) {
  configure({"client_cache_type = cache"});
  mount_it();
  const std::string args = "-s 49001 -n 20000 -m 4194304 " + mnt + "/a " + mnt + "/b";
  std::string out;
  EXPECT_EQ(exercise("-c 2500 " + args, &out, NOBODY), 0) << out;
  sh_ok("umount " + mnt);
  mount_it();
  EXPECT_EQ(exercise("-V " + args, &out, NOBODY), 0) << out;
}

TEST_F(QeltExerciserFuse, PageCacheModeKeepsEveryByteWhileRepliesComeLateOrNever) {
  configure({"client_cache_type = cache"});
  mount_it();
  const std::string args = "-s 49002 -n 10000 -m 4194304 " + mnt + "/a";
  reply_storm storm(cl, 49002);
  storm.start();
  std::string out;
  int rc = exercise("-c 2500 " + args, &out);
  storm.stop();
  EXPECT_EQ(rc, 0) << out;
  sh_ok("umount " + mnt);
  mount_it();
  EXPECT_EQ(exercise("-V " + args, &out), 0) << out;
}

// The exerciser itself: a byte changed behind its back is reported by the replay at its offset,
// with the seed, the operation and the log.
TEST_F(QeltExerciserFuse, ReportsTheFirstBadOffsetTheSeedAndTheLog) {
  configure({});
  mount_it();
  const std::string f = mnt + "/r";
  std::string out;
  ASSERT_EQ(exercise("-s 5 -n 300 -m 1048576 " + f, &out), 0) << out;
  // The complement of the byte at 0x3039 (every size this seed leaves is larger).
  sh_ok("f=" + f + R"x(; v=$(od -An -tu1 -j 12345 -N 1 "$f" | tr -d ' ');)x" +
        R"x( printf "\\$(printf %o $((255 - v)))" | dd of="$f" bs=1 seek=12345 conv=notrunc status=none)x");
  EXPECT_EQ(exercise("-V -s 5 -n 300 -m 1048576 " + f, &out), 1);
  EXPECT_NE(out.find("seed 5 op 300 (replayed, read back whole): pread of f0"), std::string::npos) << out;
  EXPECT_NE(out.find("first bad offset 0x3039 (1 bad bytes from there)"), std::string::npos) << out;
  EXPECT_NE(out.find("last operations"), std::string::npos) << out;
}

// A full store for a while in the middle of a run, uncached and in the page-cache mode: the run
// either stops at a call that reported the error (after a failed write nothing outside its range
// changed, uncached) or, when no call failed, every byte is at the servers after a new mount.
struct QeltExerciserFullStore : QeltExerciserFuse, ::testing::WithParamInterface<bool> {};

TEST_P(QeltExerciserFullStore, IsReportedAndChangesNothingElse) {
  configure({GetParam() ? "client_cache_type = cache" : "client_cache_type = none"});
  mount_it();
  const std::string f = mnt + "/full";
  const std::string args = "-s 44100 -n 4000 -m 2097152 " + f;
  auto store_full = [this](bool full) {
    for (const auto& o : cl.desc().osss)
      ASSERT_EQ(cl.command("oss " + std::to_string(o.id) + " write_result 0 " + (full ? "-14" : "0")), 0);
  };
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread window([&] {
    // For two seconds (or until the run ends), from three seconds after its first bytes.
    struct stat st;
    std::unique_lock<std::mutex> g(mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && !(::stat(f.c_str(), &st) == 0 && st.st_size > 0) && std::chrono::steady_clock::now() < until)
      cv.wait_for(g, std::chrono::milliseconds(10));
    // Some seconds into the run, while it still goes on.
    cv.wait_for(g, std::chrono::seconds(3), [&] { return ended; });
    if (ended) return;
    store_full(true);
    cv.wait_for(g, std::chrono::seconds(2), [&] { return ended; });
    store_full(false);
  });
  std::string out;
  const int rc = exercise("-e " + args, &out);
  {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
  }
  cv.notify_all();
  window.join();
  // In the page-cache mode the write-back that met the full store drops the dirty pages of
  // earlier writes as well, by design (the README says so): the failed write reports it (the file
  // may then be shorter than before it, or differ outside its range), or, when the write-back ran
  // on its own before any call failed, the file's next fsync does; the bytes read before that may
  // miss those pages, or end early where a dropped write had made the file longer.
  const bool dropped_by_design = GetParam() && rc == 1 &&
                                 (out.find("after a failed write") != std::string::npos ||
                                  out.find("lost in a write-back that failed") != std::string::npos);
  EXPECT_TRUE(rc == 0 || rc == 3 || dropped_by_design) << out;
  if (rc != 0) return;
  sh_ok("umount " + mnt);
  mount_it();
  EXPECT_EQ(exercise("-V " + args, &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltExerciserFullStore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cached" : "Uncached"; });

// Narrow mixes in the page-cache mode: each puts one road beside the cached and dirty pages often
// enough that a fault there shows within a few thousand operations (the broad mix dilutes them),
// and the switches that change how the cache or the opens behave, each with its own cfg_file.
struct mix_case {
  const char* name;
  const char* ops;         // the exerciser's -x, or null for every kind
  const char* line;        // a configuration line of the case's own, or null
  const char* open_fault;  // why the case is skipped while a known fault is open, or null
};

struct QeltExerciserMixes : QeltExerciserFuse, ::testing::WithParamInterface<mix_case> {};

TEST_P(QeltExerciserMixes, PageCacheModeKeepsEveryByte) {
  const mix_case& c = GetParam();
  if (c.open_fault) GTEST_SKIP() << c.open_fault;
  std::vector<std::string> lines = {"client_cache_type = cache"};
  if (c.line) lines.push_back(c.line);
  configure(lines);
  mount_it();
  std::string out;
  const std::string ops = c.ops ? std::string(" -x ") + c.ops : "";
  EXPECT_EQ(exercise("-s 49200 -n 3000 -m 2097152" + ops + " " + mnt + "/f", &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, QeltExerciserMixes,
    ::testing::Values(mix_case{"TruncatingOpens", "write,write2,otrunc,read", nullptr, nullptr},
                      mix_case{"DirectDescriptors", "write,read,dwrite,dread,mread", nullptr, nullptr},
                      mix_case{"MapsAndTruncates", "write,read,mwrite,mread,trunc,hole", nullptr, nullptr},
                      mix_case{"SecondDescriptorsAndReopens", "write,write2,read,reopen,fsync", nullptr, nullptr},
                      mix_case{"BurstImage", nullptr, "enable_burst_buff = 1", nullptr},
                      mix_case{"ReadOnlyOpen", "write,write2,dread,read,reopen,otrunc", "enable_ro_open = 1", nullptr}),
    [](const ::testing::TestParamInfo<mix_case>& i) { return i.param.name; });

// Two qeltd processes in the page-cache mode: the reader's own open after the writer's close (also
// while the storage servers answer late or not at all), and a read lock after the writer's write
// lock, with the locks of the host and of the cluster.
struct two_case {
  const char* name;
  const char* mode;  // the exerciser's -2
  bool global_locks;
  bool storm;              // the storage servers answer late or not at all meanwhile
  const char* open_fault;  // why the case is skipped while a known fault is open, or null
};

struct QeltExerciserTwoMounts : QeltExerciserFuse, ::testing::WithParamInterface<two_case> {};

TEST_P(QeltExerciserTwoMounts, PageCacheModeReaderOfASecondMountSeesTheWritersBytes) {
  const two_case& c = GetParam();
  if (c.open_fault) GTEST_SKIP() << c.open_fault;
  const std::vector<std::string> lines = {
      "client_cache_type = cache", c.global_locks ? "enable_global_file_lock = 1" : "enable_global_file_lock = 0"};
  configure(lines);
  mount_it();
  mount_second(lines);
  reply_storm storm(cl, 49101);
  if (c.storm) storm.start();
  std::string out;
  EXPECT_EQ(
      exercise(std::string("-s 49101 -n 3000 -m 2097152 -2 ") + c.mode + " -P " + mnt2 + "/two " + mnt + "/two", &out),
      0)
      << out;
  storm.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltExerciserTwoMounts,
                         ::testing::Values(two_case{"AfterClose", "close", false, false, nullptr},
                                           two_case{"AfterCloseWhileRepliesComeLate", "close", false, true, nullptr},
                                           two_case{"UnderHostLocks", "lock", false, false, nullptr},
                                           two_case{"UnderClusterLocks", "lock", true, false, nullptr}),
                         [](const ::testing::TestParamInfo<two_case>& i) { return i.param.name; });

// Hand-offs between two processes, each on a mount of its own (two qeltd): turns of operations on
// a plain file and two files of a mirrored directory, each turn given up by a close or by the
// release of exclusive locks (fcntl or flock; the next holder already waits in its lock call),
// and every size and byte checked against the model by the side that takes the files over.
// Uncached and in the page-cache mode, while the storage servers' replies come late (inside the
// client's wait, or past it: the client sends again and the first copy lands later), or are
// dropped, or a member of the storage mirror is out and comes back. Each turn also appends at the
// end its descriptor shows and leaves mapped stores unsynced for the hand-off to carry. With local
// locks the two processes share one mount (local locks exclude only there). QELT_HANDOFF_OPS sets
// the operations of each run (1200 by default; 20000 for a long run, which also sends one write
// reply past the client's fixed 120 s wait for real), QELT_HANDOFF_TURN those of a turn (25).
enum class handoff_fault { late, resent, dropped, outage };

struct handoff_case {
  const char* name;
  const char* mode;  // the exerciser's -H: close, lock (fcntl) or flock
  bool cached;
  handoff_fault fault;
  const char* open_fault;  // why the case is skipped while a known fault is open, or null
  bool local_locks = false;
};

void PrintTo(const handoff_case& c, std::ostream* os) { *os << c.name; }

u64 handoff_ops() {
  const char* v = getenv("QELT_HANDOFF_OPS");
  const u64 n = v ? strtoull(v, nullptr, 10) : 0;
  return n ? n : 1200;
}

u64 handoff_turn() {
  const char* v = getenv("QELT_HANDOFF_TURN");
  const u64 n = v ? strtoull(v, nullptr, 10) : 0;
  return n ? n : 25;
}

// The faults of a case, at random moments until stopped; stop() undoes them and waits until
// every write reply held past a connection's end has run its handler.
class handoff_faults {
 public:
  handoff_faults(devcluster::dev_cluster& cl, handoff_fault f, unsigned seed, bool real_timeout)
      : cl_(cl), f_(f), rng_(seed), real_timeout_(real_timeout) {}
  ~handoff_faults() { stop(); }
  void start() {
    th_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (!th_.joinable()) return;
    th_.join();
    for (u32 id : {3u, 4u}) {
      cl_.command("server oss " + std::to_string(id) + " clear");
      cl_.command("oss " + std::to_string(id) + " clear");
    }
    cl_.command("target 201 up");
    cl_.command("target 201 state 0 0");
    // The mounts are idle now: their storage connections go, and each one's thread ends once a
    // handler held on it has run (a request given up on still writes when its delay ends).
    std::set<std::pair<u32, u64>> held;
    for (u32 id : {3u, 4u}) {
      for (const auto& c : cl_.oss_srv(id).connections())
        if (c.open) held.insert({id, c.id});
      cl_.oss_srv(id).close_connections();
    }
    EXPECT_TRUE(qelt_test::wait_until(
        [&] {
          for (u32 id : {3u, 4u})
            for (const auto& c : cl_.oss_srv(id).connections())
              if (c.open && held.count({id, c.id})) return false;
          return true;
        },
        std::chrono::seconds(real_timeout_ ? 200 : 30)));
  }
  unsigned events() const { return events_; }

 private:
  bool wait(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return !cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  void command(const std::string& line) { EXPECT_EQ(cl_.command(line), 0) << line; }
  void run() {
    // A second in, and then every few hundred ms, while the run goes on.
    if (!wait(1000)) return;
    // Until then the connections of storage server 3 are left alone.
    auto real_until = std::chrono::steady_clock::now();
    if (real_timeout_ && f_ == handoff_fault::resent) {
      // One write reply past the client's wait (a fixed 120 s): it gives up, sends the write
      // again on a new connection, and the first copy lands after that.
      cl_.oss_srv(3).fault_delay(QELT_OP_WRITE_CHUNK, 125000, 1);
      real_until += std::chrono::seconds(130);
      events_++;
    }
    for (;;) {
      const std::string oss = rng_() % 2 ? "3" : "4";
      switch (f_) {
        case handoff_fault::late:
          // Well inside the client's wait: the replies land, late.
          command("server oss " + oss + " delay " + (rng_() % 4 ? "3009 " : "3019 ") +
                  std::to_string(20 + rng_() % 780));
          events_++;
          if (!wait(300)) return;
          command("server oss " + oss + " clear");
          break;
        case handoff_fault::resent: {
          // Past the client's wait, which no setting shortens (120 s): the end of the connections
          // that carry held write requests gives the client what its timeout would, and it sends
          // them again, while the held handlers still write when their delays end.
          const u32 id = std::chrono::steady_clock::now() < real_until ? 4 : 3;
          command("server oss " + std::to_string(id) + " delay 3009 " + std::to_string(300 + rng_() % 1200));
          if (!wait(150)) return;
          command("server oss " + std::to_string(id) + " clear");
          cl_.oss_srv(id).close_connections();
          events_++;
          break;
        }
        case handoff_fault::dropped:
          if (rng_() % 3) {
            // The connection ends without an answer; the client sends the write again.
            command("server oss " + oss + " drop 3009");
            events_++;
            if (!wait(20)) return;
            command("server oss " + oss + " clear");
          } else {
            // Read replies that end in the middle of their bytes.
            const std::string tid = oss == "3" ? (rng_() % 2 ? "101" : "102") : (rng_() % 2 ? "201" : "202");
            command("oss " + oss + " drop_read " + tid + " on");
            events_++;
            if (!wait(200)) return;
            command("oss " + oss + " drop_read " + tid + " off");
          }
          break;
        case handoff_fault::outage:
          // The mirror's slave gets nothing for a while and the mgrs report it down (until then
          // the client keeps reading from it, and waits); it comes back resynced from its master.
          command("target 201 down");
          command("target 201 state 2 0");
          events_++;
          if (!wait(1000 + (int)(rng_() % 2000))) return;
          command("target 201 up");
          command("target 201 state 0 0");
          break;
      }
      if (!wait(200 + (int)(rng_() % 400))) return;
    }
  }

  devcluster::dev_cluster& cl_;
  handoff_fault f_;
  std::mt19937 rng_;
  bool real_timeout_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  unsigned events_ = 0;
};

struct QeltExerciserHandoffs : QeltExerciserFuse, ::testing::WithParamInterface<handoff_case> {
  QeltExerciserHandoffs() {
    // A long run gets the time it takes (about 20 ms an operation with faults, and the one reply
    // past the client's wait).
    if (handoff_ops() > 1200) deadline_s = 280 + (int)(handoff_ops() / 20) + 130;
  }
};

TEST_P(QeltExerciserHandoffs, EveryByteIsThereAfterEachHandOff) {
  const handoff_case& c = GetParam();
  if (c.open_fault) GTEST_SKIP() << c.open_fault;
  const bool locks = std::string(c.mode) != "close";
  const std::vector<std::string> lines = {
      c.cached ? "client_cache_type = cache" : "client_cache_type = none", "enable_xattr = true",
      locks && !c.local_locks ? "enable_global_file_lock = 1" : "enable_global_file_lock = 0"};
  configure(lines);
  mount_it();
  if (!c.local_locks) mount_second(lines);
  const std::string& other = c.local_locks ? mnt : mnt2;
  sh_ok("mkdir -m 0777 " + mnt + "/mirr && setfattr -n user.devcluster.pattern -v mirror " + mnt + "/mirr");
  // Every file mirrored for an outage: a plain file's chunks on the member would wait for it.
  std::string files, theirs;
  for (const char* f : {c.fault == handoff_fault::outage ? "/mirr/h0" : "/h0", "/mirr/h1", "/mirr/h2"}) {
    files += " " + mnt + f;
    theirs += (theirs.empty() ? "" : ",") + other + f;
  }
  const u64 ops = handoff_ops();
  const unsigned seed = 45000 + (unsigned)(std::hash<std::string>()(c.name) % 1000);
  const std::string args = "-s " + std::to_string(seed) + " -n " + std::to_string(ops) + " -m 2097152 -A -r " +
                           std::to_string(handoff_turn()) + " -H " + c.mode;
  handoff_faults faults(cl, c.fault, seed, ops >= 20000);
  faults.start();
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = exercise(args + " -P " + theirs + files, &out);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  faults.stop();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GT(faults.events(), 0u);
  if (ops >= 20000 && c.fault == handoff_fault::resent) {
    EXPECT_NE((qeltd_log() + text_of(run2 + "/qeltd.log")).find("comm poll timeout"), std::string::npos)
        << "no write reply came past the client's wait";
  }
  printf("%s: %llu operations in %lld s, %u faults\n", c.name, (unsigned long long)ops, (long long)secs,
         faults.events());
  if (rc != 0) return;
  // Nothing is left to come: every byte read again through a new mount.
  sh_ok((c.local_locks ? "" : "umount " + mnt2 + " && ") + "umount " + mnt);
  mount_it();
  EXPECT_EQ(exercise("-V " + args + files, &out), 0) << out;
}

const handoff_case handoff_cases[] = {
    {"CloseLate", "close", false, handoff_fault::late, nullptr},
    {"CloseResent", "close", false, handoff_fault::resent, nullptr},
    {"CloseDropped", "close", false, handoff_fault::dropped, nullptr},
    {"CloseMirrorOutage", "close", false, handoff_fault::outage, nullptr},
    {"FcntlLate", "lock", false, handoff_fault::late, nullptr},
    {"FcntlResent", "lock", false, handoff_fault::resent, nullptr},
    {"FcntlDropped", "lock", false, handoff_fault::dropped, nullptr},
    {"FcntlMirrorOutage", "lock", false, handoff_fault::outage, nullptr},
    {"FlockLate", "flock", false, handoff_fault::late, nullptr},
    {"FlockResent", "flock", false, handoff_fault::resent, nullptr},
    {"FlockDropped", "flock", false, handoff_fault::dropped, nullptr},
    {"FlockMirrorOutage", "flock", false, handoff_fault::outage, nullptr},
    {"CachedCloseLate", "close", true, handoff_fault::late, nullptr},
    {"CachedCloseResent", "close", true, handoff_fault::resent, nullptr},
    {"CachedCloseDropped", "close", true, handoff_fault::dropped, nullptr},
    {"CachedCloseMirrorOutage", "close", true, handoff_fault::outage, nullptr},
    {"CachedFcntlLate", "lock", true, handoff_fault::late, nullptr},
    {"CachedFcntlResent", "lock", true, handoff_fault::resent, nullptr},
    {"CachedFcntlDropped", "lock", true, handoff_fault::dropped, nullptr},
    {"CachedFcntlMirrorOutage", "lock", true, handoff_fault::outage, nullptr},
    {"CachedFlockLate", "flock", true, handoff_fault::late, nullptr},
    {"CachedFlockResent", "flock", true, handoff_fault::resent, nullptr},
    {"CachedFlockDropped", "flock", true, handoff_fault::dropped, nullptr},
    {"CachedFlockMirrorOutage", "flock", true, handoff_fault::outage, nullptr},
    {"LocalFcntlLate", "lock", false, handoff_fault::late, nullptr, true},
    {"LocalFlockLate", "flock", false, handoff_fault::late, nullptr, true},
    {"CachedLocalFcntlLate", "lock", true, handoff_fault::late, nullptr, true},
    {"CachedLocalFlockLate", "flock", true, handoff_fault::late, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, QeltExerciserHandoffs, ::testing::ValuesIn(handoff_cases),
                         [](const ::testing::TestParamInfo<handoff_case>& i) { return i.param.name; });

}  // namespace
