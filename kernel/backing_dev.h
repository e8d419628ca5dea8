// The backing device record of a super block: its name, readahead size and the writeback
// context that the page cache keeps per device.
#pragma once

#include "kernel/refcount.h"
#include "kernel/types.h"

struct super_block;

// Readahead of a device without a setting of its own: 128 KiB.
#define VM_READAHEAD_PAGES (128 * 1024 / 4096)

#define BDI_CAP_WRITEBACK (1 << 0)
#define BDI_CAP_WRITEBACK_ACCT (1 << 1)
#define BDI_CAP_STRICTLIMIT (1 << 2)

struct backing_dev_info {
  unsigned long ra_pages;  // readahead window, in pages
  unsigned long io_pages;  // largest I/O, in pages
  unsigned int capabilities;
  unsigned int min_ratio;
  unsigned int max_ratio;
  refcount_t refcnt;
  bool registered;
  char dev_name[64];  // the name given at registration
  void* wb;           // the page cache's writeback context for this device
};

// A new record (one reference), readahead VM_READAHEAD_PAGES; nullptr without memory.
struct backing_dev_info* bdi_alloc(int node_id);
// Names the device (printf format); 0, or -EBUSY when that name is registered already.
__attribute__((format(printf, 2, 3))) int bdi_register(struct backing_dev_info* bdi, const char* fmt, ...);
void bdi_unregister(struct backing_dev_info* bdi);
// Drops a reference; the last one unregisters and frees the record.
void bdi_put(struct backing_dev_info* bdi);
// A device of its own for the super block, named by fmt: s_bdi set, SB_I_PERSB_BDI on.
__attribute__((format(printf, 2, 3))) int super_setup_bdi_name(struct super_block* sb, const char* fmt, ...);
// The shared default device that super blocks start with.
extern struct backing_dev_info noop_backing_dev_info;
