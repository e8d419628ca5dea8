// qeltd's control socket: a local stream socket in the run directory, mode 0600 from the moment
// it is bound, that serves root alone (the peer's credentials are checked before anything is
// read). One request a connection: the client writes it and shuts its side down, qeltd answers
// and closes.
//
// Host sockets: no kernel/ header may share a translation unit with this one's users' sockets
// (see host/lib/vfs_bridge.h).
#pragma once

#include <string>
#include <vector>

// The run directory: $QELT_RUN_DIR when the caller's real uid is 0, else /run/qelt.
std::string qelt_run_dir();
std::string qelt_control_path(const std::string& run_dir);

// A listening socket at path (a stale socket there is replaced), or -errno.
int qelt_control_listen(const std::string& path);
// The next connection whose peer is uid 0 (its pid in *peer_pid); others are closed unread.
// -errno when the listening socket fails.
int qelt_control_accept_root(int listen_fd, int* peer_pid);
// Wakes a thread blocked in qelt_control_accept_root on listen_fd (which then fails) without
// closing the descriptor under it.
void qelt_control_shutdown(int listen_fd);
// A connection to qeltd, or -errno (-ECONNREFUSED or -ENOENT when none listens).
int qelt_control_connect(const std::string& path);

// A request or answer: fields separated by NUL bytes.
std::string qelt_control_join(const std::vector<std::string>& fields);
std::vector<std::string> qelt_control_split(const std::string& message);
// Sends all of message; then, for a request, ends the sending side.
bool qelt_control_send(int fd, const std::string& message, bool end);
// Everything up to the peer's end, at most limit bytes (false beyond it or on an error).
bool qelt_control_receive(int fd, std::string* message, size_t limit);
