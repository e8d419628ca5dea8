// The close-error handler of a mount: the "qelt_close_eh" thread that resends lazy closes which
// failed because the metadata server was unreachable, every 30000 ticks, for a bounded time and
// a bounded number of times.
#pragma once

#include <atomic>

#include "kernel/mutex.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/os/os_thread.h"

struct app;
struct remote_io_info;

#define CLOSE_EH_PERIOD_TICKS 30000
#define CLOSE_EH_MAX_RETRIES 59
// The window is kept below 2^32 ms, as the age it is compared with is counted in 32 bits.
#define CLOSE_EH_WINDOW_MAX_MS 0xffffffffull

struct close_entry {
  struct entry_info entry;  // texts owned
  char* fh_id;
  u32 access_flags;
  u8 append_locked;     // the handle's append-lock failure flag
  s64 max_written_idx;  // the handle's highest written stripe index
  std::atomic<s64> retry_count;
  struct timespec64 added_at;
  bool has_event;
  struct file_event event;  // owned once has_event is set
  struct s3info s3;         // s3.s3_key is an owned copy
};

struct close_error_handler {
  struct os_thread thread;  // first
  struct app* app;
  struct plist close_entries;  // struct close_entry*
  struct mutex queue_mutex;
};

struct close_error_handler* close_error_handler_construct(struct app* app);
void close_error_handler_destruct(struct close_error_handler* handler);
// Takes over the file event when one is given; the caller keeps everything else.
void close_error_handler_entry_add(struct close_error_handler* handler, const struct entry_info* ei,
                                   const struct remote_io_info* rio, struct file_event* ev);
u64 close_error_handler_get_close_error_length(struct close_error_handler* handler);

// The retry window in milliseconds for conn_rw_retry_sec.
u64 close_error_handler_window_ms(u32 conn_rw_retry_sec);
void close_error_handler_run(struct os_thread* thread);
void close_error_handler_loop(struct close_error_handler* handler, u64 window_ms);
void close_error_handler_free_close_entry(struct close_entry* ce);
