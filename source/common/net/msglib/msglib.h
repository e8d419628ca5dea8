// The request/response library: one request to one node over a pooled TCP connection and its
// decoded reply, the translation of generic replies into status codes, ack replies, and the
// retrying entry points (held node, or a node or mirror group resolved per pass with target
// states waited through and mirror-group sequence numbers attached).
#pragma once

#include "kernel/types.h"
#include "source/common/nodes/mirror_group.h"

struct conn_ctx;
struct msg;
struct node;
struct node_host_lib;
struct osd_stat_stor;
struct mirror_mapper;
struct qelt_sock;
struct endpoint_addr;

// msglib_args.mode bits.
#define MSGLIB_MODE_WAIT_STATES 0x2  // wait through target states
#define MSGLIB_MODE_NO_SEQ 0x4       // send without a mirror-group sequence number

// msglib_args.state bits.
#define MSGLIB_STATE_CONN_LOGGED 0x8    // a connect failure has been logged
#define MSGLIB_STATE_COMM_LOGGED 0x10   // a send or receive failure has been logged
#define MSGLIB_STATE_RETRY_NOTICE 0x20  // retry lines at info

// Every receive of an exchange waits this long for its bytes.
#define MSGLIB_RECV_TIMEOUT_MS 120000

struct msglib_args {
  struct node* node_ref;  // counted reference, or none
  struct msg* req;
  u32 expected_op;
  u32 max_retries;  // 0: no limit
  u32 mode;
  void* buf;         // on success: the receive buffer holding the reply (give back to the store)
  struct msg* resp;  // on success: the decoded reply (msglib_free_resp gives back both)
  u8 state;
};

// The peer of a node-addressed request: a node id, or a mirror group id with is_mirror.
struct msglib_rrpeer {
  u32 id;
  bool is_mirror;
};

struct msglib_target {
  struct msglib_rrpeer rrpeer;
  struct node_host_lib* node_store;
  struct osd_stat_stor* state_store;
  struct mirror_mapper* mirror_mapper;
};

// One exchange; group is the mirror group whose number the request carries, or none.
int __msglib_reqresp_with_args_comm(struct conn_ctx* cc, struct msglib_args* args, struct mirror_group* group,
                                    bool* indirect);
// The reply's status from a generic reply (4009).
int __msglib_handle_generic_resp(struct conn_ctx* cc, struct msglib_args* args, struct mirror_group* group,
                                 bool* indirect);
// Receives one reply into args->buf (steps of the exchange after the send); its length on
// success, or a status code (negated) on failure. *beyond: bytes followed the reply (the
// connection is out of step and must not be used again).
int msglib_recv_msg_buf(struct conn_ctx* cc, struct msglib_args* args, struct qelt_sock* sock, u32 limit, u32* len,
                        bool* beyond);
// Gives back what an exchange handed to the caller on success.
void msglib_free_resp(struct conn_ctx* cc, struct msglib_args* args);

// True when an ack id was given (whatever became of the send), false for an empty one. With a
// peer address the ack goes through the client's UDP server (its current socket, under its
// mutex); otherwise on the given connected socket.
bool msglib_ack_resp_to_ack_req(struct conn_ctx* cc, const char* ack_id, const struct endpoint_addr* peer,
                                struct qelt_sock* sock, char* buf, size_t buf_size);

// Retrying entry points; every one returns a status code.
int msglib_reqresp(struct conn_ctx* cc, struct node* node, struct msg* req, u32 expected_op, void** buf,
                   struct msg** resp);
int msglib_reqresp_with_args(struct conn_ctx* cc, struct msglib_args* args);
int msglib_reqresp_node(struct conn_ctx* cc, struct msglib_target* target, struct msglib_args* args);
int msglib_reqresp_node_retry_interrupt(struct conn_ctx* cc, struct msglib_target* target, struct msglib_args* args);
int __msglib_reqresp_node_retry(struct conn_ctx* cc, struct msglib_target* target, struct msglib_args* args);
bool is_node_upgrade_v66(struct node* node);
// The wait before retry number n (n >= 1): 1000, 10000 or 60000 ms.
u32 msglib_retry_wait_ms(u32 n);
void msglib_wait_for_retry(const char* context, u32 op_code, u32 n, u32 max);
