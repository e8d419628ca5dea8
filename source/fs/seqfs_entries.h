// The render and write functions behind the entries of a mount's /proc directory, and the steps
// of the write protocol that every tunable shares. Only seqfs*.cpp include this header.
#pragma once

#include "kernel/fs.h"
#include "kernel/seq_file.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

struct app;
struct node_host_lib;

// The app of an open entry: the data of the entry's parent directory.
struct app* seqfs_file_app(struct file* file);
// Step 1 of every write: -EFAULT for a kernel thread or a buffer that is not a user range, else 0.
ssize_t seqfs_write_check(const char __user* buf, size_t len);
// Steps 3 and 4: copies len bytes into kbuf (limit + 1 bytes, zeroed, so always terminated);
// -EFAULT when len is above limit or the copy fails, else 0.
int seqfs_copy_text(char* kbuf, size_t limit, const char __user* buf, size_t len);
// Step 5 as the kernel's sscanf converts one "%d" or "%u": leading blanks skipped, anything after
// the digits ignored; the number of items converted (0 or 1).
int seqfs_scan_int(const char* text, int* out);
int seqfs_scan_uint(const char* text, u32* out);
// Steps 3 to 5 for one number: 0, -EFAULT or -EINVAL.
int seqfs_get_int(const char __user* buf, size_t len, size_t limit, int* out);
int seqfs_get_uint(const char __user* buf, size_t len, size_t limit, u32* out);
// True when text equals the mount's administrator access code; the time taken depends on the
// length of text only.
bool seqfs_is_admin_code(struct app* app, const char* text);

// The wrapper stored in a table: the seq_file's private data is the app.
#define SEQFS_DEFINE_SHOW(name)                                         \
  int __seqfs_read_##name(struct seq_file* m, void*) {                  \
    return seqfs_read_##name(m, static_cast<struct app*>(m->private_)); \
  }
// The installed write function: step 1, then the tunable's own steps.
#define SEQFS_DEFINE_WRITE(name)                                                                 \
  ssize_t __seqfs_write_##name(struct file* file, const char __user* buf, size_t len, loff_t*) { \
    ssize_t err = seqfs_write_check(buf, len);                                                   \
    if (err) return err;                                                                         \
    return procfs_write_##name(buf, len, seqfs_file_app(file));                                  \
  }

#define SEQFS_DECLARE_VIEW(name)                              \
  int seqfs_read_##name(struct seq_file* m, struct app* app); \
  int __seqfs_read_##name(struct seq_file* m, void* v)
#define SEQFS_DECLARE_TUNABLE(name)                                                 \
  SEQFS_DECLARE_VIEW(name);                                                         \
  ssize_t procfs_write_##name(const char __user* buf, size_t len, struct app* app); \
  ssize_t __seqfs_write_##name(struct file* file, const char __user* buf, size_t len, loff_t* pos)

// Views.
SEQFS_DECLARE_VIEW(config);
int seqfs_read_nodes(struct seq_file* m, struct app* app, struct node_host_lib* store);
int __seqfs_read_mgr_nodes(struct seq_file* m, void* v);
int __seqfs_read_meta_nodes(struct seq_file* m, void* v);
int __seqfs_read_osd_nodes(struct seq_file* m, void* v);
SEQFS_DECLARE_VIEW(client_info);
int seqfs_read_osd_states(struct seq_file* m, struct app* app, bool is_meta);
int __seqfs_read_mds_states(struct seq_file* m, void* v);
int __seqfs_read_osd_states(struct seq_file* m, void* v);
SEQFS_DECLARE_VIEW(version);
SEQFS_DECLARE_VIEW(projquota_infos);
SEQFS_DECLARE_VIEW(qos_info);
SEQFS_DECLARE_VIEW(sla_info);
SEQFS_DECLARE_VIEW(pcc_stat);
SEQFS_DECLARE_VIEW(s3_tiering_cfgs);

// Tunables.
SEQFS_DECLARE_TUNABLE(log_levels);
SEQFS_DECLARE_TUNABLE(enable_aio);
SEQFS_DECLARE_TUNABLE(projquota_sync_sec);
SEQFS_DECLARE_TUNABLE(sys_update_osd_states_secs);
SEQFS_DECLARE_TUNABLE(loop_sleep_timeo);
SEQFS_DECLARE_TUNABLE(enable_local_sla);
SEQFS_DECLARE_TUNABLE(enable_esxi_nfs);
SEQFS_DECLARE_TUNABLE(enable_benchmark);
SEQFS_DECLARE_TUNABLE(enable_qos);
SEQFS_DECLARE_TUNABLE(enable_projquota);
SEQFS_DECLARE_TUNABLE(pcc_register);
SEQFS_DECLARE_TUNABLE(pcc_unregister);
SEQFS_DECLARE_TUNABLE(enable_pcc);
SEQFS_DECLARE_TUNABLE(pcc_expire_secs);
SEQFS_DECLARE_TUNABLE(pcc_purge);
SEQFS_DECLARE_TUNABLE(enable_remote_fsync);
SEQFS_DECLARE_TUNABLE(enable_ro_open);
SEQFS_DECLARE_TUNABLE(enable_admin);
SEQFS_DECLARE_TUNABLE(enable_single_mode);
SEQFS_DECLARE_TUNABLE(enable_dump_msg);
SEQFS_DECLARE_TUNABLE(enable_symlink_cache);
SEQFS_DECLARE_TUNABLE(enable_hardlink_as_symlink);
SEQFS_DECLARE_TUNABLE(enable_max_page_cache_hardlimit);
SEQFS_DECLARE_TUNABLE(defer_close_interval_ms);
SEQFS_DECLARE_TUNABLE(cache_page_valid_ms);
SEQFS_DECLARE_TUNABLE(cache_dir_valid_ms);
SEQFS_DECLARE_TUNABLE(cache_file_valid_ms);
SEQFS_DECLARE_TUNABLE(cache_inode_valid_ms);
SEQFS_DECLARE_TUNABLE(cache_readdir_valid_ms);
SEQFS_DECLARE_TUNABLE(max_inode_cache_counts);
SEQFS_DECLARE_TUNABLE(max_page_cache_gbytes);
SEQFS_DECLARE_TUNABLE(rdma_mode);
SEQFS_DECLARE_TUNABLE(max_defer_close_files);
