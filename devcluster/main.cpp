// qelt-devcluster: runs the stand-in server core on a loopback address and port until SIGINT or
// SIGTERM. Roles register their handlers here as they are added.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "devcluster/dc_cluster.h"
#include "devcluster/dc_server.h"
#include "devcluster/mgr_program.h"

// Parses the arguments, installs the stop signals, then runs a whole cluster, its management
// servers alone, or one server with no role registered. The first two take the stop flag, the
// pipe's read end and commands from stdin; the last reads no commands. Exit code 2 means bad
// arguments.
static volatile sig_atomic_t g_stop = 0;
// Written by the signal handler, so that the main thread sleeps until a stop instead of asking.
static int g_wake[2] = {-1, -1};

// Keeps to async-signal-safe work, and restores errno because a failed write would change it under
// the interrupted code.
static void on_signal(int) {
  g_stop = 1;
  const int e = errno;
  if (g_wake[1] >= 0) (void)!write(g_wake[1], "x", 1);
  errno = e;
}

static void usage(const char* prog) {
  fprintf(stderr, "usage: %s [--addr ADDRESS] [--port PORT] [--no-udp]\n", prog);
  fprintf(stderr, "       %s --cluster DESCRIPTION_FILE [--data DIR]   (every server of the file)\n", prog);
  fprintf(stderr, "       %s --mgr DESCRIPTION_FILE   (management servers of the file)\n", prog);
  fprintf(stderr, "  commands for the servers are read from stdin, one per line\n");
  fprintf(stderr, "  a stand-in server for tests and trials on one machine; not a production server\n");
}

int main(int argc, char** argv) {
  const char* addr = "127.0.0.1";
  long port = 0;
  bool udp = true;
  const char* mgr_file = nullptr;
  const char* cluster_file = nullptr;
  const char* data_dir = "";
  for (int i = 1; i < argc; i++) {
    // A flag given last without its value fails this test, matches no branch and ends in usage.
    if (!strcmp(argv[i], "--cluster") && i + 1 < argc) {
      cluster_file = argv[++i];
    } else if (!strcmp(argv[i], "--data") && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (!strcmp(argv[i], "--mgr") && i + 1 < argc) {
      mgr_file = argv[++i];
    } else if (!strcmp(argv[i], "--addr") && i + 1 < argc) {
      addr = argv[++i];
    } else if (!strcmp(argv[i], "--port") && i + 1 < argc) {
      char* end = nullptr;
      port = strtol(argv[++i], &end, 10);
      // *end refuses trailing text such as 80x; the range keeps the later cast to u16 lossless.
      if (!end || *end || port < 0 || port > 65535) {
        fprintf(stderr, "bad port: %s\n", argv[i]);
        return 2;
      }
    } else if (!strcmp(argv[i], "--no-udp")) {
      udp = false;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  // Made before the handlers that use it, and nonblocking so that a full pipe cannot hang them. On
  // failure, -1 makes the programs ask every 50 ms.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  // --cluster wins over --mgr, and neither uses --addr, --port or --no-udp.
  if (cluster_file)
    return devcluster::cluster_program(
        cluster_file, data_dir, [] { return g_stop != 0; }, &std::cin, &std::cout, g_wake[0]);
  if (mgr_file) return devcluster::mgr_program(mgr_file, &g_stop, &std::cin, &std::cout, g_wake[0]);
  devcluster::server srv;
  int rc = srv.start(addr, (u16)port, udp);
  if (rc != 0) {
    fprintf(stderr, "cannot listen on %s:%ld: %s\n", addr, port, strerror(-rc));
    return 1;
  }
  printf("listening on %s port %u\n", addr, srv.port());
  // Stdout into a pipe is fully buffered, so a waiting reader would not see the port without this.
  fflush(stdout);
  while (!g_stop) pause();
  srv.stop();
  return 0;
}
