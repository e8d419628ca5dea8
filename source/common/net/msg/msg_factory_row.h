// One row of the message factory's table: the op code, the type's operation table and the size
// of its object. The factory's table is made of per-family row arrays (node and cluster messages,
// metadata and storage messages), each kept beside its message types.
#pragma once

#include "kernel/types.h"

struct msg;
struct msg_ops;

struct msg_factory_row {
  u16 op_code = 0;
  const struct msg_ops* ops = nullptr;
  size_t obj_size = 0;
  // Type-specific initialiser that does what msg_init does with this code and table; none: msg_init.
  void (*init)(struct msg* m) = nullptr;
};

// A row whose objects msg_init sets up, and one with its own initialiser.
#define MSG_FACTORY_ROW(code, ops_table, type) \
  { .op_code = code, .ops = &ops_table, .obj_size = sizeof(struct type) }
#define MSG_FACTORY_ROW_INIT(code, ops_table, type, init_fn) \
  { .op_code = code, .ops = &ops_table, .obj_size = sizeof(struct type), .init = init_fn }
