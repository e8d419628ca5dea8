// devcluster's metadata server: the namespace requests. Find owner and entry info resolve
// names and ids; mkdir, mkfile, rmdir, unlink and rename make and remove names, each checked
// (name, directory, permission, sticky bit) before the store changes.
#include <algorithm>

#include "devcluster/dc_mds_internal.h"

namespace devcluster {

using namespace mds_shared;

// Walks down from the start entry, one store lookup per component, and answers with the entry it
// ends on. The start entry stands for the first num_resolved components, so those are not looked
// up: with path "/a/b/c" and num_resolved 1, start is taken as a, and only b and c are resolved.
reply meta_role::on_find_owner(const request& r) {
  struct find_owner_msg m = {};
  if (!decode_as(r, m, QELT_OP_FIND_OWNER, &find_owner_msg_ops) || !ei_ok(m.start) || m.path.len > k_max_path)
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad find owner");
  std::vector<std::string> comps;
  std::string path = text(m.path);
  // Leading, trailing and doubled slashes yield no component, so "/a//b/" gives a and b. The
  // client's num_components has to agree with this count.
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) comps.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (m.num_components != comps.size() || m.num_resolved > comps.size())
    return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_INVALID);
  meta_entry cur;
  // With nothing left to resolve, the loop below does not run and the reply repeats this parent id
  // and name from the request. Either may be null here, since ei_ok looks at the eid only.
  std::string parent = m.start.peid ? m.start.peid : "", name = m.start.name ? m.start.name : "";
  if (!space_->store.get(m.start.eid, &cur)) return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_NOT_EXIST);
  for (size_t i = m.num_resolved; i < comps.size(); i++) {
    if (cur.type != ENTRY_TYPE_DIR) return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_NOT_DIR);
    if (meta_store::check_name(comps[i].data(), comps[i].size()) != QELT_STATUS_SUCCESS)
      return u32_reply(QELT_OP_FIND_OWNER_RESP, QELT_STATUS_INVALID);
    meta_entry next;
    uint32_t st = space_->store.lookup(cur.eid, comps[i], &next);
    if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_FIND_OWNER_RESP, st);
    // The parent id has to be taken before cur moves on to the child.
    parent = cur.eid;
    name = comps[i];
    cur = next;
  }
  ei_out out(*space_, cur, parent, name);
  struct find_owner_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_FIND_OWNER_RESP, &find_owner_resp_msg_ops);
  // The copied record points at the strings held by out, so out must live until reply::of has run.
  resp.entry = out.ei;
  resp.num_resolved = (u32)comps.size();
  return reply::of(&resp.base);
}

reply meta_role::on_entry_info(const request& r) {
  struct get_entry_info_msg m = {};
  if (!decode_as(r, m, QELT_OP_GET_ENTRY_INFO, &get_entry_info_msg_ops) || !ei_ok(m.entry))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad entry info");
  meta_entry e;
  struct get_entry_info_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops);
  if (!space_->store.get(m.entry.eid, &e)) resp.result = QELT_STATUS_NOT_EXIST;
  // The pattern is filled in whatever the result is. An entry with no stripe type of its own gets
  // the default that pattern_of builds.
  pattern_out p = pattern_of(*space_, e);
  resp.pattern_hdr = p.hdr;
  resp.pattern = p.bytes.data();
  return reply::of(&resp.base);
}

// Declared, with what each does, in dc_mds_internal.h.
namespace mds_shared {

new_entry_xattrs xattrs_for_new(meta_space& sp, const std::string& dir) {
  // The values are picked by position below, so this order must match the fields of
  // new_entry_xattrs.
  static const std::vector<std::string> names = {"user.devcluster.pattern", "user.devcluster.chunk_size",
                                                 ACL_DEFAULT_NAME};
  std::vector<std::string> v;
  sp.store.xattrs_get(dir, names, &v);
  return {std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

void choose_pattern(meta_space& sp, const new_entry_xattrs& x, uint32_t count, uint32_t chunk, uint16_t hint,
                    const struct list_view& preferred, meta_entry* e) {
  // A power of two from 4 KiB to 64 MiB. 65536 passes; 12288 fails because 0x3000 & 0x2fff leaves
  // 0x2000. Zero fails the lower bound, so a hint of 0 counts as no hint.
  auto usable = [](uint64_t c) { return c >= 4096 && c <= (64u << 20) && (c & (c - 1)) == 0; };
  const std::string& want = x.pattern;
  const std::string& dir_chunk = x.chunk_size;
  uint64_t from_dir = 0;
  // At most nine digits and nothing else, so stoull can neither throw nor overflow. Text such as
  // "1M" leaves from_dir at 0, which is not usable, and the cluster's size applies.
  if (!dir_chunk.empty() && dir_chunk.size() <= 9 && dir_chunk.find_first_not_of("0123456789") == std::string::npos)
    from_dir = std::stoull(dir_chunk);
  e->chunk_size = usable(chunk) ? chunk : usable(from_dir) ? (uint32_t)from_dir : sp.chunk_size;
  // Without any mirror group, a request for a mirror falls through to RAID0. For a mirror, targets
  // holds group ids instead of target ids, and the preferred list is not consulted.
  if ((hint == 2 || want == "mirror") && !sp.targets->mirrors().empty()) {
    e->stripe_type = PATTERN_STRIPE_MIRROR;
    for (const target_set::group& g : sp.targets->mirrors()) e->targets.push_back(g.id);
  } else {
    e->stripe_type = PATTERN_STRIPE_RAID0;
    std::vector<uint16_t> all = sp.targets->ids();
    for (u32 i = 0; i < preferred.count; i++) {
      // The list holds two-byte ids, low byte first.
      const uint16_t id = (uint16_t)((uint8_t)preferred.start[2 * i] | ((uint8_t)preferred.start[2 * i + 1] << 8));
      auto it = std::find(all.begin(), all.end(), id);
      if (it == all.end()) continue;
      e->targets.push_back(id);
      // Taking the id out of all makes a repeated preference count once and keeps the append below
      // from adding it again. With targets 1, 2, 3 and preferences 3, 9, 3 the result is 3, 1, 2;
      // a count of 2 then keeps 3, 1.
      all.erase(it);
    }
    e->targets.insert(e->targets.end(), all.begin(), all.end());
  }
  // A count of 0, or one beyond what exists, keeps the whole list. The cut applies to mirror
  // groups as well.
  if (count && count < e->targets.size()) e->targets.resize(count);
}

uint32_t create_checks(meta_space& sp, const struct entry_info& parent, const struct wire_text& name, uint32_t uid,
                       meta_entry* dir) {
  if (!ei_ok(parent)) return QELT_STATUS_INVALID;
  uint32_t st = meta_store::check_name(name.str, name.len);
  if (st != QELT_STATUS_SUCCESS) return st;
  if (!sp.store.get(parent.eid, dir)) return QELT_STATUS_NOT_EXIST;
  if (dir->type != ENTRY_TYPE_DIR) return QELT_STATUS_NOT_DIR;
  // 3 is write plus search. For a caller who is neither root nor the owner, mode 0755 gives 5 & 3
  // = 1 and is refused, while 0775 passes through the group bits.
  if (!may(*dir, uid, 3)) return QELT_STATUS_PERM_DENIED;
  return QELT_STATUS_SUCCESS;
}

acl_inherit_result inherit_of(const std::string& deflt, uint32_t mode, uint32_t umask, uint32_t type) {
  return acl_inherit(type == ENTRY_TYPE_LNK ? std::string() : deflt, mode, umask, type == ENTRY_TYPE_DIR);
}

// Runs after the create, because the xattrs are stored under the new entry's id. An empty ACL is
// not stored.
void store_inherited(meta_space& sp, const meta_entry& e, const acl_inherit_result& in) {
  if (!in.access.empty()) sp.store.xattr_set(e.eid, ACL_ACCESS_NAME, in.access, 0);
  if (!in.default_acl.empty()) sp.store.xattr_set(e.eid, ACL_DEFAULT_NAME, in.default_acl, 0);
}

}  // namespace mds_shared

reply meta_role::on_mkdir(const request& r) {
  struct dir_mk_msg m = {};
  if (!decode_as(r, m, QELT_OP_MKDIR, &dir_mk_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad mkdir");
  meta_entry dir, e;
  uint32_t st = create_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MKDIR_RESP, st);
  meta_entry tmpl;
  tmpl.type = ENTRY_TYPE_DIR;
  std::string deflt;
  if (space_->store.xattr_get(dir.eid, ACL_DEFAULT_NAME, &deflt) != QELT_STATUS_SUCCESS) deflt.clear();
  // Masking with 07777 drops the file type bits the client sent; the type is put back as S_IFDIR
  // below.
  acl_inherit_result in = inherit_of(deflt, m.mode & 07777, m.umask, ENTRY_TYPE_DIR);
  tmpl.mode = S_IFDIR | in.mode;
  tmpl.uid = m.uid;
  tmpl.gid = m.gid;
  std::string name = text(m.name);
  st = space_->store.create(dir.eid, name, tmpl, &e);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MKDIR_RESP, st);
  store_inherited(*space_, e, in);
  ei_out out(*space_, e, dir.eid, name);
  struct dir_mk_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
  resp.entry = out.ei;
  return reply::of(&resp.base);
}

reply meta_role::on_mkfile(const request& r) {
  struct chunk_mk_msg m = {};
  if (!decode_as(r, m, QELT_OP_MK_FILE, &chunk_mk_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad mkfile");
  meta_entry dir, e;
  uint32_t st = create_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MK_FILE_RESP, st);
  meta_entry tmpl;
  tmpl.type = type_of_mode(m.mode);
  // Directories are made by on_mkdir only; a mode with no type bits counts as a regular file.
  if (tmpl.type == ENTRY_TYPE_DIR) return u32_reply(QELT_OP_MK_FILE_RESP, QELT_STATUS_INVALID);
  const new_entry_xattrs x = xattrs_for_new(*space_, dir.eid);
  acl_inherit_result in = inherit_of(x.default_acl, m.mode & 07777, m.umask, tmpl.type);
  // Fills in S_IFREG when the type bits are absent, so that the mode agrees with tmpl.type.
  tmpl.mode = (m.mode & S_IFMT ? m.mode & S_IFMT : S_IFREG) | in.mode;
  tmpl.uid = m.uid;
  tmpl.gid = m.gid;
  choose_pattern(*space_, x, m.stripe_count_hint, m.chunk_size_hint, m.create_value, m.prefer_oss.view, &tmpl);
  std::string name = text(m.name);
  st = space_->store.create(dir.eid, name, tmpl, &e);
  if (st != QELT_STATUS_SUCCESS) return u32_reply(QELT_OP_MK_FILE_RESP, st);
  store_inherited(*space_, e, in);
  ei_out out(*space_, e, dir.eid, name);
  struct chunk_mk_resp_msg resp = {};
  msg_init(&resp.base, QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops);
  resp.entry = out.ei;
  return reply::of(&resp.base);
}

// Checks of a removal of name from parent: the caller may write the directory, and the sticky
// bit lets it remove that entry. Unless want_entry, a name is looked up only for the sticky bit
// (the removal itself finds a missing one).
static uint32_t remove_checks(meta_space& sp, const struct entry_info& parent, const struct wire_text& name,
                              uint32_t uid, meta_entry* dir, bool want_entry = false) {
  if (!ei_ok(parent)) return QELT_STATUS_INVALID;
  uint32_t st = meta_store::check_name(name.str, name.len);
  if (st != QELT_STATUS_SUCCESS) return st;
  if (!sp.store.get(parent.eid, dir)) return QELT_STATUS_NOT_EXIST;
  if (!may(*dir, uid, 3)) return QELT_STATUS_PERM_DENIED;
  // Skips a lookup whose result would not change the answer.
  if (!want_entry && !sticky_applies(*dir, uid)) return QELT_STATUS_SUCCESS;
  meta_entry e;
  st = sp.store.lookup(dir->eid, text(name), &e);
  if (st != QELT_STATUS_SUCCESS) return st;
  // In a directory of mode 01777 owned by root, user 1000 may remove its own entry but not one of
  // user 1001.
  return sticky_ok(*dir, e, uid) ? QELT_STATUS_SUCCESS : QELT_STATUS_PERM_DENIED;
}

reply meta_role::on_rmdir(const request& r) {
  struct dir_rm_msg m = {};
  if (!decode_as(r, m, QELT_OP_RMDIR, &dir_rm_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rmdir");
  meta_entry dir, gone;
  uint32_t st = remove_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  if (st == QELT_STATUS_SUCCESS) st = space_->store.remove(dir.eid, text(m.name), true, &gone);
  return u32_reply(QELT_OP_RMDIR_RESP, st);
}

reply meta_role::on_unlink(const request& r) {
  struct chunk_unlink_msg m = {};
  if (!decode_as(r, m, QELT_OP_UNLINK_FILE, &chunk_unlink_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad unlink");
  meta_entry dir, gone;
  uint32_t st = remove_checks(*space_, m.parent, m.name, r.hdr.uid, &dir);
  // A file without handles goes with its last name, in the transaction of the removal.
  bool dropped = false;
  if (st == QELT_STATUS_SUCCESS)
    st = space_->store.remove(
        dir.eid, text(m.name), false, &gone, [this](const std::string& eid) { return space_->is_open(eid); }, &dropped);
  // Follows a successful removal only, and passes on whether the store already dropped the file in
  // that transaction.
  if (st == QELT_STATUS_SUCCESS) space_->name_removed(gone, dropped);
  return u32_reply(QELT_OP_UNLINK_FILE_RESP, st);
}

reply meta_role::on_rename(const request& r) {
  struct rename_msg m = {};
  if (!decode_as(r, m, QELT_OP_RENAME, &rename_msg_ops))
    return reply::generic(QELT_GENERIC_REMOTE_FS_ERROR, "bad rename");
  const uint32_t uid = r.hdr.uid;
  meta_entry src, dst;
  // A missing source fails before the target's checks.
  uint32_t st = remove_checks(*space_, m.src_dir, m.old_name, uid, &src, true);
  if (st == QELT_STATUS_SUCCESS) st = create_checks(*space_, m.dst_dir, m.new_name, uid, &dst);
  // Renaming onto an existing name removes that entry, so the target directory's sticky bit guards
  // it too. A failed lookup leaves the decision to the store's rename.
  if (st == QELT_STATUS_SUCCESS && sticky_applies(dst, uid)) {
    meta_entry old;
    if (space_->store.lookup(dst.eid, text(m.new_name), &old) == QELT_STATUS_SUCCESS && !sticky_ok(dst, old, uid))
      st = QELT_STATUS_PERM_DENIED;
  }
  meta_entry replaced;
  bool had = false;
  if (st == QELT_STATUS_SUCCESS)
    st = space_->store.rename(src.eid, text(m.old_name), dst.eid, text(m.new_name), &replaced, &had);
  // An entry that lost its name to the rename is handled as after an unlink; had tells whether
  // there was one.
  if (st == QELT_STATUS_SUCCESS && had) space_->name_removed(replaced);
  return u32_reply(QELT_OP_RENAME_RESP, st);
}

}  // namespace devcluster
