// The attributes that getattr fills for stat(2) and statx(2).
#pragma once

#include "kernel/sched.h"
#include "kernel/time.h"
#include "kernel/types.h"

// Defines the bits that name file attributes, the sync modes of a request, and the record that
// carries the values together with a mask of those filled in.
#define STATX_TYPE 0x00000001U
#define STATX_MODE 0x00000002U
#define STATX_NLINK 0x00000004U
#define STATX_UID 0x00000008U
#define STATX_GID 0x00000010U
#define STATX_ATIME 0x00000020U
#define STATX_MTIME 0x00000040U
#define STATX_CTIME 0x00000080U
#define STATX_INO 0x00000100U
#define STATX_SIZE 0x00000200U
#define STATX_BLOCKS 0x00000400U
// The OR of the eleven bits from STATX_TYPE to STATX_BLOCKS; STATX_BTIME (0x800) lies outside it.
#define STATX_BASIC_STATS 0x000007ffU
#define STATX_BTIME 0x00000800U

// Mask over both sync bits (0x2000 | 0x4000); AS_STAT is 0, so compare the masked value instead of
// testing a bit.
#define AT_STATX_SYNC_TYPE 0x6000
#define AT_STATX_SYNC_AS_STAT 0x0000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000

struct kstat {
  u32 result_mask;  // STATX_* filled in
  umode_t mode;
  unsigned int nlink;
  u32 blksize;
  u64 attributes;
  u64 attributes_mask;
  u64 ino;
  dev_t dev;
  dev_t rdev;
  kuid_t uid;
  kgid_t gid;
  loff_t size;
  struct timespec64 atime;
  struct timespec64 mtime;
  struct timespec64 ctime;
  struct timespec64 btime;
  u64 blocks;
};
