// One row of the message factory's table: the op code, the type's operation table and the size
// of its object. The factory's table is made of per-family row arrays (node and cluster messages,
// metadata and storage messages), each kept beside its message types.
#pragma once

#include "kernel/types.h"

struct msg;
struct msg_ops;

struct msg_factory_row {
  u16 op_code;
  const struct msg_ops* ops;
  size_t obj_size;
  // Type-specific initialiser that does what msg_init does with this code and table; none: msg_init.
  void (*init)(struct msg* m);
};

// A row whose objects msg_init sets up, and one with its own initialiser.
#define MSG_FACTORY_ROW(code, ops, type) \
  { code, &ops, sizeof(struct type), nullptr }
#define MSG_FACTORY_ROW_INIT(code, ops, type, init) \
  { code, &ops, sizeof(struct type), init }
