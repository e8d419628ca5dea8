// Timers: a callback run at a tick count, on the kernel's one timer thread. The thread sleeps on
// the kernel clock until the earliest expiry, so timers follow virtual time in tests and fire
// in expiry order (timers due at the same tick in the order they were armed).
#pragma once

#include "kernel/list.h"
#include "kernel/types.h"

struct timer_list {
  struct list_head entry;  // on the timer list while pending; next is null when not pending
  unsigned long expires;
  void (*function)(struct timer_list* timer);
  u32 flags;
};

#define TIMER_DEFERRABLE 0x00080000
#define TIMER_PINNED 0x00100000
#define TIMER_IRQSAFE 0x00200000

#define __TIMER_INITIALIZER(fn, fl) \
  { {nullptr, nullptr}, 0, (fn), (fl) }
#define DEFINE_TIMER(name, fn) struct timer_list name = __TIMER_INITIALIZER(fn, 0)

void timer_setup(struct timer_list* timer, void (*function)(struct timer_list*), unsigned int flags);
#define timer_setup_on_stack(timer, fn, flags) timer_setup(timer, fn, flags)
static inline void destroy_timer_on_stack(struct timer_list*) {}

// The structure that holds the timer, from the timer a callback receives.
#define from_timer(var, callback_timer, timer_fieldname) \
  container_of(callback_timer, __typeof__(*(var)), timer_fieldname)

bool timer_pending(const struct timer_list* timer);
// Arms the timer at timer->expires.
void add_timer(struct timer_list* timer);
// Arms (or re-arms) the timer at expires; 1 when it was pending before, 0 when not. A timer that
// was shut down stays off.
int mod_timer(struct timer_list* timer, unsigned long expires);
// Disarms the timer; 1 when it was pending. A callback already running may still be running.
int del_timer(struct timer_list* timer);
// del_timer, and waits until a running callback of the timer has returned.
int del_timer_sync(struct timer_list* timer);
// del_timer_sync, and the timer can no longer be armed (until timer_setup again).
int timer_shutdown_sync(struct timer_list* timer);
#define timer_delete(t) del_timer(t)
#define timer_delete_sync(t) del_timer_sync(t)
