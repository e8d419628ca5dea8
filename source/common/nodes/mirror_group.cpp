// Write sequence numbers of a mirror group. The permit semaphore bounds the heap; every issue
// takes a ring entry when there is one, so heap plus ring never exceed the capacity.
#include "source/common/nodes/mirror_group.h"

#include <cstdint>

#include "kernel/slab.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Hands out ascending write sequence numbers for one pair of members and reports back which
// earlier numbers are finished. Acquire takes a permit, a reference and then the mutex, appends
// the new number to the in-flight heap and pops one finished number from the ring; release moves a
// number from heap to ring and returns permit and reference. Holders are tracked through slot
// pointers, which are rewritten whenever a heap entry moves. No number is issued until a base
// above zero has been set.
struct mirror_group* mirror_group_construct_from_osd_ids(u32 capacity, u16 master, u16 slave) {
  if (capacity == 0) return nullptr;
  struct mirror_group* group = (struct mirror_group*)os_kzalloc(sizeof(*group));
  group->master_osd = master;
  group->slave_osd = slave;
  group->capacity = capacity;
  sema_init(&group->sem, (int)capacity);
  group->inflight = (struct mirror_group_inflight*)os_kzalloc(sizeof(*group->inflight) * capacity);
  group->finished = (u64*)os_kzalloc(sizeof(*group->finished) * capacity);
  mutex_init(&group->mtx);
  refcount_set(&group->refcount, 1);
  return group;
}

void mirror_group_get(struct mirror_group* group) { refcount_inc(&group->refcount); }

void mirror_group_put(struct mirror_group* group) {
  if (!refcount_dec_and_test(&group->refcount)) return;
  mutex_destroy(&group->mtx);
  kfree(group->inflight);
  kfree(group->finished);
  kfree(group);
}

int mirror_group_acquire_sn(struct mirror_group* group, u64* finished, bool* has_finished, u64* seq,
                            mirror_group_slot* slot, bool may_wait) {
  // The permit comes before the mutex, so a caller that sleeps here blocks no release. Both early
  // returns leave before a reference is taken.
  if (may_wait) {
    if (down_killable(&group->sem)) return MIRROR_SN_KILLED;
  } else if (down_trylock(&group->sem)) {
    return MIRROR_SN_NO_PERMIT;
  }

  mirror_group_get(group);
  mutex_lock(&group->mtx);
  // Zero means no base is set yet; the permit and the reference just taken go back, so this
  // outcome needs no release call.
  if (group->next_seq == 0) {
    *seq = 0;
    *slot = nullptr;
    mutex_unlock(&group->mtx);
    up(&group->sem);
    mirror_group_put(group);
    return MIRROR_SN_NO_BASE;
  }

  // The new number is the largest, so appending keeps the heap ordered.
  u64 number = ++group->next_seq;
  struct mirror_group_inflight* entry = &group->inflight[group->inflight_size++];
  entry->slot = slot;
  entry->seq = number;
  *slot = entry;
  *seq = number;

  // The new entry is already in the heap, so the heap is not empty here. With base 10 the first
  // call issues 11, finds an empty ring and reports 10 as finished.
  u64 min_inflight = group->inflight[0].seq;
  if (group->finished_num) {
    u64 popped = group->finished[group->finished_head];
    group->finished_head = (group->finished_head + 1) % group->capacity;
    group->finished_num--;
    *finished = popped;
    *has_finished = true;
    u64 done = group->max_unfinish_seq_done;
    // If both the popped number and the highest reply value lie below every number in flight, one
    // report covers them all: popped 18, done 20 and a lowest in flight of 25 give 24.
    if (done && (done > popped ? done : popped) < min_inflight) {
      qelt_info("using min_inflight as seq_done. min_inflight: %llu, max_unfinish_seq_done: %llu, ack_seq: %llu",
                (unsigned long long)min_inflight, (unsigned long long)done, (unsigned long long)popped);
      *finished = min_inflight - 1;
      *has_finished = false;
      group->max_unfinish_seq_done = 0;
    }
  } else {
    *finished = min_inflight - 1;
    *has_finished = false;
  }
  mutex_unlock(&group->mtx);
  return MIRROR_SN_OK;
}

static void mirror_group_heap_swap(struct mirror_group* group, u32 a, u32 b) {
  struct mirror_group_inflight tmp = group->inflight[a];
  group->inflight[a] = group->inflight[b];
  group->inflight[b] = tmp;
  *group->inflight[a].slot = &group->inflight[a];
  *group->inflight[b].slot = &group->inflight[b];
}

// Lifts the entry to the root, pushing each ancestor one level down, which keeps the rest in
// order; index 5 goes by way of 2 to 0. The last entry then fills the root and sinks to its place.
static void mirror_group_heap_remove(struct mirror_group* group, u32 index) {
  while (index > 0) {
    u32 parent = (index - 1) / 2;
    mirror_group_heap_swap(group, index, parent);
    index = parent;
  }
  u32 last = --group->inflight_size;
  if (last == 0) return;
  group->inflight[0] = group->inflight[last];
  *group->inflight[0].slot = &group->inflight[0];
  u32 i = 0;
  for (;;) {
    u32 left = 2 * i + 1;
    if (left >= group->inflight_size) break;
    u32 right = left + 1;
    u32 child = left;
    if (right < group->inflight_size && group->inflight[right].seq < group->inflight[left].seq) child = right;
    if (!(group->inflight[child].seq < group->inflight[i].seq)) break;
    mirror_group_heap_swap(group, i, child);
    i = child;
  }
}

void mirror_group_release_sn(struct mirror_group* group, mirror_group_slot* slot, u64 reply_finished) {
  mutex_lock(&group->mtx);
  struct mirror_group_inflight* entry = slot ? *slot : nullptr;
  uintptr_t at = (uintptr_t)entry;
  // A null slot, or one already cleared by a release, gives address 0 and ends here too.
  if (at < (uintptr_t)&group->inflight[0]) {
    qelt_notice_once("slot < inflight[0]");
    mutex_unlock(&group->mtx);
    return;
  }
  if (at >= (uintptr_t)&group->inflight[group->inflight_size]) {
    qelt_notice_once("slot >= inflight[size]");
    mutex_unlock(&group->mtx);
    return;
  }
  // A slot outside the heap was not issued by this group: nothing is changed, no permit or
  // reference is given back for it.

  if (group->finished_num >= group->capacity) {
    qelt_err("this should never happen! too many finished seq nums");
    group->finished_head = (group->finished_head + 1) % group->capacity;
    group->finished_num--;
  }
  // The number must be read before the heap removal, which moves entries about under this pointer.
  group->finished[(group->finished_head + group->finished_num) % group->capacity] = entry->seq;
  group->finished_num++;
  if (reply_finished > group->max_unfinish_seq_done) group->max_unfinish_seq_done = reply_finished;

  mirror_group_heap_remove(group, (u32)(entry - group->inflight));
  *slot = nullptr;
  mutex_unlock(&group->mtx);
  // The reference goes last, since dropping it may free the group together with its semaphore.
  up(&group->sem);
  mirror_group_put(group);
}

void mirror_group_set_seq_no_base(struct mirror_group* group, u64 base) {
  mutex_lock(&group->mtx);
  // The base can only rise, so numbers already issued are not handed out again.
  if (base > group->next_seq) group->next_seq = base;
  mutex_unlock(&group->mtx);
}
