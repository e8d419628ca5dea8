// Values computed from other keys once a mount's configuration is loaded, and the loaders of
// list files and comma-separated number lists that the client object reads at start.
#pragma once

#include "kernel/types.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"

struct file;

// Computes the derived fields; false (after the value-invalid warning) when a key's value
// cannot give a sound derived value.
bool __cfg_init_implicit_vals(struct cfg* cfg);
void __cfg_init_conn_num_comm_retries(struct cfg* cfg);

// Retry count covering `conn_rw_retry_sec` seconds on the retry schedule (first at once, 1 s
// waits up to retry 60, 10 s waits up to 90, then 60 s waits).
u32 cfg_conn_num_comm_retries(u32 retry_sec);

// Configuration and list files are regular files of at most this size.
#define CFG_FILE_MAX_SIZE (1u << 20)

// Opens a configuration or list file for reading. The open never blocks (a FIFO would wait for
// a writer for ever), and anything but a regular file of at most CFG_FILE_MAX_SIZE bytes (a
// FIFO, a device such as /dev/zero, a huge file) is refused with a warning: -EINVAL or -EFBIG.
struct file* cfg_open_text_file(const char* path);

// Appends one copy per entry line of the file. A file that cannot be opened gives `missing_ok`.
bool cfg_load_str_list_file(const char* path, str_cpy_list* list, bool missing_ok);
// Reads the file's entries as 16-bit numbers (values held in the list nodes); a missing file
// is an error.
bool cfg_load_uint16_list_file(struct cfg* cfg, const char* path, struct plist* list);
// The same from a comma-separated text.
void cfg_load_uint16_list_str(struct cfg* cfg, const char* text, struct plist* list);

// Reads a configuration or list file line by line (lines cut to 511 bytes, the rest of a longer
// line skipped) and calls `fn` with each trimmed line that is neither empty nor a "#" comment.
// False on a read error, with `*line_no` the number of the line being read.
bool __cfg_for_each_file_entry(struct file* file, void (*fn)(void* ctx, const char* line), void* ctx, int* line_no);
