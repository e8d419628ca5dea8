// The striped read and write planners and the copy choice of mirrored reads.
#include "source/net/fs/reqresp_rw.h"

#include <atomic>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/vector/list_vec.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/sock/gds_hooks.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/zone_mapper.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/lib/bit_stor.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp.h"
#include "source/os/log.h"

// --- copy choice ----------------------------------------------------------------------------------

static struct node* rw_ref_node(struct app* app, u16 tid) {
  int status = 0;
  // Id 0 and a missing node store both give null. A node that is returned carries a reference
  // which the caller must drop with node_put.
  if (!tid || !app->conn.oss_nodes) return nullptr;
  return node_host_lib_ref_node_by_osd(app->conn.oss_nodes, tid, app->osd_mapper, &status);
}

// Chooses in two steps: zones and hit name a preferred copy, then the state of the nodes confirms
// it. A preferred master with a working interface wins at once; otherwise the slave must pass
// every check, and if it does not, the answer falls back to the master even when its interface is
// down.
bool should_send_to_slave(struct app* app, u16 gid, int hit) {
  // Without a mirror mapper both ids stay 0, no node is found for them and the result is false.
  u16 master = 0, slave = 0;
  if (app->storage_mirrors) mirror_mapper_get_mirror_osds(app->storage_mirrors, gid, &master, &slave);
  const u16 zm = app->zone_mapper ? zone_mapper_get_zone_id(app->zone_mapper, master) : 0;
  const u16 zs = app->zone_mapper ? zone_mapper_get_zone_id(app->zone_mapper, slave) : 0;
  const u32 mine = app->conn.cfg ? app->conn.cfg->zone_id : 0;
  // With both copies in one zone, hit alone decides: 0 takes the master, 1 the slave. With the
  // master in zone 1 and the slave in zone 2, a client in zone 1 prefers the master, one in zone 2
  // the slave, and one in zone 3 goes by hit.
  const bool prefer_master = zm == zs ? hit == 0 : (mine == zm || (mine != zs && hit == 0));
  if (prefer_master) {
    struct node* node = rw_ref_node(app, master);
    if (node) {
      const int nic = node_conn_pool_get_nic_state(node->conn_pool);
      node_put(node);
      if (nic == 0) return false;
      qelt_trace("cancel to conn with master osd: %hu nic state is DOWN", master);
    }
  }
  struct node* node = rw_ref_node(app, slave);
  if (!node) return false;
  const int nic = node_conn_pool_get_nic_state(node->conn_pool);
  node_put(node);
  // The low 32 bits hold reachability, the high 32 bits consistency. The preset is down, so
  // without a state store the slave is refused below.
  u64 st = (u64)OSD_REACH_DOWN | ((u64)OSD_CONSIST_CLEAN << 32);
  if (!app->osd_states || !osd_stat_stor_get_combined_stat(app->osd_states, slave, &st))
    WARN_ONCE(1, "notice here:unfound osd: %hu(cluster is being scaled out), force to set stat: %s", slave,
              osd_stat_stor_combined_stat_to_str(st));
  // The slave is read only if it is reachable, consistent and its interface state is 0. One miss
  // sends the piece to the master.
  if ((u32)st == OSD_REACH_UP && (u32)(st >> 32) == OSD_CONSIST_CLEAN && nic == 0) return true;
  qelt_trace("cancel to conn with down second osd: %hu stat: %s", slave, osd_stat_stor_combined_stat_to_str(st));
  return false;
}

// --- planning -------------------------------------------------------------------------------------

// Raises the handle's highest stripe index to idx, never lowering it.
static void rw_raise_highest(struct remote_io_info* rio, s64 idx) {
  if (!rio->max_written_idx) return;
  std::atomic_ref<s64> word(*rio->max_written_idx);
  s64 cur = word.load();
  // A failed exchange reloads cur, so the loop also ends when another thread stored a higher
  // value: with idx 5 and cur 2, a concurrent 7 stops it and the 7 stays.
  while (cur < idx && !word.compare_exchange_weak(cur, idx)) {
  }
}

static void rw_free_cycle(struct list_head* reqs) {
  struct qelt_opt_lib_req *req, *tmp;
  // The safe form is needed because each request goes back to the pool while the list is being
  // walked.
  list_for_each_entry_safe(req, tmp, reqs, list) {
    list_del(&req->list);
    mempool_free(req, rw_file_state_pool);
  }
}

// The outcome of one write cycle: 1 when every piece is complete, else the value to return.
static s64 rw_check_write_cycle(struct remote_io_info* rio, struct list_head* reqs, u32 first_h, u32 n, s64* total,
                                bool* complete) {
  // i follows the stripe member of each piece and wraps: with first_h 2 and n 4 the pieces belong
  // to members 2, 3, 0 and 1.
  u32 i = first_h;
  struct qelt_opt_lib_req* req;
  *complete = true;
  // The list is in file order and the walk stops at the first incomplete piece, so the total
  // covers one unbroken range from the start. Later pieces are not counted even if they were
  // written.
  list_for_each_entry(req, reqs, list) {
    if (req->result <= (s64)req->expected) {
      // A negative result passes the test above as well, so the bit marks a target that was tried,
      // not one that stored everything. The next cycle reads it as written_before.
      if (rio->written_targets) bit_stor_set_bit(rio->written_targets, i % n, true);
      if (req->result >= 0) *total += req->result;
      if (req->result == (s64)req->expected) {
        i++;
        continue;
      }
    }
    *complete = false;
    if (req->result < 0) {
      if (req->result == -QELT_STATUS_INTERRUPTED)
        qelt_debug("osd: %hu err: %s; fh: %s", req->osd_used, "Interrupted system call", rio->fh_id);
      else
        qelt_warn("write err, fh: %s, gid: %hu, osd: %hu, use_slave: %d, err: %s", rio->fh_id, req->osd_id,
                  req->osd_used, (int)req->use_slave, qelt_err_to_err_str((int)-req->result));
      // An error outweighs the bytes counted so far: the call returns the negated status, and the
      // iterator goes back to its start.
      return req->result;
    }
    qelt_info("catch a problem, osd: %hu wrote %lld, but expected %lld bytes, fh: %s", req->osd_used,
              (long long)req->result, (long long)req->expected, rio->fh_id);
    // The short piece is already in the total: 4096 written in full, then 1000 of 4096, gives
    // 5096.
    return *total;
  }
  return *total;
}

static s64 rw_check_read_cycle(struct remote_io_info* rio, struct list_head* reqs, s64* total, bool* complete) {
  struct qelt_opt_lib_req* req;
  *complete = true;
  list_for_each_entry(req, reqs, list) {
    qelt_debug("osd: %hu, fh: %s, res/expected: %lld/%lld", req->osd_used, rio->fh_id, (long long)req->result,
               (long long)req->expected);
    if (req->result == (s64)req->expected) {
      *total += req->result;
      continue;
    }
    *complete = false;
    if (req->result < 0) {
      if (req->result == -QELT_STATUS_INTERRUPTED)
        qelt_debug("osd: %hu, ret: %s; fh: %s", req->osd_used, "Interrupted system call", rio->fh_id);
      else
        qelt_warn("read err, fh: %s, gid: %hu, osd: %hu, use_slave: %d, err: %s", rio->fh_id, req->osd_id,
                  req->osd_used, (int)req->use_slave, qelt_err_to_err_str((int)-req->result));
      return req->result;
    }
    // The bytes of the short piece are added here, as the loop adds only full ones. After 4096 and
    // then 100 bytes the result is 4196, and the pieces behind the gap are left out.
    return *total + req->result;
  }
  return *total;
}

// Works in cycles: plan up to one piece per stripe member, run them together through the engine,
// check them in file order, free them. The next cycle starts only if every piece was complete.
// Offset, remaining and iterator move on while planning, before any result is known, so the end of
// the function corrects the iterator.
static s64 reqresp_rw_vec(struct iov_iter* iter, s64 offset, struct remote_io_info* rio, bool writing, bool one_piece,
                          struct inode* inode) {
  struct pattern_stripe* p = rio->pattern;
  const struct uint16_vec* ids = p && p->ops->get_stripe_osds ? p->ops->get_stripe_osds(p) : nullptr;
  const u32 n = ids ? (u32)uint16_vec_size(ids) : 0;
  const u64 chunk = p ? p->stripe_size : 0;
  // A nonzero result has to be paired with gds_info_put_nvfs, so every exit passes out_gds.
  rio->data_path_byte = gds_info_get_nvfs();
  s64 highest = rio->max_written_idx ? std::atomic_ref<s64>(*rio->max_written_idx).load() : -1;
  const size_t start_count = iov_iter_count(iter);
  size_t remaining = start_count;
  s64 total = 0;
  s64 ret = 0;
  if (!remaining) goto out;
  // Without ids or a chunk size the divisions below would be by zero. Nothing is planned yet, so
  // the jump skips the iterator correction.
  if (!n || !chunk) {
    ret = -QELT_STATUS_NO_MEMORY;
    goto out_gds;
  }
  while (remaining) {
    LIST_HEAD(reqs);
    const u32 first_h = p->ops->get_stripe_osd_idx(p, (u64)offset);
    u32 h = first_h;
    for (u32 k = 0; k < n && remaining; k++) {
      // The mask works only for a chunk size that is a power of two.
      const u64 in_chunk = (u64)offset & (chunk - 1);
      const size_t size = (size_t)(remaining < chunk - in_chunk ? remaining : chunk - in_chunk);
      // Offset inside the member's own chunk file. With chunk 65536, four members and offset
      // 300000, in_chunk is 37856 and one full stripe set lies before it, so local is 37856 +
      // 65536 = 103392.
      const u64 local = in_chunk + chunk * ((u64)offset / (chunk * n));
      // Only the first piece of a cycle may wait for memory.
      auto* req = static_cast<struct qelt_opt_lib_req*>(
          mempool_alloc(rw_file_state_pool, k == 0 ? GFP_NOFS : (GFP_NOWAIT | __GFP_NOWARN)));
      // When a later piece gets no memory, the cycle runs with the pieces it has and the rest
      // stays in remaining. Waiting there could stall on pool elements that this same cycle holds.
      if (!req) break;
      const u16 id = uint16_vec_at(ids, h);
      if (writing) {
        qelt_trace("stripe_size: %llu nr_stripes: %llu, offset: %llu req_size: %zu", (unsigned long long)chunk,
                   (unsigned long long)n, (unsigned long long)offset, size);
        qelt_ops_opt_lib_init_writefile_state(req, local, size, id, offset);
      } else {
        qelt_ops_opt_lib_init_readfile_state(req, offset, local, size, id);
      }
      req->written_before = rio->written_targets ? bit_stor_get_bit(rio->written_targets, h) : false;
      // Each request gets its own iterator, cut to its piece, because the pieces run together
      // while the shared one moves on.
      req->caller_iter = *iter;
      iov_iter_truncate(&req->caller_iter, size);
      if (!writing && p->type == PATTERN_STRIPE_MIRROR) {
        // The low bit of stripe set number xor inode number alternates from set to set: with inode
        // 6, set 1 gives 1 and set 2 gives 0. Without an inode it is 0.
        const int hit = inode ? (int)((((u64)offset / (chunk * n)) ^ (u64)inode->i_ino) & 1) : 0;
        req->use_slave = should_send_to_slave(rio->app, id, hit);
        qelt_trace(
            "fh_id: %s, hit: %d use_slave: %d i_ino: %llu offset: %llu size: %zu stripe_size: %llu nr_stripes: %llu",
            rio->fh_id, hit, (int)req->use_slave, inode ? (unsigned long long)inode->i_ino : 0ull,
            (unsigned long long)offset, size, (unsigned long long)chunk, (unsigned long long)n);
      }
      // Keeps the largest index, not the latest: a cycle that wraps from member 3 to 0 leaves 3.
      if ((s64)h > highest) highest = h;
      list_add_tail(&req->list, &reqs);
      iov_iter_advance(iter, size);
      offset += (s64)size;
      remaining -= size;
      if (writing && one_piece) break;
      h = (h + 1) % n;
    }
    if (writing)
      qelt_ops_opt_lib_writefile_comm(rio->app, rio, &reqs, writefile_next_iter, nullptr);
    else
      qelt_ops_opt_lib_readfile_comm(rio->app, rio, &reqs, readfile_next_iter, nullptr);
    bool complete = false;
    ret = writing ? rw_check_write_cycle(rio, &reqs, first_h, n, &total, &complete)
                  : rw_check_read_cycle(rio, &reqs, &total, &complete);
    // Only now, since the checks read their results from these requests.
    rw_free_cycle(&reqs);
    if (!complete) goto out_highest;
  }
  ret = (s64)start_count;
out_highest:
  rw_raise_highest(rio, highest);
out:
  // The iterator stands after what the call counts, so a caller can go on from there.
  {
    // An error counts as 0 bytes, which rewinds everything planned. With 8192 bytes planned and
    // 5096 counted, the iterator goes back by 3096.
    const size_t counted = ret > 0 ? (size_t)ret : 0;
    const size_t planned = start_count - remaining;
    if (planned > counted) iov_iter_revert(iter, planned - counted);
  }
out_gds:
  if (rio->data_path_byte) {
    gds_info_put_nvfs();
    rio->data_path_byte = 0;
  }
  return ret;
}

s64 qelt_ops_reqresp_writefile_vec(struct iov_iter* iter, s64 offset, struct remote_io_info* rio, bool one_piece) {
  return reqresp_rw_vec(iter, offset, rio, true, one_piece, nullptr);
}

s64 qelt_ops_reqresp_readfile_vec(struct iov_iter* iter, s64 offset, struct remote_io_info* rio, struct inode* inode) {
  return reqresp_rw_vec(iter, offset, rio, false, false, inode);
}

s64 qelt_ops_reqresp_writefile(const char __user* buf, size_t len, s64 offset, struct remote_io_info* rio) {
  struct iov_iter iter;
  int r = import_ubuf(ITER_SOURCE, const_cast<char __user*>(buf), len, &iter);
  // An import failure is returned as it came, before the planner touches the descriptor.
  if (r < 0) return r;
  return qelt_ops_reqresp_writefile_vec(&iter, offset, rio, false);
}

s64 qelt_ops_reqresp_readfile(char __user* buf, size_t len, s64 offset, struct remote_io_info* rio,
                              struct inode* inode) {
  struct iov_iter iter;
  int r = import_ubuf(ITER_DEST, buf, len, &iter);
  if (r < 0) return r;
  return qelt_ops_reqresp_readfile_vec(&iter, offset, rio, inode);
}
