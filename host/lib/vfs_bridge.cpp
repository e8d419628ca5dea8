// The bridge's session: a mount of a registered file system type served through FUSE's
// low-level API, its handler table, INIT (with the capability bit libfuse cannot ask for) and the
// session's end, which drops what the kernel still held.
#include "host/lib/vfs_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/mem_trim.h"
#include "host/lib/vfs_bridge_internal.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/kdcache.h"
#include "kernel/host/kmm.h"
#include "util/busy_poll.h"

namespace vfs_bridge_internal {

namespace {

// The largest read request (also the mount's max_read option).
constexpr unsigned MAX_READ = 1u << 20;

void b_init(void* data, struct fuse_conn_info* conn) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)data;
  // The caller's umask comes with each request and is applied here (or by the file system's
  // ACL code), as the kernel's VFS does.
  unsigned want = FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_DONT_MASK | FUSE_CAP_IOCTL_DIR;
  // Handles of the mount (name_to_handle_at, an NFS export) only when the file system has them.
  if (m->mnt->mnt_sb->s_export_op) want |= FUSE_CAP_EXPORT_SUPPORT;
  if (m->mnt->mnt_sb->s_flags & SB_POSIXACL) want |= FUSE_CAP_POSIX_ACL;
  conn->want &= ~(unsigned)(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  // Locks reach the file system only when it keeps them for the cluster.
  if (m->mnt->mnt_sb->s_iflags & SB_I_FS_LOCKS) want |= FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS;
  // Spliced writes (b_write_buf's pipe) would reach the servers uncopied, but libfuse offers them
  // only to a device I/O that can splice in, and bridge_io reads every request into memory: here
  // the capability stays off and writes come as memory.
  want |= FUSE_CAP_SPLICE_READ;
  conn->want |= conn->capable & want;
  m->export_support = (conn->want & FUSE_CAP_EXPORT_SUPPORT) != 0;
  conn->max_write = 1u << 20;
  conn->max_read = MAX_READ;
}

const struct fuse_lowlevel_ops bridge_ops = [] {
  struct fuse_lowlevel_ops o = {};
  o.init = b_init;
  o.lookup = b_lookup;
  o.forget = b_forget;
  o.forget_multi = b_forget_multi;
  o.getattr = b_getattr;
  o.setattr = b_setattr;
  o.readlink = b_readlink;
  o.mknod = b_mknod;
  o.mkdir = b_mkdir;
  o.unlink = b_unlink;
  o.rmdir = b_rmdir;
  o.symlink = b_symlink;
  o.rename = b_rename;
  o.link = b_link;
  o.open = b_open;
  o.read = b_read;
  o.write = b_write;
  o.write_buf = b_write_buf;
  o.flush = b_flush;
  o.release = b_release;
  o.fsync = b_fsync;
  o.opendir = b_opendir;
  o.readdir = b_readdir;
  o.readdirplus = b_readdirplus;
  o.releasedir = b_releasedir;
  o.statfs = b_statfs;
  o.create = b_create;
  o.fsyncdir = b_fsyncdir;
  o.lseek = b_lseek;
  o.setxattr = b_setxattr;
  o.getxattr = b_getxattr;
  o.listxattr = b_listxattr;
  o.removexattr = b_removexattr;
  o.getlk = b_getlk;
  o.setlk = b_setlk;
  o.flock = b_flock;
  o.ioctl = b_ioctl;
  return o;
}();

// "major:minor" of the newest mount at dir (as mountinfo names it), or "" when none is there.
std::string mount_devno(const std::string& dir) {
  int fd = open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  close(fd);
  std::string found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mountpoint ...
    size_t f2 = line.find(' ');
    size_t f3 = f2 == std::string::npos ? f2 : line.find(' ', f2 + 1);
    size_t f4 = f3 == std::string::npos ? f3 : line.find(' ', f3 + 1);
    size_t f5 = f4 == std::string::npos ? f4 : line.find(' ', f4 + 1);
    size_t f6 = f5 == std::string::npos ? f5 : line.find(' ', f5 + 1);
    if (f6 == std::string::npos) continue;
    if (line.compare(f5 + 1, f6 - f5 - 1, dir) == 0) found = line.substr(f3 + 1, f4 - f3 - 1);
  }
  return found;
}

// libfuse leaves an aborted connection mounted (it takes it for unmounted already): detach it
// when it is still ours at the mount point.
void detach_if_ours(struct qelt_vfs_mount* m) {
  if (!m->devno.empty() && mount_devno(m->mountpoint) == m->devno) umount2(m->mountpoint.c_str(), MNT_DETACH);
}

// The FUSE option text of a mount: fsname is the device name as given (',' and '\\' escaped for
// libfuse's option parser). Mount flags become FUSE's mount options; nosuid and nodev stay on,
// as libfuse mounts.
std::string fuse_options(const char* dev_name, const char* fstype, int flags, bool rdonly) {
  std::string fsname;
  for (const char* p = dev_name ? dev_name : ""; *p; p++) {
    if (*p == ',' || *p == '\\') fsname += '\\';
    fsname += *p;
  }
  std::string subtype = strcmp(fstype, "qelt") == 0 ? "qelt" : std::string("qelt.") + fstype;
  std::string opts = "fsname=" + fsname + ",subtype=" + subtype +
                     ",default_permissions,allow_other,max_read=" + std::to_string(MAX_READ);
  if (rdonly) opts += ",ro";
  if (flags & SB_NOEXEC) opts += ",noexec";
  if (flags & SB_SYNCHRONOUS) opts += ",sync";
  if (flags & SB_DIRSYNC) opts += ",dirsync";
  if (flags & SB_NOATIME) opts += ",noatime";
  return opts;
}

// The session's device I/O: libfuse 3.14 cannot ask for FUSE_DIRECT_IO_ALLOW_MMAP (bit 4 of the
// INIT reply's flags2, which FUSE_INIT_EXT in flags makes the kernel read), without which a
// MAP_SHARED mapping of a direct-I/O file fails with ENODEV. The kernel's offer is seen in the
// INIT request and the one INIT reply gets the two bits. libfuse also asks for the pages of
// max_write alone, so a read of max_read bytes into a buffer off a page would come as two
// requests: the reply asks for one page more (the kernel takes it within fs.fuse.max_pages_limit).
// Wire layout: the request header is 40 bytes (opcode at 4, unique at 8), INIT's argument has
// flags at 12 and flags2 at 16; the reply header is 16 bytes (error at 4, unique at 8), INIT's
// reply has flags at 12, max_pages at 28 (16 bits, read when flags has FUSE_MAX_PAGES, bit 22)
// and flags2 at 32.
constexpr uint32_t FUSE_OP_INIT = 26;
constexpr uint32_t INIT_FLAG_EXT = 1u << 30;
constexpr uint32_t INIT_FLAG_MAX_PAGES = 1u << 22;
constexpr uint32_t INIT_FLAG2_DIRECT_IO_ALLOW_MMAP = 1u << 4;
// FUSE_HANDLE_KILLPRIV, which libfuse 3.14 leaves out of its reply whatever the file system wants.
constexpr uint32_t INIT_FLAG_HANDLE_KILLPRIV = 1u << 19;
// FUSE_PARALLEL_DIROPS, which libfuse 3.14 leaves out of its reply on this kernel too: without it
// the host kernel takes the lookups and listings of one directory one at a time, while the
// bridge runs them side by side (under the directory's lock shared, as the kernel's VFS does).
constexpr uint32_t INIT_FLAG_PARALLEL_DIROPS = 1u << 18;
constexpr uint32_t INIT_FLAG2_OVER_IO_URING = 1u << 9;  // FUSE_OVER_IO_URING (host/lib/fuse_ring.h)

uint32_t get32(const void* base, size_t at) {
  uint32_t v;
  memcpy(&v, (const char*)base + at, sizeof(v));
  return v;
}

// Requests read from /dev/fuse by every mount of this process, by opcode (those beyond the
// table in its last slot).
std::atomic<uint64_t> g_requests[QELT_VFS_OPCODES];

// Set by a worker's reply, taken by its next wait for a request.
thread_local bool t_just_replied = false;

// The wait for the next request. A worker that has just replied, one of the mount's at a time
// (the turn), first polls the device for a bounded while (util/busy_poll.h, over the turn's
// figures), so that the caller's next request in a run of them finds it awake instead of waking
// a sleeping worker on another CPU; the others sleep in the read as before. Only right after a
// reply is the next request near: a worker that came back without one (its first wait) would
// spin while the mount's requests wait for the servers. A sleeper the kernel woke for the same
// request finds it taken and sleeps again.
ssize_t read_request(struct qelt_vfs_mount* m, int fd, void* buf, size_t len) {
  const bool replied = t_just_replied;
  t_just_replied = false;
  if (!replied || m->reader_spinning.exchange(true, std::memory_order_acquire)) return read(fd, buf, len);
  bool timed = false;
  const uint64_t spin = busy_poll::budget_ns(&timed, &m->request_waits);
  if (timed && spin) {
    const uint64_t start = busy_poll::now_ns();
    const bool hit = busy_poll::spin(start, spin, [fd] {
      struct pollfd p = {fd, POLLIN, 0};
      // A request, or the connection's end (POLLERR), which the read below reports.
      if (poll(&p, 1, 0) <= 0) return 0;
      return (p.revents & POLLIN) ? 1 : -1;
    });
    // Noted before the turn is let go: its figures are the holder's alone.
    busy_poll::note(busy_poll::now_ns() - start, true, hit, &m->request_waits);
  }
  m->reader_spinning.store(false, std::memory_order_release);
  return read(fd, buf, len);
}

ssize_t bridge_read(int fd, void* buf, size_t len, void* userdata) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)userdata;
  ssize_t n = read_request(m, fd, buf, len);
  if (n > 0) fuse_channel_handoff();
  if (n >= 8) {
    const uint32_t op = get32(buf, 4);
    g_requests[op < QELT_VFS_OPCODES ? op : QELT_VFS_OPCODES - 1].fetch_add(1, std::memory_order_relaxed);
  }
  if (n >= 40 + 20 && get32(buf, 4) == FUSE_OP_INIT) {
    m->kernel_allows_mmap =
        (get32(buf, 40 + 12) & INIT_FLAG_EXT) && (get32(buf, 40 + 16) & INIT_FLAG2_DIRECT_IO_ALLOW_MMAP);
    m->kernel_leaves_killpriv = (get32(buf, 40 + 12) & INIT_FLAG_HANDLE_KILLPRIV) != 0;
    m->kernel_parallel_dirops = (get32(buf, 40 + 12) & INIT_FLAG_PARALLEL_DIROPS) != 0;
    m->kernel_offers_ring = fuse_ring_offered(get32(buf, 40 + 12), get32(buf, 40 + 16));
    uint64_t unique;
    memcpy(&unique, (const char*)buf + 8, sizeof(unique));
    m->init_unique = unique;
  }
  return n;
}

ssize_t bridge_writev(int fd, struct iovec* iov, int count, void* userdata) {
  struct qelt_vfs_mount* m = (struct qelt_vfs_mount*)userdata;
  ssize_t sent;
  if (fuse_ring_reply(iov, count, &sent)) return sent;
  if (count >= 1 && iov[0].iov_len >= 16) {
    uint64_t unique;
    memcpy(&unique, (const char*)iov[0].iov_base + 8, sizeof(unique));
    if (unique) t_just_replied = true;  // a reply (a notification's unique is 0)
  }
  uint64_t init = m->init_unique.load();
  if (init && count >= 2 && iov[0].iov_len >= 16 && iov[1].iov_len >= 36 && iov[1].iov_len <= 256) {
    uint64_t unique;
    memcpy(&unique, (const char*)iov[0].iov_base + 8, sizeof(unique));
    if (unique == init && get32(iov[0].iov_base, 4) == 0) {
      m->init_unique = 0;
      char reply[256];
      memcpy(reply, iov[1].iov_base, iov[1].iov_len);
      uint32_t flags = get32(reply, 12), flags2 = get32(reply, 32);
      if (m->kernel_allows_mmap) flags |= INIT_FLAG_EXT, flags2 |= INIT_FLAG2_DIRECT_IO_ALLOW_MMAP;
      if (m->kernel_leaves_killpriv) flags |= INIT_FLAG_HANDLE_KILLPRIV;
      if (m->kernel_parallel_dirops) flags |= INIT_FLAG_PARALLEL_DIROPS;
      uint16_t pages;
      memcpy(&pages, reply + 28, sizeof(pages));
      const uint16_t wanted = (uint16_t)(MAX_READ / (size_t)sysconf(_SC_PAGESIZE) + 1);
      if ((flags & INIT_FLAG_MAX_PAGES) && pages < wanted) pages = wanted;
      // The ring's payload buffers hold the largest request and the largest reply.
      const size_t payload = std::max<size_t>({8192, get32(reply, 20), (size_t)pages * (size_t)sysconf(_SC_PAGESIZE)});
      struct fuse_ring* ring = fuse_ring_prepare(m->se, fd, m->mountpoint, m->kernel_offers_ring, payload);
      if (ring) flags |= INIT_FLAG_EXT, flags2 |= INIT_FLAG2_OVER_IO_URING;
      memcpy(reply + 12, &flags, sizeof(flags));
      memcpy(reply + 28, &pages, sizeof(pages));
      memcpy(reply + 32, &flags2, sizeof(flags2));
      std::vector<struct iovec> patched(iov, iov + count);
      patched[1].iov_base = reply;
      m->ring = ring;
      fuse_channel_handoff();
      sent = writev(fd, patched.data(), count);
      // The kernel took the reply whole before the write returned: the entries may register.
      if (ring && (sent < 0 || !fuse_ring_start(ring))) {
        m->ring = nullptr;
        fuse_ring_stop(ring);
        fuse_ring_destroy(ring);
      }
      return sent;
    }
  }
  fuse_channel_handoff();
  return writev(fd, iov, count);
}

const struct fuse_custom_io bridge_io = {bridge_writev, bridge_read, nullptr, nullptr};

// True while the connection lives (libfuse's own test: the device polls POLLERR once it ended).
bool connection_alive(struct qelt_vfs_mount* m) {
  struct pollfd p = {fuse_session_fd(m->se), 0, 0};
  return poll(&p, 1, 0) == 0 || !(p.revents & POLLERR);
}

// Ends a connection that a detach did not end (files still open on it): fusectl's abort of it.
void abort_connection(struct qelt_vfs_mount* m) {
  size_t colon = m->devno.find(':');
  if (colon == std::string::npos) return;
  std::string path = "/sys/fs/fuse/connections/" + m->devno.substr(colon + 1) + "/abort";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "1", 1);
  close(fd);
}

}  // namespace

}  // namespace vfs_bridge_internal

using namespace vfs_bridge_internal;

int qelt_vfs_mount_create(const char* fstype, const char* dev_name, const char* options, const char* mountpoint,
                          int flags, struct qelt_vfs_mount** out) {
  // The super block takes the flags a kernel mount gives it; the rest belong to the mount.
  const int sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC | SB_SILENT | SB_LAZYTIME);
  struct vfsmount* mnt = vfs_kern_mount_by_name(fstype, sb_flags, dev_name, (void*)options);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    kmm_set_unmap_hook(on_unmap);
    kdcache_set_invalidate_hook(on_d_invalidate);
  });
  struct qelt_vfs_mount* m = new qelt_vfs_mount;
  m->mnt = mnt;
  char* real = realpath(mountpoint, nullptr);
  m->mountpoint = real ? real : mountpoint;
  free(real);
  mnt->mnt_sb->s_mountpoint = m->mountpoint.c_str();
  std::string opts = fuse_options(dev_name, fstype, flags, mnt->mnt_sb->s_flags & SB_RDONLY);
  char arg0[] = "qeltd", dash_o[] = "-o";
  char* argv[] = {arg0, dash_o, opts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_ring_before_mount();
  m->se = fuse_session_new(&args, &bridge_ops, sizeof(bridge_ops), m);
  fuse_opt_free_args(&args);
  int err = m->se ? fuse_session_mount(m->se, m->mountpoint.c_str()) : -1;
  if (err == 0) err = fuse_session_custom_io(m->se, &bridge_io, fuse_session_fd(m->se));
  if (err != 0) {
    if (m->se) {
      fuse_session_unmount(m->se);
      fuse_session_destroy(m->se);
    }
    kern_unmount(mnt);
    delete m;
    return -EIO;
  }
  m->devno = mount_devno(m->mountpoint);
  {
    std::lock_guard<std::mutex> g(g_mounts_lock);
    g_by_sb[mnt->mnt_sb] = m;
  }
  m->notifier.thread = std::thread(notifier_main, m);
  m->notifier.attr_thread = std::thread(attr_notifier_main, m);
  m->loop = std::thread([m] {
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Requests that wait long (locks, throttling, retries) must not starve the rest. Idle
    // workers are kept: the loop counts a worker busy until its reply call has returned, so on
    // contended CPUs (a worker preempted by the caller its reply woke) it made and ended
    // threads by the thousand per second under a few jobs of small reads.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 64);
    fuse_session_loop_mt(m->se, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  *out = m;
  return 0;
}

void qelt_vfs_mount_stop(struct qelt_vfs_mount* m) {
  std::lock_guard<std::mutex> g(m->stop_lock);
  if (m->stopped || m->session_over) return;
  m->stopped = true;
  fuse_session_exit(m->se);
  // Detaching ends the connection, and with it the workers' reads of /dev/fuse, before anything
  // closes the device under them; a connection kept by open files is aborted.
  detach_if_ours(m);
  if (connection_alive(m)) abort_connection(m);
}

void qelt_vfs_mount_wait_session(struct qelt_vfs_mount* m) {
  std::call_once(m->loop_joined, [m] {
    m->loop.join();
    // The ring's entries end with the connection; those in a handler end once they replied.
    fuse_ring_stop(m->ring);
  });
}

size_t qelt_vfs_mount_wait(struct qelt_vfs_mount* m) {
  qelt_vfs_mount_wait_session(m);
  {
    std::lock_guard<std::mutex> g(m->stop_lock);
    m->session_over = true;
  }
  {
    std::lock_guard<std::mutex> g(g_mounts_lock);
    g_by_sb.erase(m->mnt->mnt_sb);
  }
  {
    std::lock_guard<std::mutex> q(m->notifier.lock);
    m->notifier.end = true;
    m->notifier.queue.clear();
    m->notifier.attrs.clear();
    m->notifier.cv.notify_one();
    m->notifier.attr_cv.notify_one();
    m->notifier.attr_sent_cv.notify_all();
    m->notifier.sent_cv.notify_all();
  }
  m->notifier.thread.join();
  m->notifier.attr_thread.join();
  detach_if_ours(m);
  // The connection is over: this only closes the device (and unmounts nothing).
  fuse_session_unmount(m->se);
  fuse_session_destroy(m->se);
  fuse_ring_destroy(m->ring.exchange(nullptr));
  drop_files(m);
  size_t held = drop_nodes(m);
  kern_unmount(m->mnt);
  delete m;
  // The super block's inodes, dentries and buffers all went at once.
  qelt_mem_trim_now();
  return held;
}

void qelt_vfs_requests(uint64_t out[QELT_VFS_OPCODES]) {
  for (size_t i = 0; i < QELT_VFS_OPCODES; i++) out[i] = g_requests[i].load(std::memory_order_relaxed);
  fuse_ring_add_requests(out);
}

std::string qelt_vfs_channels() {
  std::string text = "ring " + std::to_string(fuse_ring_served()) + "\n";
  std::lock_guard<std::mutex> g(g_mounts_lock);
  size_t buffers = 0;
  for (const auto& [sb, m] : g_by_sb) {
    text += std::string("channel ") + (fuse_ring_serving(m->ring) ? "ring " : "device ") + m->mountpoint + "\n";
    buffers += fuse_ring_buffers(m->ring);
  }
  return text + "ring-buffers " + std::to_string(buffers / 1024) + " KiB\n";
}
