// Least forms of the module objects that client start and stop call before their subsystems
// exist. Threads idle until asked to stop. Each goes when its subsystem brings the real one.
#include "source/app/client_neighbours.h"

#include "kernel/fs.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "source/os/os_thread.h"

namespace {

// Every least-form module object: the thread first, as client start and stop expect.
struct idle_module {
  struct os_thread thread;
  struct app* app;
};

void idle_module_run(struct os_thread* thread) {
  while (!os_thread_wait_self_terminate(thread, 1000)) {
  }
}

struct idle_module* idle_module_construct(struct app* app, const char* name) {
  auto* mod = static_cast<struct idle_module*>(os_kzalloc(sizeof(struct idle_module)));
  os_thread_init(&mod->thread, name, idle_module_run);
  mod->app = app;
  return mod;
}

void idle_module_destruct(void* mod) {
  if (!mod) return;
  os_thread_uninit(&static_cast<struct idle_module*>(mod)->thread);
  kfree(mod);
}

}  // namespace

struct pcc_mgr* pcc_mgr_construct(struct app* app) {
  // The local cache directory must exist when the client cache is on.
  if (app->conn.cfg && app->conn.cfg->enable_pcc) {
    const char* path = app->conn.cfg->pcc_mnt_path;
    struct file* dir = (path && path[0]) ? filp_open(path, O_RDONLY | O_DIRECTORY, 0) : ERR_PTR<struct file>(-EINVAL);
    if (IS_ERR(dir)) {
      qelt_warn("pcc mgr init failed");
      return nullptr;
    }
    filp_close(dir, nullptr);
  }
  return reinterpret_cast<struct pcc_mgr*>(idle_module_construct(app, "qelt_pcc_mgr"));
}
void pcc_mgr_disable_cache(struct pcc_mgr*) { qelt_info("disable cache"); }
void pcc_mgr_destruct(struct pcc_mgr* mgr) { idle_module_destruct(mgr); }

struct pcc_cleaner* pcc_cleaner_construct(struct app* app) {
  return reinterpret_cast<struct pcc_cleaner*>(idle_module_construct(app, "qelt_pcc_clr"));
}
void pcc_cleaner_destruct(struct pcc_cleaner* cleaner) { idle_module_destruct(cleaner); }

