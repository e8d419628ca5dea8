#include "host/lib/mount_table.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host/lib/vfs_bridge.h"
#include "kernel/host/klog.h"
#include "kernel/host/task_request.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

namespace {

struct entry {
  std::string dir;
  struct qelt_vfs_mount* m;
  bool over = false;  // its super block has ended
};

std::mutex g_lock;
std::condition_variable g_cv;
std::list<std::shared_ptr<entry>> g_mounts;  // oldest first; an entry leaves once its session is over
std::set<struct task_struct*> g_starting;    // tasks inside a type's mount
std::set<struct task_struct*> g_ending;      // waiters ending a super block
int g_waiters = 0;                           // waiter threads not finished
bool g_stopping = false;
bool g_cut_logged = false;

// A stop lets a mount end as an unmount would for this long; past it, what still waits (a close
// retried against a cluster that went away, for a minute and more) is ended by a fatal signal.
constexpr auto k_stop_grace = std::chrono::seconds(2);

void waiter(std::shared_ptr<entry> e) {
  qelt_vfs_mount_wait_session(e->m);
  struct task_struct* self = current;
  {
    // Out of the table before m goes, so that a stop never reaches a freed mount.
    std::lock_guard<std::mutex> g(g_lock);
    g_mounts.remove(e);
    g_ending.insert(self);
  }
  size_t held = qelt_vfs_mount_wait(e->m);
  printk(KERN_INFO "qeltd: %s unmounted (%zu nodes held by the kernel at the end)\n", e->dir.c_str(), held);
  std::lock_guard<std::mutex> g(g_lock);
  g_ending.erase(self);
  e->over = true;
  g_waiters--;
  g_cv.notify_all();
}

// Past the grace: every request still served and every unmount in progress gets a fatal signal.
void cut_waits_locked() {
  if (!g_cut_logged)
    printk(KERN_INFO "qeltd: requests and unmounts still waiting after %llds of the stop are ended\n",
           (long long)k_stop_grace.count());
  g_cut_logged = true;
  ktask_kill_requests();
  for (struct task_struct* t : g_ending) force_sig_kill(t);
}

// Waits for done, cutting the waits of requests and unmounts once the grace has passed.
template <typename Pred>
void wait_or_cut(std::unique_lock<std::mutex>& g, Pred done) {
  if (g_cv.wait_for(g, k_stop_grace, done)) return;
  // Again and again: a request that began meanwhile, or a waiter that reached its teardown since,
  // gets its signal too.
  do cut_waits_locked();
  while (!g_cv.wait_for(g, std::chrono::milliseconds(200), done));
}

}  // namespace

int qelt_mounts_add(const char* type, const char* dev_name, const char* dir, int flags, const char* data, int pid,
                    std::string* log) {
  // The mount runs as the mount command's caller; a stop's signal comes after this.
  struct ktask_request who = {0, 0, pid, 0, 022, 0, nullptr, "mount"};
  ktask_begin_request(&who);
  struct task_struct* self = current;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_stopping) {
      ktask_end_request();
      return -ESHUTDOWN;
    }
    g_starting.insert(self);
  }
  klog_tap_begin();
  struct qelt_vfs_mount* m = nullptr;
  int err = qelt_vfs_mount_create(type, dev_name, data, dir, flags, &m);
  *log = klog_tap_end();
  ktask_end_request();
  flush_signals(self);
  std::lock_guard<std::mutex> g(g_lock);
  g_starting.erase(self);
  if (!err) {
    auto e = std::make_shared<entry>();
    e->dir = dir;
    e->m = m;
    g_mounts.push_back(e);
    g_waiters++;
    std::thread(waiter, e).detach();
  }
  g_cv.notify_all();
  return err;
}

void qelt_mounts_stop_all() {
  std::unique_lock<std::mutex> g(g_lock);
  g_stopping = true;
  for (struct task_struct* t : g_starting) force_sig_kill(t);
  g_cv.wait(g, [] { return g_starting.empty(); });
  while (!g_mounts.empty()) {
    std::shared_ptr<entry> e = g_mounts.back();
    // Under the lock: the waiter cannot free the mount meanwhile.
    qelt_vfs_mount_stop(e->m);
    wait_or_cut(g, [&] { return e->over; });
  }
  // Mounts unmounted before the stop may still be ending their super blocks.
  wait_or_cut(g, [] { return g_waiters == 0; });
}

size_t qelt_mounts_count() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_mounts.size();
}
