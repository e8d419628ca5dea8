// The op codes the client knows, with the names that log lines print for them.
#pragma once

#include "kernel/types.h"

struct op_code_list_entry {
  u32 op_code;
  const char* name;
};

// Row 0 is the invalid message, rows 1 to 133 the known codes, and a last row {0, ""} ends it.
#define QELT_OP_CODE_LIST_ROWS 135
extern const struct op_code_list_entry __QELT_OP_CODE_LIST[QELT_OP_CODE_LIST_ROWS];

// The name of an op code, or "unrecongized op code" (with an info line) for one not in the table.
const char* qelt_op_code_to_str(u32 op_code);
