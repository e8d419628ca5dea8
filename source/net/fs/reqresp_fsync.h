// Fsync of a file on every stripe target (both copies of a mirrored file) in one engine call,
// and the capacity requests that the statfs refresh makes: every target's total and free bytes,
// the management server's report of all targets, and the root directory's pattern that turns
// raw space into the space files can use.
#pragma once

#include "kernel/types.h"

struct app;
struct remote_io_info;

// 0 when every target succeeded, else the status of the first target in list order that failed.
int qelt_ops_reqresp_fsyncfile(struct remote_io_info* rio, bool first, bool second, bool third);

// The master management server's capacity report of all storage targets (op 1163); 35 without a
// master. The outputs are written only on success.
// The report's first spare field is the namespace's inodes in use (into *inodes_used unless none).
int qelt_ops_get_all_osds_capacity_msg(struct app* app, u64* total, u64* free, u64* inodes_used = nullptr);
// The stripe pattern type of the cluster's root directory.
int qelt_ops_reqresp_get_root_pattern_type(struct app* app, u32* type);
// Halves both values when the root directory is mirrored; 1 for an invalid root pattern.
int qelt_ops_convert_to_logical_space(struct app* app, u64* total, u64* free);
