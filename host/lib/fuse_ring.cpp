// FUSE requests over io_uring (fuse_ring.h): the mount's queues and the entries' threads, over the
// kernel's interface and each entry's io_uring (fuse_ring_kernel.h).
#include "host/lib/fuse_ring.h"

#define FUSE_USE_VERSION 312
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/lib/fuse_ring_kernel.h"
#include "host/lib/vfs_bridge.h"
#include "kernel/printk.h"
#include "util/busy_poll.h"

namespace {

using namespace fuse_ring_kernel;

const char* const ENABLE_URING = "/sys/module/fuse/parameters/enable_uring";

// Entries per queue: each holds a request from its fetch to its reply, and the kernel gives a
// queue's requests to its own entries alone. A queue starts with a few and grows by one whenever
// its last free entry is taken, so that requests which wait long there (locks, a server away)
// never leave the next caller on that CPU without one, up to MAX_DEPTH.
constexpr unsigned DEFAULT_DEPTH = 2;
constexpr unsigned MAX_DEPTH = 32;
// Where an entry's payload starts in its mapping: the header area before it, and room for the
// request's headers just before the payload, so that the request lies whole in one buffer as a
// read of /dev/fuse would leave it.
constexpr size_t PAYLOAD_AT = 4096;

// user_data of the two kinds of submissions.
constexpr uint64_t UD_FUSE = 1, UD_STOP = 2;

std::atomic<uint64_t> g_served{0};
std::atomic<uint64_t> g_by_op[QELT_VFS_OPCODES];

enum class channel_setting { ring, automatic, device };

channel_setting setting() {
  const char* v = getenv("QELT_FUSE_CHANNEL");
  if (!v || !*v || strcmp(v, "ring") == 0) return channel_setting::ring;
  if (strcmp(v, "auto") == 0) return channel_setting::automatic;
  return channel_setting::device;
}

unsigned depth_setting() {
  const char* v = getenv("QELT_FUSE_RING_DEPTH");
  long n = v ? strtol(v, nullptr, 10) : 0;
  return n >= 1 && n <= (long)MAX_DEPTH ? (unsigned)n : DEFAULT_DEPTH;
}

// The CPUs the kernel keeps a queue for: every possible one (cpu/possible, "0-14").
unsigned possible_cpus() {
  int fd = open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC);
  char buf[256] = {};
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
  if (fd >= 0) close(fd);
  unsigned last = 0;
  bool any = false;
  for (char* p = buf; n > 0 && *p;) {
    char* end;
    unsigned long a = strtoul(p, &end, 10);
    if (end == p) break;
    unsigned long b = a;
    if (*end == '-') b = strtoul(end + 1, &end, 10);
    if (b + 1 > last) last = (unsigned)b + 1;
    any = true;
    p = *end == ',' ? end + 1 : end;
    if (*p == '\n') break;
  }
  if (!any) last = (unsigned)sysconf(_SC_NPROCESSORS_CONF);
  return last ? last : 1;
}

}  // namespace

struct ring_entry {
  struct fuse_ring* ring = nullptr;
  unsigned qid = 0;
  // Under the ring's lock until the entry serves: -1 the thread quits, 1 it registers.
  int go = 0;
  // Under the ring's lock: 0 being made, 1 made, 2 registered, < 0 -errno of the failed step.
  int state = 0;
  std::thread thread;
  // The thread's own from here on.
  uring u;
  char* map = (char*)MAP_FAILED;
  size_t map_len = 0;
  struct iovec iov[2] = {};
  uint64_t unique = 0;  // the request being served
  bool replied = false;
  bool dead = false;            // a submission failed: the entry ends
  bool fault_register = false;  // tests: a header area too short, which the kernel refuses

  struct fuse_uring_req_header* header() {
    return (struct fuse_uring_req_header*)map;
  }
  char* payload() { return map + PAYLOAD_AT; }
};

struct fuse_ring {
  struct fuse_session* se = nullptr;
  int dev_fd = -1;
  std::string mountpoint;
  size_t payload = 0;
  unsigned queues = 0, depth = 0;
  int stop_fd = -1;
  // The first depth entries of each queue, queue after queue, then those the queues grew by;
  // under lock until stopped.
  std::vector<ring_entry*> ents;
  std::vector<unsigned> q_entries;                  // entries made of each queue, under lock
  std::unique_ptr<std::atomic<unsigned>[]> q_busy;  // entries of each queue serving a request
  // One entry of each queue at a time (the turn) spins for the queue's next request before it
  // sleeps (util/busy_poll.h, over the turn's figures): the kernel hands a request to the entry
  // that became free last, the one spinning.
  std::unique_ptr<std::atomic<bool>[]> q_spinning;
  std::unique_ptr<busy_poll::figures[]> q_waits;
  std::atomic<size_t> registered_bytes{0};  // buffers of the entries the kernel took
  std::atomic<uint64_t> served{0};
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<bool> serving{false};
  bool stopped = false;
};

namespace {

thread_local struct ring_entry* t_entry = nullptr;

void submit_fuse(struct ring_entry* e, uint32_t cmd, uint64_t commit_id) {
  struct io_uring_sqe* sqe = e->u.next_sqe();
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = e->ring->dev_fd;
  sqe->cmd_op = cmd;
  sqe->user_data = UD_FUSE;
  if (cmd == FUSE_IO_URING_CMD_REGISTER) {
    sqe->addr = (uint64_t)(uintptr_t)e->iov;
    sqe->len = 2;
  }
  struct fuse_uring_cmd_req req = {};
  req.commit_id = commit_id;
  req.qid = (uint16_t)e->qid;
  memcpy(sqe->cmd, &req, sizeof(req));
}

void set_state(struct ring_entry* e, int state) {
  std::lock_guard<std::mutex> g(e->ring->lock);
  e->state = state;
  e->ring->cv.notify_all();
}

// The reply goes to the kernel at once, as a write of it to /dev/fuse would: the caller wakes
// before the handler's last steps, and nothing the handler sends after its reply (an
// invalidation) can reach the kernel before it. The fetch of the next request waits.
void entry_commit(struct ring_entry* e) {
  fuse_channel_handoff();
  submit_fuse(e, FUSE_IO_URING_CMD_COMMIT_AND_FETCH, e->header()->ring_ent_in_out.commit_id);
  if (e->u.enter(0) != 0) e->dead = true;
}

int entry_setup(struct ring_entry* e) {
  int err = e->u.setup();
  if (err) return err;
  e->map_len = PAYLOAD_AT + e->ring->payload;
  e->map = (char*)mmap(nullptr, e->map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (e->map == MAP_FAILED) return -errno;
  e->iov[0] = {e->map, sizeof(struct fuse_uring_req_header)};
  e->iov[1] = {e->payload(), e->ring->payload};
  // A header area too short for the kernel: a refused registration, for the tests of it.
  if (e->fault_register) e->iov[0].iov_len = 16;
  // The stop: a poll of the ring's eventfd, answered when the session is over.
  struct io_uring_sqe* sqe = e->u.next_sqe();
  sqe->opcode = IORING_OP_POLL_ADD;
  sqe->fd = e->ring->stop_fd;
  sqe->poll32_events = POLLIN;
  sqe->user_data = UD_STOP;
  return e->u.enter(0);
}

// A request in the entry's buffers, run through the session as one read from /dev/fuse; its
// reply is in the buffers when this returns.
void entry_serve(struct ring_entry* e) {
  struct fuse_uring_req_header* h = e->header();
  struct in_header in;
  memcpy(&in, h->in_out, sizeof(in));
  const uint32_t payload_sz = h->ring_ent_in_out.payload_sz;
  const size_t op_size = in.len >= sizeof(in) + payload_sz ? in.len - sizeof(in) - payload_sz : SIZE_MAX;
  e->unique = in.unique;
  e->replied = false;
  const uint32_t op = in.opcode;
  g_by_op[op < QELT_VFS_OPCODES ? op : QELT_VFS_OPCODES - 1].fetch_add(1, std::memory_order_relaxed);
  g_served.fetch_add(1, std::memory_order_relaxed);
  e->ring->served.fetch_add(1, std::memory_order_relaxed);
  if (op_size > URING_OP_IN_OUT_SZ || payload_sz > e->ring->payload) {
    printk_ratelimited(KERN_ERR "qeltd: a ring request (opcode %u) does not add up: length %u, payload %u\n", op,
                       in.len, payload_sz);
  } else {
    char* start = e->payload() - op_size - sizeof(in);
    memcpy(start, &in, sizeof(in));
    memcpy(start + sizeof(in), h->op_in, op_size);
    struct fuse_buf buf = {};
    buf.size = in.len;
    buf.mem = start;
    t_entry = e;
    fuse_session_process_buf(e->ring->se, &buf);
    t_entry = nullptr;
  }
  if (!e->replied) {
    // Every fetched request is answered, or the kernel's caller and the entry would wait forever.
    printk_ratelimited(KERN_ERR "qeltd: a ring request (opcode %u) had no reply; answered EIO\n", op);
    struct out_header oh = {sizeof(out_header), -EIO, in.unique};
    memcpy(h->in_out, &oh, sizeof(oh));
    h->ring_ent_in_out.payload_sz = 0;
    e->replied = true;
    entry_commit(e);
  }
}

void entry_main(struct ring_entry* e);

void entry_spin(struct ring_entry* e) {
  struct fuse_ring* r = e->ring;
  if (r->q_spinning[e->qid].exchange(true, std::memory_order_acquire)) return;
  bool timed = false;
  const uint64_t spin = busy_poll::budget_ns(&timed, &r->q_waits[e->qid]);
  if (timed && spin) {
    const uint64_t start = busy_poll::now_ns();
    const bool hit = busy_poll::spin(start, spin, [e] {
      if (e->u.ready()) return 1;
      if (!e->u.work_due()) return 0;
      if (e->u.enter(0) != 0) return -1;
      return e->u.ready() ? 1 : 0;
    });
    busy_poll::note(busy_poll::now_ns() - start, true, hit, &r->q_waits[e->qid]);
  }
  r->q_spinning[e->qid].store(false, std::memory_order_release);
}

// The queue's last free entry was taken: another one registers (its thread makes itself and
// registers on its own), unless the queue has its most or the session is over.
void grow_if_full(struct fuse_ring* r, unsigned qid, unsigned busy) {
  std::lock_guard<std::mutex> g(r->lock);
  if (r->stopped || busy < r->q_entries[qid] || r->q_entries[qid] >= MAX_DEPTH) return;
  struct ring_entry* e = new ring_entry;
  e->ring = r;
  e->qid = qid;
  e->go = 1;
  try {
    e->thread = std::thread(entry_main, e);
  } catch (const std::system_error&) {
    delete e;
    return;
  }
  r->q_entries[qid]++;
  r->ents.push_back(e);
}

void entry_main(struct ring_entry* e) {
  pthread_setname_np(pthread_self(), "qeltd-ring");
  // Not bound to the queue's CPU: a thread allowed on one CPU never spins for the servers'
  // replies (util/busy_poll.h), and a busy CPU would hold its requests back.
  int err = entry_setup(e);
  int go;
  {
    std::unique_lock<std::mutex> g(e->ring->lock);
    e->state = err ? err : 1;
    e->ring->cv.notify_all();
    e->ring->cv.wait(g, [e] { return e->go != 0; });
    go = e->go;
  }
  if (err || go < 0) return;
  submit_fuse(e, FUSE_IO_URING_CMD_REGISTER, 0);
  err = e->u.enter(0);
  // A refusal is known at once: the kernel answers it while taking the submission.
  bool refused = err != 0;
  struct io_uring_cqe first = {};
  if (!refused && e->u.ready()) {
    first = e->u.take();
    refused = first.user_data == UD_FUSE && first.res < 0;
    if (first.user_data == UD_STOP) refused = true, err = -ECANCELED;
    if (refused && !err) err = first.res;
  }
  if (!refused) e->ring->registered_bytes += e->map_len;
  set_state(e, refused ? (err ? err : -EIO) : 2);
  if (refused) return;
  bool have = first.user_data == UD_FUSE;
  struct fuse_ring* r = e->ring;
  for (;;) {
    if (!have) {
      entry_spin(e);
      if (e->u.enter(1) != 0) return;
      first = e->u.take();
    }
    have = false;
    // The session is over, or the kernel ended the entry (the connection went).
    if (first.user_data != UD_FUSE || first.res < 0) return;
    fuse_channel_handoff();
    const unsigned busy = r->q_busy[e->qid].fetch_add(1, std::memory_order_relaxed) + 1;
    grow_if_full(r, e->qid, busy);
    entry_serve(e);
    r->q_busy[e->qid].fetch_sub(1, std::memory_order_relaxed);
    if (e->dead) return;
  }
}

bool parameter_on() {
  int fd = open(ENABLE_URING, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const bool on = read(fd, &c, 1) == 1 && (c == 'Y' || c == 'y' || c == '1');
  close(fd);
  return on;
}

void join_all(struct fuse_ring* r) {
  for (struct ring_entry* e : r->ents)
    if (e->thread.joinable()) e->thread.join();
}

// Every thread quits (those still waiting to register at once, the others at the stop's poll).
void quit_all(struct fuse_ring* r) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->stopped = true;
    for (struct ring_entry* e : r->ents)
      if (!e->go) e->go = -1;
    r->cv.notify_all();
  }
  r->serving = false;
  const uint64_t one = 1;
  (void)!write(r->stop_fd, &one, sizeof(one));
  join_all(r);
}

// Releases e to register and waits for the outcome: 0 or -errno.
int register_one(struct fuse_ring* r, struct ring_entry* e) {
  std::unique_lock<std::mutex> g(r->lock);
  e->go = 1;
  r->cv.notify_all();
  r->cv.wait(g, [e] { return e->state != 1; });
  return e->state == 2 ? 0 : e->state;
}

}  // namespace

void fuse_ring_before_mount() {
  if (setting() != channel_setting::ring || geteuid() != 0 || parameter_on()) return;
  int fd = open(ENABLE_URING, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // this kernel has no FUSE over io_uring
  const bool ok = write(fd, "Y", 1) == 1;
  const int err = errno;
  close(fd);
  if (ok)
    printk(KERN_INFO "qeltd: switched FUSE over io_uring on (%s)\n", ENABLE_URING);
  else
    printk(KERN_ERR "qeltd: cannot switch FUSE over io_uring on (%s): %s\n", ENABLE_URING, strerror(err));
}

bool fuse_ring_offered(uint32_t init_flags, uint32_t init_flags2) {
  return (init_flags & INIT_FLAG_EXT) && (init_flags2 & INIT_FLAG2_OVER_IO_URING);
}

struct fuse_ring* fuse_ring_prepare(struct fuse_session* se, int dev_fd, const std::string& mountpoint, bool offered,
                                    size_t payload) {
  const char* mp = mountpoint.c_str();
  if (setting() == channel_setting::device) {
    printk(KERN_INFO "qeltd: %s: requests through /dev/fuse (QELT_FUSE_CHANNEL=device)\n", mp);
    return nullptr;
  }
  if (!offered) {
    printk(KERN_INFO "qeltd: %s: requests through /dev/fuse: the kernel offers no FUSE over io_uring (%s)\n", mp,
           ENABLE_URING);
    return nullptr;
  }
  struct fuse_ring* r = new fuse_ring;
  r->se = se;
  r->dev_fd = dev_fd;
  r->mountpoint = mountpoint;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  r->payload = (payload + page - 1) / page * page;
  r->queues = possible_cpus();
  r->depth = depth_setting();
  const char* fault = getenv("QELT_FUSE_RING_FAULT");
  const bool fault_register = fault && strcmp(fault, "register") == 0;
  r->q_entries.assign(r->queues, r->depth);
  r->q_busy.reset(new std::atomic<unsigned>[r->queues]());
  r->q_spinning.reset(new std::atomic<bool>[r->queues]());
  r->q_waits.reset(new busy_poll::figures[r->queues]());
  r->stop_fd = eventfd(0, EFD_CLOEXEC);
  int err = r->stop_fd < 0 ? -errno : 0;
  for (unsigned q = 0; !err && q < r->queues; q++)
    for (unsigned i = 0; i < r->depth; i++) {
      struct ring_entry* e = new ring_entry;
      e->ring = r;
      e->qid = q;
      e->fault_register = fault_register && r->ents.empty();
      r->ents.push_back(e);
    }
  size_t started = 0;
  for (; !err && started < r->ents.size(); started++) {
    struct ring_entry* e = r->ents[started];
    try {
      e->thread = std::thread(entry_main, e);
    } catch (const std::system_error& ex) {
      err = -ex.code().value();
      std::lock_guard<std::mutex> g(r->lock);
      e->state = err;
    }
  }
  if (!err) {
    std::unique_lock<std::mutex> g(r->lock);
    r->cv.wait(g, [r] {
      for (struct ring_entry* e : r->ents)
        if (e->state == 0) return false;
      return true;
    });
    for (struct ring_entry* e : r->ents)
      if (e->state < 0 && !err) err = e->state;
  }
  if (err) {
    printk(KERN_ERR "qeltd: %s: requests through /dev/fuse: setting up the ring queues failed: %s\n", mp,
           strerror(-err));
    if (r->stop_fd >= 0) quit_all(r);
    fuse_ring_destroy(r);
    return nullptr;
  }
  return r;
}

bool fuse_ring_start(struct fuse_ring* r) {
  const char* mp = r->mountpoint.c_str();
  // The kernel takes requests to the ring once every queue has an entry; a refusal before that
  // leaves them to /dev/fuse for good, one after it costs the queue that entry alone.
  // Taken before any registers: the queues grow once the ring serves.
  std::vector<struct ring_entry*> firsts;
  for (unsigned q = 0; q < r->queues; q++) firsts.push_back(r->ents[(size_t)q * r->depth]);
  for (unsigned q = 0; q < r->queues; q++) {
    int err = register_one(r, firsts[q]);
    if (err) {
      printk(KERN_ERR "qeltd: %s: requests through /dev/fuse: the kernel refused an entry of ring queue %u: %s\n", mp,
             q, strerror(-err));
      quit_all(r);
      return false;
    }
  }
  r->serving = true;
  // The others all at once: each thread runs on its queue's CPU, which may be busy for a while.
  unsigned refused = 0;
  int why = 0;
  {
    std::unique_lock<std::mutex> g(r->lock);
    for (struct ring_entry* e : r->ents)
      if (!e->go) e->go = 1;
    r->cv.notify_all();
    r->cv.wait(g, [r] {
      for (struct ring_entry* e : r->ents)
        if (e->state == 1) return false;
      return true;
    });
    for (struct ring_entry* e : r->ents)
      if (e->state < 0) refused++, why = e->state;
  }
  printk(KERN_INFO
         "qeltd: %s: requests through %u ring queues of %u entries to start with, up to %u "
         "(%zu KiB of ring buffers registered)\n",
         mp, r->queues, r->depth, MAX_DEPTH, r->registered_bytes.load() / 1024);
  if (refused)
    printk(KERN_ERR "qeltd: %s: the kernel refused %u ring entries beyond each queue's first: %s\n", mp, refused,
           strerror(-why));
  return true;
}

void fuse_ring_stop(struct fuse_ring* r) {
  if (!r) return;
  size_t entries;
  {
    std::lock_guard<std::mutex> g(r->lock);
    if (r->stopped) return;
    entries = r->ents.size();
  }
  const bool served = r->serving;
  quit_all(r);
  if (served)
    printk(KERN_INFO "qeltd: %s: the ring queues served %llu requests with %zu entries (%zu KiB of ring buffers)\n",
           r->mountpoint.c_str(), (unsigned long long)r->served.load(), entries, r->registered_bytes.load() / 1024);
}

void fuse_ring_destroy(struct fuse_ring* r) {
  if (!r) return;
  join_all(r);
  for (struct ring_entry* e : r->ents) {
    if (e->map != MAP_FAILED) munmap(e->map, e->map_len);
    delete e;
  }
  if (r->stop_fd >= 0) close(r->stop_fd);
  delete r;
}

bool fuse_ring_serving(const struct fuse_ring* r) { return r && r->serving.load(); }

size_t fuse_ring_buffers(const struct fuse_ring* r) { return r ? r->registered_bytes.load() : 0; }

char* fuse_ring_reply_buffer(size_t size) {
  struct ring_entry* e = t_entry;
  return e && !e->replied && size <= e->ring->payload ? e->payload() : nullptr;
}

bool fuse_ring_reply(const struct iovec* iov, int count, ssize_t* ret) {
  struct ring_entry* e = t_entry;
  if (!e || e->replied || count < 1 || iov[0].iov_len < sizeof(out_header)) return false;
  struct out_header oh;
  memcpy(&oh, iov[0].iov_base, sizeof(oh));
  // Replies to others (an interrupt's, a notification) go to /dev/fuse as before.
  if (oh.unique != e->unique) return false;
  size_t total = 0, all = iov[0].iov_len;
  for (int i = 1; i < count; i++) total += iov[i].iov_len;
  all += total;
  if (total > e->ring->payload) {
    printk_ratelimited(KERN_ERR "qeltd: a reply of %zu bytes exceeds the ring's %zu; answered EIO\n", total,
                       e->ring->payload);
    oh.error = -EIO;
    total = 0;
  } else {
    char* to = e->payload();
    // memmove: a reply's bytes may lie in the request's payload, or be there already
    // (fuse_ring_reply_buffer).
    for (int i = 1; i < count; i++) {
      if (iov[i].iov_base != to) memmove(to, iov[i].iov_base, iov[i].iov_len);
      to += iov[i].iov_len;
    }
  }
  oh.len = (uint32_t)(sizeof(oh) + total);
  struct fuse_uring_req_header* h = e->header();
  memcpy(h->in_out, &oh, sizeof(oh));
  h->ring_ent_in_out.payload_sz = (uint32_t)total;
  e->replied = true;
  entry_commit(e);
  if (e->dead) {
    // The kernel has gone (the connection ended): as a write to the ended device fails.
    errno = ENOENT;
    return *ret = -1, true;
  }
  *ret = (ssize_t)all;
  return true;
}

#if defined(__SANITIZE_THREAD__)
#define QELT_FUSE_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QELT_FUSE_HANDOFF 1
#endif
#endif

void fuse_channel_handoff() {
#ifdef QELT_FUSE_HANDOFF
  static std::atomic<uint64_t> order{0};
  order.fetch_add(1, std::memory_order_acq_rel);
#endif
}

uint64_t fuse_ring_served() { return g_served.load(std::memory_order_relaxed); }

void fuse_ring_add_requests(uint64_t* out) {
  for (size_t i = 0; i < QELT_VFS_OPCODES; i++) out[i] += g_by_op[i].load(std::memory_order_relaxed);
}
