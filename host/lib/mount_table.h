// qeltd's mounts: any number at once, as one loaded module holds them. Each has a thread that
// waits for its session's end (umount, fusermount3 -u) and then ends its super block.
#pragma once

#include <cstddef>
#include <string>

// Mounts type with the device name and option text at dir for the caller (root, pid). 0, or the
// type's -errno with nothing mounted; the lines the mount logged meanwhile in *log either way.
// -ESHUTDOWN once qelt_mounts_stop_all has begun.
int qelt_mounts_add(const char* type, const char* dev_name, const char* dir, int flags, const char* data, int pid,
                    std::string* log);
// Ends every mount, newest first, each one over before the next: mounts still in progress get a
// fatal signal (their callers see EINTR), busy ones are detached and aborted. A mount, or an
// unmount made before, that has not ended 2 s after its turn (requests or an unmount waiting on a
// cluster that went away) gets a fatal signal on what still waits. Returns once every super block
// has ended.
void qelt_mounts_stop_all();
size_t qelt_mounts_count();
