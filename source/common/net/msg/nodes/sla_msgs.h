// SLA query messages: the management server's "get sla" query (2133) for all directories or
// one entry id, and the client's answers (2134), each carrying at most 64 SLA records.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

#define GET_SLA_SCOPE_ONE 0  // the payload names one entry id
#define SLA_RESP_MAX_RECORDS 64
// The largest UDP payload over IPv4; an answer longer than that cannot be sent.
#define SLA_RESP_MAX_DATAGRAM 65507

struct get_sla_info_msg {  // 2133
  struct msg base;
  u32 scope;                // nonzero: all directories
  struct entry_id_u32 eid;  // scope 0 only
};

struct get_sla_info_resp {  // 2134
  struct msg base;
  u32 scope;              // the query's
  struct plist recs;      // sla_reply_record records it carries, in order
  struct list_view view;  // read by the serving side: the checked records
};

MSG_DECLARE_CODEC(get_sla_info_msg);
void GetSlaInfoResp_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool GetSlaInfoResp_decode_payload(struct msg* m, struct decode_ctx* ctx);

// The query's handler, which the module's UDP server runs (source/module/sla_query), answers
// from the SLA service's tree.
extern const struct msg_ops get_sla_info_msg_ops;
extern const struct msg_ops GetSlaInfoResp_ops;

// The factory's initialiser of a received 2133.
void get_sla_info_msg_init(struct msg* m);
void get_sla_info_resp_msg_init(struct get_sla_info_resp* reply, u32 scope);
// Frees every carried record with its path, then the nodes; the list is left empty.
void get_sla_info_resp_msg_uninit(struct get_sla_info_resp* reply);

// Encodes an answer for sending: its length, or 0 when it does not fit the buffer or exceeds
// the largest datagram (a one-time warning and an info line; nothing is to be sent then).
u32 get_sla_info_resp_msg_xlate(struct get_sla_info_resp* reply, char* buf, size_t buf_size);

// Sends the holding reply's records in answers of 64 records and one last answer with the rest
// (0 to 63), so n records make floor(n / 64) full answers and one short one. Each answer is
// handed to `send` while it is valid; the records stay with the holding reply.
typedef void (*sla_resp_send_fn)(struct get_sla_info_resp* reply, void* arg);
void get_sla_info_resp_msg_send_in_batches(const struct get_sla_info_resp* holding, bool local_sla,
                                           sla_resp_send_fn send, void* arg);
