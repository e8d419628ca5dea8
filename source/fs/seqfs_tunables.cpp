// The read/write tunables of a mount's /proc directory: each renders its run-time value and
// takes one write that follows the write protocol (admin gate, length limit, one conversion,
// range check, store). Settings are single words; their users read them at their next use.
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/fs/inode_ops.h"
#include "source/fs/pcc_mgr.h"
#include "source/fs/seqfs_entries.h"
#include "source/fs/shrink.h"
#include "source/module/close_error_handler.h"
#include "source/os/log.h"

// Renders and changes the run-time settings kept in a mount's app. A write arrives through a
// wrapper generated at the end, which checks the buffer and hands the app to a procfs_write
// function; that one converts the text, checks or clamps the value and stores it with WRITE_ONCE,
// to pair with the READ_ONCE of the render functions. The gate below returns -1 from whichever
// function uses it, so it guards reads as well as writes. The admin flag it tests is set by
// procfs_write_enable_admin, so that write comes first for gated entries. Client cache entries act
// on pcc_mgr instead, which may be null.
#define SEQFS_ADMIN_GATE(app)                \
  do {                                       \
    if (!READ_ONCE((app)->admin)) return -1; \
  } while (0)

// A user's text as a log line may show it.
#define SEQFS_LOG_TEXT(text) str_lib_escape((text), __esc, sizeof(__esc))

// --- log_level -----------------------------------------------------------------------------------

#define SEQFS_LOG_LEVEL_USAGE                                                                        \
  "Usage: echo level > log_level\nlevel: 0 TRACE_NULL; 1 TRACE_ERROR; 2 TRACE_ERROR|TRACE_WARN ; 3 " \
  "TRACE_ERROR|TRACE_WARN|TRACE_INFO; 4 TRACE_ERROR|TRACE_WARN|TRACE_INFO|TRACE_DEBUG ; 5 TRACE_ALL\n"
// The modes combine as two bits: 1 turns writes off, 2 turns reads off, and 3 is both.
#define SEQFS_RDMA_MODE_USAGE \
  "Usage: echo mode > rdma_mode\nmode: 0 ENABLE_ALL; 1 DISABLE_WRITE; 2 DISABLE_READ; 3 DISABLE_WRITE|DISABLE_READ"

// The app is unused because the level is one variable for the whole module; each mount's entry
// shows and sets the same one.
int seqfs_read_log_levels(struct seq_file* m, struct app*) {
  seq_printf(m, "%d\n", qelt_trace_level.load());
  seq_printf(m, "%s\n", SEQFS_LOG_LEVEL_USAGE);
  return 0;
}

ssize_t procfs_write_log_levels(const char __user* buf, size_t len, struct app*) {
  int v;
  // Text without a number still fails with -EINVAL; it is a number outside 0 to 5 that is accepted
  // and ignored.
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  // Scripts take the whole length as success: a refused level is only logged.
  if (v < 0 || v > 5)
    qelt_err("invalid parameter");
  else
    qelt_trace_level = v;
  return (ssize_t)len;
}

// --- enable_aio ----------------------------------------------------------------------------------

int seqfs_read_enable_aio(struct seq_file* m, struct app* app) {
  seq_printf(m, "%u\n", (u32)READ_ONCE(app->aio));
  return 0;
}

ssize_t procfs_write_enable_aio(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  // The number is converted only to refuse bad text; v is not used afterwards.
  int err = seqfs_get_int(buf, len, 63, &v);
  if (err) return err;
  // Asynchronous I/O stays off whatever is written.
  qelt_info("set enable_aio: %u", (u32)READ_ONCE(app->aio));
  return (ssize_t)len;
}

// --- the seconds of the periodic work ------------------------------------------------------------

int seqfs_read_projquota_sync_sec(struct seq_file* m, struct app* app) {
  // In a render function the gate's -1 makes the read itself fail, so without admin mode not even
  // the current value is shown.
  SEQFS_ADMIN_GATE(app);
  // The first number is the run-time value, the second the one from the mount's configuration,
  // which a write here does not touch.
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->projquota_sync_sec), (int)app->conn.cfg->projquota_sync_sec);
  return 0;
}

ssize_t procfs_write_projquota_sync_sec(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 7, &v);
  if (err) return err;
  // Both ends are accepted: 1 and 60 pass, while 0 and 61 are refused and the old value stays.
  if (v < 1 || v > 60) {
    qelt_warn("projquota_sync_sec range (0, 60) invalidInput %d Defalt %d Now %d", v,
              (int)app->conn.cfg->projquota_sync_sec, (int)READ_ONCE(app->projquota_sync_sec));
    return -EINVAL;
  }
  // The cast cannot change the value, because the range check has already excluded negative
  // numbers.
  WRITE_ONCE(app->projquota_sync_sec, (u32)v);
  qelt_info("set projquota_sync_sec %d", v);
  return (ssize_t)len;
}

// The table lists this entry as osd_upd_stats_sec; only the functions carry the longer name.
int seqfs_read_sys_update_osd_states_secs(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d (default: %ds)\n", (int)READ_ONCE(app->osd_upd_stats_sec), (int)app->conn.cfg->osd_upd_stats_sec);
  return 0;
}

ssize_t procfs_write_sys_update_osd_states_secs(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  // Accepts one second up to one hour, both ends included.
  if (v < 1 || v > 3600) {
    qelt_warn("osd_upd_stats_sec Range (0, 3600) invalidInput %d Defalt %d Now %d", v,
              (int)app->conn.cfg->osd_upd_stats_sec, (int)READ_ONCE(app->osd_upd_stats_sec));
    return -EINVAL;
  }
  WRITE_ONCE(app->osd_upd_stats_sec, (u32)v);
  qelt_info("set osd_upd_stats_sec %d", v);
  return (ssize_t)len;
}

// The entry is called core_sync_timeout_sec in /proc, while the log lines below say
// loop_sleep_time_secs.
int seqfs_read_loop_sleep_timeo(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->core_sync_timeout_sec),
             (int)app->conn.cfg->core_sync_timeout_sec);
  return 0;
}

ssize_t procfs_write_loop_sleep_timeo(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  // Checked before the store, so a refused number leaves the running value alone.
  if (v < 1 || v > 10) {
    qelt_warn("invalid parameter, valid loop_sleep_time_secs range is [1, 10]");
    return -EINVAL;
  }
  WRITE_ONCE(app->core_sync_timeout_sec, (u32)v);
  qelt_info("set loop_sleep_time_secs %d", v);
  return (ssize_t)len;
}

// --- switches stored as value != 0 ---------------------------------------------------------------

// Steps 3 to 7 of a switch: the value read with "%d", stored as value != 0, the info line naming
// the switch.
static ssize_t __seqfs_write_switch(const char __user* buf, size_t len, size_t limit, bool* field, const char* name) {
  int v;
  int err = seqfs_get_int(buf, len, limit, &v);
  // On a refused write the switch keeps its state and nothing is logged.
  if (err) return err;
  // Any nonzero number turns the switch on: "2" and "-1" both store true. The log line shows the
  // stored 0 or 1, not the number typed.
  WRITE_ONCE(*field, v != 0);
  qelt_info("set %s %d", name, (int)(v != 0));
  return (ssize_t)len;
}

int seqfs_read_enable_local_sla(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->local_sla), (int)app->conn.cfg->enable_local_sla);
  return 0;
}
// There is no admin gate here, so the file mode decides who may write.
ssize_t procfs_write_enable_local_sla(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_switch(buf, len, 7, &app->local_sla, "enable_local_sla");
}

int seqfs_read_enable_esxi_nfs(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->esxi_nfs), (int)app->conn.cfg->enable_esxi_nfs);
  return 0;
}
// Gated for reading and for writing, unlike enable_local_sla above.
ssize_t procfs_write_enable_esxi_nfs(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  return __seqfs_write_switch(buf, len, 7, &app->esxi_nfs, "enable_esxi_nfs");
}

int seqfs_read_enable_remote_fsync(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d\n", (int)READ_ONCE(app->remote_fsync));
  return 0;
}
// Takes up to 15 bytes where most switches take 7; only the accepted text length differs, not the
// meaning.
ssize_t procfs_write_enable_remote_fsync(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  return __seqfs_write_switch(buf, len, 15, &app->remote_fsync, "enable_remote_fsync");
}

int seqfs_read_enable_ro_open(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->ro_open));
  return 0;
}
// This sets the mount-wide switch, whereas qelt_ops_dump_inode_info tests a flag kept with the
// open file.
ssize_t procfs_write_enable_ro_open(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_switch(buf, len, 15, &app->ro_open, "enable_ro_open");
}

int seqfs_read_enable_single_mode(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->single_mode));
  return 0;
}
// The value can be read without admin mode, but changing it needs the gate.
ssize_t procfs_write_enable_single_mode(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  return __seqfs_write_switch(buf, len, 7, &app->single_mode, "enable_single_mode");
}

int seqfs_read_enable_symlink_cache(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->symlink_cache));
  return 0;
}
// As with single_mode, only the write is gated.
ssize_t procfs_write_enable_symlink_cache(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  return __seqfs_write_switch(buf, len, 7, &app->symlink_cache, "enable_symlink_cache");
}

int seqfs_read_enable_hardlink_as_symlink(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->hardlink_as_symlink));
  return 0;
}
// Neither the read nor the write asks for admin mode.
ssize_t procfs_write_enable_hardlink_as_symlink(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_switch(buf, len, 7, &app->hardlink_as_symlink, "enable_hardlink_as_symlink");
}

int seqfs_read_enable_max_page_cache_hardlimit(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->page_cache_hardlimit));
  return 0;
}
// Stores only the flag; the limit in gigabytes has its own entry, max_page_cache_gbytes.
ssize_t procfs_write_enable_max_page_cache_hardlimit(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_switch(buf, len, 7, &app->page_cache_hardlimit, "enable_max_page_cache_hardlimit");
}

// --- switches that only turn on ------------------------------------------------------------------

int seqfs_read_enable_qos(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  // The default is printed as a fixed 1 because this switch has no value in the configuration to
  // quote here.
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->qos_enabled), 1);
  return 0;
}
ssize_t procfs_write_enable_qos(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 7, &v);
  if (err) return err;
  // The switch goes off only when the QoS manager ends; a write can only turn it back on.
  WRITE_ONCE(app->qos_enabled, true);
  // Logs the number typed, not the stored state: after "0" the line says 0 although the switch is
  // on.
  qelt_info("set enable_qos %d", v);
  return (ssize_t)len;
}

int seqfs_read_enable_projquota(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d (default: %d)\n", (int)READ_ONCE(app->projquota_enabled), 1);
  return 0;
}
ssize_t procfs_write_enable_projquota(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 7, &v);
  if (err) return err;
  // Stores true whatever number was given, as enable_qos does; text without a number was refused
  // above and stores nothing.
  WRITE_ONCE(app->projquota_enabled, true);
  qelt_info("set enable_projquota %d", v);
  return (ssize_t)len;
}

// --- benchmark and admin modes -------------------------------------------------------------------

int seqfs_read_enable_benchmark(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%d (default: 0) 1 means that stor will not r/w local fs and network will be tested\n",
             (int)READ_ONCE(app->benchmark));
  return 0;
}

// Every refusal is -1. The access code turns the mode on, "0" turns it off.
ssize_t procfs_write_enable_benchmark(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  char kbuf[8 + 1];
  // The copy error is folded into -1, so a caller cannot tell an over-long text from a wrong one.
  if (seqfs_copy_text(kbuf, 8, buf, len)) return -1;
  // Drops the newline that echo adds and any blanks around the text, so n counts only the
  // characters that matter below.
  char* text = strim(kbuf);
  const int n = (int)strlen(text);
  char __esc[STR_LIB_ESCAPE_LEN];
  bool on;
  // A single character is handled before the access code is compared, so it can only mean "off" or
  // be refused.
  if (n == 1) {
    qelt_debug("para: len: %d", n);
    int v;
    if (!seqfs_scan_int(text, &v)) {
      qelt_warn("invalid para: %s only 0 can disable benchmark", SEQFS_LOG_TEXT(text));
      return -1;
    }
    // Digits 1 to 9 are refused without a log line; turning the mode on takes the access code.
    if (v != 0) return -1;
    on = false;
  } else if (seqfs_is_admin_code(app, text)) {
    // The code itself is never logged; only its length.
    qelt_debug("para: len: %d", n);
    on = true;
  } else if (n == 4) {
    // Text of this length that did not match the code is refused with only its length logged;
    // other lengths have their escaped text logged.
    qelt_debug("para: len: %d", n);
    return -1;
  } else {
    qelt_warn("invalid data: %s len: %d", SEQFS_LOG_TEXT(text), n);
    return -1;
  }
  // Reached only when `on` has been decided, since every refusal has returned by now and left the
  // mode unchanged.
  WRITE_ONCE(app->benchmark, on);
  if (on) qelt_warn("benchmark mode is on: data written through this mount is no longer stored");
  qelt_info("benchmark %s", on ? "enabled, stor will not r/w local fs" : "disabled");
  return (ssize_t)len;
}

int seqfs_read_enable_admin(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->admin));
  return 0;
}

// This entry has no gate because it is what opens the gate for the others. Text that does not
// match the code turns admin mode off, and the write still returns its full length, so the result
// shows only when the entry is read back or in the log.
ssize_t procfs_write_enable_admin(const char __user* buf, size_t len, struct app* app) {
  char kbuf[15 + 1];
  int err = seqfs_copy_text(kbuf, 15, buf, len);
  if (err) return err;
  char* text = strim(kbuf);
  const bool admin = seqfs_is_admin_code(app, text);
  // Wipes the typed code from the stack, using the variant that the compiler may not drop. `text`
  // points into kbuf, so it must not be used after this.
  memzero_explicit(kbuf, sizeof(kbuf));
  WRITE_ONCE(app->admin, admin);
  qelt_info("set enable_admin %d", (int)admin);
  return (ssize_t)len;
}

// --- message dump --------------------------------------------------------------------------------

int seqfs_read_enable_dump_msg(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)app->conn.dump_msg.load());
  return 0;
}

// A positive value dumps every exchange for that many seconds (at most 30) while the writer
// sleeps; any accepted write leaves the dump off, ending another writer's dump early.
ssize_t procfs_write_enable_dump_msg(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 7, &v);
  if (err) return err;
  // compare_exchange_strong needs a variable for the expected value and overwrites it when the
  // exchange fails.
  bool off = false;
  // Only the writer that switches the dump from off to on goes to sleep. If a dump is already
  // running, a positive value skips the sleep and goes straight to the store that ends it.
  if (v > 0 && app->conn.dump_msg.compare_exchange_strong(off, true)) {
    // 5 sleeps for 5000 ms, while 100 is cut to 30 and sleeps for 30000 ms. A signal ends the
    // sleep early, and the dump is still turned off below.
    msleep_interruptible((unsigned int)(v < 30 ? v : 30) * 1000);
    qelt_info("set enable_dump_msg once");
  }
  app->conn.dump_msg.store(false);
  return (ssize_t)len;
}

// --- client cache --------------------------------------------------------------------------------

// The registered directory as the cache views show it.
static void __seqfs_show_cache(struct seq_file* m, struct app* app, struct pcc_dump* d) {
  *d = {};
  // Without a manager the struct stays zeroed, so the path prints as blank and the sizes as 0. A
  // path that was filled in belongs to the caller, who frees it with kfree.
  if (app->pcc_mgr) pcc_mgr_dump_stat(app->pcc_mgr, d);
  // This word comes from the mount's configuration, not from the manager's dump.
  seq_printf(m, "cache: %s\n", app->conn.cfg->enable_pcc ? "enable" : "disable");
  seq_printf(m, "cache path: %s\n", d->path ? d->path : "");
}

int seqfs_read_pcc_register(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  struct pcc_dump d;
  __seqfs_show_cache(m, app, &d);
  char avail[32], total[32];
  // With a block size of 1 the count is taken as bytes, shown in binary units: 1048576 prints as
  // 1.00 MiB.
  string_get_size(d.avail_bytes, 1, STRING_UNITS_2, avail, sizeof(avail));
  string_get_size(d.total_bytes, 1, STRING_UNITS_2, total, sizeof(total));
  seq_printf(m, "cache avail/total: %s / %s\n", avail, total);
  // With no registered path this is kfree(nullptr), which does nothing.
  kfree(d.path);
  return 0;
}

ssize_t procfs_write_pcc_register(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  char kbuf[63 + 1];
  int err = seqfs_copy_text(kbuf, 63, buf, len);
  if (err) return err;
  char path[63 + 1];
  // Takes the first word only, which also drops echo's newline; a path containing a blank is cut
  // there. The width 63 leaves room for the terminator in path, and blank input gives -EINVAL.
  if (sscanf(kbuf, "%63s", path) < 1) return -EINVAL;
  // SEQFS_LOG_TEXT writes into a local of exactly this name, so each function using the macro has
  // to declare it.
  char __esc[STR_LIB_ESCAPE_LEN];
  qelt_info("set client_cache_register path: %s", SEQFS_LOG_TEXT(path));
  // A missing manager and a registration it refuses give the same -EFAULT.
  if (!app->pcc_mgr || pcc_mgr_register(app->pcc_mgr, path)) return -EFAULT;
  return (ssize_t)len;
}

int seqfs_read_pcc_unregister(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  struct pcc_dump d;
  __seqfs_show_cache(m, app, &d);
  kfree(d.path);
  return 0;
}

ssize_t procfs_write_pcc_unregister(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  char kbuf[15 + 1];
  int err = seqfs_copy_text(kbuf, 15, buf, len);
  if (err) return err;
  char __esc[STR_LIB_ESCAPE_LEN];
  qelt_info("set client_cache_unregister path: %s", SEQFS_LOG_TEXT(kbuf));
  // A valid cache keeps its directory: it has to be disabled through enable_pcc before it can be
  // unregistered.
  if (app->pcc_mgr && pcc_mgr_cache_valid(app->pcc_mgr)) {
    qelt_warn("client cache is enabled, not allow to unregister it");
    return -EFAULT;
  }
  // Without a manager there is nothing to unregister, and the write still succeeds.
  if (app->pcc_mgr) pcc_mgr_unregister(app->pcc_mgr, kbuf);
  return (ssize_t)len;
}

int seqfs_read_enable_pcc(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  struct pcc_dump d;
  __seqfs_show_cache(m, app, &d);
  // The dump's path has to be freed here even though only the shared cache lines are printed.
  kfree(d.path);
  return 0;
}

ssize_t procfs_write_enable_pcc(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 7, &v);
  if (err) return err;
  // A cache without a registered directory cannot be made valid.
  if (v && (!app->pcc_mgr || !pcc_mgr_is_registered(app->pcc_mgr))) return -EFAULT;
  // The check above guarantees a manager for a nonzero value. For 0 the manager may be missing,
  // and then disabling is simply a success.
  if (v)
    pcc_mgr_enable_cache(app->pcc_mgr);
  else if (app->pcc_mgr)
    pcc_mgr_disable_cache(app->pcc_mgr);
  qelt_info("set client_cache_enable %s", v ? "enable" : "disable");
  return (ssize_t)len;
}

int seqfs_read_pcc_expire_secs(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  const int def = (int)app->conn.cfg->pcc_expire_secs;
  // Without a manager the configured default stands in for the current value.
  const int now = app->pcc_mgr ? (int)pcc_mgr_get_expire_secs(app->pcc_mgr) : def;
  seq_printf(m, "%d (default: %ds)\n", now, def);
  return 0;
}

ssize_t procfs_write_pcc_expire_secs(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  const int def = (int)app->conn.cfg->pcc_expire_secs;
  const int now = app->pcc_mgr ? (int)pcc_mgr_get_expire_secs(app->pcc_mgr) : def;
  // The bounds are 10 * 60 = 600 seconds and 7 * 24 * 3600 = 604800 seconds, both accepted.
  if (v < 600 || v > 604800) {
    qelt_warn("invalid parameter %d, valid range is (10min, 7day) default %d now %d", v, def, now);
    return -EINVAL;
  }
  // Tested after the range, so a bad number gets -EINVAL even when there is no manager.
  if (!app->pcc_mgr) return -EFAULT;
  pcc_mgr_set_expire_secs(app->pcc_mgr, (u32)v);
  qelt_info("set pcc_expire_secs %d", v);
  return (ssize_t)len;
}

int seqfs_read_pcc_purge(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  struct pcc_dump d;
  __seqfs_show_cache(m, app, &d);
  kfree(d.path);
  seq_puts(m, "\nwill support next\n");
  return 0;
}

ssize_t procfs_write_pcc_purge(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  int v;
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  return (ssize_t)len;
}

// --- close and cache times -----------------------------------------------------------------------

#define SEQFS_MAX_INTERVAL_MS 3600000

int seqfs_read_defer_close_interval_ms(struct seq_file* m, struct app* app) {
  seq_printf(m, "defer_close_interval_ms: %u, current_defer_close_files: %u\n", READ_ONCE(app->defer_close_interval_ms),
             (u32)READ_ONCE(app->current_defer_close_files));
  return 0;
}

ssize_t procfs_write_defer_close_interval_ms(const char __user* buf, size_t len, struct app* app) {
  u32 v;
  // Read as unsigned, so "-1" is refused with -EINVAL instead of wrapping to a huge interval.
  int err = seqfs_get_uint(buf, len, 15, &v);
  if (err) return err;
  // The upper bound of 3600000 ms is one hour; 0 is accepted.
  if (v > SEQFS_MAX_INTERVAL_MS) {
    qelt_warn("invalid parameter %u, valid range: 0~%lu sec, default %u msec", v, (unsigned long)SEQFS_MAX_INTERVAL_MS,
              app->conn.cfg->defer_close_interval_ms);
    return -EINVAL;
  }
  WRITE_ONCE(app->defer_close_interval_ms, v);
  // Derived from the interval and so stored with it: 1 and 99 set the flag, 0 and 100 clear it.
  // Code that changes the interval elsewhere has to keep the flag in step.
  WRITE_ONCE(app->short_defer_close, v >= 1 && v <= 99);
  qelt_info("set defer_close_interval_ms %u", v);
  return (ssize_t)len;
}

// Steps 3 to 7 of a cache time: any "%u" value, the info line naming it.
static ssize_t __seqfs_write_ms(const char __user* buf, size_t len, u32* field, const char* name) {
  u32 v;
  int err = seqfs_get_uint(buf, len, 15, &v);
  if (err) return err;
  // There is no upper bound here, so any 32-bit value is stored as given; callers that need a
  // range have to check it themselves.
  WRITE_ONCE(*field, v);
  qelt_info("set %s %u", name, v);
  return (ssize_t)len;
}

int seqfs_read_cache_page_valid_ms(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%u\n", READ_ONCE(app->cache_page_valid_ms));
  return 0;
}
// The gate runs before the shared helper, which has none of its own.
ssize_t procfs_write_cache_page_valid_ms(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  return __seqfs_write_ms(buf, len, &app->cache_page_valid_ms, "cache_page_valid_ms");
}

int seqfs_read_cache_dir_valid_ms(struct seq_file* m, struct app* app) {
  seq_printf(m, "%u\n", READ_ONCE(app->cache_dir_valid_ms));
  return 0;
}
// Open without admin mode, as is the read, although cache_page_valid_ms is gated both ways.
ssize_t procfs_write_cache_dir_valid_ms(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_ms(buf, len, &app->cache_dir_valid_ms, "cache_dir_valid_ms");
}

int seqfs_read_cache_file_valid_ms(struct seq_file* m, struct app* app) {
  seq_printf(m, "%u\n", READ_ONCE(app->cache_file_valid_ms));
  return 0;
}
// Goes through the same helper, so a refused write leaves the old time in place.
ssize_t procfs_write_cache_file_valid_ms(const char __user* buf, size_t len, struct app* app) {
  return __seqfs_write_ms(buf, len, &app->cache_file_valid_ms, "cache_file_valid_ms");
}

int seqfs_read_cache_inode_valid_ms(struct seq_file* m, struct app* app) {
  seq_printf(m, "%u\n", READ_ONCE(app->cache_inode_valid_ms));
  return 0;
}
ssize_t procfs_write_cache_inode_valid_ms(const char __user* buf, size_t len, struct app* app) {
  const ssize_t r = __seqfs_write_ms(buf, len, &app->cache_inode_valid_ms, "cache_inode_valid_ms");
  // Has to follow the store, so that it works from the new time. It also runs after a refused
  // write, when the time is unchanged, and r still carries the error.
  qelt_ops_host_neg_ms_sync(app);
  return r;
}

int seqfs_read_cache_readdir_valid_ms(struct seq_file* m, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  seq_printf(m, "%u\n", READ_ONCE(app->cache_readdir_valid_ms));
  return 0;
}

// A nonzero time turns the readdir entry cache on for this mount, 0 off again.
ssize_t procfs_write_cache_readdir_valid_ms(const char __user* buf, size_t len, struct app* app) {
  SEQFS_ADMIN_GATE(app);
  u32 v;
  int err = seqfs_get_uint(buf, len, 15, &v);
  if (err) return err;
  // Bounded to one hour, unlike the times stored through __seqfs_write_ms, which is why this one
  // has its own steps.
  if (v > SEQFS_MAX_INTERVAL_MS) {
    qelt_warn("invalid parameter %u, valid range: 0~%ld msec, default %u sec", v, (long)SEQFS_MAX_INTERVAL_MS,
              app->conn.cfg->cache_readdir_valid_ms);
    return -EINVAL;
  }
  WRITE_ONCE(app->cache_readdir_valid_ms, v);
  return (ssize_t)len;
}

// --- cache and close limits ----------------------------------------------------------------------

#define SEQFS_MIN_INODE_CACHE_COUNTS 4096u
#define SEQFS_MIN_DEFER_CLOSE_FILES 10000u
#define SEQFS_MAX_DEFER_CLOSE_FILES 100000000u

int seqfs_read_max_inode_cache_counts(struct seq_file* m, struct app* app) {
  // The limit belongs to the mount, while the current count is asked for without naming an app.
  seq_printf(m, "max_inode_cache_count: %u, current_inode_cache_counts: %llu\n",
             (u32)READ_ONCE(app->max_inode_cache_counts), (unsigned long long)qelt_inode_get_total_inodes());
  return 0;
}

ssize_t procfs_write_max_inode_cache_counts(const char __user* buf, size_t len, struct app* app) {
  int v;
  int err = seqfs_get_int(buf, len, 31, &v);
  if (err) return err;
  u32 n = (u32)v;
  // 0 is kept as a value of its own, and 1 to 4095 are raised to the minimum: 100 becomes 4096,
  // 5000 stays 5000.
  if (n >= 1 && n < SEQFS_MIN_INODE_CACHE_COUNTS) n = SEQFS_MIN_INODE_CACHE_COUNTS;
  // n is unsigned before it is widened, so "-1" is stored as 4294967295 and not as the largest
  // 64-bit number.
  WRITE_ONCE(app->max_inode_cache_counts, (u64)n);
  qelt_info("set max_inode_cache_counts %u and max_inode_cache_counts can be 0 or [%u, ~)", n,
            SEQFS_MIN_INODE_CACHE_COUNTS);
  return (ssize_t)len;
}

int seqfs_read_max_page_cache_gbytes(struct seq_file* m, struct app* app) {
  const u64 pages = READ_ONCE(app->current_page_cache_counts);
  char size[32];
  // The counter is in pages, taken here as 4096 bytes each: 262144 pages print as 1.00 GiB.
  string_get_size(pages * 4096, 1, STRING_UNITS_2, size, sizeof(size));
  seq_printf(m, "max_page_cache_gbytes: %uGiB, current_page_cache_counts: %llu (%s)\n",
             (unsigned int)READ_ONCE(app->max_page_cache_gbytes), (unsigned long long)pages, size);
  return 0;
}

ssize_t procfs_write_max_page_cache_gbytes(const char __user* buf, size_t len, struct app* app) {
  int v;
  int err = seqfs_get_int(buf, len, 31, &v);
  if (err) return err;
  // The cast through u32 stops a negative number from being sign-extended into the 64-bit field.
  WRITE_ONCE(app->max_page_cache_gbytes, (u64)(u32)v);
  qelt_info("set max_page_cache_gbytes: %u", (u32)v);
  return (ssize_t)len;
}

int seqfs_read_rdma_mode(struct seq_file* m, struct app* app) {
  seq_printf(m, "%d\n", (int)READ_ONCE(app->rdma_mode));
  // The usage text follows the value, so a script that wants the mode should read the first line
  // only.
  seq_printf(m, "%s\n", SEQFS_RDMA_MODE_USAGE);
  return 0;
}

ssize_t procfs_write_rdma_mode(const char __user* buf, size_t len, struct app* app) {
  int v;
  int err = seqfs_get_int(buf, len, 15, &v);
  if (err) return err;
  // As with log_level, a refused mode is only logged and the write still succeeds.
  if (v < 0 || v > 3) {
    qelt_err("invalid parameter, mode: 0 ENABLE_ALL; 1 DISABLE_WRITE; 2 DISABLE_READ; 3 DISABLE_WRITE|DISABLE_READ");
    return (ssize_t)len;
  }
  // Only 0 to 3 get here, so the stored value fits the two mode bits.
  WRITE_ONCE(app->rdma_mode, (u32)v);
  qelt_info("set rdma_mode: %u", (u32)v);
  return (ssize_t)len;
}

int seqfs_read_max_defer_close_files(struct seq_file* m, struct app* app) {
  const u64 failed =
      app->close_error_handler ? close_error_handler_get_close_error_length(app->close_error_handler) : 0;
  // The failed-close count shows 0 when the mount has no close error handler.
  seq_printf(m,
             "max_defer_close_files: %u, current_defer_close_files: %u, current_open_files: %u, "
             "close_error_handler_counts: %zu\n",
             (u32)READ_ONCE(app->max_defer_close_files), (u32)READ_ONCE(app->current_defer_close_files),
             (u32)READ_ONCE(app->current_open_files), (size_t)failed);
  return 0;
}

ssize_t procfs_write_max_defer_close_files(const char __user* buf, size_t len, struct app* app) {
  int v;
  int err = seqfs_get_int(buf, len, 31, &v);
  if (err) return err;
  u32 n = (u32)v;
  // 0 passes through unchanged, and 1 to 9999 are raised: 5000 becomes 10000.
  if (n >= 1 && n < SEQFS_MIN_DEFER_CLOSE_FILES) n = SEQFS_MIN_DEFER_CLOSE_FILES;
  // Values above the maximum are lowered rather than refused: 200000000 becomes 100000000, and so
  // does "-1", which has wrapped to 4294967295 by now.
  if (n > SEQFS_MAX_DEFER_CLOSE_FILES) n = SEQFS_MAX_DEFER_CLOSE_FILES;
  WRITE_ONCE(app->max_defer_close_files, (u64)n);
  qelt_info("set max_defer_close_files: %u and max_defer_close_files can be 0 or [%u, %u]", n,
            SEQFS_MIN_DEFER_CLOSE_FILES, SEQFS_MAX_DEFER_CLOSE_FILES);
  return (ssize_t)len;
}

// --- the wrappers of the table -------------------------------------------------------------------

#define SEQFS_DEFINE_TUNABLE(name) \
  SEQFS_DEFINE_SHOW(name)          \
  SEQFS_DEFINE_WRITE(name)

// Each line generates the __seqfs_read_ and __seqfs_write_ functions that a SEQFS_RW_ROW refers
// to. A new tunable therefore needs its declaration in the header, its row in the table and its
// line here, all under the same name.
SEQFS_DEFINE_TUNABLE(log_levels)
SEQFS_DEFINE_TUNABLE(enable_aio)
SEQFS_DEFINE_TUNABLE(projquota_sync_sec)
SEQFS_DEFINE_TUNABLE(sys_update_osd_states_secs)
SEQFS_DEFINE_TUNABLE(loop_sleep_timeo)
SEQFS_DEFINE_TUNABLE(enable_local_sla)
SEQFS_DEFINE_TUNABLE(enable_esxi_nfs)
SEQFS_DEFINE_TUNABLE(enable_benchmark)
SEQFS_DEFINE_TUNABLE(enable_qos)
SEQFS_DEFINE_TUNABLE(enable_projquota)
SEQFS_DEFINE_TUNABLE(pcc_register)
SEQFS_DEFINE_TUNABLE(pcc_unregister)
SEQFS_DEFINE_TUNABLE(enable_pcc)
SEQFS_DEFINE_TUNABLE(pcc_expire_secs)
SEQFS_DEFINE_TUNABLE(pcc_purge)
SEQFS_DEFINE_TUNABLE(enable_remote_fsync)
SEQFS_DEFINE_TUNABLE(enable_ro_open)
SEQFS_DEFINE_TUNABLE(enable_admin)
SEQFS_DEFINE_TUNABLE(enable_single_mode)
SEQFS_DEFINE_TUNABLE(enable_dump_msg)
SEQFS_DEFINE_TUNABLE(enable_symlink_cache)
SEQFS_DEFINE_TUNABLE(enable_hardlink_as_symlink)
SEQFS_DEFINE_TUNABLE(enable_max_page_cache_hardlimit)
SEQFS_DEFINE_TUNABLE(defer_close_interval_ms)
SEQFS_DEFINE_TUNABLE(cache_page_valid_ms)
SEQFS_DEFINE_TUNABLE(cache_dir_valid_ms)
SEQFS_DEFINE_TUNABLE(cache_file_valid_ms)
SEQFS_DEFINE_TUNABLE(cache_inode_valid_ms)
SEQFS_DEFINE_TUNABLE(cache_readdir_valid_ms)
SEQFS_DEFINE_TUNABLE(max_inode_cache_counts)
SEQFS_DEFINE_TUNABLE(max_page_cache_gbytes)
SEQFS_DEFINE_TUNABLE(rdma_mode)
SEQFS_DEFINE_TUNABLE(max_defer_close_files)
