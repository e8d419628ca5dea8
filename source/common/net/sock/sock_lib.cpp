// sock_lib: the dummy poll file, the poll of a set of socks, and address texts.
#include "source/common/net/sock/sock_lib.h"

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/inet.h"
#include "kernel/net.h"
#include "kernel/poll.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/string.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_rdma.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Holds the state behind sock_lib_poll and the helpers that turn addresses into text and back.
// sock_lib_init_once must have opened the shared file before a kernel sock is polled, and no poll
// may be running when sock_lib_uninit_once closes it. sock_lib_poll walks the caller's list, asks
// each sock for its events by transport, and sleeps between passes until a sock reports some, time
// runs out or a fatal signal arrives. The address helpers keep no state and work only on the
// caller's buffers.
struct file* sock_lib_poll_file = nullptr;

bool sock_lib_init_once() {
  // A second initialisation would lose the open file; it keeps that one and says who asked.
  if (WARN(sock_lib_poll_file, "sock lib already initialized")) return true;
  // Registering on a wait queue takes a reference on the file handed to the poll operation, so a
  // real open file is needed here.
  struct file* f = filp_open("/dev/null", O_RDONLY, 0);
  if (IS_ERR_OR_NULL(f)) {
    qelt_warn("failed to open /dev/null for polling");
    return false;
  }
  sock_lib_poll_file = f;
  return true;
}

void sock_lib_uninit_once() {
  if (!sock_lib_poll_file) return;
  filp_close(sock_lib_poll_file, nullptr);
  sock_lib_poll_file = nullptr;
}

s32 sock_lib_poll(struct list_head* list, u32 timeout_ms) {
  struct poll_wqueues table;
  long timeout = (long)msecs_to_jiffies(timeout_ms);
  // MAX_SCHEDULE_TIMEOUT makes schedule_timeout sleep without a limit, so a huge timeout is cut to
  // one jiffy less and stays finite.
  if (timeout >= MAX_SCHEDULE_TIMEOUT) timeout = MAX_SCHEDULE_TIMEOUT - 1;
  poll_initwait(&table);
  poll_table* wait = &table.pt;
  bool timed_out = false;
  if (timeout == 0) {
    // A single pass that registers nowhere.
    wait = nullptr;
    timed_out = true;
  }
  s32 count = 0;
  int err = 0;
  struct qelt_sock* sock;
  for (;;) {
    // With a signal already pending only a fatal one may end the sleep early.
    set_current_state(signal_pending(current) ? TASK_KILLABLE : TASK_INTERRUPTIBLE);
    list_for_each_entry(sock, list, poll_link) {
      if (sock->transport == SOCK_TRANSPORT_KERNEL) {
        struct socket* ks = sock->kernel_sock;
        // Once one sock has events the task will not sleep in this call, so the socks after it are
        // checked without being registered.
        const __poll_t mask = ks->ops->poll(sock_lib_poll_file, ks, count ? nullptr : wait);
        // Errors, hangups and invalid socks count even when the caller did not ask for them;
        // poll_revents then takes the whole mask, not just the requested bits.
        if (mask & ((__poll_t)sock->poll_events | POLLERR | POLLHUP | POLLNVAL)) {
          sock->poll_revents = (u16)mask;
          count++;
        }
      } else {
        // The last argument is true whenever this pass will not be followed by a sleep.
        const s32 r = sock_rdma_poll(sock, (s16)sock->poll_events, count > 0 || timed_out);
        if (r) {
          sock->poll_revents = (u16)r;
          count++;
        }
      }
    }
    // The first pass's registrations stay for the later passes.
    wait = nullptr;
    if (count > 0 || timed_out) break;
    if (fatal_signal_pending(current)) {
      count = 0;
      break;
    }
    // Looked at only when no sock was ready, so events that were found win over a failed
    // registration.
    if (table.error) {
      err = table.error;
      break;
    }
    // The remaining jiffies carry over: with 250 to wait and a wakeup after 100, the next sleep
    // lasts at most 150. At zero one more pass runs, so events that arrive right at the deadline
    // are still reported.
    timeout = schedule_timeout(timeout);
    if (!timeout) timed_out = true;
  }
  __set_current_state(TASK_RUNNING);
  list_for_each_entry(sock, list, poll_link) {
    if (sock->transport != SOCK_TRANSPORT_KERNEL) sock_rdma_poll(sock, (s16)sock->poll_events, true);
  }
  // The table lives on this stack and the sockets' wait queues point into it, so it must be taken
  // off them before returning.
  poll_freewait(&table);
  return err ? err : count;
}

// Address text of an endpoint into buf: dotted IPv4 for every family but 10.
static void sock_lib_addr_text(const struct endpoint_addr* ep, char* buf, size_t size) {
  if (ep->family == AF_INET6) {
    // An address that cannot be converted leaves an empty string, so callers can print buf either
    // way.
    if (!_nic_addr_inet_ntop6(ep->addr, buf, size) && size) buf[0] = '\0';
    return;
  }
  snprintf(buf, size, "%u.%u.%u.%u", ep->addr[0], ep->addr[1], ep->addr[2], ep->addr[3]);
}

char* sock_lib_endpoint_addr_to_str_dup(const struct endpoint_addr* ep, u16 port) {
  if (ep->family != AF_INET && ep->family != AF_INET6) return nullptr;
  char ip[SOCK_LIB_ADDR_STR_LEN];
  sock_lib_addr_text(ep, ip, sizeof(ip));
  const int len = snprintf(nullptr, 0, "%s:%u", ip, (unsigned int)port);
  char* out = static_cast<char*>(os_kmalloc((size_t)len + 1));
  snprintf(out, (size_t)len + 1, "%s:%u", ip, (unsigned int)port);
  return out;
}

// The printed port is the argument, in host byte order, and not ep->port. No family is refused
// here, unlike in the allocating variant.
void sock_lib_endpoint_addr_to_str_no_alloc(char* buf, u32 size, const struct endpoint_addr* ep, u16 port) {
  if (!size) return;
  char ip[SOCK_LIB_ADDR_STR_LEN];
  sock_lib_addr_text(ep, ip, sizeof(ip));
  snprintf(buf, size, "%s:%u", ip, (unsigned int)port);
}

int sock_lib_ipv6_addr_cmp(const u8 a[16], const u8 b[16]) { return memcmp(a, b, 16); }

char* sock_lib_inet_ntop(const struct endpoint_addr* ep, char* buf, size_t size) {
  if (ep->family == AF_INET) {
    if (!size) return nullptr;
    snprintf(buf, size, "%u.%u.%u.%u", ep->addr[0], ep->addr[1], ep->addr[2], ep->addr[3]);
    return buf;
  }
  if (ep->family == AF_INET6) return _nic_addr_inet_ntop6(ep->addr, buf, size);
  return nullptr;
}

int sock_lib_inet_pton(const char* text, int len, struct sockaddr_storage* out) {
  // Zeroing first leaves the port and the other unset fields at 0 after a successful parse.
  memset(out, 0, sizeof(*out));
  struct sockaddr_in* in4 = reinterpret_cast<struct sockaddr_in*>(out);
  // The delimiter -1 means that the text has none, so all len characters must belong to the
  // address.
  if (in4_pton(text, len, reinterpret_cast<u8*>(&in4->sin_addr.s_addr), -1, nullptr)) {
    in4->sin_family = AF_INET;
    return 0;
  }
  struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
  if (in6_pton(text, len, in6->sin6_addr.s6_addr, -1, nullptr)) {
    in6->sin6_family = AF_INET6;
    return 0;
  }
  memset(out, 0, sizeof(*out));
  return -EINVAL;
}

// text must be a terminated string; a null out is refused, and out stays untouched when parsing
// fails.
bool sock_lib_get_host_by_addr_str(const char* text, struct host_addr* out) {
  if (!out) return false;
  struct sockaddr_storage ss;
  if (sock_lib_inet_pton(text, (int)strlen(text), &ss) != 0) {
    char shown[STR_LIB_ESCAPE_LEN];  // the text may have come from the network
    qelt_err_nrl("sock_lib_inet_pton failed, host:%s", str_lib_escape(text, shown, sizeof(shown)));
    return false;
  }
  out->family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    // Only the first 4 bytes are written for IPv4; the other 12 keep what the caller had there.
    memcpy(out->addr, &reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr.s_addr, 4);
    out->is_ipv6 = 0;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    memcpy(out->addr, reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_addr.s6_addr, 16);
    out->is_ipv6 = 1;
    return true;
  }
  qelt_err_nrl("unrecognized domain for host:%s", text);
  return false;
}

bool sock_lib_get_host_by_name(const char* text, struct host_addr* out) {
  return sock_lib_get_host_by_addr_str(text, out);
}
