// What qelt-devcluster runs for a description file: its management servers come up on the
// described addresses and ports, serve the client's fetches, and stop on request; a refused
// file names its line.
#include "devcluster/mgr_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "tests/cluster/free_port.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

namespace {

// The name carries this process's UDP port base, so test processes with different bases don't
// overwrite each other's files. The temporary stream closes at the end of its statement, so the
// text is on disk before the path is returned.
std::string write_file(const std::string& name, const std::string& text) {
  std::string path = "/tmp/qelt-mgr-" + std::to_string(qelt_test::udp_env_port_base()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(MgrProgram, ServesTheDescriptionFileUntilStopped) {
  qelt_test::klog_capture_scope quiet;
  const u16 port = qelt_test::free_loopback_port();
  ASSERT_NE(port, 0);
  const std::string path = write_file(
      "ok.conf", "mgr 1 127.0.0.1 " + std::to_string(port) + " master\noss 3 127.0.0.1 8003\ntarget 101 3 zone 4\n");
  std::atomic<bool> stop{false}, listening{false}, ended{false};
  std::ostringstream out;
  int rc = -1;
  // The program asks whether to stop only once every server listens.
  std::thread prog([&] {
    rc = devcluster::mgr_program(
        path,
        [&] {
          listening = true;
          return stop.load();
        },
        nullptr, &out);
    ended = true;
  });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would terminate the process. Declared after everything the thread captures, this is destroyed
  // first and joins while those variables still exist.
  struct joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join_at_exit{prog, stop};
  // Waiting for either flag lets a program that returns without listening fail the test at once,
  // with its output, instead of using up the whole wait.
  ASSERT_TRUE(qelt_test::wait_until([&] { return listening.load() || ended.load(); }));
  if (!listening.load()) {
    prog.join();
    FAIL() << "the program ended with " << rc << ": " << out.str();
  }

  qelt_test::udp_env env;
  struct node* mgr = env.pe.make_node(1, NODE_TYPE_MGR, port, {{"127.0.0.1"}});
  struct plist tids, zids;
  plist_init(&tids);
  plist_init(&zids);
  // Each attempt empties both lists first, so entries left by a failed fetch can't add to the
  // counts checked below.
  EXPECT_TRUE(qelt_test::wait_until([&] {
    plist_uninit(&tids);
    plist_uninit(&zids);
    return client_nodelib_fetch_zone_mappings(&env.app()->conn, mgr, &tids, &zids);
  }));
  // This must be an ASSERT because the next lines dereference head. The expected pair, 101 and 4,
  // comes from "target 101 3 zone 4".
  ASSERT_EQ(tids.count, 1u);
  EXPECT_EQ(plist_data_to_val(tids.head->data), 101u);
  EXPECT_EQ(plist_data_to_val(zids.head->data), 4u);
  plist_uninit(&tids);
  plist_uninit(&zids);
  node_put(mgr);

  stop.store(true);
  // rc and out are plain variables written by the program's thread, so they are read only after
  // the join.
  prog.join();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.str().find("mgr 1 listening on 127.0.0.1 port " + std::to_string(port) + " (master)"),
            std::string::npos)
      << out.str();
  std::remove(path.c_str());
}

TEST(MgrProgram, RefusesABadFileWithItsLine) {
  const std::string path = write_file("bad.conf", "mgr 1 127.0.0.1 8008 master\nmirror 1 2\n");
  // Already true, so a file accepted by mistake would end the program instead of hanging the test.
  std::atomic<bool> stop{true};
  std::ostringstream out;
  EXPECT_EQ(devcluster::mgr_program(path, &stop, nullptr, &out), 1);
  EXPECT_NE(out.str().find("line 2: expected: mirror GID MASTER SLAVE"), std::string::npos) << out.str();
  // The second refusal appends to the same stream, which is why each check searches for its own
  // text.
  EXPECT_EQ(devcluster::mgr_program("/nonexistent/cluster.conf", &stop, nullptr, &out), 1);
  EXPECT_NE(out.str().find("cannot read /nonexistent/cluster.conf"), std::string::npos);
  std::remove(path.c_str());
}
