// The directory file operations: an open directory lists its entries in batches of up to 1000
// read from the owning metadata server, resumes at server offsets and seeks back to positions
// that a listing reported.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"

struct app;
struct entry_info;
struct fs_dir_info;

#define QELT_DIR_BATCH_MAX 1000

extern const struct file_operations qelt_dir_ops;

int qelt_ops_opendir_incremental(struct inode* inode, struct file* file);
struct fs_dir_info* qelt_ops_get_dir_info(struct file* file);
int qelt_ops_assistant_refresh_dir_info_incremental(struct app* app, const struct entry_info* dir,
                                                    struct fs_dir_info* di, bool force);
int qelt_ops_iterate_incremental(struct file* file, struct dir_context* ctx);
loff_t qelt_ops_llseekdir(struct file* file, loff_t offset, int origin);
int qelt_ops_releasedir(struct inode* inode, struct file* file);
