// A client-side environment for the project-quota, QoS and SLA tests: a zeroed client object with
// the connection-pool environment on its transport record, and a devcluster server carrying the management server's
// quota role with one management node pointing at it.
#pragma once

#include "devcluster/dc_server.h"
#include "devcluster/quota_role.h"
#include "source/app/app.h"
#include "tests/support/pool_env.h"

namespace qelt_test {

struct quota_env {
  struct app obj {};  // only its transport record, the fields below and the quota switches are filled
  pool_env env{&obj};
  devcluster::server srv;
  devcluster::quota_role role;
  struct node* mgr = nullptr;  // the test's reference; in the store

  // with_mgr: a management node in the store, marked master, pointing at the server, or at the
  // port mgr_port when given (another env's server: several clients of one management role).
  explicit quota_env(bool with_mgr = true, u16 mgr_port = 0);
  ~quota_env();
  quota_env(const quota_env&) = delete;
  quota_env& operator=(const quota_env&) = delete;

  struct app* app() {
    return &obj;
  }
};

}  // namespace qelt_test
