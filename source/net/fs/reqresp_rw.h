// The striped read and write planners: one byte range of a file cut at chunk boundaries into
// per-target chunk requests, up to one per stripe member at a time, run through the data-path
// engine and checked in file order. Mirrored reads pick their copy per piece by zone, interface
// state and a spread over the copies.
#pragma once

#include "kernel/types.h"
#include "kernel/uio.h"

struct app;
struct inode;
struct remote_io_info;

// Bytes written from iter at offset, or a negated status (-26: the pattern has no ids). On
// return the iterator stands after the bytes counted. one_piece limits every cycle to one piece.
s64 qelt_ops_reqresp_writefile_vec(struct iov_iter* iter, s64 offset, struct remote_io_info* rio, bool one_piece);
// Bytes read into iter from offset (fewer at the end of a chunk file or the file), or a
// negated status. The inode (or none) spreads mirrored reads over the copies.
s64 qelt_ops_reqresp_readfile_vec(struct iov_iter* iter, s64 offset, struct remote_io_info* rio, struct inode* inode);
// The same over one user-space buffer.
s64 qelt_ops_reqresp_writefile(const char __user* buf, size_t len, s64 offset, struct remote_io_info* rio);
s64 qelt_ops_reqresp_readfile(char __user* buf, size_t len, s64 offset, struct remote_io_info* rio,
                              struct inode* inode);

// Whether a mirrored read piece of group gid goes to the slave copy.
bool should_send_to_slave(struct app* app, u16 gid, int hit);
