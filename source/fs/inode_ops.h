// Inodes from metadata-server answers: find or create the inode of an entry from its stat record
// and entry info, refresh it when its attributes are older than the cache times, getattr,
// permission, the dentry operations and the cluster-absolute path of a dentry.
#pragma once

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/stat.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/path_info.h"

struct app;
struct cfg;
struct qelt_s3info;
struct qelt_inode;
struct lookup_info_out;

// What the caller of a creation or refresh knows about the request that produced the stat: the
// jiffies it was sent at and whether the local size must be kept (writeback, dirty pages, a
// writable mapping).
struct qelt_size_guard {
  u8 keep_local_size;
  unsigned long sent_at;
};

extern const struct dentry_operations qelt_dentry_ops;

// The attribute template of an entry's stat record with the given inode number.
void qelt_stat_to_template(const struct entry_stat* st, u64 ino, struct kstat* tmpl);
// Writable mapping, writeback or dirty pages of a regular file: keep the local size.
void qelt_size_guard_fill(struct inode* inode, struct qelt_size_guard* guard);

// Finds or creates the inode of the entry; takes the texts of *ei over in every case (ei is
// cleared). An inode, none (no memory) or an error pointer.
struct inode* __qelt_ops_new_inode_with_parent_id(struct super_block* sb, const struct kstat* tmpl, dev_t rdev,
                                                  struct entry_info* ei, u32 parent_owner_id,
                                                  const struct qelt_size_guard* guard);
// The key of the inode-cache tests: the inode number and the entry id text.
struct qelt_inode_key {
  u64 ino;
  const char* eid;
};
int __qelt_ops_init_new_inode_dummy(struct inode* inode, void* key);
int __qelt_ops_compare_inode_id(struct inode* inode, void* key);
// Creates the inode of a new entry and attaches it to dentry: 0 or -errno.
int __qelt_ops_instantiate_inode(struct dentry* dentry, struct entry_info* ei, const struct entry_stat* st,
                                 struct qelt_size_guard* guard);
int __qelt_ops_get_stat_data_from_mds(struct app* app, struct inode* inode, struct entry_stat* out);
int __qelt_ops_do_refresh_inode(struct app* app, struct inode* inode, const struct entry_stat* st,
                                struct qelt_size_guard* guard, bool no_flush);
int maybe_refresh_inode(struct inode* inode, bool check, bool may_flush, bool force);

int qelt_ops_getattr(struct mnt_idmap* idmap, const struct path* path, struct kstat* stat, u32 mask,
                     unsigned int flags);
int qelt_ops_permission(struct mnt_idmap* idmap, struct inode* inode, int mask);
// What the host kernel may keep of ours, and the refresh it asks for: the super block's
// s_host_cache.ops. It keeps an inode's attributes, and the names of it, as long as this client
// would answer from its own cache.
extern const struct host_cache_operations qelt_host_cache_ops;
// The host kernel keeps a missing name for no longer than this client keeps its negative dentry
// (the super block's s_host_cache.neg_dentry_ms follows the run-time cache_inode_valid_ms).
void qelt_ops_host_neg_ms_sync(struct app* app);
// Tells the host kernel, when one keeps attributes of ours, that inode's changed or that this
// client stopped vouching for them (the super block's s_host_cache.changed).
void qelt_ops_host_changed(struct inode* inode);
// The attributes are asked again at their next check, here and in the host kernel.
void qelt_inode_unvouch(struct inode* inode);
// A name made behind the dentry cache (an ioctl's create): the entry kept for it goes, here and in
// the host kernel, whether or not this client keeps one.
void qelt_ops_drop_name(struct dentry* parent, const char* name);
// Drops a dentry whose name the servers answered otherwise (taken, or gone) with err: the host
// kernel drops its entry for it too. Other failures leave the name as it was known.
void qelt_ops_drop_dentry(struct dentry* dentry, int err);
int qelt_ops_revalidate_dentry(struct dentry* dentry, unsigned int flags);
int qelt_ops_delete_dentry(const struct dentry* dentry);
struct dentry* qelt_ops_lookup(struct inode* dir, struct dentry* dentry, unsigned int flags);

// The cluster-absolute directory form of a dentry's path ("/a/b/"), cut to size: buf or an
// error pointer.
char* qelt_build_absolute_path(struct dentry* dentry, char* buf, size_t size);
loff_t generic_file_llseek_unlocked(struct file* file, loff_t offset, int whence);
// 0 none, 1 default bucket only, 2 both, 3 a link without a default bucket (warned once).
int s3info_get_file_Type(const struct qelt_s3info* info);
void path_info_update(struct path_info* dst, const struct path_info* src);
// With the handle mutex held: an inode without a pattern takes the layout a lookup's open section
// carried (pattern, S3 record, path info); true when it did.
bool qelt_inode_take_lookup_layout(struct qelt_inode* qi, struct lookup_info_out* out);

// Super-block extended-attribute handlers and export operations by the configuration.
void qelt_sb_install_xattr_and_export(struct super_block* sb, const struct cfg* cfg);

// Negative dentries and bad non-directory inodes: valid while younger than the cache time.
bool qelt_dentry_age_valid(struct app* app, const struct dentry* dentry);
// The wall-clock nanoseconds a lookup stamps into d_time.
unsigned long qelt_dentry_now();
