// The bare loopback round trip that bounds a 4 KiB random read through the mount: each job one
// TCP connection on 127.0.0.1, a 64-byte request and a 4096-byte answer in turn, blocking calls,
// nothing else. bench/run.sh prints it beside the random-read rows as their limit.
//   usage: bench_loopback_rtt JOBS SECONDS   prints "rtt JOBS ROUND_TRIPS_PER_SECOND US_PER_ROUND_TRIP"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t k_request = 64;
constexpr size_t k_answer = 4096;

bool send_all(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool recv_all(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// A connected pair over loopback: *client and *server, or false.
bool connect_pair(int* client, int* server) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(l, 1) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0)
    return false;
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*client < 0 || connect(*client, (struct sockaddr*)&a, sizeof(a)) != 0) return false;
  *server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  const int one = 1;
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return *server >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s JOBS SECONDS\n", argv[0]);
    return 2;
  }
  const int jobs = atoi(argv[1]);
  const double secs = atof(argv[2]);
  if (jobs < 1 || secs <= 0) return 2;
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> trips{0};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  for (int j = 0; j < jobs; j++) {
    int c = -1, s = -1;
    if (!connect_pair(&c, &s)) {
      perror("bench_loopback_rtt: connect");
      return 1;
    }
    fds.push_back(c);
    fds.push_back(s);
    threads.emplace_back([s] {
      char req[k_request], ans[k_answer] = {};
      while (recv_all(s, req, sizeof(req)) && send_all(s, ans, sizeof(ans))) {
      }
    });
    threads.emplace_back([c, &stop, &trips] {
      char req[k_request] = {}, ans[k_answer];
      unsigned long long n = 0;
      while (!stop.load(std::memory_order_relaxed) && send_all(c, req, sizeof(req)) && recv_all(c, ans, sizeof(ans)))
        n++;
      trips += n;
      shutdown(c, SHUT_WR);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int fd : fds) close(fd);
  const double per_s = (double)trips.load() / el;
  printf("rtt %d %.0f %.1f\n", jobs, per_s, per_s > 0 ? 1e6 * jobs / per_s : 0.0);
  return 0;
}
