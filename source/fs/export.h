// NFS export of a mount: 32-byte file handles of type 0xf3 that carry the cluster's own identity
// of an entry (its entry id, its parent's entry id, the metadata owners of both, the entry type
// and a mirror flag), turned back into dentries also when the inode has left the inode cache;
// a child's name found by listing its parent, a directory's parent from its entry info.
#pragma once

#include "kernel/exportfs.h"
#include "kernel/types.h"

struct app;
struct dentry;
struct inode;
struct super_block;

#define QELT_NFS_FH_TYPE 0xf3
#define QELT_NFS_FH_BAD_EID 0xfe
#define QELT_NFS_FH_WORDS 8
#define QELT_NFS_FH_MAX_V4 96  // bytes of a handle accepted with enable_nfsv4
#define QELT_NFS_S_DEV 0x013463BAu
#define QELT_NFS_FH_NAME "<nfs_fh>"

// Word and byte offsets of the handle.
enum : u32 {
  QELT_FH_PEID_FIRST = 0,
  QELT_FH_PEID_LAST = 1,
  QELT_FH_EID_FIRST = 2,
  QELT_FH_EID_LAST = 3,
  QELT_FH_PEID_MIDDLE = 4,
  QELT_FH_EID_MIDDLE = 5,
  QELT_FH_PARENT_OWNER = 6,  // u32
  QELT_FH_OWNER_BYTE = 28,   // u16
  QELT_FH_TYPE_BYTE = 30,
  QELT_FH_MIRROR_BYTE = 31,
};

extern const struct export_operations qelt_export_ops;

// Module load sets the one-time flag by which the first export request switches its mount into
// NFS-export mode.
void qelt_ops_export_module_load();
// An export request reached the mount: the first one after module load switches it.
void qelt_ops_export_request(struct super_block* sb);

int qelt_ops_export_encode_nfs_fh(struct inode* inode, u32* fh, int* max_len, struct inode* parent);
struct dentry* qelt_ops_export_nfs_fh_to_dentry(struct super_block* sb, struct fid* fid, int fh_len, int fh_type);
struct dentry* qelt_ops_export_nfs_fh_to_parent(struct super_block* sb, struct fid* fid, int fh_len, int fh_type);
int qelt_ops_export_get_name(struct dentry* parent, char* name, struct dentry* child);
struct dentry* qelt_ops_export_get_parent_dentry(struct dentry* child);

bool __qelt_ops_export_parse_eid_for_nfs_handle(const char* eid, u32* first, u32* last, u32* middle);
int __qelt_ops_export_encode_nfs_fh_v3(struct inode* inode, u32* fh, struct inode* parent);
struct dentry* __qelt_ops_export_lookup_dentry_from_nfs_handle(struct super_block* sb, const u32* fh, bool is_parent);
bool __qelt_ops_export_iterate_dir_find_name(struct inode* parent, struct super_block* sb, const char* eid, char* name);
