// Polling: the poll event bits, the poll table that a file's or socket's poll operation
// registers the waiting task with, and poll_initwait/poll_freewait for code that waits on many
// sockets at once from one task.
#pragma once

#include "kernel/types.h"
#include "kernel/wait.h"

typedef unsigned int __poll_t;

#define EPOLLIN 0x00000001u
#define EPOLLPRI 0x00000002u
#define EPOLLOUT 0x00000004u
#define EPOLLERR 0x00000008u
#define EPOLLHUP 0x00000010u
#define EPOLLNVAL 0x00000020u
#define EPOLLRDNORM 0x00000040u
#define EPOLLRDBAND 0x00000080u
#define EPOLLWRNORM 0x00000100u
#define EPOLLWRBAND 0x00000200u
#define EPOLLMSG 0x00000400u
#define EPOLLRDHUP 0x00002000u

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLRDHUP 0x2000

#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

static inline void* poll_to_key(__poll_t m) { return reinterpret_cast<void*>(static_cast<uintptr_t>(m)); }
static inline __poll_t key_to_poll(void* key) { return (__poll_t) reinterpret_cast<uintptr_t>(key); }

struct file;
struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file*, wait_queue_head_t*, struct poll_table_struct*);

struct poll_table_struct {
  poll_queue_proc _qproc;
  __poll_t _key;
};
typedef struct poll_table_struct poll_table;

static inline void init_poll_funcptr(poll_table* pt, poll_queue_proc qproc) {
  pt->_qproc = qproc;
  pt->_key = ~(__poll_t)0;
}
static inline bool poll_does_not_wait(const poll_table* p) { return p == nullptr || p->_qproc == nullptr; }
static inline __poll_t poll_requested_events(const poll_table* p) { return p ? p->_key : ~(__poll_t)0; }

// Registers the waiting task of the table on the queue (nothing for a null table).
static inline void poll_wait(struct file* filp, wait_queue_head_t* wait_address, poll_table* p) {
  if (p && p->_qproc && wait_address) p->_qproc(filp, wait_address, p);
}

struct poll_wqueues;
struct poll_table_entry {
  struct file* filp;
  __poll_t key;
  wait_queue_entry_t wait;
  wait_queue_head_t* wait_address;
  struct poll_wqueues* owner;
};

#define N_INLINE_POLL_ENTRIES 18
struct poll_table_page;

// A host descriptor registered in a poll table: the task's sleeps in the table poll it. Bits
// the caller has already been shown (ready at registration, or fired in a sleep) are taken out
// of events, so a socket that stays writable does not end every sleep at once; an error or
// hang-up, once shown, leaves the entry out (quiet).
struct poll_host_entry {
  int fd;
  __poll_t events;
  __poll_t revents;  // what the last sleep saw, until a poll of the socket takes it
  bool quiet;
  int (*probe)(void* arg);  // the sleep's busy-poll probe of fd, or null
  void* probe_arg;
};

struct poll_wqueues {
  poll_table pt;
  struct poll_table_page* table;  // entries beyond the inline ones
  struct task_struct* polling_task;
  int triggered;
  int error;  // -ENOMEM when a registration could not be stored
  int inline_index;
  int io_waits;                // registrations on stream sockets: the task waits for a reply in flight
  struct poll_wqueues* outer;  // the task's poll table before this one
  int nr_host;
  int host_cap;
  struct poll_host_entry* host;  // host_inline, or a larger array when it is full
  struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
  struct poll_host_entry host_inline[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(struct poll_wqueues* pwq);
void poll_freewait(struct poll_wqueues* pwq);
