// The listing state of an open directory: the current batch of entries read from the owning
// metadata server (four parallel arrays), where the next batch starts and where the listing
// stands. The directory read request refills it; the directory file operations hand it out.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/vector/list_vec.h"

struct app;

// The second word of a per-open record: a directory's, or a regular file's.
#define FS_DIR_INFO_KIND 1u
#define FS_FILE_INFO_KIND 2u
// Room of each array when a batch is emptied.
#define FS_DIR_INFO_INIT_ENTRIES 512
// The logical offset of a listing that has ended.
#define FS_DIR_INFO_END_OFFSET (-2)

struct fs_dir_info {
  struct app* app;  // first
  u32 kind;         // FS_DIR_INFO_KIND
  s64 logical_offset;
  s64 last_pos;  // server offset of the last entry handed out
  bool end;      // the last batch was shorter than asked for
  struct str_cpy_vec names;
  struct uint8_vec types;
  struct str_cpy_vec eids;
  struct int64_cpy_vec offsets;  // per entry: where to resume after it
  s64 resume_offset;
  u64 read_idx;
  u64 dcache_gen;  // the readdir entry cache's change count before this call's read
};

// An empty listing at offset 0 with room for FS_DIR_INFO_INIT_ENTRIES; uninit frees the arrays.
void fs_dir_info_init(struct fs_dir_info* di, struct app* app);
void fs_dir_info_uninit(struct fs_dir_info* di);
// Empties the four arrays of the current batch; each keeps the room it has grown to.
void fs_dir_info_clear_batch(struct fs_dir_info* di);
