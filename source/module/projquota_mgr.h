// The project-quota manager of a mount: the thread "qelt_quota_mgr" fetches every quota record
// for the mount source path from the master management server every 1 to 5 seconds and keeps
// the projects by project id and the quota directories by entry id with their paths. Creating
// operations and writes ask it whether their project, or any enclosing one, is full (-EDQUOT);
// statfs asks it for the nearest project's figures.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/module/eid_path_map.h"
#include "source/os/os_thread.h"

struct app;
struct dentry;
struct node_host_lib;

// Status of a statfs lookup that found no project: the cluster's figures stay.
#define PROJQUOTA_STATUS_NOT_SUPPORTED 29
// Files shown for a project without an inode limit.
#define PROJQUOTA_FILES_UNLIMITED 1000000000000ULL

enum projquota_kind : u32 {
  PROJQUOTA_KIND_INODE = 0,  // a new entry in a directory
  PROJQUOTA_KIND_SPACE = 1,  // bytes of a file
};

// One project as the last fetch gave it.
struct projquota_node {
  struct project_rb key;      // tree link and project id
  struct projquota_data rec;  // rec.path owned
  u8 used_here;
};

struct projquota_mgr {
  struct os_thread thread;  // first; "qelt_quota_mgr"
  struct app* app;
  rwlock_t lock;  // the project tree
  struct rb_root projects;
  u32 valid;
  struct node_host_lib* mgr_nodes;
  struct eid_path_tree paths;   // quota directories, with their project ids
  u64 upper_project;            // project of the nearest quota directory above the mount source
  struct rw_semaphore rec_sem;  // the records of the last fetch
  u32 count;
  struct projquota_data* datas;
};

struct projquota_mgr* projquota_mgr_construct(struct app* app);
void projquota_mgr_destruct(struct projquota_mgr* mgr);
void projquota_mgr_wakeup(struct projquota_mgr* mgr);

// One refresh: 0 on success (with the record count in *count when given), 1 on failure.
int refresh_all_projquota_datas(struct projquota_mgr* mgr, u32* count);
void projquota_mgr_refresh_all_projquota_datas(struct projquota_mgr* mgr);
// The thread's wait after a refresh, in seconds.
u32 projquota_mgr_wait_seconds(u32 nr_clients, u32 nr_projquotas);

// The file operations' checks: 0, or -EDQUOT when the project of the place concerned or an
// enclosing one is full. Kind 0 with the parent directory's dentry (creates), kind 1 with the
// file's dentry (writes, truncating setattr).
int check_projquota(struct dentry* dentry, u32 kind);
u64 get_upper_entry_project_id(struct dentry* dentry);
// Whether the dentry's own entry is a quota directory (rmdir asks), with its project id.
bool get_entry_project_id(struct app* app, struct dentry* dentry, u64* project_id);
// statfs: the nearest project's figures (free ones never below 0); 0, or 29 when none.
int chk_projquota_deem_statfs(struct projquota_mgr* mgr, struct dentry* dentry, u64* space_total, u64* space_free,
                              u64* files_total, u64* files_free);
// Rename: quota directories at or below path (rename_projquota_path is in projquota_exchange.h).
bool is_sub_dir_with_projquota(struct app* app, const char* path, char** longest, char** deepest);

// The /proc rows of "projquota_info": a kmalloc'ed text the caller frees.
char* projquota_fill_datas(struct app* app);

// The directory list that the SLA thread takes.
struct entry_extend_infos {
  struct entry_id_u32 idInfo;
  u64 project_id;
  char* path;  // owned
};
void get_projquota_entry_extend_infos(struct projquota_mgr* mgr, u32* count, struct entry_extend_infos** infos);
void projquota_entry_extend_infos_free(struct entry_extend_infos* infos, u32 count);

void destroy_local_projquota_path(struct projquota_mgr* mgr);
