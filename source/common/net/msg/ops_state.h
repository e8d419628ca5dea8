// Status codes of server replies and request operations: the text of each and the errno that it
// becomes at the VFS boundary.
#pragma once

#include "kernel/types.h"

// A status code: the index of a row of __QELT_OPS_STATE_LIST; 0 is success.
typedef int QELT_OPS_STATE;

// Every status code, by its row's text. They travel as u32 in replies and come back as the int
// result of every request operation; the data path carries them negated.
enum qelt_status : int {
  QELT_STATUS_SUCCESS = 0,
  QELT_STATUS_INTERNAL = 1,
  QELT_STATUS_INTERRUPTED = 2,
  QELT_STATUS_COMM = 3,
  QELT_STATUS_COMM_TIMEOUT = 4,
  QELT_STATUS_UNKNOWN_NODE = 5,
  QELT_STATUS_NOT_OWNER = 6,
  QELT_STATUS_EXISTS = 7,
  QELT_STATUS_NOT_EXIST = 8,
  QELT_STATUS_IN_USE = 9,
  QELT_STATUS_DYN_ATTR_OUTDATED = 10,
  QELT_STATUS_REDIRTY = 11,
  QELT_STATUS_NOT_DIR = 12,
  QELT_STATUS_NOT_EMPTY = 13,
  QELT_STATUS_NO_SPACE = 14,
  QELT_STATUS_UNKNOWN_OSD = 15,
  QELT_STATUS_WOULD_BLOCK = 16,
  QELT_STATUS_NOT_INLINED = 17,
  QELT_STATUS_UNDERLYING_FS = 18,
  QELT_STATUS_ARG_TOO_LARGE = 19,
  QELT_STATUS_INVALID = 20,
  QELT_STATUS_BAD_ADDRESS = 21,
  QELT_STATUS_TRY_AGAIN = 22,
  QELT_STATUS_FH_CACHE_LOSS = 23,
  QELT_STATUS_PERM_DENIED = 24,
  QELT_STATUS_QUOTA_EXCEEDED = 25,
  QELT_STATUS_NO_MEMORY = 26,
  QELT_STATUS_RANGE = 27,
  QELT_STATUS_NO_DATA = 28,
  QELT_STATUS_NOT_SUPPORTED = 29,
  QELT_STATUS_UNKNOWN_POOL = 30,
  QELT_STATUS_IO = 31,
  QELT_STATUS_READ_ONLY = 32,
  QELT_STATUS_COMPRESS_INTERNAL = 33,
  QELT_STATUS_S3_REQUEST = 34,
  QELT_STATUS_MGR_NOT_MASTER = 35,
  QELT_STATUS_MDS_BUSY = 36,  // S3 reload or tiering; worth a retry
  QELT_STATUS_QUANTITY_EXCEEDED = 37,
  QELT_STATUS_FATAL = 38,
  QELT_STATUS_SHARING_VIOLATION = 39,
  QELT_STATUS_REMOTE_FS = 40,
  QELT_STATUS_ARG_LIST_TOO_LONG = 41,
  QELT_STATUS_REMOTE_CHANGED = 42,
  QELT_STATUS_ABORT = 43,
  QELT_STATUS_IGNORE = 44,
  QELT_STATUS_SERVER_RESERVED_FIRST = 45,  // 45 to 50: the servers' own
  QELT_STATUS_SERVER_RESERVED_LAST = 50,
  QELT_STATUS_NAME_TOO_LONG = 51,
  QELT_STATUS_EOF = 52,
  QELT_STATUS_BAD_FD = 53,
  QELT_STATUS_NEW_SEQ_BASE = 54,
};

struct qelt_ops_state_list_entry {
  const char* msg;
  s64 err;
};

// The code of a generic reply (4009), which the requester turns into a status.
enum qelt_generic_code : u32 {
  QELT_GENERIC_NEED_RETRY = 0,       // QELT_STATUS_TRY_AGAIN
  QELT_GENERIC_UNABLE_TO_COMM = 1,   // QELT_STATUS_COMM, with the indirect flag
  QELT_GENERIC_NEW_SEQ_BASE = 2,     // the header's seq is the mirror group's new base
  QELT_GENERIC_MGR_NOT_MASTER = 3,   // QELT_STATUS_MGR_NOT_MASTER
  QELT_GENERIC_MDS_BUSY = 4,         // QELT_STATUS_MDS_BUSY
  QELT_GENERIC_REMOTE_FS_ERROR = 5,  // QELT_STATUS_IO
};

#define QELT_OPS_STATE_COUNT 55
// The 55 rows indexed by status code, then a row {none, 0}.
extern const struct qelt_ops_state_list_entry __QELT_OPS_STATE_LIST[QELT_OPS_STATE_COUNT + 1];

// The status text, or "unrecongized err code" (with an info line) outside 0 to 54.
const char* qelt_err_to_err_str(int code);
// Minus the status's errno, or -1 (with an info line) outside 0 to 54.
int qelt_err_to_sys_err(int code);
