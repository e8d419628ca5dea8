// Entry records: one field order per record, written as a template over the codec context so
// that the writer and the reader cannot drift, plus the entry id conversions.
#include "source/common/storage/entry_info.h"

#include "kernel/errno.h"
#include "kernel/string.h"
#include "source/common/storage/wire_fields.h"
#include "source/os/log.h"

// Turns entry records into their wire form and back, and entry ids from text into three numbers
// and back. Each layout template runs with either an encode or a decode context, and the functions
// around it add what is not on the wire as such, such as flags turned into booleans. Entry types
// map to directory entry types, with 0 for an unknown one.
u8 entry_type_to_dt(u32 entry_type) {
  // DT_* values of the VFS.
  switch (entry_type) {
    case ENTRY_TYPE_DIR:
      return 4;
    case ENTRY_TYPE_REG:
      return 8;
    case ENTRY_TYPE_LNK:
      return 10;
    case ENTRY_TYPE_BLK:
      return 6;
    case ENTRY_TYPE_CHR:
      return 2;
    case ENTRY_TYPE_FIFO:
      return 1;
    case ENTRY_TYPE_SOCK:
      return 12;
    default:
      return 0;
  }
}

// --- entry_info -------------------------------------------------------------------------------
template <typename Ctx, typename E>
static bool entry_info_layout(Ctx* ctx, E& ei) {
  // Two bytes that close the record: written as zero, and on decoding read and dropped.
  u16 reserved = 0;
  // The order of this chain is the wire order, and it stops at the first field that fails. Moving
  // a field changes the format in both directions at once.
  return wire_le<4>(ctx, ei.entry_type) && wire_le<4>(ctx, ei.flags) && wire_cstr4(ctx, ei.peid) &&
         wire_cstr4(ctx, ei.eid) && wire_cstr4(ctx, ei.name) && wire_le<4>(ctx, ei.owner_id) &&
         wire_le<2>(ctx, reserved);
}

void entry_info_encode(const struct entry_info* ei, struct encode_ctx* ctx) {
  // The notice does not stop the encoding, but entry_info_decode refuses a record whose eid is
  // empty.
  if (!ei->eid || !ei->eid[0]) qelt_notice_once("eid len is invalid");
  entry_info_layout(ctx, *ei);
}

bool entry_info_decode(struct decode_ctx* ctx, struct entry_info* ei) {
  *ei = entry_info{};
  // The eid is looked at only after the whole layout was read. On false *ei may be partly filled
  // and must not be used.
  if (!entry_info_layout(ctx, *ei) || !ei->eid[0]) return false;
  ei->owner_is_group = (ei->flags & ENTRY_INFO_FLAG_OWNER_GROUP) != 0;
  return true;
}

// --- stat_data --------------------------------------------------------------------------------
template <typename Ctx, typename S>
static bool stat_data_layout(Ctx* ctx, S& sd) {
  // The fields add up to 104 bytes: blocks starts at offset 8, the four times at 16, size at 80,
  // nlink at 88, and unused92 at 92 keeps uid at 96 and gid at 100.
  return wire_le<4>(ctx, sd.unused0) && wire_le<4>(ctx, sd.mode) && wire_le<8>(ctx, sd.blocks) &&
         wire_le<8>(ctx, sd.btime_sec) && wire_le<8>(ctx, sd.btime_nsec) && wire_le<8>(ctx, sd.atime_sec) &&
         wire_le<8>(ctx, sd.atime_nsec) && wire_le<8>(ctx, sd.mtime_sec) && wire_le<8>(ctx, sd.mtime_nsec) &&
         wire_le<8>(ctx, sd.ctime_sec) && wire_le<8>(ctx, sd.ctime_nsec) && wire_le<8>(ctx, sd.size) &&
         wire_le<4>(ctx, sd.nlink) && wire_le<4>(ctx, sd.unused92) && wire_le<4>(ctx, sd.uid) &&
         wire_le<4>(ctx, sd.gid);
}

bool stat_data_decode(struct decode_ctx* ctx, struct stat_data* sd) {
  // One length check up front, so a short record leaves nothing half-read behind.
  if (ctx->avail < STAT_DATA_WIRE_LEN) return false;
  return stat_data_layout(ctx, *sd);
}

void stat_data_encode(const struct stat_data* sd, struct encode_ctx* ctx) { stat_data_layout(ctx, *sd); }

void entry_stat_from_stat_data(struct entry_stat* st, const struct stat_data* sd) {
  // The wire mode is 32 bits wide; the file type and permission bits fit in the low 16 that are
  // kept.
  st->mode = static_cast<u16>(sd->mode);
  st->nlink = sd->nlink;
  st->uid = sd->uid;
  st->gid = sd->gid;
  st->size = sd->size;
  st->blocks = sd->blocks;
  st->atime = {sd->atime_sec, sd->atime_nsec};
  st->mtime = {sd->mtime_sec, sd->mtime_nsec};
  st->ctime = {sd->ctime_sec, sd->ctime_nsec};
  st->btime = {sd->btime_sec, sd->btime_nsec};
}

// --- rof_info ---------------------------------------------------------------------------------
template <typename Ctx, typename R>
static bool rof_info_layout(Ctx* ctx, R& rof, u8& redirect) {
  // The redirect flag travels as a byte of its own, so it is passed apart from the record and
  // converted by the callers.
  return wire_le<1>(ctx, redirect) && wire_le<4>(ctx, rof.owner_id) && wire_cstr4(ctx, rof.handle_id) &&
         wire_cstr4(ctx, rof.name) && wire_cstr4(ctx, rof.peid);
}

bool rof_info_decode(struct decode_ctx* ctx, struct rof_info* rof) {
  *rof = rof_info{};
  u8 redirect = 0;
  if (!rof_info_layout(ctx, *rof, redirect)) return false;
  // Any non-zero byte counts as true, so a 2 is read as true and would be written back as 1.
  rof->redirect = redirect != 0;
  return true;
}

void rof_info_encode(const struct rof_info* rof, struct encode_ctx* ctx) {
  u8 redirect = rof->redirect ? 1 : 0;
  rof_info_layout(ctx, *rof, redirect);
}

// --- entry ids --------------------------------------------------------------------------------
// Reads up to n characters as hexadecimal, stopping at the first one that is not a digit.
static u32 entry_id_read_hex(const char* s, size_t n) {
  u32 v = 0;
  for (size_t i = 0; i < n; i++) {
    int d = hex_to_bin(static_cast<unsigned char>(s[i]));
    if (d < 0) break;
    // Each digit shifts the value by four bits: "1A" gives 1, then (1 << 4) | 10 = 26.
    v = (v << 4) | static_cast<u32>(d);
  }
  return v;
}

int convert_entry_id_to_u32(const char* text, struct entry_id_u32* out) {
  // The root id is compared as text first, because it maps to fixed numbers instead of being
  // parsed.
  if (strcmp(text, ROOT_ENTRY_ID) == 0) {
    root_dir_fill_fake_entryid(out);
    return 0;
  }
  // The limit of 21 is one more than the longest valid id, enough to tell that a text is too long
  // without scanning all of it.
  size_t len = strnlen(text, 21);
  if (len < 13 || len > 20) {
    qelt_warn("invalid entry id %s", text);
    return -EINVAL;
  }
  // The last 12 characters have fixed places, 4 for middle and 8 for last, and the 1 to 8 before
  // them form first. "1A0002ABCDEF01" has length 14, so first is 0x1A, middle 0x0002 and last
  // 0xABCDEF01.
  out->first = entry_id_read_hex(text, len - 12);
  out->middle = entry_id_read_hex(text + len - 12, 4);
  out->last = entry_id_read_hex(text + len - 8, 8);
  return 0;
}

void root_dir_fill_fake_entryid(struct entry_id_u32* out) {
  out->first = ROOT_ENTRY_ID_FIRST;
  out->last = ROOT_ENTRY_ID_LAST;
  out->middle = ROOT_ENTRY_ID_MIDDLE;
}

void entry_id_u32_to_str(const struct entry_id_u32* id, char buf[ENTRY_ID_STR_LEN]) {
  // Only first is printed without padding; the zeros in the other two keep their width, which the
  // parser needs as it counts from the end. A first of 0 still prints one digit, giving the
  // minimum length of 13. The root's numbers are printed like any others, not as ROOT_ENTRY_ID.
  scnprintf(buf, ENTRY_ID_STR_LEN, "%X%04X%08X", id->first, id->middle, id->last);
}
