// Open, close and file-version requests to the metadata server that owns a file: the open that
// names a server handle and hands back what the data path needs, the close that follows owner
// redirects, the version bump and query, and the object-store tag refresh. Each returns a status
// code: the library's when the exchange failed, else the reply's.
#pragma once

#include "kernel/types.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct dentry;

// Open access flags.
#define QELT_OPEN_READ 0x1u
#define QELT_OPEN_WRITE 0x2u
#define QELT_OPEN_RDWR 0x4u
#define QELT_OPEN_APPEND 0x8u
#define QELT_OPEN_TRUNC 0x10u
#define QELT_OPEN_DIRECT 0x20u
#define QELT_OPEN_SYNC 0x40u

// A close follows at most this many owner redirects; then it gives up with 3, so that the close
// goes to the close-retry thread instead of looping for ever.
#define QELT_CLOSE_MAX_REDIRECTS 130

// On 0 the descriptor holds an owned handle id (rio->fh_id, free with kfree), an owned S3 key, the
// project id the reply carried and the pattern (kept one with new ids, or a new one the caller
// owns); rio->path_info is updated when the reply's differs. version may be none.
int qelt_ops_reqresp_openfile(const struct entry_info* ei, struct remote_io_info* rio, u64* version,
                              struct file_event* ev);
// Sent first to the owner at which the handle was opened. interruptible: the retrying form that
// waits through target states; the close-retry thread sends with one retry.
int qelt_ops_reqresp_closefile_ex(const struct entry_info* ei, const struct remote_io_info* rio, bool interruptible,
                                  struct file_event* ev);
int qelt_ops_reqresp_closefile(const struct entry_info* ei, const struct remote_io_info* rio, struct file_event* ev);
// bump: the page-cache mode's flush and fsync ask the server to count a new version.
int qelt_ops_reqresp_bump_file_version(struct app* app, const struct entry_info* ei, bool bump, struct file_event* ev);
// *version is stored whatever the status.
int qelt_ops_reqresp_get_file_version(struct app* app, const struct entry_info* ei, u64* version);
// new_etag: a buffer of S3INFO_ETAG_LEN bytes; filled, with *size, on 0.
int qelt_ops_reqresp_refresh_etag(struct app* app, const struct entry_info* ei, struct dentry* dentry, const char* etag,
                                  char* new_etag, u64* size);
