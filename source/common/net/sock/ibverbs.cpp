// The verbs layer with no devices behind it: the failing behaviour every caller is built on.
#include "source/common/net/sock/ibverbs.h"

#include "source/os/log.h"

// Each call discards its arguments and answers with a constant: false from the bool calls, -1 from
// those returning a size or status, nothing from the two void ones. The context is never read or
// written and no state is kept, so the calls may come in any order and with any pointer.
bool ibverbs_init(struct sock_rdma_ctx* ctx) {
  (void)ctx;
  return false;
}

// Init acquires nothing, so there is nothing to release, and a call after a failed init or a
// repeated call has no effect.
void ibverbs_uninit(struct sock_rdma_ctx* ctx) { (void)ctx; }

bool ibverbs_rdma_devs_exist() { return false; }

bool ibverbs_conn_by_ip(struct sock_rdma_ctx* ctx, const struct endpoint_addr* peer, u16 port) {
  (void)ctx;
  (void)peer;
  (void)port;
  qelt_info("run here unexpected");
  return false;
}

bool ibverbs_bind_to_addr(struct sock_rdma_ctx* ctx, const struct nic_addr* nic, u16 port) {
  (void)ctx;
  (void)nic;
  (void)port;
  qelt_info("run here unexpected");
  return false;
}

bool ibverbs_listen(struct sock_rdma_ctx* ctx) {
  (void)ctx;
  qelt_info("run here unexpected");
  return false;
}

bool ibverbs_shutdown(struct sock_rdma_ctx* ctx) {
  (void)ctx;
  qelt_info("run here unexpected");
  return false;
}

// The iterator is not advanced, so no buffer space is used up before the -1.
ssize_t ibverbs_recv_timeo(struct sock_rdma_ctx* ctx, struct iov_iter* iter, s32 timeout_ms) {
  (void)ctx;
  (void)iter;
  (void)timeout_ms;
  qelt_info("run here unexpected");
  return -1;
}

ssize_t ibverbs_send(struct sock_rdma_ctx* ctx, struct iov_iter* iter) {
  (void)ctx;
  (void)iter;
  qelt_info("run here unexpected");
  return -1;
}

s32 ibverbs_chk_conn(struct sock_rdma_ctx* ctx) {
  (void)ctx;
  qelt_info("run here unexpected");
  return -1;
}

s32 ibverbs_poll(struct sock_rdma_ctx* ctx, s16 events, bool no_wait) {
  (void)ctx;
  (void)events;
  (void)no_wait;
  qelt_info("run here unexpected");
  return -1;
}

void ibverbs_set_type_svr(struct sock_rdma_ctx* ctx, u8 service_type) {
  (void)ctx;
  (void)service_type;
}
