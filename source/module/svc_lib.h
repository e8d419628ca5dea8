// What the quota, QoS and SLA services share: the loop of their threads (wait, run one round,
// wait what the round asks, until the stop request; a wait ends early on the stop request or on
// a kick) and the growing text buffer of their /proc rows.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct os_thread;

// One round; returns the next wait in milliseconds (0 is taken as 1000).
typedef u32 (*svc_cycle_fn)(void* arg);
void svc_thread_loop(struct os_thread* thread, u32 first_wait_ms, svc_cycle_fn cycle, void* arg);
// Ends the thread's current wait (one exclusive waiter, woken under the thread's mutex so that a
// kick is never lost between the stop test and the sleep).
void svc_thread_kick(struct os_thread* thread);

// Writes rows into a kmalloc'ed buffer of 65536 bytes, doubled (info "buff is small and realloc
// buff size %d") and written again whenever fewer than 4096 bytes would remain free. render
// appends with svc_rows_printf. The caller frees the text.
struct svc_rows {
  char* buf;
  size_t size;
  size_t len;
  bool short_of_room;
};
typedef void (*svc_rows_fn)(void* ctx, struct svc_rows* rows);
char* svc_rows_render(svc_rows_fn render, void* ctx);
void svc_rows_printf(struct svc_rows* rows, const char* fmt, ...) __printf(2, 3);
