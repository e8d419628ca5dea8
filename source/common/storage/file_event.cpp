// File events: buffers, second paths and the wire form.
#include "source/common/storage/file_event.h"

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "source/common/lib/plist.h"
#include "source/common/storage/wire_fields.h"
#include "source/os/os_mem.h"

// The dentry's path inside the mount, written at the end of buf; none (an empty path on the
// wire) when it does not fit.
static const char* file_event_dentry_path(struct dentry* dentry, char* buf) {
  char* p = dentry_path_raw(dentry, buf, FILE_EVENT_PATH_BUF_LEN);
  return IS_ERR(p) ? nullptr : p;
}

void file_event_init(struct file_event* ev, u32 type, struct dentry* dentry) {
  *ev = file_event{};
  ev->type = type;
  if (!dentry) return;
  ev->path_buf = static_cast<char*>(os_kzalloc(FILE_EVENT_PATH_BUF_LEN));
  ev->path = file_event_dentry_path(dentry, ev->path_buf);
}

static void file_event_drop_osd(struct file_event* ev) {
  kfree(ev->osd_path_buf);
  ev->osd_path_buf = nullptr;
  ev->osd_path = nullptr;
}

void file_event_set_osd_str(struct file_event* ev, const char* text) {
  file_event_drop_osd(ev);
  if (!text) return;
  ev->osd_path_buf = str_cpy_dup(text);
  ev->osd_path = ev->osd_path_buf;
}

void file_event_set_osd_dentry(struct file_event* ev, struct dentry* dentry) {
  file_event_drop_osd(ev);
  if (!dentry) return;
  ev->osd_path_buf = static_cast<char*>(os_kzalloc(FILE_EVENT_PATH_BUF_LEN));
  ev->osd_path = file_event_dentry_path(dentry, ev->osd_path_buf);
}

void file_event_uninit(struct file_event* ev) {
  kfree(ev->path_buf);
  kfree(ev->osd_path_buf);
  *ev = file_event{};
}

void file_event_encode(const struct file_event* ev, struct encode_ctx* ctx) {
  // No path (one that could not be built) goes as an empty text, never as what the buffer holds.
  encode_u32(ctx, ev->type);
  wire_cstr(ctx, ev->path);
  encode_u8(ctx, ev->osd_path ? 1 : 0);
  if (ev->osd_path) wire_cstr(ctx, ev->osd_path);
}

bool file_event_decode(struct decode_ctx* ctx, struct file_event* ev) {
  *ev = file_event{};
  u8 has_osd;
  if (!decode_u32(ctx, &ev->type) || !wire_cstr(ctx, ev->path) || !decode_u8(ctx, &has_osd)) return false;
  return !has_osd || wire_cstr(ctx, ev->osd_path);
}
