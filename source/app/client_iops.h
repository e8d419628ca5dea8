// The four inode-operation tables that client start builds per mount; the operations they
// hold are the file system's own (source/fs/inode_ops.h, namei_ops.h, xattr.h).
#pragma once

struct app;

// Allocates and fills the mount's four tables (xattr and ACL slots by the configuration).
void client_iops_build(struct app* app);
void client_iops_free(struct app* app);
