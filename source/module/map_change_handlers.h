// Handlers of the map-change messages that the management server pushes over UDP: storage
// targets mapped or unmapped, mirror and standby groups added, refresh requests for target
// states, S3 configurations and NIC states (taken by the core sync loop), and the check that
// the client is alive. Each answers the sender's ack id with an ack where it has one.
#pragma once

#include "kernel/types.h"
#include "source/module/udp_handlers.h"

bool map_osds_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                             char* reply_buf, size_t reply_buf_size);
bool unmap_osd_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                              struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool __refresh_osd_stat_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                       struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool refresh_s3_info_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                    struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool __refresh_nics_stat_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool check_client_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                 struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool set_mirror_group_msg_ex_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);
bool set_standby_group_msg_ex_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                         struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);

// The handler of a map-change op code (1023, 1027, 1045, 1051, 1052, 1077, 1147, 1175), or none.
udp_process_fn map_change_process_fn(u16 op_code);
