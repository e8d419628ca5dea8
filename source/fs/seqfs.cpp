// The module's /proc directory, each mount's directory below it, the two entry tables and the
// steps of the write protocol that the tunables share.
#include "source/fs/seqfs.h"

#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/nodes/node.h"
#include "source/fs/seqfs_entries.h"
#include "source/os/log.h"

// Builds and tears down a /proc tree in which the mount's directory carries the app as its data. A
// read-only view gets the app as its own data too, whereas a tunable's data is its render function
// and its app is fetched from the parent directory, so one constant table serves every mount.
// Numeric writes pass through seqfs_copy_text and then __seqfs_scan, and a refusal comes back as a
// negative errno. The general directory has to exist before a mount's directory is made, because
// proc_mkdir_data creates only the last part of the path.
struct proc_dir_entry* qelt_proc_general_dir;

void seqfs_create_general_dir() {
  qelt_proc_general_dir = proc_mkdir(QELT_PROC_GENERAL_DIR, nullptr);
  if (!qelt_proc_general_dir) qelt_warn("failed to create seqfs dir: %s", QELT_PROC_GENERAL_DIR);
}

void seqfs_remove_general_dir() {
  // Only the directory this load made; one that someone else made is not ours to remove.
  if (!qelt_proc_general_dir) return;
  remove_proc_subtree(QELT_PROC_GENERAL_DIR, nullptr);
  // Cleared so that a second call returns early instead of removing the name again.
  qelt_proc_general_dir = nullptr;
}

// --- the tables -------------------------------------------------------------------------------

const struct qelt_proc_file qelt_proc_files[] = {
    {"config", __seqfs_read_config},
    {"mgr_nodes", __seqfs_read_mgr_nodes},
    {"mds_nodes", __seqfs_read_meta_nodes},
    {"osd_nodes", __seqfs_read_osd_nodes},
    {"client_info", __seqfs_read_client_info},
    {"mds_state", __seqfs_read_mds_states},
    {"osd_state", __seqfs_read_osd_states},
    {"version", __seqfs_read_version},
    {"projquota_info", __seqfs_read_projquota_infos},
    {"qos_info", __seqfs_read_qos_info},
    {"sla_info", __seqfs_read_sla_info},
    {"pcc_stat", __seqfs_read_pcc_stat},
    {"s3_tiering_cfg", __seqfs_read_s3_tiering_cfgs},
    {"", nullptr},
};

// The proc operations come from the row's file operations; both are fixed when the table is
// built, so two mounts creating their entries at once never write the shared table.
#define SEQFS_RW_ROW(entry, fn)            \
  {                                        \
    entry, __seqfs_read_##fn,              \
        {.llseek = seq_lseek,              \
         .read = seq_read,                 \
         .write = __seqfs_write_##fn,      \
         .open = __seqfs_open,             \
         .release = single_release},       \
        {.proc_open = __seqfs_open,        \
         .proc_read = seq_read,            \
         .proc_write = __seqfs_write_##fn, \
         .proc_lseek = seq_lseek,          \
         .proc_release = single_release},  \
  }

// proc keeps a pointer to each row's pops rather than a copy, so the table has to outlive the
// entries made from it.
const struct qelt_proc_file_rw qelt_proc_files_rw[] = {
    SEQFS_RW_ROW("log_level", log_levels),
    SEQFS_RW_ROW("enable_aio", enable_aio),
    SEQFS_RW_ROW("projquota_sync_sec", projquota_sync_sec),
    SEQFS_RW_ROW("osd_upd_stats_sec", sys_update_osd_states_secs),
    SEQFS_RW_ROW("core_sync_timeout_sec", loop_sleep_timeo),
    SEQFS_RW_ROW("enable_local_sla", enable_local_sla),
    SEQFS_RW_ROW("enable_esxi_nfs", enable_esxi_nfs),
    SEQFS_RW_ROW("enable_benchmark", enable_benchmark),
    SEQFS_RW_ROW("enable_qos", enable_qos),
    SEQFS_RW_ROW("enable_projquota", enable_projquota),
    SEQFS_RW_ROW("pcc_register", pcc_register),
    SEQFS_RW_ROW("pcc_unregister", pcc_unregister),
    SEQFS_RW_ROW("enable_pcc", enable_pcc),
    SEQFS_RW_ROW("pcc_expire_secs", pcc_expire_secs),
    SEQFS_RW_ROW("pcc_purge", pcc_purge),
    SEQFS_RW_ROW("enable_remote_fsync", enable_remote_fsync),
    SEQFS_RW_ROW("enable_ro_open", enable_ro_open),
    SEQFS_RW_ROW("enable_admin", enable_admin),
    SEQFS_RW_ROW("enable_single_mode", enable_single_mode),
    SEQFS_RW_ROW("enable_dump_msg", enable_dump_msg),
    SEQFS_RW_ROW("enable_symlink_cache", enable_symlink_cache),
    SEQFS_RW_ROW("enable_hardlink_as_symlink", enable_hardlink_as_symlink),
    SEQFS_RW_ROW("enable_max_page_cache_hardlimit", enable_max_page_cache_hardlimit),
    SEQFS_RW_ROW("defer_close_interval_ms", defer_close_interval_ms),
    SEQFS_RW_ROW("cache_page_valid_ms", cache_page_valid_ms),
    SEQFS_RW_ROW("cache_dir_valid_ms", cache_dir_valid_ms),
    SEQFS_RW_ROW("cache_file_valid_ms", cache_file_valid_ms),
    SEQFS_RW_ROW("cache_inode_valid_ms", cache_inode_valid_ms),
    SEQFS_RW_ROW("cache_readdir_valid_ms", cache_readdir_valid_ms),
    SEQFS_RW_ROW("max_inode_cache_counts", max_inode_cache_counts),
    SEQFS_RW_ROW("max_page_cache_gbytes", max_page_cache_gbytes),
    SEQFS_RW_ROW("rdma_mode", rdma_mode),
    SEQFS_RW_ROW("max_defer_close_files", max_defer_close_files),
    {"", nullptr, {}, {}},
};

// --- a mount's directory ------------------------------------------------------------------------

const char* procfs_get_session_id(struct app* app) {
  // Callers must handle nullptr, as __seqfs_format_dir does by giving no path.
  if (!app || !app->conn.local_node) return nullptr;
  return app->conn.local_node->str_id;
}

// "fs/qelt/<node id>" in a new buffer; nullptr without memory or without a local node.
static char* __seqfs_format_dir(struct app* app) {
  const char* id = procfs_get_session_id(app);
  if (!id) return nullptr;
  char* buf = static_cast<char*>(kzalloc(SEQFS_PATH_BUF_SIZE, GFP_KERNEL));
  if (!buf) {
    qelt_info("failed to malloc buf");
    return nullptr;
  }
  scnprintf(buf, SEQFS_PATH_BUF_SIZE, "%s/%s", QELT_PROC_GENERAL_DIR, id);
  return buf;
}

void seqfs_create_entries(struct app* app) {
  char* path = __seqfs_format_dir(app);
  if (!path) return;
  // The app stored here is what proc_get_parent_data later returns for the tunables. Mode 0
  // selects proc's default directory permissions.
  struct proc_dir_entry* dir = proc_mkdir_data(path, 0, nullptr, app);
  if (!dir) {
    qelt_info("failed to create seqfs dir: %s", path);
    kfree(path);
    return;
  }
  for (const struct qelt_proc_file* f = qelt_proc_files; f->name[0]; f++) {
    // The app is passed as the entry's data and reaches the render function as the seq_file's
    // private data.
    if (!proc_create_single_data(f->name, S_IFREG | 0444, dir, f->show, app)) {
      qelt_info("failed to create read-only proc entry in %s: %s", path, f->name);
      kfree(path);
      return;
    }
  }
  for (const struct qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) {
    // The data slot holds the render function, which __seqfs_open casts back to the same type.
    // Mode 0664 lets the owner and group write and everyone read.
    if (!proc_create_data(f->name, S_IFREG | 0664, dir, &f->pops, reinterpret_cast<void*>(f->show))) {
      qelt_info("failed to create rw proc entry in %s: %s", path, f->name);
      break;
    }
  }
  kfree(path);
}

void seqfs_remove_entries(struct app* app) {
  // The path is built again from the node id, so this has to run while the local node is still set
  // and its id is the one used at creation; otherwise the directory is not found.
  char* path = __seqfs_format_dir(app);
  if (!path) return;
  remove_proc_subtree(path, nullptr);
  kfree(path);
}

int __seqfs_open(struct inode* inode, struct file* file) {
  // The cast has to match the type of `show` in qelt_proc_file_rw, because the pointer was stored
  // as a plain void*.
  auto show = reinterpret_cast<int (*)(struct seq_file*, void*)>(pde_data(inode));
  return single_open(file, show, proc_get_parent_data(inode));
}

// --- the write protocol ------------------------------------------------------------------------

struct app* seqfs_file_app(struct file* file) {
  return static_cast<struct app*>(proc_get_parent_data(file_inode(file)));
}

ssize_t seqfs_write_check(const char __user* buf, size_t len) {
  // A kernel thread has no user address space of its own to copy the buffer from.
  if (current->flags & PF_KTHREAD) return -EFAULT;
  if (!access_ok(buf, len)) return -EFAULT;
  return 0;
}

int seqfs_copy_text(char* kbuf, size_t limit, const char __user* buf, size_t len) {
  // The limit counts the newline that echo adds: with limit 7, "999999" plus newline fits, while
  // seven digits plus newline are refused. Text is never cut short to fit.
  if (len > limit) return -EFAULT;
  // Clears one byte more than can be copied, so the scanners and strlen always meet a terminator.
  memset(kbuf, 0, limit + 1);
  if (copy_from_user(kbuf, buf, len)) return -EFAULT;
  return 0;
}

// One decimal number after leading blanks, with a '-' only where negative is allowed; the value
// wraps as the kernel's conversion does.
static int __seqfs_scan(const char* text, bool is_signed, u64* out) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool neg = false;
  if (is_signed && *p == '-') {
    neg = true;
    p++;
  }
  // Without a digit here nothing is converted and *out keeps its old value. A leading '+' also
  // ends up here, as does '-' when unsigned.
  if (*p < '0' || *p > '9') return 0;
  u64 v = 0;
  // Stops at the first character that is not a digit, so "12abc" gives 12 and "0x10" gives 0.
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (u64)(*p - '0');
  *out = neg ? (u64)(-(s64)v) : v;
  return 1;
}

// The 64-bit result is narrowed to 32 bits: "4294967297" gives 1, and "-5" stays -5.
int seqfs_scan_int(const char* text, int* out) {
  u64 v;
  if (!__seqfs_scan(text, true, &v)) return 0;
  *out = (int)(s64)v;
  return 1;
}

// Without sign handling "-1" converts nothing, so seqfs_get_uint answers it with -EINVAL.
int seqfs_scan_uint(const char* text, u32* out) {
  u64 v;
  if (!__seqfs_scan(text, false, &v)) return 0;
  *out = (u32)v;
  return 1;
}

// The longest limit of a numeric tunable.
#define SEQFS_MAX_LIMIT 63

int seqfs_get_int(const char __user* buf, size_t len, size_t limit, int* out) {
  // Sized for the largest limit, so callers must not pass a limit above SEQFS_MAX_LIMIT.
  char kbuf[SEQFS_MAX_LIMIT + 1];
  int err = seqfs_copy_text(kbuf, limit, buf, len);
  if (err) return err;
  // Text that was copied but holds no number is -EINVAL, which keeps it apart from the -EFAULT of
  // a length or copy failure.
  return seqfs_scan_int(kbuf, out) < 1 ? -EINVAL : 0;
}

int seqfs_get_uint(const char __user* buf, size_t len, size_t limit, u32* out) {
  char kbuf[SEQFS_MAX_LIMIT + 1];
  int err = seqfs_copy_text(kbuf, limit, buf, len);
  if (err) return err;
  return seqfs_scan_uint(kbuf, out) < 1 ? -EINVAL : 0;
}

bool seqfs_is_admin_code(struct app* app, const char* text) {
  const char* code = app->conn.cfg ? app->conn.cfg->admin_access_code : nullptr;
  // Without a configured code nothing matches; otherwise empty text would equal an empty code.
  if (!code || !code[0]) return false;
  // The XOR of the lengths is nonzero whenever they differ, so a mere prefix of the code fails
  // even though all its bytes match.
  const size_t n = strlen(text), m = strlen(code);
  // Every byte of text is compared, so the time says nothing about how much of the code matched.
  unsigned int diff = (unsigned int)(n ^ m);
  // Past the end of the code the text is compared with 0, which avoids reading beyond the code's
  // terminator.
  for (size_t i = 0; i < n; i++) diff |= (unsigned char)text[i] ^ (unsigned char)(i < m ? code[i] : 0);
  return diff == 0;
}
