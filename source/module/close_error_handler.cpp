// The close-error handler: the queue of failed closes and the thread that resends them. Only a
// communication error keeps a close queued; its age and its count of resends both bound it.
#include "source/module/close_error_handler.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Compared with what qelt_ops_reqresp_closefile_ex returns for a resend. Any other status, success
// or a refusal alike, ends the record.
#define CLOSE_EH_STATUS_COMM 3

// Sets up an empty queue and names close_error_handler_run as the thread's body. Records added
// before that body runs wait in the list.
struct close_error_handler* close_error_handler_construct(struct app* app) {
  struct close_error_handler* h = (struct close_error_handler*)os_kzalloc(sizeof(*h));
  os_thread_init(&h->thread, "qelt_close_eh", close_error_handler_run);
  h->app = app;
  plist_init(&h->close_entries);
  mutex_init(&h->queue_mutex);
  return h;
}

// Takes null. The list is walked without queue_mutex, so the thread must have ended and nobody may
// still be adding records.
void close_error_handler_destruct(struct close_error_handler* handler) {
  if (!handler) return;
  // The thread freed every record when it ended; a handler never started still owns them.
  plist_for_each(n, &handler->close_entries) close_error_handler_free_close_entry((struct close_entry*)n->data);
  plist_uninit(&handler->close_entries);
  os_thread_uninit(&handler->thread);
  kfree(handler);
}

// Frees the record and what it owns, but not its list node, which the caller must remove as well.
// The event is released only when has_event says that the record took one over.
void close_error_handler_free_close_entry(struct close_entry* ce) {
  qelt_entry_info_copy_free(&ce->entry);
  if (ce->has_event) file_event_uninit(&ce->event);
  kfree((void*)ce->s3.s3_key);
  kfree(ce->fh_id);
  kfree(ce);
}

// The S3 fields by name, without the key text (padding and layout stay the compiler's own).
static void close_entry_copy_s3(struct s3info* dst, const struct s3info* src) {
  // s3_key is left untouched in dst, and each caller sets it afterwards: the add path stores a
  // duplicate, the rebuild path lends the record's own pointer.
  dst->default_bid = src->default_bid;
  dst->backup_bid = src->backup_bid;
  dst->default_state = src->default_state;
  dst->second_state = src->second_state;
  dst->s3_seek_mode = src->s3_seek_mode;
  dst->link_id = src->link_id;
  dst->strip_size = src->strip_size;
  memcpy(dst->s3_etag, src->s3_etag, sizeof(dst->s3_etag));
  // Ends the copied tag with a zero whatever the source held, so it can be read as a string.
  dst->s3_etag[sizeof(dst->s3_etag) - 1] = 0;
}

// The entry's ids come from the metadata servers and its name from the user: log lines show
// them escaped.
struct close_entry_shown {
  char peid[STR_LIB_ESCAPE_LEN];
  char eid[STR_LIB_ESCAPE_LEN];
  char name[STR_LIB_ESCAPE_LEN];
};

static void close_entry_show(const struct close_entry* ce, struct close_entry_shown* shown) {
  str_lib_escape(ce->entry.peid, shown->peid, sizeof(shown->peid));
  str_lib_escape(ce->entry.eid, shown->eid, sizeof(shown->eid));
  str_lib_escape(ce->entry.name, shown->name, sizeof(shown->name));
}

// Snapshots all that a later resend needs, because the remote_io_info and the flags it points to
// belong to the caller and may be gone by then. Missing pointers get defaults: an empty fh_id, a
// clear append_locked, REMOTE_IO_NO_WRITE_IDX.
void close_error_handler_entry_add(struct close_error_handler* handler, const struct entry_info* ei,
                                   const struct remote_io_info* rio, struct file_event* ev) {
  struct close_entry* ce = (struct close_entry*)os_kzalloc(sizeof(*ce));
  qelt_entry_info_copy(&ce->entry, ei);
  ce->fh_id = str_cpy_dup(rio->fh_id ? rio->fh_id : "");
  ce->access_flags = rio->access_flags;
  ce->append_locked = rio->append_locked ? *rio->append_locked : 0;
  ce->max_written_idx = rio->max_written_idx ? *rio->max_written_idx : REMOTE_IO_NO_WRITE_IDX;
  // The key is the record's own copy.
  close_entry_copy_s3(&ce->s3, &rio->s3);
  ce->s3.s3_key = rio->s3.s3_key ? str_cpy_dup(rio->s3.s3_key) : nullptr;
  ce->retry_count = 0;
  ktime_get_ts64(&ce->added_at);
  if (ev) {
    // This is a plain struct copy, so from here on the caller must not release the buffers of ev.
    ce->event = *ev;  // the buffers move with the record
    ce->has_event = true;
  }
  mutex_lock(&handler->queue_mutex);
  plist_add_tail(&handler->close_entries, ce);
  // The texts are read while the mutex is still held: once it is dropped, the thread may resend
  // this record and free it.
  struct close_entry_shown shown;
  close_entry_show(ce, &shown);
  qelt_info("pending to close file, peid: %s, eid: %s, file: %s", shown.peid, shown.eid, shown.name);
  mutex_unlock(&handler->queue_mutex);
}

// The count includes a record whose resend is under way, as it stays linked until its result is
// known.
u64 close_error_handler_get_close_error_length(struct close_error_handler* handler) {
  mutex_lock(&handler->queue_mutex);
  u64 count = handler->close_entries.count;
  mutex_unlock(&handler->queue_mutex);
  return count;
}

// The window is six times the configured seconds, in milliseconds: 600 gives 3600000, one hour.
// The product is formed in 64 bits and cannot wrap; from 715828 seconds up the cap applies. Zero
// gives a window of 0, so a record is dropped after its first resend.
u64 close_error_handler_window_ms(u32 conn_rw_retry_sec) {
  u64 ms = (u64)conn_rw_retry_sec * 6000u;
  return ms > CLOSE_EH_WINDOW_MAX_MS ? CLOSE_EH_WINDOW_MAX_MS : ms;
}

static u64 close_entry_age_ms(const struct close_entry* ce) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative and corrects the seconds: 1 s and -500000000 ns make 1000
  // - 500 = 500 ms.
  s64 ms = (now.tv_sec - ce->added_at.tv_sec) * 1000 + (now.tv_nsec - ce->added_at.tv_nsec) / 1000000;
  return ms < 0 ? 0 : (u64)ms;
}

// The result borrows from the record: fh_id, the S3 key and the two pointers lead into ce. What
// the close call writes through them is therefore kept for the next resend, and rio must not
// outlive ce.
static void close_entry_rebuild_io_info(struct close_error_handler* h, struct close_entry* ce,
                                        struct remote_io_info* rio) {
  memset(rio, 0, sizeof(*rio));
  rio->app = h->app;
  rio->fh_id = ce->fh_id;
  rio->access_flags = ce->access_flags;
  rio->append_locked = &ce->append_locked;
  rio->max_written_idx = &ce->max_written_idx;
  close_entry_copy_s3(&rio->s3, &ce->s3);
  rio->s3.s3_key = ce->s3.s3_key;
}

// One pass over the queue; only this thread removes records.
static void close_error_handler_pass(struct close_error_handler* h, u64 window_ms) {
  mutex_lock(&h->queue_mutex);
  struct plist_node* n = h->close_entries.head;
  while (n) {
    struct close_entry* ce = (struct close_entry*)n->data;
    struct remote_io_info rio;
    close_entry_rebuild_io_info(h, ce, &rio);
    // The mutex is dropped for the request, so that closes can be queued while it waits on the
    // network. Node n stays valid meanwhile because adding only appends.
    mutex_unlock(&h->queue_mutex);
    int st = qelt_ops_reqresp_closefile_ex(&ce->entry, &rio, false, ce->has_event ? &ce->event : nullptr);
    mutex_lock(&h->queue_mutex);
    // Read after the mutex is taken again, so a record appended during the request is still
    // reached in this pass, and before n can be removed below.
    struct plist_node* next = n->next;
    // The count is tested before it grows: the 60th failed resend finds 59 and raises it to 60,
    // the 61st finds 60 and the record is dropped.
    if (st == CLOSE_EH_STATUS_COMM && close_entry_age_ms(ce) < window_ms &&
        ce->retry_count.load() <= CLOSE_EH_MAX_RETRIES) {
      ce->retry_count.fetch_add(1);
    } else {
      struct close_entry_shown shown;
      close_entry_show(ce, &shown);
      qelt_info("close file from close_error_handler_queue, peid: %s, eid: %s, file: %s, retry_counts: %lld",
                shown.peid, shown.eid, shown.name, (long long)ce->retry_count.load());
      // The node points to freed memory until the next line unlinks it; holding the mutex over
      // both keeps others from seeing that.
      close_error_handler_free_close_entry(ce);
      plist_remove_node(&h->close_entries, n);
    }
    n = next;
  }
  mutex_unlock(&h->queue_mutex);
}

// Waits first, then makes a pass, so a new record is not resent at once. A wait that ends early
// without a stop request also leads to a pass.
void close_error_handler_loop(struct close_error_handler* h, u64 window_ms) {
  struct os_thread* t = &h->thread;
  for (;;) {
    mutex_lock(&t->mutex);
    // Checked before the wait as well: a stop requested during a pass would otherwise go unnoticed
    // until the wait ended.
    if (t->terminate_requested) {
      mutex_unlock(&t->mutex);
      break;
    }
    os_condition_timed_wait_singal(&t->terminate_cond, &t->mutex, OS_CONDITION_INTERRUPTIBLE, CLOSE_EH_PERIOD_TICKS);
    bool stop = t->terminate_requested;
    mutex_unlock(&t->mutex);
    if (stop) break;
    close_error_handler_pass(h, window_ms);
  }
}

void close_error_handler_run(struct os_thread* thread) {
  // The cast relies on thread being the first member of the handler.
  struct close_error_handler* h = (struct close_error_handler*)thread;
  qelt_debug("close eh run");
  const struct cfg* cfg = h->app ? h->app->conn.cfg : nullptr;
  // Worked out once, so a later change of the setting has no effect on a running thread. Without a
  // config, 600 seconds stand in.
  u64 window_ms = close_error_handler_window_ms(cfg ? cfg->conn_rw_retry_sec : 600);
  qelt_info("close eh start");
  close_error_handler_loop(h, window_ms);
  mutex_lock(&h->queue_mutex);
  // Records still queued at the stop are freed without another resend.
  while (h->close_entries.head) {
    close_error_handler_free_close_entry((struct close_entry*)h->close_entries.head->data);
    plist_remove_node(&h->close_entries, h->close_entries.head);
  }
  mutex_unlock(&h->queue_mutex);
  qelt_info("close eh exit");
  qelt_debug("close eh end");
}
