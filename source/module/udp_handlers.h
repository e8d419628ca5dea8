// Handlers of the node-presence and management messages that servers send to the client over
// UDP (heartbeat, heartbeat request, remove node, ack, management address list), the check of
// who may send them, and the request for the management address list.
#pragma once

#include "kernel/types.h"

struct app;
struct msg;
struct qelt_sock;
struct endpoint_addr;
struct udp_server;
struct node_host_lib;

typedef bool (*udp_process_fn)(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                               struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);

#define GET_ALL_MGR_IP_WAIT_MS 3000

bool hb_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                       char* reply_buf, size_t reply_buf_size);
// The client's own heartbeat (op 1020, no ack id) as the mgr and the metadata servers get it:
// `nics` receives a copy of the local node's interfaces, which the caller frees after sending.
void udp_handlers_build_client_hb(struct app* app, struct hb_msg_ex* hb, struct plist* nics);
bool hb_req_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                           char* reply_buf, size_t reply_buf_size);
bool rm_node_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                            char* reply_buf, size_t reply_buf_size);
bool ack_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                        char* reply_buf, size_t reply_buf_size);
bool get_all_mgr_ip_resp_msg_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size);

// The handler that runs a message: the one of its op code (those above, the map-change handlers,
// the lock grant and the SLA query), else its type's process slot, the default that refuses.
udp_process_fn udp_handlers_process_fn(struct msg* m);

// True when the sender may send this message: management traffic only from a management
// address (cluster_addr or a known management node's interface), a metadata or storage
// server's heartbeat, lock grant or ack only from a known node of that kind.
bool udp_handlers_sender_allowed(struct app* app, const struct endpoint_addr* sender, struct msg* m);
// True when the sender's address is an interface of the node num_id of store.
bool udp_handlers_sender_is_node(struct node_host_lib* store, u32 num_id, const struct endpoint_addr* sender);

// Asks every known management address for the full list (op 1173); with wait, true when an
// answer arrived in time.
bool get_all_mgr_ips(struct app* app, struct udp_server* server, bool wait);
