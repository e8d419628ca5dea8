// The handler of the lock grant (3023) that a metadata server sends over UDP when a lock that
// could not be granted at once becomes free: it wakes the waiting request and confirms the grant
// at once over UDP and again over TCP through the ack manager.
#pragma once

#include "kernel/types.h"

struct app;
struct msg;
struct qelt_sock;
struct endpoint_addr;

bool lock_allow_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                               struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
