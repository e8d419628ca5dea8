// The host's dentry and inode caches are one for every mount on the machine. A test that drops
// them (echo 2 > /proc/sys/vm/drop_caches) holds this lock alone meanwhile, and a test that counts
// on what the host kernel keeps holds it shared for its whole run: tests side by side then never
// see each other's drops as forgets of their own nodes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qelt_test {

class host_caches_lock {
 public:
  explicit host_caches_lock(bool alone) {
    fd_ = ::open("/tmp/qelt-test-host-caches.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, alone ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~host_caches_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  host_caches_lock(const host_caches_lock&) = delete;
  host_caches_lock& operator=(const host_caches_lock&) = delete;

 private:
  int fd_ = -1;
};

// Drops the host's dentries and inodes (echo 2 > drop_caches) holding the lock alone; false when
// the drop could not be asked for.
inline bool drop_host_caches() {
  host_caches_lock alone(true);
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "2\n", 2) == 2;
  ::close(fd);
  return ok;
}

}  // namespace qelt_test
