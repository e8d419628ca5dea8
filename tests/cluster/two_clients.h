// Two started client objects of one in-process devcluster, as two mounts on two hosts would be:
// the fixture of the cluster-wide lock tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/module/ack_mgr.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

namespace qelt_test {

// A blocking call on a kernel thread of its own; its result once it returns, -1000 before.
struct pending_call {
  std::atomic<int> result{-1000};
  std::thread t;
  ~pending_call() {
    if (t.joinable()) t.join();
  }
  bool done() { return result.load() != -1000; }
  void start(std::function<int()> fn) {
    t = managed_thread("qelt_test_lock", [this, fn] { result = fn(); });
  }
};

struct two_clients : dc_cluster_test {
  klog_capture_scope klog;
  std::unique_ptr<client_env> a, b;

  // After dc_cluster_test::SetUp: both clients with the cluster's lines and `lines`.
  void start_clients(const std::vector<std::string>& lines = {}) {
    a = start_client(true, lines);
    b = start_client(false, lines);
  }
  void stop_clients() {
    // Each stop waits out its threads' sleeps: both at once.
    std::thread other = managed_thread("umount_b", [this] { stop(*b); });
    stop(*a);
    other.join();
  }

 private:
  std::unique_ptr<client_env> start_client(bool fake_nic, const std::vector<std::string>& extra) {
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    lines.insert(lines.end(), extra.begin(), extra.end());
    auto env = std::make_unique<client_env>(lines, fake_nic);
    EXPECT_EQ(env->start(), 0);
    return env;
  }
  // The ack manager sleeps on its queue, not on the stop request: woken now, so that the stop
  // does not wait out its idle sleep.
  static void stop(client_env& c) {
    struct ack_mgr* mgr = c.app->ack_mgr;
    if (mgr && os_thread_was_started(&mgr->thread)) {
      os_thread_self_terminate(&mgr->thread);
      mutex_lock(&mgr->queue_mutex);
      os_condition_wake_one(&mgr->queue_wait);
      mutex_unlock(&mgr->queue_mutex);
    }
    c.stop();
  }
};

}  // namespace qelt_test
