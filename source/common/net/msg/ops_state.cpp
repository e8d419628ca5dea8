// The status-code table and the lookups that turn a status into a text and a VFS errno.
#include "source/common/net/msg/ops_state.h"

#include "kernel/errno.h"
#include "source/os/log.h"

// Translates status codes into a message for people and an errno for the kernel. The code itself
// is the row index, so the rows must stay in numeric order without gaps, and a row inserted in the
// middle would shift the meaning of those after it. Both lookups check the range first and log a
// code outside it, so the closing null row is not returned. Several codes share one errno, such as
// 1, 5 and 20 with EINVAL, so a status cannot be recovered from its errno.
const struct qelt_ops_state_list_entry __QELT_OPS_STATE_LIST[QELT_OPS_STATE_COUNT + 1] = {
    /*  0 */ {"Success", 0},
    /*  1 */ {"Internal error", EINVAL},
    /*  2 */ {"Interrupted system call", EINTR},
    /*  3 */ {"Communication error", ECOMM},
    /*  4 */ {"Communication timeout", ETIMEDOUT},
    /*  5 */ {"Unknown node", EINVAL},
    /*  6 */ {"Node is not owner of entry", EINVAL},
    /*  7 */ {"Entry exists already", EEXIST},
    /*  8 */ {"Path does not exist", ENOENT},
    /*  9 */ {"Entry is in use", EBUSY},
    /* 10 */ {"Dynamic attr outdated", EINVAL},
    /* 11 */ {"Redirty data", EAGAIN},
    /* 12 */ {"Not a directory", ENOTDIR},
    /* 13 */ {"Directory not empty", ENOTEMPTY},
    /* 14 */ {"No space left", ENOSPC},
    /* 15 */ {"Unknown osd", EINVAL},
    /* 16 */ {"Operation would block", EAGAIN},
    /* 17 */ {"Inode not inlined", EINVAL},
    /* 18 */ {"Underlying fs error", EIO},
    /* 19 */ {"Argument too large", E2BIG},
    /* 20 */ {"Invalid argument", EINVAL},
    /* 21 */ {"Bad address", EFAULT},
    /* 22 */ {"Try again", EAGAIN},
    /* 23 */ {"Potential file handle cache loss(crash)", EINVAL},
    /* 24 */ {"Permission denied", EPERM},
    /* 25 */ {"Quota exceeded", EDQUOT},
    /* 26 */ {"Out of memory", ENOMEM},
    /* 27 */ {"Numerical result representable", ERANGE},
    /* 28 */ {"No data available", ENODATA},
    /* 29 */ {"Operation not supported", EOPNOTSUPP},
    /* 30 */ {"Unknown pool", EINVAL},
    /* 31 */ {"IO error", EIO},
    /* 32 */ {"Readonly file system", EROFS},
    /* 33 */ {"Compress file internal error", EINVAL},
    /* 34 */ {"S3 request error", EINVAL},
    /* 35 */ {"Mgr not master", EINVAL},
    /* 36 */ {"Mds S3 reload worker busy or do tiering", EBUSY},
    /* 37 */ {"Quantity exceeded", EDQUOT},
    /* 38 */ {"Unrecoverable fatal error", EFAULT},
    /* 39 */ {"Sharing violation", EFAULT},
    /* 40 */ {"remote fs error", EREMOTEIO},
    /* 41 */ {"Argument list too long", E2BIG},
    /* 42 */ {"Remote changed", EREMCHG},
    /* 43 */ {"Abort", EREMOTEIO},
    /* 44 */ {"Ignore", EREMOTEIO},
    /* 45 */ {"Reserve for server", EREMOTEIO},
    /* 46 */ {"Reserve for server", EREMOTEIO},
    /* 47 */ {"Reserve for server", EREMOTEIO},
    /* 48 */ {"Reserve for server", EREMOTEIO},
    /* 49 */ {"Reserve for server", EREMOTEIO},
    /* 50 */ {"Reserve for server", EREMOTEIO},
    /* 51 */ {"name too long", ENAMETOOLONG},
    /* 52 */ {"end of file", EREMOTEIO},
    /* 53 */ {"Bad file number", EBADF},
    /* 54 */ {"NewSeqNoBase", EREMOTEIO},
    {nullptr, 0},
};

// Expects the positive form of a status. A negated one, such as -3, fails the range check and gets
// the fallback text instead of "Communication error".
const char* qelt_err_to_err_str(int code) {
  if (code >= 0 && code < QELT_OPS_STATE_COUNT) return __QELT_OPS_STATE_LIST[code].msg;
  qelt_info("unrecongized err code given: %d", code);
  return "unrecongized err code";
}

// The table holds positive errnos and the kernel expects negative ones, hence the minus: 14
// becomes -ENOSPC, and 0 stays 0. The fallback of -1 equals -EPERM, so the caller cannot tell an
// unknown code from status 24; only the log line does.
int qelt_err_to_sys_err(int code) {
  if (code >= 0 && code < QELT_OPS_STATE_COUNT) return -static_cast<s32>(__QELT_OPS_STATE_LIST[code].err);
  qelt_info("unrecongized err code given: %d", code);
  return -1;
}
