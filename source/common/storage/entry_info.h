// Entry records of the metadata protocol: the entry reference `entry_info`, the 104-byte stat
// record `stat_data` with the client-side `entry_stat`, the owner redirect `rof_info` of a close
// reply, and entry ids with their numeric triple. Each wire form is written once and serves both
// the client (encoding requests, decoding replies) and the stand-in servers (the reverse).
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec.h"

// The root directory's entry id, and its fixed triple.
#define ROOT_ENTRY_ID "qecf"
#define ROOT_ENTRY_ID_FIRST 0u
#define ROOT_ENTRY_ID_LAST 0xdeadbeefu
#define ROOT_ENTRY_ID_MIDDLE 0xffffu

// `flags` bit 1: the owner is a metadata mirror group.
#define ENTRY_INFO_FLAG_OWNER_GROUP 0x2u

// Entry types, the same numbers in entry infos, listings and lookup replies.
enum entry_type : u32 {
  ENTRY_TYPE_DIR = 1,
  ENTRY_TYPE_REG = 2,
  ENTRY_TYPE_LNK = 3,
  ENTRY_TYPE_BLK = 4,
  ENTRY_TYPE_CHR = 5,
  ENTRY_TYPE_FIFO = 6,
  ENTRY_TYPE_SOCK = 7,
};

// The directory-entry type (DT_*) that the VFS is given for an entry type; DT_UNKNOWN (0) for
// anything not in the table.
u8 entry_type_to_dt(u32 entry_type);

// The reference to one entry. Texts are owned copies wherever a record is kept; a decoded record
// points into the receive buffer until its owner copies them.
struct entry_info {
  u32 owner_id;  // metadata node, or metadata mirror group when owner_is_group
  bool owner_is_group;
  // Not on the wire: the owner at which the entry's server handle was opened; only a close
  // reads it. Decoding leaves it 0.
  u32 open_owner_id;
  bool open_owner_is_group;
  const char* peid;  // "" for the root
  const char* eid;
  const char* name;  // "" for the root
  u32 entry_type;
  u32 flags;  // bit 1: owner is a group; other bits carried unchanged
};

// u32 entry_type, u32 flags, str4 peid, str4 eid, str4 name, u32 owner_id, u16 0. Absent texts
// are sent empty; an empty eid raises a one-time warning and is sent as it is.
void entry_info_encode(const struct entry_info* ei, struct encode_ctx* ctx);
// Fails on short or malformed input and on an empty eid; sets owner_is_group from the flags and
// leaves the second owner word 0.
bool entry_info_decode(struct decode_ctx* ctx, struct entry_info* ei);

// --- stat record -----------------------------------------------------------------------------
#define STAT_DATA_WIRE_LEN 104

struct stat_data {
  u32 unused0;  // wire offset 0, not used by the client
  u32 mode;
  u64 blocks;
  s64 btime_sec, btime_nsec;
  s64 atime_sec, atime_nsec;
  s64 mtime_sec, mtime_nsec;
  s64 ctime_sec, ctime_nsec;
  u64 size;
  u32 nlink;
  u32 unused92;  // wire offset 92, not used by the client
  u32 uid;
  u32 gid;
};

bool stat_data_decode(struct decode_ctx* ctx, struct stat_data* sd);
void stat_data_encode(const struct stat_data* sd, struct encode_ctx* ctx);

struct qelt_timespec {
  s64 sec;
  s64 nsec;
};

// What the stat requests hand to their callers; ids are values of the initial user namespace.
struct entry_stat {
  u16 mode;
  u32 nlink;
  u32 uid;
  u32 gid;
  u64 size;
  u64 blocks;
  struct qelt_timespec atime;
  struct qelt_timespec mtime;
  struct qelt_timespec ctime;
  struct qelt_timespec btime;
};

void entry_stat_from_stat_data(struct entry_stat* st, const struct stat_data* sd);

// --- owner redirect of a close reply ---------------------------------------------------------
struct rof_info {
  bool redirect;
  u32 owner_id;           // new owner node
  const char* handle_id;  // decoded texts point into the receive buffer
  const char* name;
  const char* peid;
};

// u8 redirect (nonzero: true), u32 owner, str4 handle id, str4 name, str4 peid. With nothing
// left to read it clears redirect and fails.
bool rof_info_decode(struct decode_ctx* ctx, struct rof_info* rof);
void rof_info_encode(const struct rof_info* rof, struct encode_ctx* ctx);

// --- entry ids --------------------------------------------------------------------------------
// An entry id is "%X%04X%08X" of three numbers (13 to 20 characters), or the root's "qecf". The
// triple holds them as first, last (8-digit), middle (4-digit).
struct entry_id_u32 {
  u32 first;
  u32 last;
  u32 middle;
};

#define ENTRY_ID_STR_LEN 24  // room for any printed triple and its NUL

// 0, or -EINVAL for a text that is not an entry id (the triple is then left as it was).
int convert_entry_id_to_u32(const char* text, struct entry_id_u32* out);
void root_dir_fill_fake_entryid(struct entry_id_u32* out);
// Prints a triple back as "%X%04X%08X" of first, middle, last.
void entry_id_u32_to_str(const struct entry_id_u32* id, char buf[ENTRY_ID_STR_LEN]);
