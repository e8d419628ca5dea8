// What client start and stop call of subsystems that are not built yet, in their least form:
// the registration with the metadata servers, the client-cache manager and cleaner, the
// close-retry thread, the capacity and root-stat requests of the mount wait,
// the deferred file-handle releases and the inode operations of the four tables. Each module
// object embeds its os_thread first; the definitions are weak, so the real ones replace them.
#pragma once

#include "kernel/types.h"

struct app;
struct os_thread;
struct pcc_mgr;
struct pcc_cleaner;
struct close_error_handler;
struct stat_data;

// Registers with the metadata servers (heartbeat with ack ids); the result is not acted on.
int core_sync_register_node_to_mds_with_ack(struct app* app, struct os_thread* stop, u32 timeout_ms, u32 tries);

struct pcc_mgr* pcc_mgr_construct(struct app* app);
void pcc_mgr_disable_cache(struct pcc_mgr* mgr);
void pcc_mgr_destruct(struct pcc_mgr* mgr);
struct pcc_cleaner* pcc_cleaner_construct(struct app* app);
void pcc_cleaner_destruct(struct pcc_cleaner* cleaner);

struct close_error_handler* close_error_handler_construct(struct app* app);
void close_error_handler_destruct(struct close_error_handler* eh);

// Status codes: 0 success.
int qelt_ops_update_all_osds_capacity_from_mgr(struct app* app);
int qelt_ops_reqresp_stat_root(struct app* app, struct stat_data* out);
void qelt_inode_flush_all_defer_gc_fh(struct app* app);
