// devcluster's metadata server: directory listings by offset. "." and ".." come first, at
// offsets 1 and 2; then the names in cookie order, each at its cookie moved past them.
#include <algorithm>

#include "devcluster/dc_mds_internal.h"

namespace devcluster {

using namespace mds_shared;

// A listing starts with "." and ".." at server offsets 1 and 2; a name's offset is its cookie
// moved past them, so an offset handed out earlier resumes after the same entry.
constexpr int64_t k_dot_offsets = 2;

namespace {

void put_listed(meta_store::listing_batch* b, int64_t offset, uint32_t type, const std::string& eid,
                const std::string& name) {
  for (int i = 0; i < 8; i++) b->cookies.push_back((char)(((uint64_t)offset >> (8 * i)) & 0xff));
  b->types.push_back((char)type);
  b->eids.append(eid).push_back('\0');
  b->names.append(name).push_back('\0');
  b->count++;
  b->last = offset;
}

}  // namespace

reply meta_role::on_list_dir(const request& r) {
  struct dir_list_by_offset_msg m = {};
  if (!decode_as(r, m, QELT_OP_LIST_DIR_FROM_OFFSET, &dir_list_by_offset_msg_ops) || !ei_ok(m.dir))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad list");
  struct dir_list_by_offset_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops);
  resp.next_offset = m.offset;
  meta_entry d;
  meta_store::listing_batch b;
  if (!space_->store.get(m.dir.eid, &d)) {
    resp.status = QELT_STATUS_NOT_EXIST;
  } else if (!may(d, r.hdr.uid, 4)) {
    resp.status = QELT_STATUS_PERM_DENIED;
  } else if (d.type != ENTRY_TYPE_DIR) {
    resp.status = QELT_STATUS_NOT_DIR;
  } else {
    const uint32_t max = std::min(m.max_entries, k_max_list);
    const int64_t at = (int64_t)m.offset;
    if (at < 1 && b.count < max) put_listed(&b, 1, ENTRY_TYPE_DIR, d.eid, ".");
    if (at < 2 && b.count < max) {
      std::string parent, name;
      if (!space_->store.parent_of(d.eid, &parent, &name) || parent.empty()) parent = d.eid;
      put_listed(&b, 2, ENTRY_TYPE_DIR, parent, "..");
    }
    meta_store::listing_batch names;
    const int64_t after = std::max<int64_t>(at, k_dot_offsets) - k_dot_offsets;
    resp.status =
        b.count < max ? space_->store.list_batch(d.eid, after, max - b.count, &names) : (uint32_t)QELT_STATUS_SUCCESS;
    for (uint32_t i = 0; i < names.count; i++) {
      uint64_t cookie = 0;
      for (int k = 0; k < 8; k++) cookie |= (uint64_t)(unsigned char)names.cookies[8 * i + k] << (8 * k);
      const int64_t offset = (int64_t)cookie + k_dot_offsets;
      for (int k = 0; k < 8; k++) b.cookies.push_back((char)(((uint64_t)offset >> (8 * k)) & 0xff));
      b.last = offset;
    }
    b.types += names.types;
    b.eids += names.eids;
    b.names += names.names;
    b.count += names.count;
    if (b.count) resp.next_offset = (u64)b.last;
  }
  resp.offsets = {b.cookies.data(), (u32)b.cookies.size(), b.count};
  resp.types = {b.types.data(), (u32)b.types.size(), b.count};
  resp.eids = {b.eids.data(), (u32)b.eids.size(), b.count};
  resp.names = {b.names.data(), (u32)b.names.size(), b.count};
  return reply::of(&resp.base);
}

}  // namespace devcluster
