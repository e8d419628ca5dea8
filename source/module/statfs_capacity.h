// The statfs cache's refresh from the storage targets: every target is asked for its total and
// free bytes in parallel from a work item on "xq" while the caller waits at most 1000 ticks; the
// management server's report of all targets stands in when that path is busy, slow or failing.
#pragma once

struct app;
struct work_struct;

// Brings the mount's statfs cache up to date; the cache calls it when its figures grow old.
void qelt_ops_refresh_all_osds_capacity(struct app* app);
// The queued work of one refresh.
void qelt_ops_update_all_osds_capacity_work(struct work_struct* work);
// The management server's figures into the cache, as files can use them; 0 on success.
int qelt_ops_update_all_osds_capacity_from_mgr(struct app* app);
