// Life of a mount's client object: init, start (objects, tables, settings, module threads,
// workqueues and the mount wait), the two halves of the shutdown, and the teardown.
#pragma once

#include "kernel/types.h"
#include "source/app/app.h"
#include "source/os/os_thread.h"

struct mnt_cfg;

// Feature bits of the local node.
#define APP_FEATURES_SIZE 8
// Pauses between failed passes of the mount wait.
#define APP_MOUNT_WAIT_STEP_MS 16000
#define APP_MOUNT_WAIT_MAX_PAUSE_MS 60000
#define APP_MOUNT_WAIT_MGR_MS 8000
// Joins of module threads at stop, before waiting without limit.
#define APP_MODULE_STOP_WAIT_MS 2000

void client_init(struct app* app, struct mnt_cfg* mnt_cfg);
bool __client_data_obj_init(struct app* app, struct mnt_cfg* mnt_cfg);
void __app_log_infos(struct app* app);
void client_uninit(struct app* app);

// 0 when the mount runs, else the failure state also stored in app->state (2, 3 or 5).
int client_start(struct app* app);
void client_stop(struct app* app);
void client_flush_workqueues(struct app* app);
bool __client_mount_wait_check(struct app* app, u32 timeout_ms);
// The start's run-time copies of app->cfg; needs nothing else of the object.
void __client_init_settings(struct app* app);
void __client_wait_for_module_stop(struct os_thread* thread);

// Sets the client object's `retry` with the copy the request library reads.
void client_set_retry(struct app* app, bool retry);
// The workqueue name of a suffix for a mount's random number, cut to 15 characters.
void client_format_wq_name(char* buf, const char* suffix, u32 rand);
// The local node's string id from the host name, the task's pid and a random number.
char* client_build_local_node_id(const char* host, int pid, u32 rand);
