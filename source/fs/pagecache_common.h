// What the page-cache mode's read, write and direct paths share: the status of a changed
// object-store copy and the etag refresh that lets such a transfer run again.
#pragma once

#include "kernel/types.h"
#include "source/common/net/msg/ops_state.h"

struct dentry;
struct inode;
struct remote_io_info;

// Refreshes the etag of a tiered file under its entry-info read lock and stores the new etag and
// size in the inode and the etag in rio: true when the transfer may run again. Without a default
// bucket it warns once and says no.
bool qelt_pagecache_refresh_etag(struct inode* inode, struct dentry* dentry, struct remote_io_info* rio);
