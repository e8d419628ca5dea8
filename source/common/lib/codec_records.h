// Payload codecs of the records that several messages share: feature bits, NIC lists, node
// lists, S3 info, S3 tiering configurations and SLA data lists. Each record's field order is
// written once (codec_records.cpp) and serves both the writer and the reader, so the client and
// the stand-in servers, which speak the two sides, cannot drift apart.
#pragma once

#include "source/common/lib/codec.h"
#include "source/common/lib/plist.h"
#include "source/lib/bit_stor.h"

// --- feature bits: the bit store's wire form inside a payload -----------------------------------
void bit_stor_encode(const struct bit_stor* set, struct encode_ctx* ctx);
// Checks that a whole field is there, gives out its first byte and skips it.
bool bit_stor_decode_preprocess(struct decode_ctx* ctx, const char** start);
// Reads a field into the set, resizing the set to the received size.
bool bit_stor_decode(struct bit_stor* set, struct decode_ctx* ctx);

// --- NIC lists ----------------------------------------------------------------------------------
// u32 count, then 44-byte records; a message may announce a 32-bit state word and a 32-bit
// link-layer word after each record (48 or 52 bytes). The client writes neither.
#define NIC_WIRE_REC_LEN 44

struct nic_addr;

void encode_nic_list(struct encode_ctx* ctx, const struct plist* nics);
void encode_nic_list_opts(struct encode_ctx* ctx, const struct plist* nics, bool state_opt, bool link_layer_opt);
bool decode_nic_list_preprocess(struct decode_ctx* ctx, struct list_view* view, bool state_opt, bool link_layer_opt);
// Appends one new nic_addr per record; the list owns them (free with nic_rec_list_free).
bool decode_nic_list(const struct list_view* view, struct plist* nics, bool state_opt, bool link_layer_opt);
// Frees every record and every node of a NIC list; the list is left empty.
void nic_rec_list_free(struct plist* nics);

// --- node lists ---------------------------------------------------------------------------------
// The options a message announces for its node records.
struct node_list_opts {
  bool version_text;
  bool nic_state;
  bool nic_link_layer;
};

// One node record as the wire carries it, in plain owned form: what a node store turns into a
// node, and what a stand-in server writes.
struct node_rec {
  struct bit_stor features;
  char* str_id;
  struct plist nics;  // owned nic_addr records
  u32 version_code;
  char* version_text;  // none when the message does not announce it
  u32 num_id;
  u16 udp_port;
  u16 tcp_port;
  u8 node_type;
};

// u32 count, a u32 word (written 0, skipped when read), then the records, each padded to 8 bytes.
void encode_node_list(struct encode_ctx* ctx, const struct plist* recs, const struct node_list_opts* opts);
// Checks every record; the view starts at the first record and covers all bytes that were left.
bool decode_node_list_preprocess(struct decode_ctx* ctx, struct list_view* view, bool version_text_opt, bool state_opt,
                                 bool link_layer_opt);
// Appends one new node_rec per record of a checked view (free with node_rec_list_free).
bool decode_node_rec_list(const struct list_view* view, struct plist* recs, const struct node_list_opts* opts);
void node_rec_free(struct node_rec* rec);
void node_rec_list_free(struct plist* recs);

// --- S3 info ------------------------------------------------------------------------------------
#define S3INFO_ETAG_LEN 64

struct s3info {
  u32 default_bid;
  u32 backup_bid;
  u8 default_state;
  u8 second_state;
  u32 s3_seek_mode;
  u32 link_id;
  u32 strip_size;
  char s3_etag[S3INFO_ETAG_LEN];  // at most 63 characters and a NUL
  const char* s3_key;             // decoded: points into the receive buffer; none is sent empty
};

struct chunk_s3info {
  struct s3info info;
  u64 chunk_value;
};

// The etag is written only with with_etag; the reader always wants both strings.
void encode_s3info(struct encode_ctx* ctx, const struct s3info* info, bool with_etag);
void encode_chunk_s3info(struct encode_ctx* ctx, const struct chunk_s3info* info);
// An etag of 64 characters or more does not fit s3_etag and fails the decode.
bool decode_s3info(struct decode_ctx* ctx, struct s3info* info);
// The form without the etag, as a close request carries it: the same fields up to and including
// the key; s3_etag is left empty.
bool decode_s3info_without_etag(struct decode_ctx* ctx, struct s3info* info);
bool decode_chunk_s3info(struct decode_ctx* ctx, struct chunk_s3info* info);

// --- S3 tiering configurations -----------------------------------------------------------------
struct s3_tiering_cfg {
  u32 tiering_id;
  char* entry_id;
  char* path;  // normalised directory path; none for an empty one
  u32 default_bid;
  u32 backup_bid;
  u8 default_state;
  u8 second_state;
  u64 cold_time;
  char* timer;
  char* policy;
};

// A nest list of the records (u32 total, u32 count, records back to back).
void encode_s3_tiering_cfg_list(struct encode_ctx* ctx, const struct plist* cfgs);
// Appends one new configuration per record of a checked view (free with s3_tiering_cfg_free).
bool decode_s3_tiering_cfg_list(const struct list_view* view, struct plist* cfgs);
void s3_tiering_cfg_free(struct s3_tiering_cfg* cfg);

// --- SLA data lists -----------------------------------------------------------------------------
#define SLA_BUCKET_COUNT 10
#define SLA_IO_PATTERN_BUCKET_COUNT 9
#define SLA_WIRE_FIXED_LEN 684

struct sla_bucket {
  u64 val1;
  u64 val2;
};
struct io_pattern_bucket {
  u64 val1;
  u64 val2;
};

// One directory's SLA statistics as the reply carries them.
struct sla_reply_record {
  u32 eid[3];
  u64 counters[8];
  struct sla_bucket sla_bucket_1[SLA_BUCKET_COUNT];
  struct sla_bucket sla_bucket_2[SLA_BUCKET_COUNT];
  struct io_pattern_bucket io_pattern_bucket_1[SLA_IO_PATTERN_BUCKET_COUNT];
  struct io_pattern_bucket io_pattern_bucket_2[SLA_IO_PATTERN_BUCKET_COUNT];
  char* path;  // owned, or none
};

// u32 total (counting the 8 framing bytes), u32 count, then per record its 684-byte fixed part
// and its path as a str4 (an absent path is sent empty).
void encode_sla_data_list(struct encode_ctx* ctx, const struct plist* recs);
bool decode_sla_data_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
// Appends one new record per entry of a checked view (free with sla_reply_record_free).
bool decode_sla_data_list(const struct list_view* view, struct plist* recs);
void sla_reply_record_free(struct sla_reply_record* rec);
