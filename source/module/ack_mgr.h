// The ack manager of a mount: the "qelt_ack_mgr" thread that confirms each lock grant a second
// time, sending its ack id to the granting metadata server as an ack message (4003) over a
// pooled TCP connection, so the UDP server thread never waits on a connection.
#pragma once

#include "kernel/mutex.h"
#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/os/os_thread.h"

struct app;
struct cfg;

#define ACK_MGR_SEND_BUF_SIZE 4096
#define ACK_MGR_IDLE_TICKS 2500

struct queued_ack {
  u32 mds_id;
  char* ack_id;  // owned copy, or none
};

struct ack_mgr {
  struct os_thread thread;  // first
  struct app* app;
  const struct cfg* cfg;
  char* send_buf;
  struct mutex queue_mutex;
  struct os_condition queue_wait;
  struct plist acks;  // struct queued_ack*
};

struct ack_mgr* ack_mgr_construct(struct app* app);
// Frees what is still queued; the thread has been joined (or never started).
void ack_mgr_destruct(struct ack_mgr* mgr);
// Wakes the thread from its idle wait, so that a stop request is seen at once.
void ack_mgr_wakeup(struct ack_mgr* mgr);
void ack_mgr_add_ack_to_queue(struct ack_mgr* mgr, u32 mds_id, const char* ack_id);
u64 ack_mgr_get_ack_queue_size(struct ack_mgr* mgr);

void __ack_mgr_run(struct os_thread* thread);
// One walk over the queue; entered and left with queue_mutex held.
void __ack_mgr_process_ack_queue(struct ack_mgr* mgr);
