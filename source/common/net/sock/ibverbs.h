// The verbs layer under RDMA socks. This system has no RDMA devices: initialisation fails, no
// device exists, and every operation that could be reached logs and fails.
#pragma once

#include "kernel/types.h"
#include "kernel/uio.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/sock_lib.h"

struct sock_rdma_ctx;

bool ibverbs_init(struct sock_rdma_ctx* ctx);
void ibverbs_uninit(struct sock_rdma_ctx* ctx);
bool ibverbs_rdma_devs_exist();
bool ibverbs_conn_by_ip(struct sock_rdma_ctx* ctx, const struct endpoint_addr* peer, u16 port);
bool ibverbs_bind_to_addr(struct sock_rdma_ctx* ctx, const struct nic_addr* nic, u16 port);
bool ibverbs_listen(struct sock_rdma_ctx* ctx);
bool ibverbs_shutdown(struct sock_rdma_ctx* ctx);
ssize_t ibverbs_recv_timeo(struct sock_rdma_ctx* ctx, struct iov_iter* iter, s32 timeout_ms);
ssize_t ibverbs_send(struct sock_rdma_ctx* ctx, struct iov_iter* iter);
s32 ibverbs_chk_conn(struct sock_rdma_ctx* ctx);
s32 ibverbs_poll(struct sock_rdma_ctx* ctx, s16 events, bool no_wait);
void ibverbs_set_type_svr(struct sock_rdma_ctx* ctx, u8 service_type);
