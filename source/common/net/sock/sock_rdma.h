// The RDMA variant of the socket object. Its verbs layer has no devices behind it, so an RDMA
// sock is never constructed and every caller falls back to TCP.
#pragma once

#include "source/common/net/sock/ibverbs.h"
#include "source/common/net/sock/sock.h"

extern const struct sock_ops rdma_ops;

// Always null here: the verbs layer cannot initialise.
struct qelt_sock* sock_rdma_construct();
bool sock_rdma_rdma_devs_exist();
bool sock_rdma_check_connection(struct qelt_sock* sock);
s32 sock_rdma_poll(struct qelt_sock* sock, s16 events, bool no_wait);
s32 sock_rdma_check_local_ib_port_state(struct qelt_sock* sock);
int sock_rdma_map_sg();
struct device;
struct scatterlist;
void sock_rdma_unmap_sg(struct device* dev, struct scatterlist* sg, int count, int direction);
