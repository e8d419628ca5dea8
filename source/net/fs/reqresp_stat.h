// The stat requests to an entry's owning metadata server (op 2015) and the stat of the root
// directory that the mount wait runs, with the request peer built from an entry info. Each
// returns a status code: 0 success, the library's statuses (1-5) or the server's reply status.
#pragma once

#include "kernel/types.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/entry_info.h"

struct app;
struct qelt_inode;
struct remote_io_info;

// Low 32 bits the owner id, bit 32 set when the owner is a metadata mirror group.
#define RRPEER_GROUP_BIT (1ull << 32)
u64 rrpeer_from_entryinfo(u32 owner_id, u32 flags);
// The owner node of an entry; for a group owner the group's current master, 0 when it has none.
u16 rrpeer_get_master_node_id(struct app* app, const struct entry_info* ei);

// parent_owner_id and parent_eid may be none; a parent eid is an owned copy (none when the reply
// carried none) that the caller frees with kfree.
int qelt_ops_reqresp_stat_and_get_parent_info(struct app* app, const struct entry_info* ei, struct entry_stat* out,
                                              u32* parent_owner_id, char** parent_eid);
int qelt_ops_reqresp_stat_direct(struct app* app, const struct entry_info* ei, struct entry_stat* out);
int qelt_ops_reqresp_stat_for_nfs(struct app* app, const struct entry_info* ei, struct entry_stat* out,
                                  u32* parent_owner_id, char** parent_eid);
int qelt_ops_reqresp_stat_root(struct app* app, struct entry_stat* out);
// A file's size from its storage servers is not asked for: always 29 (not supported), so that the
// caller takes the size from the owner metadata server (qelt_ops_reqresp_stat_direct).
int qelt_ops_reqresp_stat_file_size_parallel_from_oss(struct app* app, struct qelt_inode* inode,
                                                      const struct remote_io_info* rio, struct entry_stat* out);
