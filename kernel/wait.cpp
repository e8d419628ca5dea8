// Wait queues.
#include "kernel/wait.h"

#include "kernel/errno.h"

// Keeps lists of sleeping tasks and wakes them through the callback stored in each entry. A
// sleeper queues its entry and sets its task state under the head's lock, then tests its
// condition, sleeps, and ends with finish_wait. __wake_up walks the list under the same lock, so
// it either finds the entry or ran before the sleeper's test, which then sees a condition set
// ahead of the wake-up.
void __init_waitqueue_head(struct wait_queue_head* wq_head, const char*) {
  spin_lock_init(&wq_head->lock);
  INIT_LIST_HEAD(&wq_head->head);
}

int default_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int, void*) {
  return wake_up_state(static_cast<struct task_struct*>(wq_entry->private_), mode);
}

int autoremove_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int sync, void* key) {
  int ret = default_wake_function(wq_entry, mode, sync, key);
  // Unlinked only when the wake-up took effect; otherwise the entry stays queued for a later one.
  if (ret) list_del_init(&wq_entry->entry);
  return ret;
}

int woken_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int sync, void* key) {
  // Set whatever the wake below returns, so the sleeper can tell that a wake-up came.
  wq_entry->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(wq_entry, mode, sync, key);
}

void init_wait_entry(struct wait_queue_entry* wq_entry, int flags) {
  wq_entry->flags = (unsigned int)flags;
  wq_entry->private_ = current;
  wq_entry->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

// An entry's flags are read by wakers under the queue lock, so they change only under it.
void add_wait_queue(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry) {
  spin_lock(&wq_head->lock);
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  list_add(&wq_entry->entry, &wq_head->head);
  spin_unlock(&wq_head->lock);
}

void add_wait_queue_exclusive(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry) {
  spin_lock(&wq_head->lock);
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  // Exclusive entries go to the tail and the others to the front, so a walk that stops early has
  // already passed the others.
  list_add_tail(&wq_entry->entry, &wq_head->head);
  spin_unlock(&wq_head->lock);
}

void remove_wait_queue(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry) {
  spin_lock(&wq_head->lock);
  list_del_init(&wq_entry->entry);
  spin_unlock(&wq_head->lock);
}

void prepare_to_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state) {
  spin_lock(&wq_head->lock);
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  // A wait loop calls this on each pass, and an entry still queued must not be linked twice.
  if (list_empty(&wq_entry->entry)) list_add(&wq_entry->entry, &wq_head->head);
  set_current_state((unsigned int)state);
  spin_unlock(&wq_head->lock);
}

bool prepare_to_wait_exclusive(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state) {
  bool was_empty = false;
  spin_lock(&wq_head->lock);
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  if (list_empty(&wq_entry->entry)) {
    // Read before linking; an entry that was already queued gives false.
    was_empty = list_empty(&wq_head->head);
    list_add_tail(&wq_entry->entry, &wq_head->head);
  }
  set_current_state((unsigned int)state);
  spin_unlock(&wq_head->lock);
  return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state) {
  long ret = 0;
  spin_lock(&wq_head->lock);
  if (signal_pending_state((unsigned int)state, current)) {
    // The wait ends on a signal: take the entry out so no wake-up is spent on it.
    list_del_init(&wq_entry->entry);
    ret = -ERESTARTSYS;
  } else {
    if (list_empty(&wq_entry->entry)) {
      if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
        list_add_tail(&wq_entry->entry, &wq_head->head);
      else
        list_add(&wq_entry->entry, &wq_head->head);
    }
    set_current_state((unsigned int)state);
  }
  spin_unlock(&wq_head->lock);
  return ret;
}

void finish_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry) {
  __set_current_state(TASK_RUNNING);
  spin_lock(&wq_head->lock);
  // The waker may have unlinked the entry already. The lock is taken even then, so that a waker is
  // done with an entry on the caller's stack before it goes away.
  if (!list_empty(&wq_entry->entry)) list_del_init(&wq_entry->entry);
  spin_unlock(&wq_head->lock);
}

void __wake_up(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive, void* key) {
  spin_lock(&wq_head->lock);
  struct list_head *pos, *n;
  // The callback may unlink curr, so the next position is saved first.
  list_for_each_safe(pos, n, &wq_head->head) {
    struct wait_queue_entry* curr = list_entry(pos, struct wait_queue_entry, entry);
    unsigned int flags = curr->flags;
    int ret = curr->func(curr, mode, 0, key);
    if (ret < 0) break;
    // From 1, the first exclusive waiter woken brings the count to 0 and ends the walk. From 0 it
    // runs to -1, -2 and on, so the walk does not stop here. A callback that returns 0 uses up
    // nothing.
    if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
  spin_unlock(&wq_head->lock);
}

bool waitqueue_active(struct wait_queue_head* wq_head) {
  spin_lock(&wq_head->lock);
  bool active = !list_empty(&wq_head->head);
  spin_unlock(&wq_head->lock);
  return active;
}
