// qelt-sample-cluster: runs every management server of a devcluster description file on its
// loopback address until SIGINT or SIGTERM, for trying qeltd's client on one machine while
// qelt-devcluster itself takes no description yet. A stand-in, not a production server.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "usage: %s DESCRIPTION_FILE\n", argv[0]);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  devcluster::mgr_desc desc;
  std::string err;
  if (!devcluster::mgr_desc_load(argv[1], &desc, &err)) {
    fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
    return 1;
  }
  devcluster::mgr_cluster cluster;
  const int rc = cluster.start(desc);
  if (rc != 0) {
    fprintf(stderr, "cannot listen: %s\n", strerror(-rc));
    return 1;
  }
  for (const auto& m : desc.mgrs)
    printf("mgr %u listening on %s port %u\n", (unsigned)m.id, m.addr.c_str(), (unsigned)m.port);
  fflush(stdout);
  while (!g_stop) pause();
  cluster.stop();
  return 0;
}
