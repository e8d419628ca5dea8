// A small in-memory file system on the kernel's VFS, for the bridge's tests: records of
// files, directories and links hold the truth; inodes are a cache over them, evicted freely.
// Mount options: "fail=N" makes the mount fail with -N; "locks" makes the file system keep the
// locks (SB_I_FS_LOCKS); "neg=MS" is its negative-dentry time; "export" gives it handles (of the
// inode number). Files answer two ioctls: _IOR('t', 1, u64) gives the
// size, _IOWR('t', 2, u64) doubles the number. A read of a file whose name starts with "block" waits (interruptibly)
// until testfs_unblock(); so does a flush of a file whose name starts with "hold", but no signal ends that wait.
#pragma once

#include <cstddef>

// Registers the type "qelt_testfs" (once per program).
void testfs_register();
// Inodes of every testfs super block that are not evicted yet.
long testfs_live_inodes();
// Reads waiting in a "block" file now; testfs_unblock lets them and later ones through.
int testfs_blocked_readers();
void testfs_unblock(bool unblocked);
// Another writer: puts bytes at off into the root's file name behind the kernel's back, then
// drops the file system's pages of that range (which the bridge passes on to the kernel).
bool testfs_rewrite(const char* name, long off, const char* bytes);
// Whether the kernel's lock table holds a lock of the root's file name.
bool testfs_has_locks(const char* name);
// Lookups of a name that reached the file system (its lookup or its revalidation of a cached
// name), in every testfs mount of the program.
int testfs_lookups(const char* name);
