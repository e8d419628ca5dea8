// Payload codecs of the shared records. Each record has one layout template, instantiated with
// an encode_ctx to write and with a decode_ctx to read.
#include "source/common/lib/codec_records.h"

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/os/os_mem.h"

static struct wire_text wire_text_of(const char* s) {
  // A null string becomes an empty text, so the two look the same once written. The result borrows
  // s, which must outlive it, and its length leaves out the NUL.
  if (!s) return wire_text{"", 0};
  return wire_text{s, static_cast<u32>(__builtin_strlen(s))};
}

// A NUL-terminated owned copy of a decoded text (decoded texts are NUL-terminated in the buffer).
static char* wire_text_dup(const struct wire_text& t) {
  // The length is widened before 1 is added, so the sum is not computed in 32 bits. An empty text
  // still yields an allocated one-byte string, not null.
  char* copy = static_cast<char*>(os_kmalloc(static_cast<size_t>(t.len) + 1));
  __builtin_memcpy(copy, t.str, t.len);
  copy[t.len] = '\0';
  return copy;
}

// --- feature bits -------------------------------------------------------------------------------
void bit_stor_encode(const struct bit_stor* set, struct encode_ctx* ctx) {
  u32 len = bit_stor_serial_len(set);
  // With no buffer set, only the length advances, so the same call can measure the output before
  // it is written. Both cases must add the same len.
  if (ctx->buf) bit_stor_serialize(set, ctx->buf + ctx->len, len);
  ctx->len += len;
}

// Checks the serialized set and steps over it without building one. The start is recorded so that
// bit_stor_decode can parse the same bytes later; on failure neither start nor the position
// changes.
bool bit_stor_decode_preprocess(struct decode_ctx* ctx, const char** start) {
  s64 n = bit_stor_deserialize_check(ctx->cur, ctx->avail);
  if (n < 0) return false;
  *start = ctx->cur;
  decode_advance(ctx, static_cast<u64>(n));
  return true;
}

bool bit_stor_decode(struct bit_stor* set, struct decode_ctx* ctx) {
  s64 n = bit_stor_deserialize(set, ctx->cur, ctx->avail);
  if (n < 0) return false;
  decode_advance(ctx, static_cast<u64>(n));
  return true;
}

// --- NIC records --------------------------------------------------------------------------------
// 0 kind, 4 is_ipv6 (one byte), 5 three zero bytes, 8 the 16-byte address, 24 the 16-byte name,
// 40 type (one byte), 41 three zero bytes; then the optional state and link-layer words.
static bool wire_nic_addr(struct encode_ctx* ctx, const struct nic_addr& nic) {
  // The field is 16 bytes wide in both cases: 16 address bytes when is_ipv6 is exactly 1,
  // otherwise 4 address bytes and 12 of filler. This keeps the fields after it at fixed offsets.
  if (nic.is_ipv6 == 1) return wire_bytes(ctx, nic.addr, 16);
  return wire_bytes(ctx, nic.addr, 4) && wire_zero(ctx, 12);
}
static bool wire_nic_addr(struct decode_ctx* ctx, struct nic_addr& nic) {
  // The flag tested here has just come from the same record, so it must be decoded before the
  // address.
  if (nic.is_ipv6 == 1) return wire_bytes(ctx, nic.addr, 16);
  return wire_bytes(ctx, nic.addr, 4) && wire_zero(ctx, 12);
}

static bool wire_nic_name(struct encode_ctx* ctx, const struct nic_addr& nic) {
  return wire_bytes(ctx, nic.name, NIC_ADDR_NAME_LEN);
}
// A name filling all 16 bytes is read as its first 15 characters.
static bool wire_nic_name(struct decode_ctx* ctx, struct nic_addr& nic) {
  // Fifteen characters plus one more byte consume the same 16 bytes the writer puts out, and the
  // last array slot stays free for the terminator.
  if (!wire_bytes(ctx, nic.name, NIC_ADDR_NAME_LEN - 1) || !wire_zero(ctx, 1)) return false;
  nic.name[NIC_ADDR_NAME_LEN - 1] = '\0';
  return true;
}

static bool wire_nic_state(struct encode_ctx* ctx, const struct nic_addr& nic) { return wire_le<4>(ctx, nic.gstate); }
static bool wire_nic_state(struct decode_ctx* ctx, struct nic_addr& nic) {
  // Records that the state came with the data, which tells a received 0 from a word that was not
  // sent.
  nic.gstate_given = true;
  return wire_le<4>(ctx, nic.gstate);
}
static bool wire_nic_link_layer(struct encode_ctx* ctx, const struct nic_addr& nic) {
  return wire_le<4>(ctx, nic.link_layer);
}
static bool wire_nic_link_layer(struct decode_ctx* ctx, struct nic_addr& nic) {
  nic.link_layer_given = true;
  return wire_le<4>(ctx, nic.link_layer);
}

template <typename Ctx, typename Nic>
static bool nic_rec_layout(Ctx* ctx, Nic& nic, bool state_opt, bool link_layer_opt) {
  // The chain fixes the field order for both directions and stops at the first failure; the
  // context type picks the writing or reading overload. The widths add up to 4 + 1 + 3 + 16 + 16 +
  // 1 + 3 = 44 bytes, or 52 with both optional words. Nothing in the record tells which words are
  // present, so writer and reader must use the same flags.
  return wire_le<4>(ctx, nic.kind) && wire_le<1>(ctx, nic.is_ipv6) && wire_zero(ctx, 3) && wire_nic_addr(ctx, nic) &&
         wire_nic_name(ctx, nic) && wire_le<1>(ctx, nic.type) && wire_zero(ctx, 3) &&
         (!state_opt || wire_nic_state(ctx, nic)) && (!link_layer_opt || wire_nic_link_layer(ctx, nic));
}

static u32 nic_rec_len(bool state_opt, bool link_layer_opt) {
  // Has to agree with nic_rec_layout: the preprocess step skips this many bytes per record without
  // parsing them, so a field added there must be counted here.
  return NIC_WIRE_REC_LEN + (state_opt ? 4 : 0) + (link_layer_opt ? 4 : 0);
}

void encode_nic_list_opts(struct encode_ctx* ctx, const struct plist* nics, bool state_opt, bool link_layer_opt) {
  // This list carries a count but no byte total. Records have a fixed size for given flags, so the
  // reader can work out the total itself.
  encode_u32(ctx, static_cast<u32>(nics->count));
  const struct plist_node* node = nics->head;
  for (u64 i = 0; i < nics->count && node; i++, node = node->next)
    nic_rec_layout(ctx, *static_cast<const struct nic_addr*>(node->data), state_opt, link_layer_opt);
}

void encode_nic_list(struct encode_ctx* ctx, const struct plist* nics) {
  encode_nic_list_opts(ctx, nics, false, false);
}

bool decode_nic_list_preprocess(struct decode_ctx* ctx, struct list_view* view, bool state_opt, bool link_layer_opt) {
  u32 count;
  if (!decode_u32(ctx, &count)) return false;
  // The product is taken in 64 bits, so a huge count cannot wrap to a small area and pass the test
  // below.
  u64 area = static_cast<u64>(count) * nic_rec_len(state_opt, link_layer_opt);
  // The second limit is there because view->bytes holds just 32 bits.
  if (area > ctx->avail || area > U32_MAX) return false;
  // The view points into the decode buffer, so that buffer has to stay in place until
  // decode_nic_list has run.
  view->start = ctx->cur;
  view->bytes = static_cast<u32>(area);
  view->count = count;
  decode_advance(ctx, area);
  return true;
}

bool decode_nic_list(const struct list_view* view, struct plist* nics, bool state_opt, bool link_layer_opt) {
  struct decode_ctx r = list_view_reader(view);
  for (u64 i = 0; i < view->count; i++) {
    // Zeroed memory leaves the state, the link layer and their given flags at 0 when the options
    // are off.
    struct nic_addr* nic = static_cast<struct nic_addr*>(os_kzalloc(sizeof(*nic)));
    if (!nic_rec_layout(&r, *nic, state_opt, link_layer_opt)) {
      // The failed record is not on the list yet, so it is freed here. Records appended earlier
      // stay on the list for the caller to free.
      kfree(nic);
      return false;
    }
    // The local copy starts equal to the received state, and is 0 when no state was sent.
    nic->lstate = nic->gstate;
    plist_add_tail(nics, nic);
  }
  return true;
}

void nic_rec_list_free(struct plist* nics) { plist_uninit_kfree_data(nics); }

// --- node records -------------------------------------------------------------------------------
// A node record as it travels. Writing takes the feature set and NIC list of the source; reading
// checks and records where the feature field and the NIC records are.
struct node_wire {
  const struct bit_stor* features_src;
  const char* features_at;
  struct wire_text str_id;
  const struct plist* nics_src;
  struct list_view nics;
  u32 version_code;
  struct wire_text version_text;
  u32 num_id;
  u16 udp_port;
  u16 tcp_port;
  u8 node_type;
};

static bool wire_node_features(struct encode_ctx* ctx, const struct node_wire& w) {
  // The layout chain needs a bool from each step, and this writer has no failure to report.
  bit_stor_encode(w.features_src, ctx);
  return true;
}
static bool wire_node_features(struct decode_ctx* ctx, struct node_wire& w) {
  return bit_stor_decode_preprocess(ctx, &w.features_at);
}

static bool wire_node_nics(struct encode_ctx* ctx, const struct node_wire& w, const struct node_list_opts& o) {
  encode_nic_list_opts(ctx, w.nics_src, o.nic_state, o.nic_link_layer);
  return true;
}
static bool wire_node_nics(struct decode_ctx* ctx, struct node_wire& w, const struct node_list_opts& o) {
  return decode_nic_list_preprocess(ctx, &w.nics, o.nic_state, o.nic_link_layer);
}

static bool wire_node_pad(struct encode_ctx* ctx, u32 start) { return wire_pad_to(ctx, start, 8); }
static bool wire_node_pad(struct decode_ctx* ctx, const char* start) {
  // Padding is measured from the start of the record, not of the buffer. A record of 61 bytes
  // leaves a remainder of 5, so 3 bytes are skipped; one of 64 skips none.
  u64 consumed = static_cast<u64>(ctx->cur - start);
  if (consumed % 8 == 0) return true;
  int padding = static_cast<int>(8 - consumed % 8);
  if (ctx->avail < static_cast<u64>(padding)) {
    WARN_ONCE(1, "unexpect decode ctx->length: %zd, padding: %d", static_cast<ssize_t>(ctx->avail), padding);
    return false;
  }
  decode_advance(ctx, padding);
  return true;
}

template <typename Ctx, typename W>
static bool node_rec_layout(Ctx* ctx, W& w, const struct node_list_opts& o) {
  // The mark is taken before the first field because the closing pad needs the record's full
  // length. Its type differs by direction, an offset when writing and a pointer when reading,
  // hence auto.
  auto start = wire_mark(ctx);
  // The options are not stored in the record. If the two sides disagree on version_text or on the
  // NIC words, the fields after that point are read from the wrong place.
  return wire_node_features(ctx, w) && wire_str4(ctx, w.str_id) && wire_node_nics(ctx, w, o) &&
         wire_le<4>(ctx, w.version_code) && (!o.version_text || wire_str(ctx, w.version_text)) &&
         wire_le<4>(ctx, w.num_id) && wire_le<2>(ctx, w.udp_port) && wire_le<2>(ctx, w.tcp_port) &&
         wire_le<1>(ctx, w.node_type) && wire_node_pad(ctx, start);
}

void encode_node_list(struct encode_ctx* ctx, const struct plist* recs, const struct node_list_opts* opts) {
  encode_u32(ctx, static_cast<u32>(recs->count));
  // The reader skips these 4 bytes after the count without looking at them.
  encode_u32(ctx, 0);
  const struct plist_node* node = recs->head;
  for (u64 i = 0; i < recs->count && node; i++, node = node->next) {
    const struct node_rec* rec = static_cast<const struct node_rec*>(node->data);
    // The values are matched to the members of node_wire by position, so a change of member order
    // there must be repeated here. The two reading members are left empty.
    const struct node_wire w = {&rec->features,
                                nullptr,
                                wire_text_of(rec->str_id),
                                &rec->nics,
                                {},
                                rec->version_code,
                                wire_text_of(rec->version_text),
                                rec->num_id,
                                rec->udp_port,
                                rec->tcp_port,
                                rec->node_type};
    node_rec_layout(ctx, w, *opts);
  }
}

bool decode_node_list_preprocess(struct decode_ctx* ctx, struct list_view* view, bool version_text_opt, bool state_opt,
                                 bool link_layer_opt) {
  u32 count;
  if (!decode_u32(ctx, &count) || !decode_skip(ctx, 4)) return false;
  view->start = ctx->cur;
  // The records vary in length, so their end is not known yet. The view therefore takes in the
  // rest of the data, up to the 32-bit limit, and may reach past the last record.
  view->bytes = static_cast<u32>(kmin(ctx->avail, static_cast<u64>(U32_MAX)));
  view->count = count;
  const struct node_list_opts o = {version_text_opt, state_opt, link_layer_opt};
  // Each record takes at least 8 bytes, so a false count ends the walk at the end of the data.
  for (u64 i = 0; i < count; i++) {
    // The decoded fields are thrown away. This pass checks each record and moves ctx past the
    // list; decode_node_rec_list later repeats the walk to build the records, and needs the same
    // options.
    struct node_wire w = {};
    if (!node_rec_layout(ctx, w, o)) return false;
  }
  return true;
}

bool decode_node_rec_list(const struct list_view* view, struct plist* recs, const struct node_list_opts* opts) {
  struct decode_ctx r = list_view_reader(view);
  for (u64 i = 0; i < view->count; i++) {
    struct node_wire w = {};
    if (!node_rec_layout(&r, w, *opts)) return false;
    // Allocated only after the whole record has been read, so the failure return above has nothing
    // to free.
    struct node_rec* rec = static_cast<struct node_rec*>(os_kzalloc(sizeof(*rec)));
    // Done before the decode, so that node_rec_free can release the set even when decoding it
    // fails.
    bit_stor_init(&rec->features);
    // A separate context parses the set, leaving r at the next record. Its span runs to the end of
    // this record, which is more than the field needs; the decoder takes only its own length.
    struct decode_ctx features = {w.features_at, static_cast<u64>(r.cur - w.features_at)};
    // A failure is held in ok instead of returned at once. The record is still filled in and
    // appended first, so freeing the list also releases whatever this step has already built.
    bool ok = bit_stor_decode(&rec->features, &features) &&
              decode_nic_list(&w.nics, &rec->nics, opts->nic_state, opts->nic_link_layer);
    rec->str_id = wire_text_dup(w.str_id);
    rec->version_code = w.version_code;
    // Null means the option was off; a text that was sent empty becomes an allocated empty string.
    rec->version_text = opts->version_text ? wire_text_dup(w.version_text) : nullptr;
    rec->num_id = w.num_id;
    rec->udp_port = w.udp_port;
    rec->tcp_port = w.tcp_port;
    rec->node_type = w.node_type;
    plist_add_tail(recs, rec);
    if (!ok) return false;
  }
  return true;
}

void node_rec_free(struct node_rec* rec) {
  if (!rec) return;
  bit_stor_uninit(&rec->features);
  // What the record holds must go before the record itself. kfree accepts null, so a missing
  // version_text needs no test.
  nic_rec_list_free(&rec->nics);
  kfree(rec->str_id);
  kfree(rec->version_text);
  kfree(rec);
}

void node_rec_list_free(struct plist* recs) {
  // Frees the records first, while the nodes that lead to them still exist; the nodes go
  // afterwards.
  plist_for_each(node, recs) node_rec_free(static_cast<struct node_rec*>(node->data));
  plist_uninit(recs);
}

// --- S3 info ------------------------------------------------------------------------------------
// 0 default_bid, 4 backup_bid, 8 default_state, 9 second_state, 10 s3_seek_mode, 14 link_id,
// 18 strip_size, 22 str4 key, then str4 etag (optional when writing).
static bool wire_s3_key(struct encode_ctx* ctx, const char* const& key) { return wire_str4(ctx, wire_text_of(key)); }
static bool wire_s3_key(struct decode_ctx* ctx, const char*& key) {
  struct wire_text t;
  if (!wire_str4(ctx, t)) return false;
  // The key is borrowed from the decode buffer, unlike the etag, which is copied into the struct.
  // It is valid only as long as that buffer and must not be freed through the info.
  key = t.str;
  return true;
}

static bool wire_s3_etag(struct encode_ctx* ctx, const char (&etag)[S3INFO_ETAG_LEN]) {
  // The scan stops one short of the array size, so an etag with no NUL is cut to S3INFO_ETAG_LEN -
  // 1 characters. That is the longest length wire_s3_etag accepts when reading.
  struct wire_text t = {etag, static_cast<u32>(codec_strnlen(etag, S3INFO_ETAG_LEN - 1))};
  return wire_str4(ctx, t);
}
static bool wire_s3_etag(struct decode_ctx* ctx, char (&etag)[S3INFO_ETAG_LEN]) {
  struct wire_text t;
  // A length equal to the array size is refused too, because the terminator needs a slot.
  if (!wire_str4(ctx, t) || t.len >= S3INFO_ETAG_LEN) return false;
  // The extra byte is the NUL that follows a decoded text in the buffer.
  __builtin_memcpy(etag, t.str, static_cast<size_t>(t.len) + 1);
  return true;
}

template <typename Ctx, typename Info>
static bool s3info_layout(Ctx* ctx, Info& info, bool with_etag) {
  // The fields up to the key take 4 + 4 + 1 + 1 + 4 + 4 + 4 = 22 bytes with no padding between
  // them. Whether an etag follows is not marked in the data, so the reader has to know which form
  // was written.
  return wire_le<4>(ctx, info.default_bid) && wire_le<4>(ctx, info.backup_bid) && wire_le<1>(ctx, info.default_state) &&
         wire_le<1>(ctx, info.second_state) && wire_le<4>(ctx, info.s3_seek_mode) && wire_le<4>(ctx, info.link_id) &&
         wire_le<4>(ctx, info.strip_size) && wire_s3_key(ctx, info.s3_key) &&
         (!with_etag || wire_s3_etag(ctx, info.s3_etag));
}

void encode_s3info(struct encode_ctx* ctx, const struct s3info* info, bool with_etag) {
  s3info_layout(ctx, *info, with_etag);
}
void encode_chunk_s3info(struct encode_ctx* ctx, const struct chunk_s3info* info) {
  s3info_layout(ctx, info->info, true);
  // This value comes after the two variable-length texts, so it has no fixed offset and can be
  // reached only by reading them first.
  wire_le<8>(ctx, info->chunk_value);
}
bool decode_s3info(struct decode_ctx* ctx, struct s3info* info) { return s3info_layout(ctx, *info, true); }
bool decode_s3info_without_etag(struct decode_ctx* ctx, struct s3info* info) {
  if (!s3info_layout(ctx, *info, false)) return false;
  // Without this the array would keep whatever the caller had in it, since this form carries no
  // etag.
  info->s3_etag[0] = '\0';
  return true;
}
bool decode_chunk_s3info(struct decode_ctx* ctx, struct chunk_s3info* info) {
  return s3info_layout(ctx, info->info, true) && wire_le<8>(ctx, info->chunk_value);
}

// --- S3 tiering configurations -----------------------------------------------------------------
// tiering_id, str4 entry_id, str4 path, default_bid, backup_bid, default_state (1 byte),
// second_state (1 byte), cold_time (8 bytes), str4 timer, str4 policy; back to back.
struct s3_tiering_cfg_wire {
  u32 tiering_id;
  struct wire_text entry_id;
  struct wire_text path;
  u32 default_bid;
  u32 backup_bid;
  u8 default_state;
  u8 second_state;
  u64 cold_time;
  struct wire_text timer;
  struct wire_text policy;
};

template <typename Ctx, typename W>
static bool s3_tiering_cfg_layout(Ctx* ctx, W& w) {
  return wire_le<4>(ctx, w.tiering_id) && wire_str4(ctx, w.entry_id) && wire_str4(ctx, w.path) &&
         wire_le<4>(ctx, w.default_bid) && wire_le<4>(ctx, w.backup_bid) && wire_le<1>(ctx, w.default_state) &&
         wire_le<1>(ctx, w.second_state) && wire_le<8>(ctx, w.cold_time) && wire_str4(ctx, w.timer) &&
         wire_str4(ctx, w.policy);
}

void encode_s3_tiering_cfg_list(struct encode_ctx* ctx, const struct plist* cfgs) {
  u32 start = encode_list_begin(ctx, cfgs->count);
  const struct plist_node* node = cfgs->head;
  for (u64 i = 0; i < cfgs->count && node; i++, node = node->next) {
    const struct s3_tiering_cfg* c = static_cast<const struct s3_tiering_cfg*>(node->data);
    // Matched by position to s3_tiering_cfg_wire, so the order must follow that struct. Null
    // strings go out as empty texts.
    const struct s3_tiering_cfg_wire w = {
        c->tiering_id,          wire_text_of(c->entry_id), wire_text_of(c->path), c->default_bid,
        c->backup_bid,          c->default_state,          c->second_state,       c->cold_time,
        wire_text_of(c->timer), wire_text_of(c->policy)};
    s3_tiering_cfg_layout(ctx, w);
  }
  encode_list_end(ctx, start);
}

bool decode_s3_tiering_cfg_list(const struct list_view* view, struct plist* cfgs) {
  struct decode_ctx r = list_view_reader(view);
  for (u64 i = 0; i < view->count; i++) {
    struct s3_tiering_cfg_wire w = {};
    // Returns before anything is allocated for this entry; earlier entries stay on the list.
    if (!s3_tiering_cfg_layout(&r, w)) return false;
    struct s3_tiering_cfg* c = static_cast<struct s3_tiering_cfg*>(os_kzalloc(sizeof(*c)));
    c->tiering_id = w.tiering_id;
    c->entry_id = wire_text_dup(w.entry_id);
    // The path is built by the directory-path helper, not by wire_text_dup, and is read up to its
    // NUL, without using the decoded length.
    c->path = str_lib_dir_path_dup(w.path.str, false);
    c->default_bid = w.default_bid;
    c->backup_bid = w.backup_bid;
    c->default_state = w.default_state;
    c->second_state = w.second_state;
    c->cold_time = w.cold_time;
    c->timer = wire_text_dup(w.timer);
    c->policy = wire_text_dup(w.policy);
    plist_add_tail(cfgs, c);
  }
  return true;
}

void s3_tiering_cfg_free(struct s3_tiering_cfg* cfg) {
  if (!cfg) return;
  // The four strings are separate allocations made for this entry, so each is freed before the
  // struct.
  kfree(cfg->entry_id);
  kfree(cfg->path);
  kfree(cfg->timer);
  kfree(cfg->policy);
  kfree(cfg);
}

// --- SLA data lists -----------------------------------------------------------------------------
// 0 entry id (3 x u32), 12 eight u64 counters, 76 for each of 10 buckets the second array's two
// values then the first's, 396 the same for 9 I/O-pattern buckets, 684 str4 path.
template <typename Ctx, typename B>
static bool sla_bucket_pair_layout(Ctx* ctx, B& second, B& first) {
  // The second array's pair goes first on the wire, and callers pass their arguments in that
  // order. Swapping them would still read without error but exchange the two arrays.
  return wire_le<8>(ctx, second.val1) && wire_le<8>(ctx, second.val2) && wire_le<8>(ctx, first.val1) &&
         wire_le<8>(ctx, first.val2);
}

template <typename Ctx, typename R>
static bool sla_entry_fixed_layout(Ctx* ctx, R& rec) {
  // The offsets add up as 3 * 4 = 12 for the id, 8 * 8 = 64 more to reach 76, 10 bucket pairs of
  // 32 bytes to reach 396 and 9 more pairs to reach 684, where the path starts.
  for (int i = 0; i < 3; i++)
    if (!wire_le<4>(ctx, rec.eid[i])) return false;
  for (int i = 0; i < 8; i++)
    if (!wire_le<8>(ctx, rec.counters[i])) return false;
  for (int i = 0; i < SLA_BUCKET_COUNT; i++)
    if (!sla_bucket_pair_layout(ctx, rec.sla_bucket_2[i], rec.sla_bucket_1[i])) return false;
  for (int i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++)
    if (!sla_bucket_pair_layout(ctx, rec.io_pattern_bucket_2[i], rec.io_pattern_bucket_1[i])) return false;
  return true;
}

void encode_sla_data_list(struct encode_ctx* ctx, const struct plist* recs) {
  u32 start = encode_list_begin(ctx, recs->count);
  const struct plist_node* node = recs->head;
  for (u64 i = 0; i < recs->count && node; i++, node = node->next) {
    const struct sla_reply_record* rec = static_cast<const struct sla_reply_record*>(node->data);
    sla_entry_fixed_layout(ctx, *rec);
    wire_str4(ctx, wire_text_of(rec->path));
  }
  encode_list_end(ctx, start);
}

bool decode_sla_data_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  // Takes just the frame of the list. The entries are first parsed in decode_sla_data_list, which
  // can therefore still fail after this has succeeded.
  return decode_list_frame(ctx, view);
}

bool decode_sla_data_list(const struct list_view* view, struct plist* recs) {
  struct decode_ctx r = list_view_reader(view);
  for (u64 i = 0; i < view->count; i++) {
    struct sla_reply_record* rec = static_cast<struct sla_reply_record*>(os_kzalloc(sizeof(*rec)));
    struct wire_text path;
    // The fixed fields are decoded straight into the new record, so a failure in them or in the
    // path has to free it here. No path copy exists yet at that point.
    if (!sla_entry_fixed_layout(&r, *rec) || !wire_str4(&r, path)) {
      kfree(rec);
      return false;
    }
    // An empty path becomes null, which restores a null written by the encoder; an empty string
    // therefore also comes back as null.
    rec->path = path.len ? wire_text_dup(path) : nullptr;
    plist_add_tail(recs, rec);
  }
  return true;
}

void sla_reply_record_free(struct sla_reply_record* rec) {
  if (!rec) return;
  kfree(rec->path);
  kfree(rec);
}
