// Raw loopback streams over host sockets.
#include "bench/raw_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace bench_raw {

// Owned by the caller from stream_open to stream_close. The benchmark thread uses the client end
// and the peer thread the server end.
struct stream {
  bool reading = false;
  int client = -1, server = -1;
  std::thread peer;
};

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// a false return instead of a SIGPIPE that would end the process.
static bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

static bool read_all(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

stream* stream_open(bool reading, size_t size) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Port 0 lets the host choose, and getsockname reads the choice back for connect. The backlog
  // completes the connection before accept is called, so one thread can do both ends in turn.
  if (bind(l, (sockaddr*)&a, sizeof(a)) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr*)&a, &len) != 0) {
    close(l);
    return nullptr;
  }
  auto* s = new stream;
  s->reading = reading;
  s->client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s->client, (sockaddr*)&a, sizeof(a)) != 0) {
    close(l);
    close(s->client);
    delete s;
    return nullptr;
  }
  s->server = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  setsockopt(s->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const int fd = s->server;
  // The thread captures plain copies and never touches the stream object. Both loops end only when
  // the connection does.
  s->peer = std::thread([fd, reading, size] {
    std::vector<char> b(size, 'x');
    if (reading) {
      while (write_all(fd, b.data(), size)) {
      }
    } else {
      while (recv(fd, b.data(), b.size(), 0) > 0) {
      }
    }
  });
  return s;
}

bool stream_one(stream* s, char* buf, size_t size) {
  return s->reading ? read_all(s->client, buf, size) : write_all(s->client, buf, size);
}

// The shutdowns wake a peer blocked in send or recv, so they must come before the join. Closing
// waits until after it, so that the descriptor number cannot be reused while the peer still holds
// it.
void stream_close(stream* s) {
  shutdown(s->client, SHUT_RDWR);
  shutdown(s->server, SHUT_RDWR);
  s->peer.join();
  close(s->client);
  close(s->server);
  delete s;
}

}  // namespace bench_raw
