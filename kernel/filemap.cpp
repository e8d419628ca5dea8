// The page cache proper: the index of each mapping (nodes of 64 slots with a bit per slot for
// each tag, behind i_pages.xa_lock), folio references, the folio lock and writeback waits, finding
// and adding folios, the read path (filemap_read and read_folio), the write path
// (generic_perform_write), writing and waiting on a mapping, and the mapping's error state.
#include <atomic>
#include <map>
#include <mutex>

#include "kernel/backing-dev.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/pagecache_internal.h"
#include "kernel/pagemap.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/uio.h"
#include "kernel/uio_internal.h"
#include "kernel/wait.h"
#include "kernel/writeback.h"

// Every operation in this table is null. filemap_free_removed tests a_ops->free_folio before
// calling it, but the read and write paths call read_folio, direct_IO, write_begin and write_end
// untested, so a mapping that reaches them needs a table that fills those in.
const struct address_space_operations empty_aops = {};

// --- the index ----------------------------------------------------------------------------------

namespace {

// The index in nodes of 64 consecutive slots, each node with one bit per slot for presence and
// for each tag, so that adding, tagging and walking a run of pages costs bits, not tree nodes.
constexpr unsigned kNodeShift = 6;
constexpr pgoff_t kNodeSlots = (pgoff_t)1 << kNodeShift;
// The low six bits of an index pick the slot and the rest is the node's key: index 200 is slot 8
// of node 3 (3 * 64 + 8). The masks in tree_node are 64 bits wide, so the shift cannot grow
// without widening them.
constexpr pgoff_t kNodeMask = kNodeSlots - 1;

struct tree_node {
  struct folio* slot[kNodeSlots] = {};
  // Bit b is set exactly while slot[b] holds a folio. Walks go by the bits and dereference the
  // slot without a null test, so slot and bit have to change together under xa_lock.
  uint64_t present = 0;
  // One mask per xa_mark_t, each a subset of present: tags are set on present slots and cleared
  // when the slot is emptied.
  uint64_t tags[3] = {};
};

struct page_tree {
  std::map<pgoff_t, tree_node*> nodes;  // by index >> kNodeShift
  // Number of set bits per tag over all nodes, kept in step with each bit change so that
  // mapping_tagged answers without a walk.
  unsigned long nr_tagged[3] = {};
  // The node used last: sequential access finds it without a look-up.
  pgoff_t last_key = 0;
  tree_node* last = nullptr;

  // Frees the nodes alone. Folios still in the slots would keep the index's reference, which is
  // why tree_put_if_empty deletes a tree only once it has no nodes.
  ~page_tree() {
    for (auto& kv : nodes) delete kv.second;
  }

  // Even a plain look-up writes last and last_key, so readers need xa_lock just as writers do. A
  // miss leaves the remembered node as it was.
  tree_node* find(pgoff_t index) {
    const pgoff_t key = index >> kNodeShift;
    if (last && last_key == key) return last;
    auto it = nodes.find(key);
    if (it == nodes.end()) return nullptr;
    last_key = key;
    last = it->second;
    return last;
  }

  // Makes the node when it is missing. The caller has to fill a slot before it drops xa_lock: an
  // empty node would keep the map non-empty, and so the tree alive, with no folio in it.
  tree_node* get(pgoff_t index) {
    if (tree_node* n = find(index)) return n;
    const pgoff_t key = index >> kNodeShift;
    auto* n = new tree_node();
    nodes.emplace(key, n);
    last_key = key;
    last = n;
    return n;
  }

  // Forgets the remembered node if it is the one deleted; otherwise the next find with the same
  // key would return freed memory.
  void drop(pgoff_t key, tree_node* n) {
    nodes.erase(key);
    delete n;
    if (last == n) last = nullptr;
  }
};

// Machine-wide counters, shared by the mappings and changed without their locks, hence atomic.
std::atomic<long> g_node_stat[NR_VM_NODE_STAT_ITEMS];

// Null while the mapping has no folios, so callers test the result before they use it.
page_tree* tree_of(struct address_space* m) { return static_cast<page_tree*>(m->i_pages.xa_head); }

page_tree* tree_get(struct address_space* m) {
  if (!m->i_pages.xa_head) m->i_pages.xa_head = new page_tree();
  return tree_of(m);
}

// With xa_lock held: the tree goes when its last folio does, so an emptied mapping owns nothing.
void tree_put_if_empty(struct address_space* m) {
  page_tree* t = tree_of(m);
  if (t && t->nodes.empty()) {
    delete t;
    m->i_pages.xa_head = nullptr;
  }
}

// The bits of slots [from, to] of the node with the given key.
uint64_t node_range_mask(pgoff_t key, pgoff_t from, pgoff_t to) {
  // Needs to >= base, which the walks ensure by stopping at the key of their last index. For key 1
  // and the range 70 to 130, base is 64, lo is 6, and hi is cut from 66 to 63, giving bits 6 to
  // 63.
  const pgoff_t base = key << kNodeShift;
  const unsigned lo = from > base ? (unsigned)(from - base) : 0;
  const unsigned hi = to - base < kNodeMask ? (unsigned)(to - base) : (unsigned)kNodeMask;
  if (lo > hi) return 0;
  // Slot 63 is handled apart because hi + 1 would then be 64, and shifting a 64-bit value by 64 is
  // undefined.
  const uint64_t upto = hi == kNodeMask ? ~(uint64_t)0 : (((uint64_t)1 << (hi + 1)) - 1);
  return upto & ~(((uint64_t)1 << lo) - 1);
}

// Calls fn(index, node, slot) for each slot of [first, last] whose bit is set in the chosen
// mask (tag < 0: presence) until fn returns false.
template <typename Fn>
void tree_walk(page_tree* t, pgoff_t first, pgoff_t last, int tag, Fn fn) {
  if (!t || first > last) return;
  // lower_bound skips straight to the first node that exists at or after the range, so holes cost
  // nothing. The caller holds xa_lock, and fn must not add or drop nodes, since the iterator stays
  // in use between calls.
  for (auto it = t->nodes.lower_bound(first >> kNodeShift); it != t->nodes.end() && it->first <= (last >> kNodeShift);
       ++it) {
    tree_node* n = it->second;
    uint64_t bits = (tag < 0 ? n->present : n->tags[tag]) & node_range_mask(it->first, first, last);
    // Takes the lowest set bit and then clears it with bits & (bits - 1), which visits the slots
    // in rising index order. bits is a copy, so fn may change the node's masks without disturbing
    // this loop.
    while (bits) {
      const unsigned b = (unsigned)__builtin_ctzll(bits);
      bits &= bits - 1;
      // A false from fn ends the whole walk, not just this node.
      if (!fn((it->first << kNodeShift) + b, n, b)) return;
    }
  }
}

}  // namespace

namespace kernel_internal {

void node_stat_mod(enum node_stat_item item, long delta) { g_node_stat[item].fetch_add(delta); }

// Setting a tag that is already set returns early, so nr_tagged counts each tagged slot once.
void xa_set_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag) {
  page_tree* t = tree_of(m);
  tree_node* n = t ? t->find(index) : nullptr;
  const uint64_t bit = (uint64_t)1 << (index & kNodeMask);
  // Only a present slot carries tags.
  if (!n || !(n->present & bit) || (n->tags[tag] & bit)) return;
  n->tags[tag] |= bit;
  t->nr_tagged[tag]++;
}

// The counter goes down only if the bit was set; a second clear would otherwise bring nr_tagged
// below the true number.
void xa_clear_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag) {
  page_tree* t = tree_of(m);
  tree_node* n = t ? t->find(index) : nullptr;
  const uint64_t bit = (uint64_t)1 << (index & kNodeMask);
  if (!n || !(n->tags[tag] & bit)) return;
  n->tags[tag] &= ~bit;
  t->nr_tagged[tag]--;
}

bool xa_get_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag) {
  page_tree* t = tree_of(m);
  tree_node* n = t ? t->find(index) : nullptr;
  return n && (n->tags[tag] >> (index & kNodeMask)) & 1;
}

// Takes no reference. The pointer is good while xa_lock is held; filemap_lookup_get is the form
// that keeps the folio past the unlock.
struct folio* xa_load_locked(struct address_space* m, pgoff_t index) {
  page_tree* t = tree_of(m);
  tree_node* n = t ? t->find(index) : nullptr;
  return n ? n->slot[index & kNodeMask] : nullptr;
}

// The test and clear is one step, so however many paths call this for a folio, NR_FILE_DIRTY drops
// once for each time the flag was set.
void folio_unaccount_dirty(struct folio* folio) {
  if (__pgflag_test_clear(&folio->page, PG_dirty_accounted)) node_stat_mod(NR_FILE_DIRTY, -1);
}

// With xa_lock held: takes the folio out of the index and its tags.
void filemap_unlink_locked(struct address_space* m, struct folio* folio) {
  page_tree* t = tree_of(m);
  tree_node* n = t ? t->find(folio->index) : nullptr;
  const uint64_t bit = (uint64_t)1 << (folio->index & kNodeMask);
  // The slot is cleared only if it still holds this very folio, so another folio at the same index
  // is left alone.
  if (n && n->slot[folio->index & kNodeMask] == folio) {
    n->slot[folio->index & kNodeMask] = nullptr;
    n->present &= ~bit;
    // A tag left behind on an empty slot would make a tagged walk hand out a null folio and keep
    // nr_tagged too high.
    for (int tag = 0; tag < 3; tag++) {
      if (!(n->tags[tag] & bit)) continue;
      n->tags[tag] &= ~bit;
      t->nr_tagged[tag]--;
    }
    // drop frees n, so nothing may touch the node after this.
    if (!n->present) t->drop(folio->index >> kNodeShift, n);
  }
  folio_unaccount_dirty(folio);
  __atomic_fetch_sub(&m->nrpages, 1, __ATOMIC_RELAXED);
  node_stat_mod(NR_FILE_PAGES, -1);
  // A null mapping is how those who waited for the folio lock learn that the folio was removed.
  // index is left in place, and get_folios may still read it from a folio it holds.
  folio->mapping = nullptr;
  tree_put_if_empty(m);
}

// Second half of a removal, which filemap_remove_folio runs after dropping xa_lock. The mapping is
// passed in because folio->mapping is null by now. The put gives back the index's reference and
// may free the folio, so it comes after the file system's callback.
void filemap_free_removed(struct address_space* m, struct folio* folio) {
  if (m->a_ops && m->a_ops->free_folio) m->a_ops->free_folio(folio);
  folio_put(folio);
}

}  // namespace kernel_internal

using namespace kernel_internal;

unsigned long global_node_page_state(enum node_stat_item item) {
  long v = g_node_stat[item].load();
  // Updates from several threads can be seen in any order, so a sum may be below zero for a
  // moment; it is reported as 0 instead of wrapping to a huge unsigned number.
  return v < 0 ? 0 : (unsigned long)v;
}

// Sets up the locks, the empty index and the writeback list state. Fields such as nrpages, flags
// and wb_err are not touched here and have to be set elsewhere.
void address_space_init_once(struct address_space* mapping) {
  spin_lock_init(&mapping->i_pages.xa_lock);
  spin_lock_init(&mapping->private_lock);
  mapping->i_pages.xa_head = nullptr;
  INIT_LIST_HEAD(&mapping->wb_list);
  mapping->wb_state = 0;
  mapping->wb_bdi = nullptr;
}

bool mapping_tagged(struct address_space* mapping, xa_mark_t tag) {
  xa_lock_irq(&mapping->i_pages);
  page_tree* t = tree_of(mapping);
  bool r = t && t->nr_tagged[tag] != 0;
  xa_unlock_irq(&mapping->i_pages);
  return r;
}

// --- references and allocation --------------------------------------------------------------------

struct folio* filemap_alloc_folio(gfp_t gfp, unsigned int order) {
  // Only single pages are supported; a larger order warns once and fails like an allocation
  // failure.
  if (WARN_ON_ONCE(order != 0)) return nullptr;
  struct page* p = alloc_page(gfp);
  if (!p) return nullptr;
  p->flags = 0;
  p->mapping = nullptr;
  p->index = 0;
  p->private_ = 0;
  // This one reference belongs to the caller. filemap_add_folio takes a second one for the index,
  // so the caller still has to put its own.
  p->_refcount = 1;
  p->_mapcount = 0;
  return page_folio(p);
}

// Whoever brings the count to zero frees the page. A count below zero means too many puts; it
// warns and does not free, since the page is already gone or going.
void folio_put_refs(struct folio* folio, int refs) {
  int left = __atomic_sub_fetch(&folio->_refcount, refs, __ATOMIC_ACQ_REL);
  if (left > 0) return;
  if (WARN_ON_ONCE(left < 0)) return;
  // The index holds a reference to each folio in it, so a count of zero with mapping still set
  // means that reference was put without unlinking the folio.
  WARN_ON_ONCE(folio->mapping != nullptr);
  __free_page(&folio->page);
}

void folio_put(struct folio* folio) { folio_put_refs(folio, 1); }

// The private data pins the folio: this reference stays until folio_detach_private gives it back.
void folio_attach_private(struct folio* folio, void* data) {
  folio_get(folio);
  folio->private_ = data;
  folio_set_private(folio);
}

void* folio_detach_private(struct folio* folio) {
  void* data = folio->private_;
  if (!folio_test_private(folio)) return nullptr;
  folio_clear_private(folio);
  folio->private_ = nullptr;
  // The caller needs a reference of its own here, or this put could free the folio while it is
  // still in use.
  folio_put(folio);
  return data;
}

// --- the folio lock and the writeback wait ---------------------------------------------------------
// Waiters sleep on one of a set of queues chosen by the folio's address and check their own
// folio's bit; unlock and end of writeback wake the whole queue.

namespace {
constexpr unsigned kFolioWaitTableSize = 256;

// The table is made on first use and never freed. Unrelated folios can share a queue, so a wake-up
// proves nothing about one folio and each waiter tests its own flag again.
struct wait_queue_head* folio_waitqueue(const struct folio* folio) {
  static struct wait_queue_head* table = [] {
    auto* t = new struct wait_queue_head[kFolioWaitTableSize];
    for (unsigned i = 0; i < kFolioWaitTableSize; i++) init_waitqueue_head(&t[i]);
    return t;
  }();
  // Dividing by the folio size turns the address into a running number, since the low bits would
  // barely differ. Number 600 becomes 600 ^ 1 = 601, and 601 % 256 picks queue 89.
  uintptr_t h = reinterpret_cast<uintptr_t>(folio) / sizeof(struct folio);
  h ^= h >> 9;
  return &table[h % kFolioWaitTableSize];
}
}  // namespace

void folio_lock(struct folio* folio) {
  // The wait ends when the lock is seen free, not when it is ours. All waiters wake together and
  // one wins folio_trylock; the others go back to sleep.
  while (!folio_trylock(folio)) {
    struct wait_queue_head* wq = folio_waitqueue(folio);
    wait_event(*wq, !folio_test_locked(folio));
  }
}

// As folio_lock, but a fatal signal ends the wait with -EINTR. The folio is then not locked by the
// caller, which must not unlock it.
int folio_lock_killable(struct folio* folio) {
  while (!folio_trylock(folio)) {
    struct wait_queue_head* wq = folio_waitqueue(folio);
    if (wait_event_killable(*wq, !folio_test_locked(folio))) return -EINTR;
  }
  return 0;
}

void folio_unlock(struct folio* folio) {
  WARN_ON_ONCE(!folio_test_locked(folio));
  // Release order makes what the holder wrote to the folio visible to the next one to take the
  // lock. The bit is cleared before the wake-up; the other way round, a waiter could find it still
  // set and sleep on.
  __atomic_fetch_and(&folio->flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
  wake_up_all(folio_waitqueue(folio));
}

// Returns without the lock, so another thread may hold it again by the time the caller goes on.
void folio_wait_locked(struct folio* folio) {
  if (!folio_test_locked(folio)) return;
  struct wait_queue_head* wq = folio_waitqueue(folio);
  wait_event(*wq, !folio_test_locked(folio));
}

void folio_wait_writeback(struct folio* folio) {
  if (!folio_test_writeback(folio)) return;
  struct wait_queue_head* wq = folio_waitqueue(folio);
  wait_event(*wq, !folio_test_writeback(folio));
}

// Waits for writeback only where the mapping asks that pages stay unchanged while they are written
// out. Elsewhere a page may be modified during its writeback.
void folio_wait_stable(struct folio* folio) {
  struct address_space* m = folio_mapping(folio);
  if (m && ((__atomic_load_n(&m->flags, __ATOMIC_ACQUIRE) >> AS_STABLE_WRITES) & 1UL)) folio_wait_writeback(folio);
}

namespace kernel_internal {
void folio_wake_writeback(struct folio* folio) { wake_up_all(folio_waitqueue(folio)); }
}  // namespace kernel_internal

// --- adding, finding and removing --------------------------------------------------------------------

int filemap_add_folio(struct address_space* mapping, struct folio* folio, pgoff_t index, gfp_t) {
  // Locked before it is published, so a thread that finds the folio in the index waits on the lock
  // until its contents have been read. The plain flag set is enough because the folio must not yet
  // be shared.
  __folio_set_locked(folio);
  // The index's own reference, given back by filemap_free_removed or by the failure path below.
  folio_get(folio);
  xa_lock_irq(&mapping->i_pages);
  // Both tests happen under xa_lock along with the insertion, so two threads adding the same index
  // cannot both succeed. The loser gets -EEXIST and is expected to look the folio up.
  if (mapping_exiting(mapping) || xa_load_locked(mapping, index)) {
    int err = mapping_exiting(mapping) ? -ENOENT : -EEXIST;
    xa_unlock_irq(&mapping->i_pages);
    // No wake-up is needed: the folio never entered the index, so no one can be waiting for it.
    // The caller keeps its own reference and has to put it.
    __folio_clear_locked(folio);
    folio_put(folio);
    return err;
  }
  // The tree is made only after the checks have passed, so a refused add leaves no empty tree
  // behind.
  tree_node* n = tree_get(mapping)->get(index);
  n->slot[index & kNodeMask] = folio;
  n->present |= (uint64_t)1 << (index & kNodeMask);
  folio->mapping = mapping;
  folio->index = index;
  __atomic_fetch_add(&mapping->nrpages, 1, __ATOMIC_RELAXED);
  node_stat_mod(NR_FILE_PAGES, 1);
  xa_unlock_irq(&mapping->i_pages);
  return 0;
}

// The caller holds the folio lock, which keeps mapping from changing between the read here and the
// unlink, and a reference of its own, as the index's is dropped at the end.
void filemap_remove_folio(struct folio* folio) {
  struct address_space* m = folio->mapping;
  WARN_ON_ONCE(!folio_test_locked(folio));
  if (!m) return;
  xa_lock_irq(&m->i_pages);
  filemap_unlink_locked(m, folio);
  xa_unlock_irq(&m->i_pages);
  filemap_free_removed(m, folio);
}

static struct folio* filemap_lookup_get(struct address_space* mapping, pgoff_t index) {
  xa_lock_irq(&mapping->i_pages);
  struct folio* f = xa_load_locked(mapping, index);
  // The reference has to be taken under xa_lock. After the unlock a removal could drop the last
  // one and free the folio before it was pinned.
  if (f) folio_get(f);
  xa_unlock_irq(&mapping->i_pages);
  return f;
}

// Finds or, with FGP_CREAT, adds the folio, and returns it with a reference for the caller or an
// error pointer, never null. A folio made here is not uptodate: the caller has to read or fill it.
struct folio* __filemap_get_folio(struct address_space* mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp) {
  for (;;) {
    struct folio* folio = filemap_lookup_get(mapping, index);
    if (folio) {
      if (fgp_flags & FGP_LOCK) {
        if (fgp_flags & FGP_NOWAIT) {
          if (!folio_trylock(folio)) {
            folio_put(folio);
            return ERR_PTR<struct folio>(-EAGAIN);
          }
        } else {
          folio_lock(folio);
        }
        // Truncated while we waited: look again.
        if (folio->mapping != mapping) {
          folio_unlock(folio);
          folio_put(folio);
          continue;
        }
      }
      if (fgp_flags & FGP_STABLE) folio_wait_stable(folio);
      return folio;
    }
    if (!(fgp_flags & FGP_CREAT)) return ERR_PTR<struct folio>(-ENOENT);
    if (!gfp) gfp = mapping_gfp_mask(mapping);
    folio = filemap_alloc_folio(gfp, 0);
    if (!folio) return ERR_PTR<struct folio>(-ENOMEM);
    int err = filemap_add_folio(mapping, folio, index, gfp);
    // Another thread added this index first. The put frees the unused folio, and the next round
    // finds the other one.
    if (err == -EEXIST) {
      folio_put(folio);
      continue;
    }
    if (err) {
      folio_put(folio);
      return ERR_PTR<struct folio>(err);
    }
    // filemap_add_folio left it locked; the allocation's reference is the caller's.
    if (!(fgp_flags & FGP_LOCK)) folio_unlock(folio);
    return folio;
  }
}

// Turns each error into nullptr, so callers cannot tell a missing page from a failed allocation or
// a lock that was busy.
struct page* pagecache_get_page(struct address_space* mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp) {
  struct folio* folio = __filemap_get_folio(mapping, index, fgp_flags, gfp);
  return IS_ERR(folio) ? nullptr : &folio->page;
}

struct page* grab_cache_page_write_begin(struct address_space* mapping, pgoff_t index) {
  return pagecache_get_page(mapping, index, FGP_WRITEBEGIN, mapping_gfp_mask(mapping));
}

void folio_batch_release(struct folio_batch* fb) {
  for (unsigned i = 0; i < fb->nr; i++) folio_put(fb->folios[i]);
  folio_batch_reinit(fb);
}

// Shared by the plain and the tagged search; tag -1 selects presence. Each folio in the batch
// carries a reference that folio_batch_release puts. None is locked, so a folio may leave the
// mapping before the caller gets to it.
static unsigned get_folios(struct address_space* mapping, pgoff_t* start, pgoff_t end, int tag,
                           struct folio_batch* fbatch) {
  folio_batch_reinit(fbatch);
  if (*start > end) return 0;
  xa_lock_irq(&mapping->i_pages);
  tree_walk(tree_of(mapping), *start, end, tag, [&](pgoff_t, tree_node* n, unsigned b) {
    folio_get(n->slot[b]);
    // folio_batch_add returns the room left, so the walk stops once the batch is full.
    return folio_batch_add(fbatch, n->slot[b]) != 0;
  });
  xa_unlock_irq(&mapping->i_pages);
  if (fbatch->nr) {
    // start moves past the last folio found, so a caller can loop until it gets 0: after a batch
    // that ends at index 14 the next search begins at 15. At the highest index it stays put
    // instead of wrapping to 0.
    pgoff_t last = fbatch->folios[fbatch->nr - 1]->index;
    *start = last == (pgoff_t)-1 ? last : last + 1;
    if (last == end) *start = end == (pgoff_t)-1 ? end : end + 1;
  } else {
    *start = end == (pgoff_t)-1 ? end : end + 1;
  }
  return fbatch->nr;
}

unsigned filemap_get_folios(struct address_space* mapping, pgoff_t* start, pgoff_t end, struct folio_batch* fbatch) {
  return get_folios(mapping, start, end, -1, fbatch);
}

unsigned filemap_get_folios_tag(struct address_space* mapping, pgoff_t* start, pgoff_t end, xa_mark_t tag,
                                struct folio_batch* fbatch) {
  return get_folios(mapping, start, end, (int)tag, fbatch);
}

// Marks the pages that are dirty now, so that a writer following TOWRITE has a fixed set to work
// through and is not kept busy by pages dirtied later.
void tag_pages_for_writeback(struct address_space* mapping, pgoff_t start, pgoff_t end) {
  xa_lock_irq(&mapping->i_pages);
  if (page_tree* t = tree_of(mapping); t && start <= end) {
    for (auto it = t->nodes.lower_bound(start >> kNodeShift); it != t->nodes.end() && it->first <= (end >> kNodeShift);
         ++it) {
      tree_node* n = it->second;
      // Whole nodes are handled with bit operations. Bits already marked are left out, so popcount
      // gives just the new ones: dirty 0b1110 with towrite 0b0010 adds 0b1100, and the counter
      // grows by 2.
      const uint64_t add =
          n->tags[PAGECACHE_TAG_DIRTY] & ~n->tags[PAGECACHE_TAG_TOWRITE] & node_range_mask(it->first, start, end);
      n->tags[PAGECACHE_TAG_TOWRITE] |= add;
      t->nr_tagged[PAGECACHE_TAG_TOWRITE] += (unsigned long)__builtin_popcountll(add);
    }
  }
  xa_unlock_irq(&mapping->i_pages);
}

// The answer holds for the moment of the look-up only, as the lock is dropped before it is
// returned. end_byte is inclusive, and a range that ends before it starts has no pages.
static bool range_any(struct address_space* mapping, loff_t start_byte, loff_t end_byte, bool need_writeback) {
  if (end_byte < start_byte) return false;
  pgoff_t first = (pgoff_t)(start_byte >> PAGE_SHIFT), last = (pgoff_t)(end_byte >> PAGE_SHIFT);
  bool found = false;
  auto any = [&](pgoff_t, tree_node*, unsigned) {
    found = true;
    return false;
  };
  xa_lock_irq(&mapping->i_pages);
  if (!need_writeback) {
    tree_walk(tree_of(mapping), first, last, -1, any);
  } else {
    // A page counts if it is dirty or under writeback. The second tag is skipped once the first
    // has given a hit.
    for (xa_mark_t tag : {PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_WRITEBACK})
      if (!found) tree_walk(tree_of(mapping), first, last, (int)tag, any);
  }
  xa_unlock_irq(&mapping->i_pages);
  return found;
}

bool filemap_range_has_page(struct address_space* mapping, loff_t start_byte, loff_t end_byte) {
  return range_any(mapping, start_byte, end_byte, false);
}

bool filemap_range_needs_writeback(struct address_space* mapping, loff_t start_byte, loff_t end_byte) {
  return range_any(mapping, start_byte, end_byte, true);
}

// --- errors ------------------------------------------------------------------------------------------

void mapping_set_error(struct address_space* mapping, int error) {
  if (!error) return;
  errseq_set(&mapping->wb_err, error);
  if (mapping->host && mapping->host->i_sb) errseq_set(&mapping->host->i_sb->s_wb_err, error);
  // Only -ENOSPC keeps its identity in the flags; any other error is later reported as -EIO.
  __atomic_fetch_or(&mapping->flags, 1UL << (error == -ENOSPC ? AS_ENOSPC : AS_EIO), __ATOMIC_SEQ_CST);
}

// Fetch and clear is a single atomic step, so of two callers racing for one recorded error just
// one sees it.
static bool as_test_and_clear(struct address_space* m, int bit) {
  return (__atomic_fetch_and(&m->flags, ~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1UL;
}

int filemap_check_errors(struct address_space* mapping) {
  int ret = 0;
  if (as_test_and_clear(mapping, AS_ENOSPC)) ret = -ENOSPC;
  // Both flags are cleared even if both were set, and -EIO is the one returned.
  if (as_test_and_clear(mapping, AS_EIO)) ret = -EIO;
  return ret;
}

// Leaves the flags as they are, so a later filemap_check_errors still reports the error.
int filemap_check_and_keep_errors(struct address_space* mapping) {
  unsigned long f = __atomic_load_n(&mapping->flags, __ATOMIC_ACQUIRE);
  if (f & (1UL << AS_EIO)) return -EIO;
  if (f & (1UL << AS_ENOSPC)) return -ENOSPC;
  return 0;
}

int file_check_and_advance_wb_err(struct file* file) {
  // One lock for all files: the cursor of one open file is moved by one checker at a time.
  static spinlock_t cursor_lock;
  struct address_space* mapping = file->f_mapping;
  int err = 0;
  // The first check runs without the lock, so the usual case of no new error stays cheap. The
  // cursor is compared again and moved under the lock, so threads sharing one open file do not
  // both report the same error.
  if (errseq_check(&mapping->wb_err, __atomic_load_n(&file->f_wb_err, __ATOMIC_ACQUIRE))) {
    spin_lock(&cursor_lock);
    err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
    spin_unlock(&cursor_lock);
  }
  // This caller has had its answer from errseq; the flags are cleared as well, or
  // filemap_check_errors would report the same failure again.
  as_test_and_clear(mapping, AS_EIO);
  as_test_and_clear(mapping, AS_ENOSPC);
  return err;
}

// --- copies between pages and iterators -----------------------------------------------------------
// A user-backed iterator may name memory that is not the caller's: the copy stops at the first
// such piece, as a fault would stop it in the kernel.

static size_t page_iter_copy(struct page* page, size_t offset, size_t bytes, struct iov_iter* i, bool to_iter) {
  if (offset >= PAGE_SIZE) return 0;
  if (bytes > PAGE_SIZE - offset) bytes = PAGE_SIZE - offset;
  if (bytes > i->count) bytes = i->count;
  char* base = static_cast<char*>(page_address(page)) + offset;
  if (i->iter_type == ITER_DISCARD) {
    iov_iter_advance(i, bytes);
    return bytes;
  }
  const bool user = user_backed_iter(i);
  size_t done = 0;
  struct iovec pieces[16];
  while (done < bytes) {
    int n = iov_iter_to_pieces(i, pieces, 16, bytes - done);
    if (n == 0) break;
    size_t step = 0;
    bool fault = false;
    for (int k = 0; k < n; k++) {
      // Pieces are taken or refused whole. With pieces of 60 and 40 bytes and the second not
      // accessible, 60 bytes are copied and the iterator stands at the start of the bad piece.
      if (user && !access_ok(pieces[k].iov_base, pieces[k].iov_len)) {
        fault = true;
        break;
      }
      if (to_iter)
        memcpy(pieces[k].iov_base, base + done + step, pieces[k].iov_len);
      else
        memcpy(base + done + step, pieces[k].iov_base, pieces[k].iov_len);
      step += pieces[k].iov_len;
    }
    // Advanced by what was copied, also on a fault, so the iterator and the returned count agree.
    iov_iter_advance(i, step);
    done += step;
    if (fault) break;
  }
  return done;
}

size_t copy_page_to_iter(struct page* page, size_t offset, size_t bytes, struct iov_iter* i) {
  return page_iter_copy(page, offset, bytes, i, true);
}
size_t copy_page_from_iter(struct page* page, size_t offset, size_t bytes, struct iov_iter* i) {
  return page_iter_copy(page, offset, bytes, i, false);
}
size_t copy_page_from_iter_atomic(struct page* page, size_t offset, size_t bytes, struct iov_iter* i) {
  return page_iter_copy(page, offset, bytes, i, false);
}

// Returns how many bytes cannot be read, 0 when all can. For 100 bytes in pieces of 60 and 40 with
// the second bad, the result is 40; a result equal to bytes means that not even the first piece is
// readable.
size_t fault_in_iov_iter_readable(const struct iov_iter* i, size_t bytes) {
  if (bytes > i->count) bytes = i->count;
  if (!user_backed_iter(i)) return 0;
  struct iovec pieces[UIO_FASTIOV];
  size_t ok = 0;
  // Works on a copy, so the caller's iterator does not move.
  struct iov_iter probe = *i;
  while (ok < bytes) {
    int n = iov_iter_to_pieces(&probe, pieces, UIO_FASTIOV, bytes - ok);
    if (n == 0) break;
    size_t step = 0;
    for (int k = 0; k < n; k++) {
      if (!access_ok(pieces[k].iov_base, pieces[k].iov_len)) return bytes - ok - step;
      step += pieces[k].iov_len;
    }
    iov_iter_advance(&probe, step);
    ok += step;
  }
  return bytes - ok;
}

// --- reads -------------------------------------------------------------------------------------------

int filemap_read_folio(struct file* file, int (*filler)(struct file*, struct folio*), struct folio* folio) {
  folio_clear_error(folio);
  int err = filler(file, folio);
  if (err) return err;
  folio_wait_locked(folio);
  return folio_test_uptodate(folio) ? 0 : -EIO;
}

struct folio* read_mapping_folio(struct address_space* mapping, pgoff_t index, struct file* file) {
  for (;;) {
    // Without FGP_LOCK the folio comes back unlocked even if it was just made, so another thread
    // may read or truncate it before the lock below. Hence mapping and the uptodate flag are
    // checked again under the lock.
    struct folio* folio = __filemap_get_folio(mapping, index, FGP_CREAT, mapping_gfp_mask(mapping));
    if (IS_ERR(folio)) return folio;
    if (folio_test_uptodate(folio)) return folio;
    folio_lock(folio);
    if (folio->mapping != mapping) {
      folio_unlock(folio);
      folio_put(folio);
      continue;
    }
    if (folio_test_uptodate(folio)) {
      folio_unlock(folio);
      return folio;
    }
    int err = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
    if (err) {
      folio_put(folio);
      return ERR_PTR<struct folio>(err);
    }
    return folio;
  }
}

struct page* read_mapping_page(struct address_space* mapping, pgoff_t index, struct file* file) {
  struct folio* folio = read_mapping_folio(mapping, index, file);
  // An error pointer is passed on by its value, so callers test the page with IS_ERR, unlike the
  // result of pagecache_get_page.
  return IS_ERR(folio) ? reinterpret_cast<struct page*>(folio) : &folio->page;
}

// The uptodate folio at index for a read of nr pages from there, with a reference; readahead
// on a miss and at the marker; nullptr with *err set on failure.
static struct folio* filemap_get_read_folio(struct file* filp, struct address_space* mapping, pgoff_t index,
                                            unsigned long nr, int* err) {
  struct file_ra_state* ra = &filp->f_ra;
  for (;;) {
    struct folio* folio = filemap_lookup_get(mapping, index);
    if (!folio) {
      page_cache_sync_readahead(mapping, ra, filp, index, nr);
      folio = filemap_lookup_get(mapping, index);
    }
    // Readahead may bring in nothing, so the page is then added and read here. filemap_add_folio
    // leaves it locked, as filemap_read_folio needs it.
    if (!folio) {
      folio = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
      if (!folio) {
        *err = -ENOMEM;
        return nullptr;
      }
      int e = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping));
      if (e) {
        folio_put(folio);
        // Another reader added the page meanwhile; the next round finds it and waits for that
        // read.
        if (e == -EEXIST) continue;
        *err = e;
        return nullptr;
      }
      e = filemap_read_folio(filp, mapping->a_ops->read_folio, folio);
      if (e) {
        folio_put(folio);
        *err = e;
        return nullptr;
      }
      return folio;
    }
    if (folio_test_readahead(folio)) page_cache_async_readahead(mapping, ra, filp, folio, index, nr);
    if (folio_test_uptodate(folio)) return folio;
    // Not uptodate: a read in flight holds the lock; wait for it, then read it ourselves if
    // it failed (or never ran: pages that readahead left or that a writer made partial).
    int e = folio_lock_killable(folio);
    if (e) {
      folio_put(folio);
      *err = e;
      return nullptr;
    }
    if (folio->mapping != mapping) {
      folio_unlock(folio);
      folio_put(folio);
      continue;
    }
    if (folio_test_uptodate(folio)) {
      folio_unlock(folio);
      return folio;
    }
    e = filemap_read_folio(filp, mapping->a_ops->read_folio, folio);
    if (e) {
      folio_put(folio);
      *err = e;
      return nullptr;
    }
    return folio;
  }
}

ssize_t filemap_read(struct kiocb* iocb, struct iov_iter* iter, ssize_t already_read) {
  struct file* filp = iocb->ki_filp;
  struct address_space* mapping = filp->f_mapping;
  struct inode* inode = mapping->host;
  int error = 0;
  // A negative position or an empty iterator is not an error here: what the caller already has is
  // returned as it is.
  if (!iov_iter_count(iter) || iocb->ki_pos < 0) return already_read;
  do {
    if (fatal_signal_pending(current)) {
      error = -EINTR;
      break;
    }
    loff_t pos = iocb->ki_pos;
    if (pos >= i_size_read(inode)) break;
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    // First page index after the request, so last - index is the number of pages it touches. With
    // 4096-byte pages, 5000 bytes at position 5000 give index 1 and last 14095 >> 12 = 3: two
    // pages.
    pgoff_t last = (pgoff_t)((pos + (loff_t)iov_iter_count(iter) + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT);
    struct folio* folio = filemap_get_read_folio(filp, mapping, index, last - index, &error);
    if (!folio) break;
    // The size may have moved while the folio was read.
    loff_t isize = i_size_read(inode);
    if (pos >= isize) {
      folio_put(folio);
      break;
    }
    size_t offset = (size_t)(pos & (loff_t)(PAGE_SIZE - 1));
    size_t bytes = PAGE_SIZE - offset;
    // Stops at the end of file, so the rest of the last page is never handed out. With size 10000
    // and position 9000 the page has 3288 bytes left, of which 1000 are copied.
    if ((loff_t)bytes > isize - pos) bytes = (size_t)(isize - pos);
    size_t copied = copy_folio_to_iter(folio, offset, bytes, iter);
    folio_put(folio);
    already_read += (ssize_t)copied;
    iocb->ki_pos += (loff_t)copied;
    filp->f_ra.prev_pos = iocb->ki_pos;
    // A request that ends inside the page also leaves here, as copied is then less than bytes. The
    // error does not show in that case, because already_read is no longer 0.
    if (copied < bytes) {
      error = -EFAULT;
      break;
    }
  } while (iov_iter_count(iter));
  // Bytes already delivered win over an error: the caller gets the short count, and ki_pos matches
  // it.
  return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(struct kiocb* iocb, struct iov_iter* iter) {
  size_t count = iov_iter_count(iter);
  ssize_t retval = 0;
  if (!count) return 0;
  if (iocb->ki_flags & IOCB_DIRECT) {
    struct file* file = iocb->ki_filp;
    struct address_space* mapping = file->f_mapping;
    struct inode* inode = mapping->host;
    // Direct I/O goes past the cache, so dirty cached pages of the range are written out first;
    // the read would otherwise return older data. The end of the range is inclusive.
    retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1);
    if (retval < 0) return retval;
    retval = mapping->a_ops->direct_IO(iocb, iter);
    if (retval >= 0) {
      iocb->ki_pos += retval;
      count -= (size_t)retval;
    }
    // direct_IO may have moved the iterator further than it read. If 4096 of 8192 bytes were read
    // but all 8192 consumed, count is 4096 and the iterator has 0 left, so it goes back 4096. A
    // queued request is still running, and its iterator is left alone.
    if (retval != -EIOCBQUEUED) iov_iter_revert(iter, count - iov_iter_count(iter));
    // A short direct read at a hole or the end goes on through the cache.
    if (retval < 0 || !count || iocb->ki_pos >= i_size_read(inode)) return retval;
  }
  return filemap_read(iocb, iter, retval);
}

// --- writes ------------------------------------------------------------------------------------------

ssize_t generic_perform_write(struct kiocb* iocb, struct iov_iter* i) {
  struct file* file = iocb->ki_filp;
  loff_t pos = iocb->ki_pos;
  struct address_space* mapping = file->f_mapping;
  const struct address_space_operations* a_ops = mapping->a_ops;
  ssize_t written = 0;
  long status = 0;
  unsigned pieces = 0;
  do {
    size_t offset = (size_t)(pos & (loff_t)(PAGE_SIZE - 1));
    size_t bytes = PAGE_SIZE - offset;
    if (bytes > iov_iter_count(i)) bytes = iov_iter_count(i);
    // Repeats one piece until some of it is accepted. A copy of nothing does not loop forever: it
    // means the first piece of the buffer is unreadable, and the next round's readability test
    // ends with -EFAULT.
    for (;;) {
      // Called before the page is taken, so a writer that is made to wait for writeback here holds
      // no page that the writeback might need.
      balance_dirty_pages_ratelimited(mapping);
      // Nothing of the next piece can be read: the caller's buffer is bad.
      if (fault_in_iov_iter_readable(i, bytes) == bytes) {
        status = -EFAULT;
        break;
      }
      if (fatal_signal_pending(current)) {
        status = -EINTR;
        break;
      }
      struct page* page = nullptr;
      void* fsdata = nullptr;
      status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, &page, &fsdata);
      if (status < 0) break;
      if (mapping_writably_mapped(mapping)) flush_dcache_page(page);
      size_t copied = copy_page_from_iter_atomic(page, offset, bytes, i);
      flush_dcache_page(page);
      // write_end is called even if the copy came up short, since it is the counterpart of
      // write_begin. It returns how many bytes it accepts or an error.
      status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
      if (status != (long)copied) {
        // Puts back what was copied but not accepted, so the iterator matches pos: with 4096
        // copied and 1000 accepted it goes back 3096, and on an error the full 4096.
        iov_iter_revert(i, copied - (size_t)(status > 0 ? status : 0));
        if (status < 0) break;
      }
      // A yield is a system call here: one per 64 pages, not one per page.
      if (!(++pieces & 63)) cond_resched();
      if (status > 0) break;
      // write_end took nothing: a short copy it refused. Try again with what can be copied.
      if (copied) bytes = copied;
    }
    if (status < 0) break;
    pos += status;
    written += status;
  } while (iov_iter_count(i));
  // An error after some progress is not returned; the caller gets the count written so far.
  if (!written) return status;
  iocb->ki_pos += written;
  return written;
}

// ki_pos must already stand past the written bytes, as the range is worked out backwards: position
// 10000 and count 3000 sync bytes 7000 to 9999. Without IOCB_SYNC the last argument is 1, which
// asks for a data-only sync. A sync error replaces the count.
ssize_t generic_write_sync(struct kiocb* iocb, ssize_t count) {
  struct file* file = iocb->ki_filp;
  if ((iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) || IS_SYNC(file->f_mapping->host)) {
    int ret = vfs_fsync_range(file, iocb->ki_pos - count, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (ret) return ret;
  }
  return count;
}

ssize_t generic_file_direct_write(struct kiocb* iocb, struct iov_iter* from) {
  struct file* file = iocb->ki_filp;
  struct address_space* mapping = file->f_mapping;
  struct inode* inode = mapping->host;
  loff_t pos = iocb->ki_pos;
  size_t write_len = iov_iter_count(from);
  loff_t end = pos + (loff_t)write_len - 1;
  // Dirty pages of the range go out first; written back later, they would overwrite the new data
  // with old.
  ssize_t written = filemap_write_and_wait_range(mapping, pos, end);
  if (written) return written;
  // Cached pages of the range would hide what is written now. One that cannot be dropped
  // sends the write through the cache instead (0: nothing written directly).
  if (invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT))) return 0;
  written = mapping->a_ops->direct_IO(iocb, from);
  // Readers may have brought pages of the range in meanwhile.
  if (written > 0 && !mapping_empty(mapping))
    invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
  if (written > 0) {
    pos += written;
    write_len -= (size_t)written;
    // Data written past the old end becomes part of the file only with the new size. A block
    // device's size is fixed and is not moved by a write.
    if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) i_size_write(inode, pos);
    iocb->ki_pos = pos;
  }
  // write_len is now what remains to be written, so the iterator is set back to just behind the
  // bytes that direct_IO wrote, ready for the buffered path to continue.
  if (written != -EIOCBQUEUED) iov_iter_revert(from, write_len - iov_iter_count(from));
  return written;
}

// The caller holds the inode lock, as generic_file_write_iter does. Privileges and times are dealt
// with before any data moves, so a failure there writes nothing.
ssize_t __generic_file_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  struct file* file = iocb->ki_filp;
  struct address_space* mapping = file->f_mapping;
  ssize_t ret = file_remove_privs(file);
  if (ret) return ret;
  ret = file_update_time(file);
  if (ret) return ret;
  if (!(iocb->ki_flags & IOCB_DIRECT)) return generic_perform_write(iocb, from);
  ssize_t direct = generic_file_direct_write(iocb, from);
  // Negative results, -EIOCBQUEUED among them, end here. A result of 0 or a short count with data
  // left goes on to the cache.
  if (direct < 0 || !iov_iter_count(from)) return direct;
  // The rest goes through the cache, and is written and dropped at once, as direct I/O would.
  loff_t pos = iocb->ki_pos;
  ssize_t buffered = generic_perform_write(iocb, from);
  // Bytes that went out directly are reported in preference to a later error.
  if (buffered < 0) return direct ? direct : buffered;
  loff_t end = pos + buffered - 1;
  int err = filemap_write_and_wait_range(mapping, pos, end);
  if (err < 0) return direct ? direct : err;
  // Drops the pages just written out, so that the cache does not keep copies of a range the caller
  // handles with direct I/O.
  invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
  return direct + buffered;
}

ssize_t generic_file_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  struct inode* inode = iocb->ki_filp->f_mapping->host;
  inode_lock(inode);
  // Run under the inode lock, so the position and size it checks cannot be changed by another
  // writer before the data is written. A result of 0 or an error skips the write.
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(inode);
  // The sync comes after the unlock, so other writers to the inode are not held up while the data
  // goes to storage.
  if (ret > 0) ret = generic_write_sync(iocb, ret);
  return ret;
}
