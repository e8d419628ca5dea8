// Metadata path lookup: the root directory's entry info and the resolution of a path below the
// cluster root into an entry info by find-owner steps (op 2035) from the root's owner.
#pragma once

#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

struct app;

// Each change of owner along a path costs one find-owner request; no more are sent for a path.
#define MDSLIB_MAX_FIND_OWNER_STEPS 130

// The root's entry info with owned texts (free with qelt_entry_info_copy_free); true when a root
// owner is known.
bool mdslib_get_root_entryinfo_copy(struct app* app, struct entry_info* out);
// 0 with *out filled (owned texts), else a status code; *out holds no texts after a failure.
int mdslib_get_entryinfo_by_path(struct app* app, const char* path, struct entry_info* out);
