// The ack manager: the queue of lock-grant acks and the thread that sends each one over TCP, at
// most twice, giving up a dead server's later acks with the first one that fails.
#include "source/module/ack_mgr.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Queues lock-grant acks from any caller and sends them from one thread. Callers append records
// under queue_mutex and wake the thread, which walks the list from its head, encodes an ack into
// send_buf, sends it over a pooled socket and then frees the record. The mutex is released during
// the network call, so adding an ack does not wait for a slow server. send_buf needs no lock of
// its own because the sending thread alone writes and reads it. The thread must have ended before
// the manager is destructed.
struct ack_mgr* ack_mgr_construct(struct app* app) {
  struct ack_mgr* mgr = (struct ack_mgr*)os_kzalloc(sizeof(*mgr));
  os_thread_init(&mgr->thread, "qelt_ack_mgr", __ack_mgr_run);
  mgr->app = app;
  mgr->cfg = app ? app->conn.cfg : nullptr;
  mgr->send_buf = (char*)os_kzalloc(ACK_MGR_SEND_BUF_SIZE);
  mutex_init(&mgr->queue_mutex);
  os_condition_init(&mgr->queue_wait);
  plist_init(&mgr->acks);
  return mgr;
}

static void queued_ack_free(struct queued_ack* qa) {
  kfree(qa->ack_id);
  kfree(qa);
}

void ack_mgr_destruct(struct ack_mgr* mgr) {
  if (!mgr) return;
  // The list holds bare pointers, so the records are freed here before the list itself goes. No
  // lock is taken, as the thread is gone by now.
  plist_for_each(n, &mgr->acks) queued_ack_free((struct queued_ack*)n->data);
  plist_uninit(&mgr->acks);
  kfree(mgr->send_buf);
  os_thread_uninit(&mgr->thread);
  kfree(mgr);
}

void ack_mgr_wakeup(struct ack_mgr* mgr) {
  mutex_lock(&mgr->queue_mutex);
  os_condition_wake_all(&mgr->queue_wait);
  mutex_unlock(&mgr->queue_mutex);
}

// The id is copied, so the caller may release its string at once. Both allocations happen before
// the mutex is taken, which keeps the locked part short.
void ack_mgr_add_ack_to_queue(struct ack_mgr* mgr, u32 mds_id, const char* ack_id) {
  struct queued_ack* qa = (struct queued_ack*)os_kzalloc(sizeof(*qa));
  qa->mds_id = mds_id;
  qa->ack_id = ack_id ? str_cpy_dup(ack_id) : nullptr;
  mutex_lock(&mgr->queue_mutex);
  plist_add_tail(&mgr->acks, qa);
  os_condition_wake_one(&mgr->queue_wait);
  mutex_unlock(&mgr->queue_mutex);
}

// An ack being sent still counts, because its record leaves the list after the send.
u64 ack_mgr_get_ack_queue_size(struct ack_mgr* mgr) {
  mutex_lock(&mgr->queue_mutex);
  u64 count = mgr->acks.count;
  mutex_unlock(&mgr->queue_mutex);
  return count;
}

// One attempt: a pooled socket and the whole message; called with queue_mutex released.
static bool ack_mgr_send_once(struct ack_mgr* mgr, struct node* node, u32 len) {
  struct node_conn_pool* pool = node->conn_pool;
  struct qelt_sock* sock = node_conn_pool_acquire_sock(pool);
  ssize_t sent = sock ? socket_sendto(sock, mgr->send_buf, len, nullptr) : 0;
  // Only a complete send counts. After a partial one the stream would hold a cut message, so that
  // socket is invalidated rather than returned for reuse.
  if (sock && sent == (ssize_t)len) {
    node_conn_pool_release_sock(pool, sock);
    return true;
  }
  if (sock) node_conn_pool_invalidate_sock(pool, sock);
  qelt_info("failed to comm with mds node val: %hu, send_res/expected: %zd/%u", (u16)node->num_id, sent, len);
  return false;
}

// Drops every record after pos that is meant for the same server; queue_mutex held.
static void ack_mgr_drop_later_acks(struct ack_mgr* mgr, struct plist_node* pos, u32 mds_id) {
  struct plist_node* n = pos->next;
  while (n) {
    // Fetched first, because n may be removed below.
    struct plist_node* next = n->next;
    struct queued_ack* qa = (struct queued_ack*)n->data;
    if (qa->mds_id == mds_id) {
      queued_ack_free(qa);
      plist_remove_node(&mgr->acks, n);
    }
    n = next;
  }
}

// Entered and left with queue_mutex held, but released around each attempt. The record at pos
// stays linked and is freed by the caller, whatever the outcome; an ack for an unknown server is
// thus dropped.
static void ack_mgr_send_ack(struct ack_mgr* mgr, struct plist_node* pos) {
  struct queued_ack* qa = (struct queued_ack*)pos->data;
  struct conn_ctx* cc = &mgr->app->conn;
  struct node* node = node_host_lib_ref_node(cc->mds_nodes, qa->mds_id);
  if (!node) {
    qelt_debug("mds node not exists: %hu", (u16)qa->mds_id);
    return;
  }
  struct ack_msg_ex ack;
  ack_msg_ex_init(&ack, qa->ack_id ? qa->ack_id : "");
  u32 len = msg_get_len(&ack.base);
  if (len > ACK_MGR_SEND_BUF_SIZE) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", (size_t)ACK_MGR_SEND_BUF_SIZE, len);
    qelt_warn("failed to encode ack msg for mds node: %hu (ack: %s)", (u16)qa->mds_id, qa->ack_id ? qa->ack_id : "");
    node_put(node);
    return;
  }
  msg_encode_to_buf(&ack.base, mgr->send_buf, ACK_MGR_SEND_BUF_SIZE);
  for (int attempt = 0; attempt < 2; attempt++) {
    mutex_unlock(&mgr->queue_mutex);
    bool ok = ack_mgr_send_once(mgr, node, len);
    mutex_lock(&mgr->queue_mutex);
    if (ok) break;
    if (attempt == 0) {
      qelt_info("retrying comm with mds node: %hu", (u16)qa->mds_id);
    } else {
      // With acks queued for servers 1, 2, 1, a second failure on the first one also drops the
      // third, while the ack for server 2 is still sent. Acks appended during the attempts are
      // dropped too if they are for the failed server.
      ack_mgr_drop_later_acks(mgr, pos, qa->mds_id);
    }
  }
  node_put(node);
}

void __ack_mgr_process_ack_queue(struct ack_mgr* mgr) {
  struct plist_node* n = mgr->acks.head;
  while (n) {
    // Looked at before each ack, so a stop request does not wait for the whole queue; what remains
    // is freed by ack_mgr_destruct.
    if (os_thread_get_self_terminate(&mgr->thread)) return;
    ack_mgr_send_ack(mgr, n);
    // Only this thread removes records, so n is still linked; adds append behind it.
    struct plist_node* next = n->next;
    queued_ack_free((struct queued_ack*)n->data);
    plist_remove_node(&mgr->acks, n);
    n = next;
  }
}

void __ack_mgr_run(struct os_thread* thread) {
  // The cast works because the thread is the first member of struct ack_mgr.
  struct ack_mgr* mgr = (struct ack_mgr*)thread;
  while (!os_thread_get_self_terminate(thread)) {
    mutex_lock(&mgr->queue_mutex);
    // The count is tested and the wait begun under the mutex that adders hold, so an ack added in
    // between cannot be missed. The timeout brings the thread back to the stop test even when
    // nothing is queued.
    if (!mgr->acks.count)
      os_condition_timed_wait_singal(&mgr->queue_wait, &mgr->queue_mutex, OS_CONDITION_INTERRUPTIBLE,
                                     ACK_MGR_IDLE_TICKS);
    __ack_mgr_process_ack_queue(mgr);
    mutex_unlock(&mgr->queue_mutex);
  }
  qelt_debug("module stopped");
}
