// User-mode helpers: the kernel starts a program of the host. The program runs from its absolute
// path with the given argument vector and environment (a fixed one when none is given), never
// through a shell, with standard input on /dev/null and no descriptor of ours but 0-2.
#pragma once

#include "kernel/types.h"

#define UMH_NO_WAIT 0x00    // do not wait at all
#define UMH_WAIT_EXEC 0x01  // wait for the program to start
#define UMH_WAIT_PROC 0x02  // wait for the program to end

// UMH_WAIT_PROC: the program's wait status in the kernel's encoding (exit code << 8, or the
// number of the signal that ended it); the other modes: 0 once started. -ENOENT, -EACCES and
// the like when the program cannot be run; -EINVAL for a missing or relative path.
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);
