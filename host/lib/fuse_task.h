// The kernel task of a FUSE request thread: its credentials come from the request, so that the
// module sees the caller as the kernel would show it (fsuid, fsgid, groups, umask).
//
// Which kernel headers may share a translation unit with libc's and libfuse's: docs/DEVELOPING.md,
// "Kernel headers beside libc's".
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

// Sets the calling thread's task from the current FUSE request; returns the caller's uid.
uid_t qelt_host_task_from_request();
