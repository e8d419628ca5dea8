// QoS limits and their token buckets.
#include "source/module/qos_ctl.h"

#include "kernel/printk.h"
#include "source/module/qos_node.h"
#include "source/os/log.h"

// Applies limits to a node and refills its buckets. Each limit has five values that move together:
// conf, client, tokens, last and used. A global update writes conf and, while client is still 0,
// seeds client, tokens and last as well. A client update writes client alone, so the bucket
// follows at the next compensate call. That call derives used from last minus the tokens left,
// refills the bucket and stores the new starting level in last, which the following call needs.
const struct qos_type_bucket qos_type_name[QOS_TYPE_MAX + 1] = {
    {QOS_TYPE_READ, "read"},   {QOS_TYPE_WRITE, "write"}, {QOS_TYPE_RW_COMBINED, "rw_combined"},
    {QOS_TYPE_QPS, "mds_qps"}, {QOS_TYPE_MAX, "WARN"},
};

// The lookup goes by position, not by the type field, so the table's rows must stay in enum order
// with the fallback last. Types of 4 and above give "WARN".
const char* qos_type_str(u32 type) { return qos_type_name[type < QOS_TYPE_MAX ? type : QOS_TYPE_MAX].name; }

// Expands to three arguments for the format %X%04X%08X and evaluates n three times, so pass a
// plain pointer. Parts 1, 2 and 3 print as 1000200000003.
#define QOS_EID(n) (n)->key.eid.first, (n)->key.eid.middle, (n)->key.eid.last

// Maximum differs from 0 here: it is a set limit that the is_qos_node_has_set checks report as
// true, whereas 0 means no limit was given.
void qos_cfg_set_all_max(struct qos_cfg* cfg) {
  qos_cfg_upd_by_value(cfg, QOS_VALUE_MAX, QOS_VALUE_MAX, QOS_VALUE_MAX, QOS_VALUE_MAX, QOS_VALUE_MAX, QOS_VALUE_MAX,
                       QOS_VALUE_MAX);
}

// Leaves cfg->path as it was; a caller that uses the path sets it separately.
void qos_cfg_upd_by_value(struct qos_cfg* cfg, s64 read_bps, s64 write_bps, s64 total_bps, s64 read_iops,
                          s64 write_iops, s64 total_iops, s64 qps) {
  cfg->bps[0] = read_bps;
  cfg->bps[1] = write_bps;
  cfg->bps[2] = total_bps;
  cfg->iops[0] = read_iops;
  cfg->iops[1] = write_iops;
  cfg->iops[2] = total_iops;
  cfg->qps = qps;
}

// One global limit: used is cleared every time; a client without its own share starts with
// full buckets of the global value.
static bool __qos_update_one(s64* conf, s64* client, atomic64_t* tokens, s64* last, s64* used, s64 v) {
  qos_st(*used, 0);
  // An unchanged limit ends here, so applying the same configuration again does not refill the
  // bucket in the middle of a second.
  if (qos_ld(*conf) == v) return false;
  qos_st(*conf, v);
  // With a client share present, only conf changes. Example: conf going from 0 to 100 seeds client
  // with 100; a later change to 200 leaves client at 100 until a client update arrives, and a zero
  // share in that update makes it 200.
  if (qos_ld(*client) != 0) return false;
  qos_st(*client, v);
  atomic64_set(tokens, v);
  qos_st(*last, v);
  return true;
}

// The type indexes three-element arrays unchecked and must be below 3. The old limit is read first
// because __qos_update_one overwrites it; the second message appears only when the client took
// over the global value.
void qos_node_update_bps(struct qos_node* node, const struct qos_cfg* cfg, u32 type) {
  struct qos_ctl* c = &node->ctl;
  const s64 old = qos_ld(c->bps_conf[type]);
  if (old != cfg->bps[type])
    qelt_info_warn("eid: %X%04X%08X upd conf %s bps from %lld to %lld", QOS_EID(node), qos_type_str(type),
                   (long long)qos_shown(old), (long long)qos_shown(cfg->bps[type]));
  if (__qos_update_one(&c->bps_conf[type], &c->bps_client[type], &c->bps_tokens[type], &c->bps_last[type],
                       &c->bps_used[type], cfg->bps[type]))
    qelt_info_warn("eid: %X%04X%08X set conf %s client bps: %llu", QOS_EID(node), qos_type_str(type),
                   (unsigned long long)cfg->bps[type]);
}

void qos_node_update_iops(struct qos_node* node, const struct qos_cfg* cfg, u32 type) {
  struct qos_ctl* c = &node->ctl;
  const s64 old = qos_ld(c->iops_conf[type]);
  if (old != cfg->iops[type])
    qelt_info_warn("eid: %X%04X%08X upd conf %s iops from %lld to %lld", QOS_EID(node), qos_type_str(type),
                   (long long)qos_shown(old), (long long)qos_shown(cfg->iops[type]));
  if (__qos_update_one(&c->iops_conf[type], &c->iops_client[type], &c->iops_tokens[type], &c->iops_last[type],
                       &c->iops_used[type], cfg->iops[type]))
    qelt_info_warn("eid: %X%04X%08X set conf %s client iops: %llu", QOS_EID(node), qos_type_str(type),
                   (unsigned long long)cfg->iops[type]);
}

// Same sequence as for bps and iops, on the single qps limit, which has no read, write or combined
// variants.
static void __qos_node_update_qps(struct qos_node* node, const struct qos_cfg* cfg) {
  struct qos_ctl* c = &node->ctl;
  const s64 old = qos_ld(c->qps_conf);
  if (old != cfg->qps)
    qelt_info_warn("eid: %X%04X%08X upd conf %s from %lld to %lld", QOS_EID(node), "mds_qps", (long long)qos_shown(old),
                   (long long)qos_shown(cfg->qps));
  if (__qos_update_one(&c->qps_conf, &c->qps_client, &c->qps_tokens, &c->qps_last, &c->qps_used, cfg->qps))
    qelt_info_warn("eid: %X%04X%08X set conf %s client qps: %llu", QOS_EID(node), "mds_qps",
                   (unsigned long long)cfg->qps);
}

// Applies only the limits that set_type selects and ignores the other values in cfg. Unknown set
// types change nothing.
void qos_node_upd_by_qos_global_cfg(struct qos_node* node, u32 set_type, const struct qos_cfg* cfg) {
  if (set_type == QOS_SET_NONE) return;
  qelt_trace("eid: %X%04X%08X update qos config", QOS_EID(node));
  switch (set_type) {
    case QOS_SET_BPS_SEPARATED:
      qos_node_update_bps(node, cfg, QOS_TYPE_READ);
      qos_node_update_bps(node, cfg, QOS_TYPE_WRITE);
      break;
    case QOS_SET_IOPS_SEPARATED:
      qos_node_update_iops(node, cfg, QOS_TYPE_READ);
      qos_node_update_iops(node, cfg, QOS_TYPE_WRITE);
      break;
    case QOS_SET_BPS_COMBINED:
      qos_node_update_bps(node, cfg, QOS_TYPE_RW_COMBINED);
      break;
    case QOS_SET_IOPS_COMBINED:
      qos_node_update_iops(node, cfg, QOS_TYPE_RW_COMBINED);
      break;
    case QOS_SET_QPS:
      __qos_node_update_qps(node, cfg);
      break;
    case QOS_SET_ALL:
      for (u32 t = 0; t < 3; t++) qos_node_update_bps(node, cfg, t);
      for (u32 t = 0; t < 3; t++) qos_node_update_iops(node, cfg, t);
      __qos_node_update_qps(node, cfg);
      break;
    default:
      break;
  }
}

// A zero share means none was granted, so the global limit takes its place. Global limits should
// therefore be applied before this call, or the fallback copies the old ones. Tokens and last stay
// untouched.
void qos_node_upd_by_qos_client_cfg(struct qos_node* node, const struct qos_cfg* cfg) {
  struct qos_ctl* c = &node->ctl;
  for (u32 t = 0; t < 3; t++) {
    if (cfg->bps[t] != 0) {
      qos_st(c->bps_client[t], cfg->bps[t]);
    } else {
      const s64 conf = qos_ld(c->bps_conf[t]);
      qos_st(c->bps_client[t], conf);
      if (conf != 0)
        qelt_debug("eid: %X%04X%08X %s bps is zero and reset to %llu", QOS_EID(node), qos_type_str(t),
                   (unsigned long long)conf);
    }
  }
  for (u32 t = 0; t < 3; t++) {
    if (cfg->iops[t] != 0) {
      qos_st(c->iops_client[t], cfg->iops[t]);
    } else {
      const s64 conf = qos_ld(c->iops_conf[t]);
      qos_st(c->iops_client[t], conf);
      if (conf != 0)
        qelt_debug("eid: %X%04X%08X %s iops is zero and reset to %llu", QOS_EID(node), qos_type_str(t),
                   (unsigned long long)conf);
    }
  }
  if (cfg->qps != 0) {
    qos_st(c->qps_client, cfg->qps);
  } else {
    const s64 conf = qos_ld(c->qps_conf);
    qos_st(c->qps_client, conf);
    if (conf != 0)
      qelt_debug("eid: %X%04X%08X mds qps is zero and reset to %llu", QOS_EID(node), (unsigned long long)conf);
  }
  qelt_debug("eid: %X%04X%08X upd qos client bps %lld/%lld/%lld(R/W/T) iops %lld/%lld/%lld(R/W/T) qps %lld",
             QOS_EID(node), (long long)qos_shown(qos_ld(c->bps_client[0])),
             (long long)qos_shown(qos_ld(c->bps_client[1])), (long long)qos_shown(qos_ld(c->bps_client[2])),
             (long long)qos_shown(qos_ld(c->iops_client[0])), (long long)qos_shown(qos_ld(c->iops_client[1])),
             (long long)qos_shown(qos_ld(c->iops_client[2])), (long long)qos_shown(qos_ld(c->qps_client)));
}

// A client value of zero or below falls back to the global limit, so the result is 0 only when
// conf is 0 too.
static s64 __qos_lim(s64 client, s64 conf) { return client > 0 ? client : conf; }

// Unlike the counted limits, a bps bucket may go below zero, and the debt shortens the next
// second. With a limit of 100 and tokens at -30, used becomes 100 and the new level 70. If 20 are
// then left, used is 70 - 20 = 50 and the bucket returns to 100.
void qos_node_compensate_bps(struct qos_node* node, u32 type) {
  struct qos_ctl* c = &node->ctl;
  const s64 lim = __qos_lim(qos_ld(c->bps_client[type]), qos_ld(c->bps_conf[type]));
  atomic64_t* tokens = &c->bps_tokens[type];
  // Without a limit the whole bucket is cleared, so a limit set later does not start from old
  // tokens or debt.
  if (lim == 0) {
    qos_st(c->bps_used[type], 0);
    atomic64_set(tokens, 0);
    qos_st(c->bps_last[type], 0);
    return;
  }
  s64 t = atomic64_read(tokens);
  if (t < 0) {
    // The second ended in debt: the whole limit was used, and the debt carries over.
    qos_st(c->bps_used[type], lim < 0 ? 0 : lim);
    qelt_debug("eid: %X%04X%08X under slice quota, force set used %llu", QOS_EID(node), (unsigned long long)lim);
    // Tokens can change after t was read, hence the second read. The sum minus lim is the level
    // just before the addition: if that had risen above zero, the bucket is cut back to lim. A
    // debt larger than lim stays negative, for example -250 + 100 = -150, and takes further
    // refills to clear.
    if (atomic64_read(tokens) <= 0) {
      if (atomic64_add_return(lim, tokens) - lim > 0) atomic64_set(tokens, lim);
    } else {
      atomic64_set(tokens, lim);
    }
  } else {
    // Tokens above the starting level would give a negative figure, which is stored as 0.
    const s64 used = qos_ld(c->bps_last[type]) - t;
    qos_st(c->bps_used[type], used < 0 ? 0 : used);
    // Leftover tokens are not saved up: the bucket is set to lim, not raised by it. At exactly
    // zero lim is added, so anything taken since the read still counts.
    if (t > 0)
      atomic64_set(tokens, lim);
    else
      atomic64_add(lim, tokens);
  }
  // Stores the level actually reached, which is below lim after a debt; the next used figure is
  // measured from it.
  qos_st(c->bps_last[type], atomic64_read(tokens));
  qelt_trace("eid: %X%04X%08X update qos client bps %lld type %s", QOS_EID(node), (long long)lim, qos_type_str(type));
}

// Shared by iops and qps. Tokens are expected not to fall below zero, and no debt is carried: each
// refill sets the bucket to exactly lim. With last at 50 and 12 tokens left, used is 38. A limit
// of 0 leaves an empty bucket and used at 0.
static void __qos_compensate_count(s64 client, s64 conf, atomic64_t* tokens, s64* last, s64* used) {
  const s64 lim = __qos_lim(client, conf);
  const s64 t = atomic64_read(tokens);
  if (lim == 0) {
    qos_st(*used, 0);
  } else {
    const s64 u = qos_ld(*last) - t;
    qos_st(*used, u < 0 ? 0 : u);
  }
  WARN_ON(t < 0);
  atomic64_set(tokens, lim);
  qos_st(*last, lim);
}

void qos_node_compensate_iops(struct qos_node* node, u32 type) {
  struct qos_ctl* c = &node->ctl;
  __qos_compensate_count(qos_ld(c->iops_client[type]), qos_ld(c->iops_conf[type]), &c->iops_tokens[type],
                         &c->iops_last[type], &c->iops_used[type]);
  qelt_trace("eid: %X%04X%08X update qos client iops %lld type %s", QOS_EID(node),
             (long long)__qos_lim(qos_ld(c->iops_client[type]), qos_ld(c->iops_conf[type])), qos_type_str(type));
}

void qos_node_compensate_qps(struct qos_node* node) {
  struct qos_ctl* c = &node->ctl;
  __qos_compensate_count(qos_ld(c->qps_client), qos_ld(c->qps_conf), &c->qps_tokens, &c->qps_last, &c->qps_used);
}

// Maps a type outside the range to the last valid index, after a warning that is issued once. With
// below at 2, the combined type 2 therefore reads the write entry, index 1.
static u32 __qos_check_type(u32 type, u32 below) {
  if (type >= below) {
    WARN_ONCE(1, "notice here:invalid type: %s", qos_type_str(type));
    // Read all the same, within the arrays.
    return below - 1;
  }
  return type;
}

s64 qos_node_get_conf_bps_global(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.bps_conf[__qos_check_type(type, 3)]);
}
s64 qos_node_get_conf_iops_global(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.iops_conf[__qos_check_type(type, 3)]);
}
s64 qos_node_get_conf_bps_client(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.bps_client[__qos_check_type(type, 3)]);
}
s64 qos_node_get_conf_iops_client(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.iops_client[__qos_check_type(type, 3)]);
}
s64 qos_node_get_conf_qps_global(struct qos_node* node) { return qos_ld(node->ctl.qps_conf); }
s64 qos_node_get_conf_qps_client(struct qos_node* node) { return qos_ld(node->ctl.qps_client); }
// Only read and write are separate limits, hence the bound of 2; the combined limit has its own
// check. These checks look at the global limit and not at the client's share.
bool is_qos_node_has_set_bps_separated(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.bps_conf[__qos_check_type(type, 2)]) != 0;
}
bool is_qos_node_has_set_iops_separated(struct qos_node* node, u32 type) {
  return qos_ld(node->ctl.iops_conf[__qos_check_type(type, 2)]) != 0;
}
bool is_qos_node_has_set_bps_combined(struct qos_node* node) { return qos_ld(node->ctl.bps_conf[2]) != 0; }
bool is_qos_node_has_set_iops_combined(struct qos_node* node) { return qos_ld(node->ctl.iops_conf[2]) != 0; }
bool is_qos_node_has_set_mds_qps(struct qos_node* node) { return qos_ld(node->ctl.qps_conf) != 0; }
