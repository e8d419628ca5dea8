// The message factory: turns received bytes into typed message objects by the header's op code,
// for the replies of the request/response exchange and for every datagram the client serves.
// Anything it does not accept (a bad header, an unknown op code, a feature flag outside the
// type's mask, a payload that does not decode) becomes an object with op code 0.
#pragma once

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory_row.h"

// A new zeroed object of the code's type, initialised as msg_init does; the invalid message (a
// bare msg with op code 0 and net_msg_ops) for a code outside the table. Never none; the caller
// frees it with msg_factory_free.
struct msg* msg_factory_create_from_msg_type(u16 op_code);

// A new object decoded from a buffer holding one whole message; never none. Op code 0 marks an
// invalid object, freed like any other. Decoded texts and lists point into the buffer, which
// must outlive their use. The client object is not used.
struct msg* msg_factory_create_from_buf(struct app* app, const char* buf, size_t len);

// Decodes a buffer into an object the caller initialised for the expected op code. False when
// the header does not name that code (the object is then untouched) or the decode fails (its op
// code is then 0).
bool msg_factory_decode_from_buf(struct app* app, const char* buf, size_t len, struct msg* m, u16 expected_op_code);

// Frees an object the factory made (none is fine). Its views into a receive buffer need nothing.
void msg_factory_free(struct msg* m);

// The table's row of an op code, or none.
const struct msg_factory_row* msg_factory_find_row(u16 op_code);
