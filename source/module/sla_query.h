// The client's answer to the management server's SLA query (2133): the query's handler, which
// copies the matching SLA records and answers in replies (2134) of at most 64 records, and the
// routine that sends one reply back to the querying server.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "source/common/net/msg/nodes/sla_msgs.h"

struct app;
struct msg;
struct qelt_sock;
struct endpoint_addr;

// The process slot of the 2133 type: runs on the UDP server thread; always true.
bool get_sla_info_msg_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                              struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);

// Encodes the reply into buf and sends it to the sender (through the UDP server's current socket)
// or, without a sender, on sock. A reply that does not fit is not sent.
void get_sla_info_resp_msg_response(struct get_sla_info_resp* reply, struct app* app,
                                    const struct endpoint_addr* sender, struct qelt_sock* sock, char* buf,
                                    size_t buf_size);
