// A mirror group: two mirrored members under one group id, and the write sequence numbers that
// requests to the group carry. Numbers in flight sit in a min-heap whose entries point back at
// their holder's slot; released numbers wait in a ring until a later request reports them.
#pragma once

#include "kernel/mutex.h"
#include "kernel/refcount.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"

// Status codes of the sequence-number calls (rows of the status table).
enum : int {
  MIRROR_SN_OK = 0,
  MIRROR_SN_NO_BASE = 2,     // "Interrupted system call": no base yet, no number issued
  MIRROR_SN_KILLED = 4,      // the wait for a permit was cut by a fatal signal
  MIRROR_SN_NO_PERMIT = 11,  // every permit is taken and the caller may not wait
};

struct mirror_group_inflight;
// The holder's slot: a variable of the holder that always points at its heap entry. It must
// stay at one address from acquire to release, and the holder does not read it meanwhile:
// other holders' releases rewrite it under the group's mutex.
typedef struct mirror_group_inflight* mirror_group_slot;

struct mirror_group_inflight {
  mirror_group_slot* slot;  // back-pointer to the holder's slot
  u64 seq;
};

struct mirror_group {
  u16 master_osd;
  u16 slave_osd;
  u8 seen;
  u64 next_seq;
  u64 max_unfinish_seq_done;
  struct semaphore sem;
  struct mirror_group_inflight* inflight;
  u32 inflight_size;
  u32 capacity;
  u64* finished;
  u32 finished_head;
  u32 finished_num;
  struct mutex mtx;
  refcount_t refcount;
};

// None when the capacity is 0.
struct mirror_group* mirror_group_construct_from_osd_ids(u32 capacity, u16 master, u16 slave);
void mirror_group_get(struct mirror_group* group);
void mirror_group_put(struct mirror_group* group);

// Issues the next number into *seq and points *slot at its heap entry; *finished receives the
// value to report as finished and *has_finished whether it is a released number.
int mirror_group_acquire_sn(struct mirror_group* group, u64* finished, bool* has_finished, u64* seq,
                            mirror_group_slot* slot, bool may_wait);
// Gives the number of *slot back; reply_finished is the finished value from the reply, or 0.
void mirror_group_release_sn(struct mirror_group* group, mirror_group_slot* slot, u64 reply_finished);
void mirror_group_set_seq_no_base(struct mirror_group* group, u64 base);
