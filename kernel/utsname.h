// The host's names (uname), read once: utsname()->nodename and the rest.
#pragma once

#include "kernel/types.h"

#define __NEW_UTS_LEN 64

struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};

struct new_utsname* utsname();
static inline struct new_utsname* init_utsname() { return utsname(); }
