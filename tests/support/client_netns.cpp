// The name-resolution namespace of the client tests.
#include "tests/support/client_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace qelt_test {

namespace {

// Prepares a namespace in which names are answered by a private dnsmasq. setup creates the
// namespace and its files, moves the calling thread in and then starts dnsmasq, which counts as
// ready once a real query gets an answer. If a step fails, setup returns the reason and leaves
// cleanup to the destructor, which goes by the members set so far.
int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// A hand-made query for x.test, sent until an answer with its id comes back.
bool dnsmasq_answers(int pid) {
  const unsigned char q[] = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // On a datagram socket this only fixes the peer, so plain send and recv work.
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < until) {
    // Stops waiting early when the child has already exited, for example because exec failed.
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    send(fd, q, sizeof(q), 0);
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    unsigned char buf[512];
    // An answer must be longer than the 12 bytes of a DNS header and repeat the query's id. While
    // nothing listens yet, recv can return -1, which fails the test and leads to another try.
    ok = recv(fd, buf, sizeof(buf), 0) > 12 && buf[0] == 0xab && buf[1] == 0xcd;
  }
  close(fd);
  return ok;
}

}  // namespace

int start_dnsmasq(const std::string& ns, const std::string& hosts_path, const char* listen_addrs) {
  const std::string addn = "--addn-hosts=" + hosts_path;
  const std::string listen = std::string("--listen-address=") + listen_addrs;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // `ip netns exec` replaces itself with dnsmasq, and --keep-in-foreground stops that from
    // forking away, so the pid from fork stays the one to probe and kill.
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
           "--pid-file=", "--no-resolv", "--no-hosts", addn.c_str(), listen.c_str(), "--bind-interfaces", "--port=53",
           "--local=/test/", "--user=root", (char*)nullptr);
    // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  if (dnsmasq_answers(pid)) return pid;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string client_netns::setup(const std::string& hosts_text) {
  if (geteuid() != 0) return "network namespaces need root";
  if (sh("ip netns list") != 0) return "ip netns is not available";
  if (sh("command -v dnsmasq") != 0) return "dnsmasq is not installed";
  ns = "qelt-cdns-" + std::to_string(getpid());
  sh("ip netns del " + ns);
  if (sh("ip netns add " + ns) != 0) return "cannot add a namespace";
  sh("ip -n " + ns + " link set lo up");
  etc_dir = "/etc/netns/" + ns;
  sh("mkdir -p " + etc_dir);
  // The temporary stream closes at the end of the statement, so the text is on file before dnsmasq
  // starts.
  std::ofstream(resolv_conf()) << "nameserver 127.0.0.1\n";
  hosts_path = "/tmp/" + ns + ".hosts";
  std::ofstream(hosts_path) << hosts_text;
  // Entered first: the probe that dnsmasq answers goes to the namespace's loopback.
  const std::string path = "/var/run/netns/" + ns;
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // thread-self, because /proc/self would give the namespace of the main thread, which may not be
  // the caller.
  orig_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (target < 0 || orig_fd < 0 || setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) close(target);
    return "cannot enter the namespace";
  }
  close(target);
  dnsmasq_pid = start_dnsmasq(ns, hosts_path, "127.0.0.1");
  if (dnsmasq_pid < 0) return "dnsmasq did not answer within 10 s";
  return "";
}

// Has to run on the thread that called setup, since setns moves only the calling thread. That
// thread leaves before the name is deleted, as a namespace lives on while a thread is in it.
client_netns::~client_netns() {
  if (dnsmasq_pid > 0) {
    kill(dnsmasq_pid, SIGTERM);
    waitpid(dnsmasq_pid, nullptr, 0);
  }
  if (orig_fd >= 0) {
    setns(orig_fd, CLONE_NEWNET);
    close(orig_fd);
  }
  if (!ns.empty()) {
    sh("ip netns del " + ns);
    sh("rm -rf " + etc_dir);
  }
  if (!hosts_path.empty()) unlink(hosts_path.c_str());
}

}  // namespace qelt_test
