// `path_info`: the u32 and short text (at most 31 characters, kept in a 32-byte field) that open
// and lookup replies give for a file, that the inode keeps and that every chunk request sends
// back.
#pragma once

#include "kernel/types.h"

#define PATH_INFO_STR_LEN 32

struct path_info {
  u32 num;
  char str[PATH_INFO_STR_LEN];  // always NUL-terminated
};
