// The backing device record of a mount (a super block with SB_I_PERSB_BDI has its own): its name,
// the readahead sizes that open files start from, and its flusher. The flusher keeps the
// device's dirty mappings in the order they became dirty; it wakes every 5 s (on the kernel
// clock) once something is dirty, writes back the mappings that have been dirty for 30 s, and,
// while the dirty pages of all caches are above the dirty limit, writes the oldest ones at once.
#pragma once

#include <cstdarg>

#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "kernel/workqueue.h"

struct address_space;
struct inode;
struct super_block;

#define VM_READAHEAD_PAGES 32  // 128 KiB, the default window
#define BDI_CAP_WRITEBACK (1u << 0)
#define BDI_CAP_WRITEBACK_ACCT (1u << 1)
#define BDI_CAP_STRICTLIMIT (1u << 2)

struct bdi_writeback {
  struct backing_dev_info* bdi;
  spinlock_t list_lock;              // guards b_dirty and the mappings' wb_list / wb_state
  struct list_head b_dirty;          // dirty mappings, oldest first
  struct delayed_work dwork;         // the flusher pass
  struct wait_queue_head sync_wait;  // a mapping's writeback by the flusher ended
  bool registered;
  bool bg_kicked;  // a background pass was asked for and has not started yet
};

struct backing_dev_info {
  unsigned long ra_pages;  // readahead window of new opens, in pages
  unsigned long io_pages;  // the largest request, in pages
  unsigned int capabilities;
  int refcnt;
  char name[64];  // as bdi_register formatted it
  struct bdi_writeback wb;
};

// A new record with the default readahead (VM_READAHEAD_PAGES), not registered; nullptr
// without memory.
struct backing_dev_info* bdi_alloc(int node_id);
// Names it and starts its flusher. 0 or -errno.
int bdi_register(struct backing_dev_info* bdi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int bdi_register_va(struct backing_dev_info* bdi, const char* fmt, va_list args);
// Stops the flusher (a pass in progress ends first). The dirty list must be empty by now
// (the mounts' inodes evicted); what is left is written first.
void bdi_unregister(struct backing_dev_info* bdi);
void bdi_get(struct backing_dev_info* bdi);
// The last put unregisters and frees it.
void bdi_put(struct backing_dev_info* bdi);
static inline const char* bdi_dev_name(const struct backing_dev_info* bdi) { return bdi->name; }

// For mappings without a super block of their own device: a shared record with a flusher.
extern struct backing_dev_info noop_backing_dev_info;
// The device of an inode: its super block's s_bdi, else noop_backing_dev_info.
struct backing_dev_info* inode_to_bdi(struct inode* inode);
struct backing_dev_info* mapping_to_bdi(struct address_space* mapping);

// A device of the super block's own, named from fmt (bdi_alloc and bdi_register): s_bdi set,
// SB_I_PERSB_BDI on. super_setup_bdi names it "<type>-<n>". The super block's shutdown puts it.
int super_setup_bdi_name(struct super_block* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int super_setup_bdi(struct super_block* sb);

// Wakes the device's flusher now (a background pass when above the dirty limit).
void wakeup_flusher_threads_bdi(struct backing_dev_info* bdi, int reason);
void bdi_start_background_writeback(struct backing_dev_info* bdi);
// Writes back every dirty mapping of the super block's inodes and waits (data integrity).
void sync_inodes_sb(struct super_block* sb);
// Starts writeback of them without waiting.
void writeback_inodes_sb(struct super_block* sb, int reason);
// Dirty mappings on the device's list (for tests and views).
unsigned long bdi_nr_dirty_mappings(struct backing_dev_info* bdi);
