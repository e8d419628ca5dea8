// qeltd's client object: the mount's sequence of client calls, without the super block yet.
#include "host/lib/host_client.h"

#include <cstring>
#include <vector>

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/client.h"
#include "source/app/config/mnt_cfg.h"

struct app* qelt_host_client_start(const char* options, int* state) {
  auto* mnt = static_cast<struct mnt_cfg*>(kzalloc(sizeof(struct mnt_cfg), GFP_KERNEL));
  auto* app = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
  if (!mnt || !app) {
    kfree(mnt);
    kfree(app);
    *state = 1;
    return nullptr;
  }
  // The parser cuts the text in place, as the kernel hands the mount its own copy.
  std::vector<char> raw(options, options + strlen(options) + 1);
  if (!mnt_cfg_parse_by_raw_options(mnt, raw.data())) {
    mnt_cfg_uninit(mnt);
    kfree(mnt);
    kfree(app);
    *state = 1;
    return nullptr;
  }
  client_init(app, mnt);
  const int ret = client_start(app);
  *state = ret;
  if (ret == 0) return app;
  client_stop(app);
  client_uninit(app);
  kfree(app);
  return nullptr;
}

void qelt_host_client_stop(struct app* app) {
  if (!app) return;
  client_set_retry(app, false);
  app->unmounting.store(true);
  client_flush_workqueues(app);
  client_stop(app);
  client_uninit(app);
  kfree(app);
}
