// devcluster's metadata server: attributes and links. Stat, set attributes, truncation and the
// refresh of an entry's information; hard links; extended attributes (list, get, set, remove).
// Each change is checked (the entry's owner and mode, a link's directory) before the store changes.
#include "devcluster/dc_mds_internal.h"

namespace devcluster {

using namespace mds_shared;

// Only a message that cannot be decoded gets the generic error. A missing entry is answered in the
// stat reply itself, through its status.
reply meta_role::on_stat(const request& r) {
  struct stat_msg m = {};
  if (!decode_as(r, m, QELT_OP_STAT, &stat_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad stat");
  struct stat_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_STAT_RESP, &stat_resp_msg_ops);
  meta_entry e;
  std::string parent, name;
  if (!space_->store.get(m.entry.eid, &e)) {
    resp.status = QELT_STATUS_NOT_EXIST;
    return reply::of(&resp.base);
  }
  resp.stat = stat_of(*space_, e);
  if (m.base.feature_flags & STAT_MSG_FLAG_PARENT_OWNER) {
    space_->store.parent_of(e.eid, &parent, &name);
    resp.base.feature_flags = STAT_RESP_MSG_FLAG_PARENT;
    // The reply borrows the bytes of `parent`, which is declared at function level so that it is
    // still alive when reply::of encodes the message after this block.
    resp.parent_eid = {parent.c_str(), (u32)parent.size()};
    resp.parent_owner_id = space_->owner_id;
  }
  return reply::of(&resp.base);
}

// Checks come first, against the stored entry. The changes then gather in the local copy and reach
// the store in one update, so a refused request leaves nothing half set.
reply meta_role::on_set_attr(const request& r) {
  struct set_attr_msg m = {};
  if (!decode_as(r, m, QELT_OP_SET_ATTR, &set_attr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad set attr");
  meta_entry e;
  // Held from the read to the update: a truncate or another set takes the same lock, so neither
  // can change the entry in between and be overwritten by this copy.
  std::lock_guard<std::mutex> attrs(space_->attrs_mu);
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_NOT_EXIST);
  const uint32_t uid = r.hdr.uid;
  const bool owner = uid == 0 || uid == e.uid;
  // A writer that is not the owner may only drop the set-id bits, as its write or truncate does.
  const uint32_t setid = S_ISUID | S_ISGID;
  // The first test allows no difference outside the set-id bits, the second allows none of them to
  // be added. From 04755, a request for 0755 passes; 0777 fails the first test (022 differs). From
  // 0755, a request for 04755 fails the second.
  const bool kills_setid = (m.mask & SET_ATTR_MASK_MODE) && !(m.mask & SET_ATTR_MASK_GID) &&
                           ((m.mode ^ e.mode) & 07777 & ~setid) == 0 && (m.mode & setid & ~e.mode) == 0 &&
                           may(e, uid, 2);
  // A group change needs the owner or root, since kills_setid is false whenever the mask holds the
  // group.
  if ((m.mask & (SET_ATTR_MASK_MODE | SET_ATTR_MASK_GID)) && !owner && !kills_setid)
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  // Only root gives an entry to another user; anyone else may at most name the uid it already has.
  if ((m.mask & SET_ATTR_MASK_UID) && uid != 0 && m.uid != e.uid)
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  // Write permission is enough for the times, unlike for mode and group.
  if ((m.mask & (SET_ATTR_MASK_MTIME | SET_ATTR_MASK_ATIME)) && !owner && !may(e, uid, 2))
    return u32_reply(QELT_OP_SET_ATTR_RESP, QELT_STATUS_PERM_DENIED);
  // The file type comes from the stored mode and cannot be changed by a request: 0100644 with a
  // requested 0600 becomes 0100600.
  if (m.mask & SET_ATTR_MASK_MODE) e.mode = (e.mode & S_IFMT) | (m.mode & 07777);
  if (m.mask & SET_ATTR_MASK_UID) e.uid = m.uid;
  if (m.mask & SET_ATTR_MASK_GID) e.gid = m.gid;
  if (m.mask & SET_ATTR_MASK_MTIME) e.mtime = {m.mtime_sec, m.mtime_nsec};
  if (m.mask & SET_ATTR_MASK_ATIME) e.atime = {m.atime_sec, m.atime_nsec};
  e.ctime = now_time();
  const uint32_t st = space_->store.update(e);
  // A time set while the file is open stays through its closes unless a write comes after it.
  if (st == QELT_STATUS_SUCCESS && (m.mask & SET_ATTR_MASK_MTIME) && e.type == ENTRY_TYPE_REG) {
    // Taken after the update has returned, because the store's lock is never taken under mu.
    std::lock_guard<std::mutex> g(space_->mu);
    if (space_->open_count.count(e.eid)) space_->targets->watch_writes(e.eid);
  }
  return u32_reply(QELT_OP_SET_ATTR_RESP, st);
}

// The type, permission and size checks all stand before the cut, which destroys data and cannot be
// undone by a later refusal.
reply meta_role::on_trunc(const request& r) {
  struct chunk_trunc_msg m = {};
  if (!decode_as(r, m, QELT_OP_TRUNC_FILE, &chunk_trunc_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad trunc");
  meta_entry e;
  std::lock_guard<std::mutex> attrs(space_->attrs_mu);
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_NOT_EXIST);
  if (e.type == ENTRY_TYPE_DIR) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_INVALID);
  // The owner's truncate through a descriptor the create opened (mode 0) is the owner's right.
  if (r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_PERM_DENIED);
  // 2^50 bytes is still accepted, one byte more is not.
  if (m.size > (1ull << 50)) return u32_reply(QELT_OP_TRUNC_FILE_RESP, QELT_STATUS_ARG_TOO_LARGE);
  // Each target keeps its whole rows plus its part of the last one. With 4 targets, 1 MiB chunks
  // and a size of 5.5 MiB, the chunk files are cut to 2, 1.5, 1 and 1 MiB. Setting e.size alone
  // would not shrink the file, as file_size takes the furthest chunk end when that is larger.
  space_->cut_chunks(e, m.size);
  e.size = m.size;
  e.mtime = e.ctime = now_time();
  e.version++;
  return u32_reply(QELT_OP_TRUNC_FILE_RESP, space_->store.update(e));
}

// Reports only whether the entry still exists and writes nothing, so running it twice does no
// harm.
reply meta_role::on_refresh(const request& r) {
  struct refresh_entry_info_msg m = {};
  if (!decode_as(r, m, QELT_OP_REFRESH_ENTRY_INFO, &refresh_entry_info_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad refresh");
  meta_entry e;
  return u32_reply(QELT_OP_REFRESH_ENTRY_INFO_RESP,
                   space_->store.get(m.entry.eid, &e) ? QELT_STATUS_SUCCESS : QELT_STATUS_NOT_EXIST);
}

reply meta_role::on_hard_link(const request& r) {
  struct hard_link_msg m = {};
  if (!decode_as(r, m, QELT_OP_HARD_LINK, &hard_link_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad hard link");
  meta_entry dir;
  // Fills `dir` for the link below; a failed check is answered as it is and the store is not
  // touched.
  uint32_t st = create_checks(*space_, m.new_parent, m.new_name, r.hdr.uid, &dir);
  if (st == QELT_STATUS_SUCCESS) st = space_->store.link(m.entry.eid, dir.eid, text(m.new_name));
  return u32_reply(QELT_OP_HARD_LINK_RESP, st);
}

reply meta_role::on_list_xattr(const request& r) {
  struct list_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_LIST_XATTR, &list_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad list xattr");
  std::vector<std::string> names;
  struct list_xattr_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops);
  resp.status = space_->store.xattr_list(m.entry.eid, &names);
  std::string bytes;
  // Each name ends with a NUL, the last one too: "user.a" and "user.bc" give 15 bytes and a count
  // of 2.
  for (const std::string& n : names) bytes.append(n).push_back('\0');
  resp.names = {bytes.data(), (u32)bytes.size(), (u32)names.size()};
  resp.names_len = (u32)bytes.size();
  return reply::of(&resp.base);
}

reply meta_role::on_get_xattr(const request& r) {
  struct get_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_GET_XATTR, &get_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad get xattr");
  std::string value;
  struct get_xattr_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops);
  // A name that is empty or longer than 255 bytes is answered without asking the store, and the
  // value stays empty.
  resp.status = m.name.len == 0 || m.name.len > 255 ? (uint32_t)QELT_STATUS_RANGE
                                                    : space_->store.xattr_get(m.entry.eid, text(m.name), &value);
  resp.value = {value.data(), (u32)value.size()};
  resp.value_len = (u32)value.size();
  return reply::of(&resp.base);
}

reply meta_role::on_rm_xattr(const request& r) {
  struct rm_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_RM_XATTR, &rm_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rm xattr");
  meta_entry e;
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_NOT_EXIST);
  // The owner passes even when the mode denies it writing; others need write permission. This
  // stands before the name check, so a caller without the right gets the permission error even for
  // a bad name.
  if (r.hdr.uid != 0 && r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2))
    return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_PERM_DENIED);
  if (m.name.len == 0 || m.name.len > 255) return u32_reply(QELT_OP_RM_XATTR_RESP, QELT_STATUS_RANGE);
  return u32_reply(QELT_OP_RM_XATTR_RESP, space_->store.xattr_remove(e.eid, text(m.name)));
}

// The entry is read for its owner and mode and is not written back, so attrs_mu is not held here.
reply meta_role::on_set_xattr(const request& r) {
  struct set_xattr_msg m = {};
  if (!decode_as(r, m, QELT_OP_SET_XATTR, &set_xattr_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad set xattr");
  meta_entry e;
  if (!space_->store.get(m.entry.eid, &e)) return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_NOT_EXIST);
  if (r.hdr.uid != 0 && r.hdr.uid != e.uid && !may(e, r.hdr.uid, 2))
    return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_PERM_DENIED);
  // A NUL inside a name would break the listing, where NUL ends a name: one such name would read
  // as two while the count says one.
  if (m.name.len == 0 || m.name.len > 255 || memchr(m.name.str, '\0', m.name.len))
    return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_RANGE);
  if (m.value.len > k_max_xattr_value) return u32_reply(QELT_OP_SET_XATTR_RESP, QELT_STATUS_ARG_LIST_TOO_LONG);
  // A null value becomes an empty one with length 0, since a string must not be built from a null
  // pointer. The explicit length keeps NUL bytes inside a value.
  std::string value(m.value.str ? m.value.str : "", m.value.str ? m.value.len : 0);
  // Only the two low flag bits reach the store: flags of 5 arrive as 1.
  return u32_reply(QELT_OP_SET_XATTR_RESP, space_->store.xattr_set(e.eid, text(m.name), value, m.flags & 3));
}

}  // namespace devcluster
