// The VFS bridge: a file system type of kernel/'s registry mounted through FUSE's low-level
// API. The type's mount runs first; only when it succeeds is the FUSE session made and mounted.
// Each request calls what the kernel's VFS would call on the type's operation tables, on a
// worker task that carries the caller's credentials.
//
// Which kernel headers may share a translation unit with libc's and libfuse's: docs/DEVELOPING.md,
// "Kernel headers beside libc's".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct qelt_vfs_mount;

// Mounts fstype (registered in the kernel's registry) with dev_name and the option text at
// mountpoint, and starts the session's workers. flags are mount(2)'s MS_* bits, which are the
// SB_* values: the super block gets SB_RDONLY, SB_SYNCHRONOUS, SB_MANDLOCK, SB_DIRSYNC,
// SB_SILENT and SB_LAZYTIME, the FUSE mount noexec, sync, dirsync and noatime (and ro when the
// super block is read-only). 0 and *out, or the type's -errno with nothing mounted.
int qelt_vfs_mount_create(const char* fstype, const char* dev_name, const char* options, const char* mountpoint,
                          int flags, struct qelt_vfs_mount** out);
// Ends the session: detaches the mount, aborting the connection when open files keep it. Safe
// from any thread at any time until qelt_vfs_mount_wait has returned; once the session is over
// it does nothing.
void qelt_vfs_mount_stop(struct qelt_vfs_mount* m);
// Waits until the session has ended (umount or fusermount3 -u from outside, or a stop); m stays.
void qelt_vfs_mount_wait_session(struct qelt_vfs_mount* m);
// Waits until the session ends, then ends the super block as the kernel would (kill_sb, then
// put_super) and frees m. Returns the FUSE nodes that the kernel still held at the session's end.
size_t qelt_vfs_mount_wait(struct qelt_vfs_mount* m);
// FUSE nodes known to the kernel now (the root not counted).
size_t qelt_vfs_mount_nodes(struct qelt_vfs_mount* m);
// With export support: the handles kept of nodes the kernel forgot, and the node ids kept for
// inode numbers (a removed file keeps neither once the kernel forgot it).
void qelt_vfs_mount_kept(struct qelt_vfs_mount* m, size_t* handles, size_t* ids);

// FUSE requests read from the kernel by all mounts of this process since it started, indexed by
// FUSE opcode (LOOKUP 1, FORGET 2, GETATTR 3, ..., CREATE 35, BATCH_FORGET 42); opcodes at or
// beyond the last slot are counted in it. qeltd answers them on its control socket
// ("qeltd fuse-requests").
constexpr size_t QELT_VFS_OPCODES = 64;
void qelt_vfs_requests(uint64_t out[QELT_VFS_OPCODES]);
// How the mounts take their requests, for "qeltd fuse-requests" after the opcodes: "ring N" (the
// requests the ring queues of all mounts served so far), then "channel ring|device MOUNTPOINT"
// for each mount, then "ring-buffers N KiB" (what the mounts' ring entries registered).
std::string qelt_vfs_channels();
