// NFS export operations: handles of type 0xf3 and their way back to dentries through the inode
// cache or, when the inode is gone, a stat at the entry's owner. The switch into NFS-export mode
// happens on the first export request (a decode, a parent or name search), never on an encode,
// which any user can cause through name_to_handle_at.
#include "source/fs/export.h"

#include <atomic>

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/storage/entry_info.h"
#include "source/fs/dir.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/net/fs/fs_dir_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Encoding packs entry ids and owners into eight 32-bit words, and decoding unpacks them into an
// identity on the stack, from which the inode number is derived again. Decoding and the parent
// search share one path: look the inode up by number and entry id, otherwise build an entry info,
// stat it and create the inode, then obtain a dentry alias that takes over the inode reference.
// Entry infos are copied or read under their inode's lock, and the lock is dropped before a stat
// or a listing starts. The export flag is module-wide, while the settings it switches belong to
// one mount.
#define QELT_NFS_UNKNOWN_PEID "unknown"
// Counts the terminating NUL, so a name of up to 255 bytes fits whole; the buffer handed to the
// name search must be at least this large.
#define QELT_NFS_NAME_MAX 256

const struct export_operations qelt_export_ops = {
    .encode_fh = qelt_ops_export_encode_nfs_fh,
    .fh_to_dentry = qelt_ops_export_nfs_fh_to_dentry,
    .fh_to_parent = qelt_ops_export_nfs_fh_to_parent,
    .get_name = qelt_ops_export_get_name,
    .get_parent = qelt_ops_export_get_parent_dentry,
};

// 1 from module load until the first export request anywhere.
static std::atomic<bool> qelt_export_first_call{true};

void qelt_ops_export_module_load() { qelt_export_first_call.store(true); }

// Needs lo <= hi. With bounds 1000 and 3600000, 500 becomes 1000, 5000 stays and 4000000 becomes
// 3600000.
static u32 __qelt_clamp(u32 v, u32 lo, u32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

void qelt_ops_export_request(struct super_block* sb) {
  // Once the flag is cleared, later requests leave after this plain load and never write to the
  // shared flag.
  if (!qelt_export_first_call.load()) return;
  // Tested and cleared as one step: exactly one mount is ever switched.
  bool expected = true;
  if (!qelt_export_first_call.compare_exchange_strong(expected, false)) return;
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  struct cfg* cfg = app->conn.cfg;
  WRITE_ONCE(cfg->refresh_when_get_attr, true);
  // Only a mount without the cache has its validity times raised; with enable_cache set, the
  // configured times stay and just the attribute refresh, device number and export flag change.
  if (!cfg->enable_cache) {
    WRITE_ONCE(app->cache_page_valid_ms, 10000u);
    // The configured time is kept unless it is below the floor: 500 becomes 2000, 5000 stays 5000.
    // The file and inode times follow the same pattern with a floor of 1000.
    WRITE_ONCE(app->cache_dir_valid_ms, cfg->cache_dir_valid_ms < 2000u ? 2000u : cfg->cache_dir_valid_ms);
    WRITE_ONCE(app->cache_file_valid_ms, cfg->cache_file_valid_ms < 1000u ? 1000u : cfg->cache_file_valid_ms);
    WRITE_ONCE(app->cache_inode_valid_ms, cfg->cache_inode_valid_ms < 1000u ? 1000u : cfg->cache_inode_valid_ms);
    qelt_ops_host_neg_ms_sync(app);
    WRITE_ONCE(app->short_defer_close, false);
    WRITE_ONCE(app->remote_fsync, false);
    WRITE_ONCE(app->defer_close_interval_ms, __qelt_clamp(cfg->defer_close_interval_ms, 1000u, 3600000u));
    // Zero is replaced before the clamp and so gives the upper limit of 10000000; passed straight
    // to the clamp it would give the lower one. A configured 500 ends up as 10000.
    const u32 max_files = cfg->max_defer_close_files ? cfg->max_defer_close_files : 10000000u;
    WRITE_ONCE(app->max_defer_close_files, (u64)__qelt_clamp(max_files, 10000u, 10000000u));
    WRITE_ONCE(app->ro_open, false);
    qelt_info(
        "set cache_page: %dms cache_dir: %dms cache_file: %dms cache_inode: %dms defer_close_interval_ms: %d sec "
        "max_defer_close_files: %u ro_open: %d",
        (int)app->cache_page_valid_ms, (int)app->cache_dir_valid_ms, (int)app->cache_file_valid_ms,
        (int)app->cache_inode_valid_ms, (int)app->defer_close_interval_ms, (unsigned)app->max_defer_close_files,
        (int)app->ro_open);
  }
  // An anonymous device number is handed out at mount time and can differ on the next mount, so a
  // constant takes its place. The superblock and the app each hold a copy, and both must change
  // together.
  WRITE_ONCE(sb->s_dev, (dev_t)QELT_NFS_S_DEV);
  WRITE_ONCE(app->s_dev, QELT_NFS_S_DEV);
  WRITE_ONCE(app->nfs_export, true);
  qelt_info("update sb->s_dev: %d -> %lld", (int)app->anon_dev, (long long)QELT_NFS_S_DEV);
}

// Fills the three words only when it returns true; on failure they are left unwritten, so callers
// must test the result before using them. The outputs come in the order first, last, middle, which
// differs from the order __qelt_fh_eid_text takes.
bool __qelt_ops_export_parse_eid_for_nfs_handle(const char* eid, u32* first, u32* last, u32* middle) {
  if (!eid || !eid[0]) {
    qelt_warn("check eid failed, eid is none");
    return false;
  }
  // The root's id is a fixed text that is not converted; all-zero words stand for it, and
  // __qelt_fh_eid_text turns them back into the root id.
  if (!strcmp(eid, ROOT_ENTRY_ID)) {
    *first = *last = *middle = 0;
    return true;
  }
  struct entry_id_u32 id;
  if (convert_entry_id_to_u32(eid, &id)) {
    qelt_warn("check eid failed, eid: %s", eid);
    return false;
  }
  *first = id.first;
  *last = id.last;
  *middle = id.middle;
  return true;
}

static u8* __fh_bytes(u32* fh) { return reinterpret_cast<u8*>(fh); }
static const u8* __fh_bytes(const u32* fh) { return reinterpret_cast<const u8*>(fh); }

// Returns the handle type, not an errno: 0xf3 when both ids could be packed, 0xfe when either
// could not. Decoding accepts 0xf3 alone, so a handle marked 0xfe, whose words may be partly
// filled, is refused there.
int __qelt_ops_export_encode_nfs_fh_v3(struct inode* inode, u32* fh, struct inode* parent) {
  // The parent's owner first: no two entry-info locks are held at once.
  u32 parent_owner = 0;
  if (parent) {
    qelt_inode_entry_info_read_lock(parent);
    parent_owner = QELT_I(parent)->entry_info.owner_id;
    qelt_inode_entry_info_read_unlock(parent);
  }
  qelt_inode_entry_info_read_lock(inode);
  const struct entry_info* ei = &QELT_I(inode)->entry_info;
  int ret = QELT_NFS_FH_TYPE;
  // The root has no parent id: its parent words stay zero like its own.
  const bool root = ei->eid && !strcmp(ei->eid, ROOT_ENTRY_ID) && (!ei->peid || !ei->peid[0]);
  if (root) {
    fh[QELT_FH_PEID_FIRST] = fh[QELT_FH_PEID_LAST] = fh[QELT_FH_PEID_MIDDLE] = 0;
  } else if (!__qelt_ops_export_parse_eid_for_nfs_handle(ei->peid, &fh[QELT_FH_PEID_FIRST], &fh[QELT_FH_PEID_LAST],
                                                         &fh[QELT_FH_PEID_MIDDLE])) {
    ret = QELT_NFS_FH_BAD_EID;
  }
  // Skipped when the parent id has already failed, so that the first failure decides the result.
  if (ret == QELT_NFS_FH_TYPE && !__qelt_ops_export_parse_eid_for_nfs_handle(
                                     ei->eid, &fh[QELT_FH_EID_FIRST], &fh[QELT_FH_EID_LAST], &fh[QELT_FH_EID_MIDDLE]))
    ret = QELT_NFS_FH_BAD_EID;
  if (ret == QELT_NFS_FH_TYPE) {
    u16 owner = (u16)ei->owner_id;
    // The handle has 16 bits for this owner. A larger id is stored as 0 rather than cut: 70000
    // would otherwise turn into 4464, the number of some other owner.
    if (ei->owner_id > 0xffffu) {
      qelt_warn("node id should be < U16_MAX, value: %d", (int)ei->owner_id);
      owner = 0;
    }
    // The last of the eight words is filled by bytes: the owner at 28 and 29, the type at 30, the
    // mirror flag at 31. The owner is copied in host byte order and read back the same way.
    u8* b = __fh_bytes(fh);
    memcpy(b + QELT_FH_OWNER_BYTE, &owner, sizeof(owner));
    b[QELT_FH_TYPE_BYTE] = (u8)ei->entry_type;
    const bool mirrored = (ei->flags & ENTRY_INFO_FLAG_OWNER_GROUP) != 0;
    if (!mirrored) qelt_notice_once("must be mirror");
    b[QELT_FH_MIRROR_BYTE] = mirrored ? 1 : 0;
    // A full 32-bit word, so unlike the entry's own owner it needs no range check. It stays 0 when
    // the caller gave no parent.
    fh[QELT_FH_PARENT_OWNER] = parent_owner;
  }
  qelt_inode_entry_info_read_unlock(inode);
  return ret;
}

// The length is counted in 4-byte words, as exportfs does, not in bytes.
int qelt_ops_export_encode_nfs_fh(struct inode* inode, u32* fh, int* max_len, struct inode* parent) {
  // The needed size is reported along with the refusal, so the caller can come back with a buffer
  // of 8 words.
  if (*max_len < QELT_NFS_FH_WORDS) {
    *max_len = QELT_NFS_FH_WORDS;
    return FILEID_INVALID;
  }
  *max_len = QELT_NFS_FH_WORDS;
  return __qelt_ops_export_encode_nfs_fh_v3(inode, fh, parent);
}

// The identity a handle carries for the entry or its parent.
struct qelt_fh_ident {
  char eid[ENTRY_ID_STR_LEN];
  char peid[ENTRY_ID_STR_LEN];  // the entry's parent; "unknown" for a parent
  // Not carried in the handle but derived from eid again at each decode.
  u64 ino;
  // Comes from the 16-bit field for the entry itself and from the 32-bit parent word when the
  // parent is asked for.
  u32 owner;
  u32 parent_owner;
  u8 type;
  bool mirrored;
};

// The reverse of __qelt_ops_export_parse_eid_for_nfs_handle. The out buffer must hold
// ENTRY_ID_STR_LEN bytes.
static void __qelt_fh_eid_text(u32 first, u32 middle, u32 last, char* out) {
  if (!first && !middle && !last) {
    strscpy(out, ROOT_ENTRY_ID, ENTRY_ID_STR_LEN);
    return;
  }
  // The initialiser is positional and runs first, last, middle, while the parameters run first,
  // middle, last. Mixing the two up yields a well-formed id of a different entry.
  struct entry_id_u32 id = {first, last, middle};
  entry_id_u32_to_str(&id, out);
}

// The root has a fixed number; any other number is computed from the id text. Decoding and the
// parent search both use this, so they arrive at the same inode for the same id.
static u64 __qelt_fh_ino(struct super_block* sb, const char* eid) {
  return !strcmp(eid, ROOT_ENTRY_ID) ? QELT_ROOT_INO : qelt_inode_generate_inode_id(sb, eid, strlen(eid));
}

// With is_parent set, the handle's parent words become the identity being looked up; otherwise the
// entry's own words do and the parent words fill peid.
static void __qelt_fh_ident(struct super_block* sb, const u32* fh, bool is_parent, struct qelt_fh_ident* id) {
  const u8* b = __fh_bytes(fh);
  u16 owner16;
  memcpy(&owner16, b + QELT_FH_OWNER_BYTE, sizeof(owner16));
  if (is_parent) {
    __qelt_fh_eid_text(fh[QELT_FH_PEID_FIRST], fh[QELT_FH_PEID_MIDDLE], fh[QELT_FH_PEID_LAST], id->eid);
    // A handle says nothing about the parent's own parent. The placeholder stays until a stat
    // reply brings the real id, see __qelt_export_new_inode.
    strscpy(id->peid, QELT_NFS_UNKNOWN_PEID, sizeof(id->peid));
    id->owner = fh[QELT_FH_PARENT_OWNER];
  } else {
    __qelt_fh_eid_text(fh[QELT_FH_EID_FIRST], fh[QELT_FH_EID_MIDDLE], fh[QELT_FH_EID_LAST], id->eid);
    __qelt_fh_eid_text(fh[QELT_FH_PEID_FIRST], fh[QELT_FH_PEID_MIDDLE], fh[QELT_FH_PEID_LAST], id->peid);
    id->owner = owner16;
  }
  id->parent_owner = fh[QELT_FH_PARENT_OWNER];
  id->ino = __qelt_fh_ino(sb, id->eid);
  id->type = b[QELT_FH_TYPE_BYTE];
  id->mirrored = b[QELT_FH_MIRROR_BYTE] != 0;
}

// Used for log texts only; types outside 2 to 7 print as "dir".
static const char* __qelt_fh_kind(u8 type) { return type >= 2 && type <= 7 ? "file" : "dir"; }

// Copies the terminating NUL as well, so "abc" takes 4 bytes. The text must not be null, and the
// copy belongs to the caller or to the entry info it is stored in.
static char* __qelt_dup(const char* text) {
  const size_t len = strlen(text);
  auto* out = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(out, text, len + 1);
  return out;
}

// The number selects the hash chain and the id text in the key settles the match. A hit comes back
// with a reference held, which __qelt_export_alias later consumes; the key is needed only during
// the call.
static struct inode* __qelt_export_ilookup(struct super_block* sb, u64 ino, const char* eid) {
  struct qelt_inode_key key = {ino, eid};
  return ilookup5(sb, (unsigned long)ino, __qelt_ops_compare_inode_id, &key);
}

static bool __qelt_known_group(struct app* app, u32 owner) {
  // The range test has to come before the cast: 65537 cut to 16 bits would be looked up as 1.
  // Without a mapper no group counts as known.
  return app->conn.meta_mirrors && owner <= 0xffffu && mirror_mapper_get_master_osd(app->conn.meta_mirrors, (u16)owner);
}

// A stat for NFS, asked once more through the group when the entry is not found.
static int __qelt_export_stat(struct app* app, const struct entry_info* ei, struct entry_stat* st, u32* powner,
                              char** peid, bool retry_on_missing, const char* sep) {
  int status = qelt_ops_reqresp_stat_for_nfs(app, ei, st, powner, peid);
  // Only "not exist" is worth a second request; any other status goes straight back to the caller.
  if (status == QELT_STATUS_NOT_EXIST && retry_on_missing) {
    qelt_info("try again with mgroup, eid: %s%s res: %s", ei->eid, sep, qelt_err_to_err_str(status));
    // The second request writes through the same pointer, so the first reply's text is freed and
    // the pointer cleared beforehand. Otherwise it would leak, or be freed twice if the second
    // request set nothing.
    kfree(*peid);
    *peid = nullptr;
    status = qelt_ops_reqresp_stat_for_nfs(app, ei, st, powner, peid);
  }
  return status;
}

// The inode built from a stat answer; the entry info's texts are taken over.
static struct inode* __qelt_export_new_inode(struct super_block* sb, u64 ino, const struct entry_stat* st,
                                             struct entry_info* ei, u32 powner, char* reply_peid) {
  struct kstat tmpl;
  qelt_stat_to_template(st, ino, &tmpl);
  struct qelt_size_guard guard = {0, jiffies};
  struct inode* inode = __qelt_ops_new_inode_with_parent_id(sb, &tmpl, 0, ei, powner, &guard);
  // An error pointer and null are folded into null, so callers have a single failure value to
  // test.
  if (IS_ERR_OR_NULL(inode)) return nullptr;
  // The parent id from the server wins over the one the entry info came with. An inode created
  // with peid "unknown" thus gets its real parent id, which qelt_ops_export_get_parent_dentry
  // later relies on.
  if (reply_peid && reply_peid[0]) {
    struct qelt_inode* qi = QELT_I(inode);
    // Other paths read and copy peid under the read lock; freeing and replacing it needs the write
    // lock so that none of them sees freed text.
    qelt_inode_entry_info_write_lock(inode);
    if (!qi->entry_info.peid || strcmp(qi->entry_info.peid, reply_peid)) {
      kfree(qi->entry_info.peid);
      qi->entry_info.peid = __qelt_dup(reply_peid);
    }
    qelt_inode_entry_info_write_unlock(inode);
  }
  return inode;
}

static struct dentry* __qelt_export_alias(struct inode* inode) {
  // Takes over the caller's inode reference whether it succeeds or fails, so no iput follows here
  // or in the callers.
  struct dentry* d = d_obtain_alias(inode);
  if (!IS_ERR_OR_NULL(d)) d_set_d_op(d, &qelt_dentry_ops);
  return d;
}

// An inode found in the cache is used without asking a server; the stat is made only on a miss.
// Returns a dentry, the error from the alias step, or -ENOENT when the stat or the inode creation
// fails.
struct dentry* __qelt_ops_export_lookup_dentry_from_nfs_handle(struct super_block* sb, const u32* fh, bool is_parent) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  struct qelt_fh_ident id;
  __qelt_fh_ident(sb, fh, is_parent, &id);
  const char* layout = id.mirrored ? "mirror" : "raid0";
  struct inode* inode = __qelt_export_ilookup(sb, id.ino, id.eid);
  if (!inode) {
    // Only logged: the stat is still sent to this owner.
    if (!__qelt_known_group(app, id.owner))
      qelt_info("eid: %s peid: %s nid: %d pnid: %d type: %s %s lookup_parent: %d nid: %d invalid", id.eid, id.peid,
                (int)id.owner, (int)id.parent_owner, __qelt_fh_kind(id.type), layout, (int)is_parent, (int)id.owner);
    struct entry_info ei = {};
    ei.owner_id = id.owner;
    if (id.mirrored) {
      ei.owner_is_group = true;
      ei.flags = ENTRY_INFO_FLAG_OWNER_GROUP | (id.type == ENTRY_TYPE_REG ? 1u : 0u);
    } else {
      qelt_notice_once("must be mirror");
      ei.flags = 0;
    }
    // The open owner simply mirrors the owner, as the handle holds no separate value for it.
    ei.open_owner_id = ei.owner_id;
    ei.open_owner_is_group = ei.owner_is_group;
    ei.entry_type = id.type;
    ei.eid = __qelt_dup(id.eid);
    ei.peid = __qelt_dup(id.peid);
    // The handle has no name in it, so a fixed placeholder fills the field.
    ei.name = __qelt_dup(QELT_NFS_FH_NAME);
    struct entry_stat st = {};
    u32 powner = 0;
    char* reply_peid = nullptr;
    // The repeat on "not exist" is asked for only when looking up a parent; for the entry itself
    // the first answer stands.
    const int status = __qelt_export_stat(app, &ei, &st, &powner, &reply_peid, is_parent, ",");
    if (status == 0) {
      if (powner && !__qelt_known_group(app, powner))
        qelt_info("eid: %s peid: %s(new: %s) eid_gid: %d, peid_nid: %d invalid", id.eid, id.peid,
                  reply_peid ? reply_peid : "", (int)id.owner, (int)powner);
      inode = __qelt_export_new_inode(sb, id.ino, &st, &ei, powner, reply_peid);
      if (!inode)
        qelt_info("eid: %s peid: %s nid: %d pnid: %d type: %s %s reference NULL inode", id.eid, id.peid, (int)id.owner,
                  (int)id.parent_owner, __qelt_fh_kind(id.type), layout);
    }
    // Runs whether or not an inode was made. The messages before and after print from the identity
    // on the stack, so they do not depend on these texts.
    qelt_entry_info_copy_free(&ei);
    kfree(reply_peid);
    if (!inode) {
      qelt_info("eid: %s peid: %s nid: %d pnid: %d type: %s %s return ENOENT", id.eid, id.peid, (int)id.owner,
                (int)id.parent_owner, __qelt_fh_kind(id.type), layout);
      return ERR_PTR<struct dentry>(-ENOENT);
    }
  }
  struct dentry* d = __qelt_export_alias(inode);
  if (IS_ERR_OR_NULL(d))
    qelt_info("eid: %s peid: %s nid: %d pnid: %d type: %s %s failed to d_obtain_alias dentry: %d", id.eid, id.peid,
              (int)id.owner, (int)id.parent_owner, __qelt_fh_kind(id.type), layout, (int)PTR_ERR(d));
  return d;
}

// Returning null makes exportfs report a stale handle. The mode switch comes after the three
// checks, so a refused handle does not trigger it.
struct dentry* qelt_ops_export_nfs_fh_to_dentry(struct super_block* sb, struct fid* fid, int fh_len, int fh_type) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  const int len = fh_len * 4;
  // Without enable_nfsv4 the upper and lower limits are both 32 bytes, so fh_len must be exactly
  // 8. With it, 8 to 24 words pass, and the words after the eighth are ignored.
  const int max = app->conn.cfg->enable_nfsv4 ? QELT_NFS_FH_MAX_V4 : QELT_NFS_FH_WORDS * 4;
  const char* kind = fh_type == QELT_NFS_FH_TYPE ? "nfsv3/4" : "<invalid>";
  if (len > max) {
    qelt_warn("fh is too long len: %d, handle type: %s", len, kind);
    return nullptr;
  }
  if (fh_type != QELT_NFS_FH_TYPE) {
    qelt_warn("invalid handle type: 0x%x", fh_type);
    return nullptr;
  }
  if (len < QELT_NFS_FH_WORDS * 4) {
    qelt_warn("too small handle len: %d, handle type: %s", len, kind);
    return nullptr;
  }
  qelt_ops_export_request(sb);
  return __qelt_ops_export_lookup_dentry_from_nfs_handle(sb, fid->raw, false);
}

// Uses the same handle as the entry's decode but resolves its parent words; here the length has a
// lower limit only.
struct dentry* qelt_ops_export_nfs_fh_to_parent(struct super_block* sb, struct fid* fid, int fh_len, int fh_type) {
  if (fh_type != QELT_NFS_FH_TYPE) return nullptr;
  if (fh_len < QELT_NFS_FH_WORDS) {
    qelt_warn("too small handle len: %d, handle type: 0x%x", fh_len * 4, fh_type);
    return nullptr;
  }
  qelt_ops_export_request(sb);
  return __qelt_ops_export_lookup_dentry_from_nfs_handle(sb, fid->raw, true);
}

// One search of the parent's listing from its start for the entry id.
static bool __qelt_export_search_once(struct app* app, const struct entry_info* dir, const char* eid, char* name) {
  struct fs_dir_info di;
  fs_dir_info_init(&di, app);
  bool found = false;
  for (;;) {
    // Called before each entry is read, since the loop relies on it to bring in the next batch
    // once read_idx has passed the current one. A failed refresh and an empty batch both end the
    // search as "not found".
    if (qelt_ops_assistant_refresh_dir_info_incremental(app, dir, &di, false) || str_cpy_vec_size(&di.names) == 0) {
      qelt_debug("an end of dir");
      break;
    }
    const u64 i = di.read_idx;
    if (!strcmp(str_cpy_vec_at(&di.eids, i), eid)) {
      strscpy(name, str_cpy_vec_at(&di.names, i), QELT_NFS_NAME_MAX);
      qelt_debug("found child name: %s", name);
      found = true;
      break;
    }
    di.read_idx++;
  }
  // Every way out of the loop is a break, so the listing state is released exactly once.
  fs_dir_info_uninit(&di);
  return found;
}

bool __qelt_ops_export_iterate_dir_find_name(struct inode* parent, struct super_block* sb, const char* eid,
                                             char* name) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  struct entry_info dir = {};
  qelt_inode_entry_info_read_lock(parent);
  // The listing can take many server requests; working on a private copy lets the parent's lock go
  // before the first of them.
  qelt_entry_info_copy(&dir, &QELT_I(parent)->entry_info);
  qelt_inode_entry_info_read_unlock(parent);
  const bool found = __qelt_export_search_once(app, &dir, eid, name);
  qelt_entry_info_copy_free(&dir);
  return found;
}

int qelt_ops_export_get_name(struct dentry* parent, char* name, struct dentry* child) {
  struct inode* dir = d_inode(parent);
  // The parent is checked before the mount is switched, the child after it: a child without an
  // inode gives -ENOENT but has already counted as an export request.
  if (!dir || !S_ISDIR(dir->i_mode)) return -ENOTDIR;
  if (!dir->i_fop) return -EINVAL;
  qelt_ops_export_request(dir->i_sb);
  struct inode* inode = d_inode(child);
  if (!inode) return -ENOENT;
  char eid[ENTRY_ID_STR_LEN + 8] = "";
  qelt_inode_entry_info_read_lock(inode);
  // The id is copied to the stack so that the child's lock is not held while the parent is being
  // listed.
  if (QELT_I(inode)->entry_info.eid) strscpy(eid, QELT_I(inode)->entry_info.eid, sizeof(eid));
  qelt_inode_entry_info_read_unlock(inode);
  // A name moved away by another client between the two passes is searched for once more.
  if (__qelt_ops_export_iterate_dir_find_name(dir, dir->i_sb, eid, name) ||
      __qelt_ops_export_iterate_dir_find_name(dir, dir->i_sb, eid, name))
    return 0;
  qelt_warn("file path: %s failed to get name, res: %d", reinterpret_cast<const char*>(child->d_name.name), 0);
  return -ENOENT;
}

// The child must have an inode, which is used without a test. The parent is found from the peid in
// the child's entry info, with no directory listing involved.
struct dentry* qelt_ops_export_get_parent_dentry(struct dentry* child) {
  struct inode* cinode = d_inode(child);
  struct super_block* sb = cinode->i_sb;
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  qelt_ops_export_request(sb);
  struct qelt_inode* qi = QELT_I(cinode);
  struct entry_info c = {};
  qelt_inode_entry_info_read_lock(cinode);
  qelt_entry_info_copy(&c, &qi->entry_info);
  // Read under the same lock as the entry info copy, so the parent's owner and the parent id
  // belong to the same moment.
  const u32 parent_owner_id = qi->parent_owner_id;
  qelt_inode_entry_info_read_unlock(cinode);
  struct dentry* ret = nullptr;
  int err = 0;
  if (!c.peid || !c.peid[0]) {
    qelt_warn("we need set peid for root");
    err = -EINVAL;
  } else {
    const u64 ino = __qelt_fh_ino(sb, c.peid);
    qelt_debug("find inode for ID: %s inode hash: %lu", c.peid, (unsigned long)ino);
    struct inode* inode = __qelt_export_ilookup(sb, ino, c.peid);
    if (!inode) {
      // Zero means the parent's owner is not recorded; the child's own owner is then the one to
      // ask.
      u32 owner = parent_owner_id ? parent_owner_id : c.owner_id;
      if (!__qelt_known_group(app, owner)) {
        qelt_info("child_name: %s eid: %s peid: %s eid_gid: %d peid_gid: %d", c.name, c.eid, c.peid, (int)c.owner_id,
                  (int)owner);
        // An owner that is not a known group may still be a number the mapper can translate into a
        // group id. A nonzero result replaces it; on 0 the request goes out with the number
        // unchanged.
        const u16 gid =
            app->conn.meta_mirrors && owner <= 0xffffu ? mirror_mapper_get_gid(app->conn.meta_mirrors, (u16)owner) : 0;
        if (gid) {
          owner = gid;
          qelt_info("fixed mgroup, child_name: %s eid: %s peid: %s eid_gid: %d peid_gid: %d", c.name, c.eid, c.peid,
                    (int)c.owner_id, (int)owner);
        }
      }
      struct entry_info pei = {};
      pei.owner_id = owner;
      // Whether the owner is a group is taken from the child, and the parent's flags below follow
      // from it.
      pei.owner_is_group = c.owner_is_group;
      if (!c.owner_is_group) qelt_notice_once("invalid mirror flag");
      pei.open_owner_id = owner;
      pei.open_owner_is_group = pei.owner_is_group;
      pei.peid = __qelt_dup(QELT_NFS_UNKNOWN_PEID);
      pei.eid = __qelt_dup(c.peid);
      pei.name = __qelt_dup(QELT_NFS_FH_NAME);
      pei.entry_type = ENTRY_TYPE_DIR;
      pei.flags = pei.owner_is_group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
      struct entry_stat st = {};
      u32 powner = 0;
      char* reply_peid = nullptr;
      const int status = __qelt_export_stat(app, &pei, &st, &powner, &reply_peid, true, "");
      // Whatever the status was, the caller sees -ENOENT; the status itself appears only in the
      // log.
      if (status != 0) {
        qelt_warn("failed to request stat and get parnet info. eid: %s peid: %s eid_gid: %d peid_gid: %d res: %s",
                  c.eid, c.peid, (int)c.owner_id, (int)owner, qelt_err_to_err_str(status));
        err = -ENOENT;
      } else {
        inode = __qelt_export_new_inode(sb, ino, &st, &pei, powner, reply_peid);
        if (!inode) err = -ENOENT;
      }
      qelt_entry_info_copy_free(&pei);
      kfree(reply_peid);
    }
    // Reached with a cached inode or a newly created one, each holding the reference that the
    // alias takes over. A failed alias leaves err at 0, and its result is returned as it is.
    if (inode) {
      ret = __qelt_export_alias(inode);
      if (IS_ERR_OR_NULL(ret))
        qelt_warn("failed to d_obtain_alias dentry: %d", (int)PTR_ERR(ret));
      else
        qelt_trace("d_obtain_alias dentry: %d", 0);
    }
  }
  if (err) {
    qelt_info("eid: %s peid: %s eid_gid: %d res: %d", c.eid, c.peid ? c.peid : "", (int)c.owner_id, err);
    ret = ERR_PTR<struct dentry>(err);
  }
  // Freed last because the messages above still print the child's texts.
  qelt_entry_info_copy_free(&c);
  return ret;
}
