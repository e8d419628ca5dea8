// A small in-memory file system on the kernel's VFS, for the bridge's tests: records of
// files, directories and links hold the truth; inodes are a cache over them, evicted freely.
// Mount options: "fail=N" makes the mount fail with -N. A read of a file whose name starts with
// "block" waits (interruptibly) until testfs_unblock(); so does a flush of a file whose name
// starts with "hold", but no signal ends that wait.
#pragma once

#include <cstddef>

// Registers the type "qelt_testfs" (once per program).
void testfs_register();
// Inodes of every testfs super block that are not evicted yet.
long testfs_live_inodes();
// Reads waiting in a "block" file now; testfs_unblock lets them and later ones through.
int testfs_blocked_readers();
void testfs_unblock(bool unblocked);
