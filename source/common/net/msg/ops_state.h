// Status codes of server replies and request operations: the text of each and the errno that it
// becomes at the VFS boundary.
#pragma once

#include "kernel/types.h"

// A status code: the index of a row of __QELT_OPS_STATE_LIST; 0 is success.
typedef int QELT_OPS_STATE;

struct qelt_ops_state_list_entry {
  const char* msg;
  s64 err;
};

#define QELT_OPS_STATE_COUNT 55
// The 55 rows indexed by status code, then a row {none, 0}.
extern const struct qelt_ops_state_list_entry __QELT_OPS_STATE_LIST[QELT_OPS_STATE_COUNT + 1];

// The status text, or "unrecongized err code" (with an info line) outside 0 to 54.
const char* qelt_err_to_err_str(int code);
// Minus the status's errno, or -1 (with an info line) outside 0 to 54.
int qelt_err_to_sys_err(int code);
