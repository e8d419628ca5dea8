/*
 * Exchanges whole messages over a local stream socket, with end of stream as the message boundary,
 * so no length is sent. A server listens, accepts one peer at a time and answers on the accepted
 * descriptor; a client connects, sends with end set, then receives until the server closes. Calls
 * that make a descriptor return it for the caller to close, or a negative errno, while send and
 * receive report failure as false.
 */
#include "host/lib/control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool address(const std::string& path, struct sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.size() >= sizeof(sa->sun_path)) return false;
  memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string qelt_run_dir() {
  const char* dir = getenv("QELT_RUN_DIR");
  // Only root picks another run directory: mount(8) may run the helper for a user.
  if (!dir || !*dir || getuid() != 0) return "/run/qelt";
  if (*dir == '/') return dir;
  // A relative one names a directory under the caller's own: never the shared /run/qelt in its
  // place, which would join (or start) the machine's qeltd.
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) return std::string("/") + dir;
  return std::string(cwd) + "/" + dir;
}

std::string qelt_control_path(const std::string& run_dir) { return run_dir + "/qeltd.sock"; }

int qelt_control_listen(const std::string& path) {
  struct sockaddr_un sa;
  if (!address(path, &sa)) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // bind fails with EADDRINUSE on an existing name, even one that no process listens on any more.
  unlink(path.c_str());
  // The socket file takes its mode from the umask at bind: 0600 from its first moment.
  mode_t old = umask(0177);
  int err = bind(fd, (struct sockaddr*)&sa, sizeof(sa)) == 0 ? 0 : -errno;
  umask(old);
  if (!err && listen(fd, 64) != 0) err = -errno;
  if (err) {
    close(fd);
    return err;
  }
  return fd;
}

int qelt_control_accept_root(int listen_fd, int* peer_pid) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up while queued, concerns one attempt and must not end the
      // server's loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -errno;
    }
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) && cred.uid == 0) {
      *peer_pid = cred.pid;
      return fd;
    }
    close(fd);
  }
}

void qelt_control_shutdown(int listen_fd) { shutdown(listen_fd, SHUT_RDWR); }

int qelt_control_connect(const std::string& path) {
  struct sockaddr_un sa;
  if (!address(path, &sa)) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
    int err = -errno;
    close(fd);
    return err;
  }
  return fd;
}

std::string qelt_control_join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out.push_back('\0');
    out += fields[i];
  }
  return out;
}

// N separators give N + 1 fields, so empty fields survive, and an empty message yields one empty
// field, not none.
std::vector<std::string> qelt_control_split(const std::string& message) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t nul = message.find('\0', at);
    out.push_back(message.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) return out;
    at = nul + 1;
  }
}

bool qelt_control_send(int fd, const std::string& message, bool end) {
  size_t done = 0;
  while (done < message.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, whose default action kills
    // the process.
    ssize_t n = send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return !end || shutdown(fd, SHUT_WR) == 0;
}

bool qelt_control_receive(int fd, std::string* message, size_t limit) {
  message->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Checked before appending: with a limit of 5000, 4096 bytes and then 905 fail, leaving the
    // first 4096 in message.
    if (message->size() + (size_t)n > limit) return false;
    message->append(buf, (size_t)n);
  }
}
