// Where the file paths meet the persistent client cache: the cached read of an inode, the
// inode's per-user cache handles, and the drops of cached copies when the file changes (an open
// that sees another size or version, a write or truncate through this client).
#pragma once

#include "kernel/types.h"

struct inode;
struct client_cache_handle;
struct remote_io_info;

// The cache is in use for the inode's mount: enable_pcc, a manager and a valid cache.
bool pcc_inode_cache_on(struct inode* inode);
// A read through the cache: served from the local copy when it is there, else remote (and the
// first read of a user queues the file for loading). Bytes or a negated status.
s64 pcc_inode_readfile(char* buf, size_t size, loff_t offset, struct remote_io_info* rio, struct inode* inode);
// The caller holds the inode's client-cache mutex: gives back the handle's descriptor and
// reference (each once).
void pcc_inode_handle_drop_refs(struct inode* inode, struct client_cache_handle* h);
// Release of an open file: the caller's handle goes.
void pcc_inode_release(struct inode* inode, u32 uid);
// Whether an open should ask the file version for the check below.
bool pcc_inode_wants_version(struct inode* inode);
// After an open: copies that stand for another size or version than the cluster's go.
void pcc_inode_open_check(struct inode* inode, u64 version);
// The file was written or truncated through this client: every copy of it goes.
void pcc_inode_changed(struct inode* inode);
