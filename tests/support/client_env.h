// A client object built as the mount builds it: a configuration file in a private directory,
// mount options naming it, client_init and client_start, and client_stop, client_uninit and the
// free at the end. Optionally a fake host interface "eth0" holding 127.0.0.1, so that a client
// on a loopback-only host still finds one usable NIC.
#pragma once

#include <string>
#include <vector>

#include "kernel/netdevice.h"
#include "source/app/app.h"

namespace qelt_test {

struct client_env {
  std::string dir;
  std::string cfg_path;
  struct app* app = nullptr;
  bool fake_nic = false;
  int start_ret = -1;

  // lines: configuration lines appended after the defaults of the environment (a loopback
  // cluster address, a private UDP port range and no mount wait); later lines win.
  explicit client_env(const std::vector<std::string>& lines = {}, bool with_fake_nic = true);
  ~client_env();
  client_env(const client_env&) = delete;
  client_env& operator=(const client_env&) = delete;

  std::string file(const std::string& name, const std::string& text) const;
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // client_init with the mount options "cfg_file=<path>" plus extra, then client_start.
  int start(const std::string& extra_options = "");
  // start() on a kernel-managed worker while the (already virtual) clock advances in steps of
  // step_ms, for at most limit_ms of virtual time; the virtual milliseconds it took in *took_ms.
  int start_on_virtual_clock(u64 step_ms, u64 limit_ms, u64* took_ms = nullptr);
  // stop() on a kernel-managed worker while the virtual clock advances (idle threads see the
  // stop request only at the end of their sleep).
  void stop_on_virtual_clock(u64 step_ms = 100);
  // client_stop and client_uninit; the object stays allocated for checks until destruction.
  void stop();
  bool stopped = false;
};

// Ports of this test process, away from the defaults and from other test programs.
int client_env_udp_base();

}  // namespace qelt_test
