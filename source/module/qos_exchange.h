// The client's QoS exchanges with the management server: fetch every directory's limits, report
// this client's usage for its share of each limit, set or remove one directory's QoS, and carry
// a directory rename over to its QoS setting.
#pragma once

#include "kernel/types.h"
#include "source/common/net/msg/nodes/qos_msgs.h"

struct app;
struct node;

// The list exchanges return true on failure (outputs untouched) and false on success; the caller
// then owns the vmalloc'ed array of *count records (free with qos_data_array_free); count 0 comes
// with no array. `mgr` is a counted reference the caller keeps.
bool qos_msg_get_qos_datas(struct app* app, struct node* mgr, u32* count, struct qos_data** datas);
// The usage records must stay unchanged until the call returns; the granted records carry no path.
bool qos_msg_exchange_and_get_client_cfg(struct app* app, struct node* mgr, u32 nr_usage,
                                         const struct qos_usage_record* usage, u32* count, struct qos_data** datas);
void qos_data_array_free(struct qos_data* datas, u32 count);

// Status codes: 0, 35 without a master, the exchange's status or the reply's value.
int qos_msg_rm_qos_info(struct app* app, const struct entry_id_u32* eid, const char* path);
int qos_msg_set_qos_update_path(struct app* app, const struct entry_id_u32* eid, const char* path);

// Tells the master that a directory carrying a QoS setting was renamed; the reply's value.
int rename_qos_path(struct app* app, u32 value, const char* old_path, const char* new_path);
