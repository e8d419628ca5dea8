// The directory operations that add and remove names (mkdir, create, mknod, symlink, link,
// unlink, rmdir, rename), setattr and the local truncation, and the pieces they share: the
// parent's times after a change, a dentry's path for log lines, the unlink of a name that is
// checked against the entry it must still name.
#pragma once

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"

struct app;
struct create_info;
struct delayed_call;
struct entry_stat;
struct file;
struct lookup_info_out;

// The modification and change times of a directory become now, by the super block's rule.
void qelt_ops_touch_parent_times(struct inode* dir);
// A subdirectory came into dir (delta 1) or left it (-1): its link count follows.
void qelt_ops_parent_nlink(struct inode* dir, int delta);
// The dentry's path inside the mount in buf, or "invalid".
const char* qelt_ops_dentry_path(struct dentry* dentry, char* buf, int len);
// Whether the link-op bit of the file-event mask is set.
bool qelt_ops_link_op_events(struct app* app);

int qelt_ops_mkdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode);
int qelt_ops_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, bool excl);
// Lookup, create (with O_CREAT) and open in one request; the dentry is negative. 0 with the file
// opened, or not opened (finish_no_open: the caller opens it), or a negative errno.
int qelt_ops_atomic_open(struct inode* dir, struct dentry* dentry, struct file* file, unsigned open_flag,
                         umode_t create_mode);
int qelt_ops_mknod(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, dev_t rdev);
int qelt_ops_unlink(struct inode* dir, struct dentry* dentry);
int qelt_ops_rmdir(struct inode* dir, struct dentry* dentry);

// Removes name from the directory only while it still names the entry eid: a lookup first, then
// the unlink. A status code; 8 (no such entry) when the name went or names another entry now,
// which is only logged.
int qelt_ops_unlink_same_entry(struct app* app, struct inode* dir, const char* name, const char* eid,
                               struct file_event* ev);
// The unlink that waited for the last read-only open of the dentry's inode: sent only while the
// name still names that inode's entry, so a file that took the name meanwhile stays.
int qelt_ops_send_deferred_unlink(struct dentry* dentry);
// Closes the handle that kept an unlinked file at the server for its read-only opens (the close
// path's retries included) and frees the id.
void qelt_ops_unlink_hold_close(struct inode* inode, char* fh_id);

int qelt_ops_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr);
int qelt_ops_vmtruncate(struct inode* inode, loff_t size);
void qelt_ops_acl_chmod(struct iattr* attr, struct dentry* dentry);

// A read-only-opened file asks again: a lookup with intents of its name (status 29 for the root or
// a file not read-only-opened; out is initialised in every case and the caller uninits it), and
// the etag or the pattern's group ids updated from it (*changed says whether they moved).
int qelt_ops_dump_inode_info(struct file* file, struct entry_stat* stat, struct lookup_info_out* out);
int qelt_ops_update_inode_s3etag(struct file* file, bool* changed);
int qelt_ops_update_inode_pattern_stripe(struct file* file, bool* changed);

int qelt_ops_rename(struct mnt_idmap* idmap, struct inode* old_dir, struct dentry* old_dentry, struct inode* new_dir,
                    struct dentry* new_dentry, unsigned int flags);
int __qelt_rename_tiering_path(struct app* app, const char* old_path, const char* new_path);
int __qelt_rm_tiering_info(struct app* app, u32 tiering_id);

int qelt_ops_symlink(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, const char* target);
int qelt_ops_link(struct dentry* old_dentry, struct inode* dir, struct dentry* new_dentry);
int qelt_ops_hardlink_as_symlink(struct dentry* old_dentry, struct inode* dir, struct dentry* new_dentry,
                                 u64 project_id);
const char* qelt_ops_get_link(struct dentry* dentry, struct inode* inode, struct delayed_call* done);

// A symbolic link stored as a file: create, open, write the target, close; removed again on any
// failure after the create. 0 or -errno.
int qelt_ops_assistant_symlink(struct app* app, const struct entry_info* parent, const char* target,
                               struct create_info* ci, struct entry_info* out);
// The target text from the link's directory to the existing file; kfree it.
char* qelt_ops_assistant_get_relative_link_str(const char* link_path, const char* file_path);
