// Extended-attribute requests to the metadata server that owns an entry: list, get, set and
// remove. Each returns a status code: the library's when the exchange failed, else the reply's.
#pragma once

#include "kernel/types.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"

struct app;

// Set refuses longer names with 27 (-ERANGE) and longer values with 41 (-E2BIG), before sending.
#define QELT_XATTR_NAME_MAX 245
#define QELT_XATTR_VALUE_MAX 60000

// buf none (a size query): *len gets the length the server needs. With a buffer smaller than
// that: 27, nothing copied. Names come back each followed by its NUL.
int qelt_ops_reqresp_list_xattr(struct app* app, const struct entry_info* ei, char* buf, u64 size, u64* len);
int qelt_ops_reqresp_get_xattr(struct app* app, const struct entry_info* ei, const char* name, char* buf, u64 size,
                               u64* len);
// flags: the VFS create and replace flags, as given.
int qelt_ops_reqresp_set_xattr(struct app* app, const struct entry_info* ei, const char* name, const void* value,
                               u64 value_len, u32 flags, struct file_event* ev);
int qelt_ops_reqresp_rm_xattr(struct app* app, const struct entry_info* ei, const char* name, struct file_event* ev);
