// The id mapping of a mount. This platform mounts without id mapping: every caller passes
// nop_mnt_idmap, and ids map to themselves.
#pragma once

#include "kernel/sched.h"

struct mnt_idmap {
  int unused;
};
extern struct mnt_idmap nop_mnt_idmap;

typedef kuid_t vfsuid_t;
typedef kgid_t vfsgid_t;

static inline bool vfsuid_eq_kuid(vfsuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool vfsgid_eq_kgid(vfsgid_t a, kgid_t b) { return a.val == b.val; }
static inline kuid_t vfsuid_into_kuid(vfsuid_t u) { return u; }
static inline kgid_t vfsgid_into_kgid(vfsgid_t g) { return g; }
