// The services' thread loop and /proc rows buffer.
#include "source/module/svc_lib.h"

#include <cstdarg>

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_thread.h"

// A service's rounds run here until the stop request, and /proc text is rendered by starting over
// in a larger buffer. svc_rows_printf flags a shortage and svc_rows_render acts on it, so a render
// callback must be able to run repeatedly from the start.
void svc_thread_loop(struct os_thread* thread, u32 first_wait_ms, svc_cycle_fn cycle, void* arg) {
  u32 wait_ms = first_wait_ms;
  // A wait of 0 would sleep until the stop request and freeze the service.
  while (!os_thread_wait_self_terminate(thread, wait_ms ? wait_ms : 1000)) wait_ms = cycle(arg);
}

void svc_thread_kick(struct os_thread* thread) {
  mutex_lock(&thread->mutex);
  os_condition_wake_one(&thread->terminate_cond);
  mutex_unlock(&thread->mutex);
}

#define SVC_ROWS_FIRST 65536
#define SVC_ROWS_SPARE 4096

char* svc_rows_render(svc_rows_fn render, void* ctx) {
  size_t size = SVC_ROWS_FIRST;
  for (;;) {
    struct svc_rows rows = {static_cast<char*>(kmalloc(size, GFP_KERNEL)), size, 0, false};
    if (!rows.buf) return nullptr;
    rows.buf[0] = '\0';
    render(ctx, &rows);
    if (!rows.short_of_room) return rows.buf;
    kfree(rows.buf);
    size *= 2;
    qelt_info("buff is small and realloc buff size %d", (int)size);
  }
}

void svc_rows_printf(struct svc_rows* rows, const char* fmt, ...) {
  // Once flagged, further appends do nothing, so render needs no checks of its own.
  if (rows->short_of_room) return;
  va_list ap;
  va_start(ap, fmt);
  rows->len += (size_t)vscnprintf(rows->buf + rows->len, rows->size - rows->len, fmt, ap);
  va_end(ap);
  // At 65536 bytes the flag rises once len passes 61440. A truncated row fills the buffer and
  // raises it too, so no cut text is returned.
  if (rows->len + SVC_ROWS_SPARE > rows->size) rows->short_of_room = true;
}
