// The readdir entry cache: listings filled by the iterate calls that read a directory from
// position 0 to its end, served while complete, aborted by changes and dropped by expiry.
#include "source/fs/dcache_mapper.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/fs/dir.h"
#include "source/fs/inode.h"
#include "source/net/fs/fs_dir_info.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Directory listings live in a red-black tree keyed by entry id, so a repeated readdir can be
// answered from memory. The iterate call first asks qelt_dcache_mapper_readdir, which also notes
// the directory's change count; on a miss it reads from the server and offers the entries with
// that count to qelt_dcache_mapper_update. A listing goes from FILLING to COMPLETE or ABORTED, and
// only a COMPLETE one is served. Changes raise the count and abort the listing;
// dcache_mapper_core_sync unlinks it later. Where both locks are held, the tree lock is taken
// before the node lock, and references keep nodes alive outside the tree lock.
struct dcache_mapper* dcache_mapper_construct(struct app* app) {
  auto* dc = static_cast<struct dcache_mapper*>(os_kzalloc(sizeof(struct dcache_mapper)));
  dc->app = app;
  dc->empty.store(true);
  rwlock_init(&dc->tree_lock);
  dc->tree = RB_ROOT;
  return dc;
}

// The item starts outside both the list and the position tree; linking it is the caller's work.
// The copy takes len + 1 bytes so that the terminator comes along: "abc" needs 4.
void init_dentry_item(struct dcache_dentry* item, const char* name, loff_t pos, u64 ino, u8 type, s64 logical_offset) {
  const size_t len = strlen(name);
  item->name = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(item->name, name, len + 1);
  INIT_LIST_HEAD(&item->link);
  RB_CLEAR_NODE(&item->by_pos);
  item->pos = pos;
  item->ino = ino;
  item->type = type;
  item->logical_offset = logical_offset;
}

// The safe walk fetches the next entry before the current one is freed. The position tree is not
// touched, so entries indexed there may only be freed this way when their whole node goes too.
void destory_dcache_dentry_list(struct list_head* list) {
  struct dcache_dentry *d, *tmp;
  list_for_each_entry_safe(d, tmp, list, link) {
    list_del(&d->link);
    kfree(d->name);
    kfree(d);
  }
}

static void __dcache_node_put(struct dcache_node* node) {
  // fetch_sub returns the value before the decrement, so 1 means this was the last reference. The
  // tree holds one itself, so a node from the tree gets here only after it was unlinked, when no
  // lookup can find it any more.
  if (node->refs.fetch_sub(1) != 1) return;
  node->state = DCACHE_STATE_FREE;
  destory_dcache_dentry_list(&node->entries);
  kfree(node);
}

// Trees order triples by the last (8-digit) number, then the first, then the middle one.
static int __dcache_key_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b) {
  // Lookup and insertion both descend by this order. With first/middle/last, 9/0/5 sorts before
  // 1/0/7, because 5 < 7 decides before the first numbers are looked at.
  if (a->last != b->last) return a->last < b->last ? -1 : 1;
  if (a->first != b->first) return a->first < b->first ? -1 : 1;
  if (a->middle != b->middle) return a->middle < b->middle ? -1 : 1;
  return 0;
}

static bool __dcache_key_of(const char* eid, struct entry_id_u32* key) {
  // A null or empty id is turned away before the conversion; key may be relied on only when this
  // returns true.
  return eid && eid[0] && convert_entry_id_to_u32(eid, key) == 0;
}

static std::atomic<u64>* __dcache_gen(struct dcache_mapper* dc, const struct entry_id_u32* key) {
  // The triple 1, 2, 67 folds to 1 ^ 2 ^ 67 = 64 and lands in bucket 0. Directories that share a
  // bucket share its count, so a change of one can also get the other's listing refused; that
  // costs a new read from the server but does not keep old names.
  return &dc->gens[(key->first ^ key->middle ^ key->last) % DCACHE_GEN_BUCKETS];
}

// The node of key with a reference of the caller's, or none.
static struct dcache_node* __dcache_node_get(struct dcache_mapper* dc, const struct entry_id_u32* key) {
  struct dcache_node* found = nullptr;
  read_lock(&dc->tree_lock);
  for (struct rb_node* n = dc->tree.rb_node; n;) {
    struct dcache_node* node = rb_entry(n, struct dcache_node, rb);
    const int c = __dcache_key_cmp(key, &node->key);
    if (c == 0) {
      // The reference is taken while the tree lock is still held; after the unlock the expiry pass
      // could unlink the node and drop its last reference.
      node->refs.fetch_add(1);
      found = node;
      break;
    }
    n = c < 0 ? n->rb_left : n->rb_right;
  }
  read_unlock(&dc->tree_lock);
  return found;
}

void dcache_mapper_destruct(struct dcache_mapper* dc) {
  if (!dc) return;
  write_lock(&dc->tree_lock);
  struct rb_node* n;
  // The first node is looked up afresh each round, since the erase reshapes the tree and the put
  // may free the node. A listing that someone still holds lives on until that holder's put.
  while ((n = rb_first(&dc->tree))) {
    struct dcache_node* node = rb_entry(n, struct dcache_node, rb);
    rb_erase(n, &dc->tree);
    __dcache_node_put(node);
  }
  write_unlock(&dc->tree_lock);
  kfree(dc);
}

static const char* __dcache_file_name(struct file* file) {
  return reinterpret_cast<const char*>(file->f_path.dentry->d_name.name);
}

static struct dcache_node* __dcache_node_of_file(struct file* file, struct entry_id_u32* key) {
  struct inode* inode = file_inode(file);
  struct app* app = qelt_inode_app(inode);
  if (!app->dcache_mapper) return nullptr;
  qelt_inode_entry_info_read_lock(inode);
  // The id string belongs to the inode's entry info, so it is parsed under that lock; the numeric
  // key can be used after the unlock.
  const bool ok = __dcache_key_of(QELT_I(inode)->entry_info.eid, key);
  qelt_inode_entry_info_read_unlock(inode);
  return ok ? __dcache_node_get(app->dcache_mapper, key) : nullptr;
}

// The entry at pos in a complete listing; the caller holds the node lock.
static struct dcache_dentry* __dcache_entry_at(struct dcache_node* node, loff_t pos) {
  for (struct rb_node* n = node->positions.rb_node; n;) {
    struct dcache_dentry* d = rb_entry(n, struct dcache_dentry, by_pos);
    if (pos == d->pos) return d;
    n = pos < d->pos ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

int qelt_dcache_mapper_readdir(struct file* file, struct dir_context* ctx) {
  qelt_trace("enter readdir start from pos: %llu", (unsigned long long)ctx->pos);
  // Zeroed because the change count is looked up with this key even when no id could be read into
  // it.
  struct entry_id_u32 key = {};
  struct dcache_node* node = __dcache_node_of_file(file, &key);
  struct dcache_mapper* dc = qelt_inode_app(file_inode(file))->dcache_mapper;
  // Noted before any entry is read from the server, and on a miss too, so that a change during the
  // read shows as a different count when the entries are offered.
  if (dc) qelt_ops_get_dir_info(file)->dcache_gen = __dcache_gen(dc, &key)->load();
  if (!node) {
    qelt_trace("file path: %s dcache readdir cache miss", __dcache_file_name(file));
    return 0;
  }
  struct fs_dir_info* di = qelt_ops_get_dir_info(file);
  const loff_t start = ctx->pos;
  read_lock(&node->lock);
  int state = (int)node->state;
  bool hit = false;
  if (state == DCACHE_STATE_COMPLETE) {
    struct dcache_dentry* d = nullptr;
    if (start == 0) {
      d = list_first_entry_or_null(&node->entries, struct dcache_dentry, link);
      hit = true;
    } else {
      // An entry's position is the one after it, so the listing goes on with the entry that
      // follows the match. With positions 10, 20, 30, a start at 10 emits the entry of 20 next,
      // and a start at 30 is a hit with nothing left to emit.
      struct dcache_dentry* at = __dcache_entry_at(node, start);
      if (at) {
        d = list_is_last(&at->link, &node->entries) ? nullptr : list_next_entry(at, link);
        hit = true;
      }
    }
    if (!hit) {
      // A position the listing never reported: the server knows where it leads.
      state = DCACHE_STATE_ABORTED;
    } else {
      for (; d; d = list_is_last(&d->link, &node->entries) ? nullptr : list_next_entry(d, link)) {
        // A refused entry is not consumed: ctx->pos still holds the position of the entry before
        // it, so the next call starts with this one again.
        if (!dir_emit(ctx, d->name, (int)strlen(d->name), d->ino, d->type)) break;
        ctx->pos = d->pos;
        di->last_pos = d->pos;
        di->logical_offset = d->logical_offset;
        qelt_trace("cache hit name: %s; pos: %llu logical_offset: %llu", d->name, (unsigned long long)d->pos,
                   (unsigned long long)d->logical_offset);
      }
      // d is null only when the walk ran off the end of the list; a stop on a refused entry leaves
      // it set.
      if (!d) di->logical_offset = FS_DIR_INFO_END_OFFSET;
      // A later read from the server goes on from where the cache stopped.
      fs_dir_info_clear_batch(di);
      di->read_idx = 0;
      di->resume_offset = ctx->pos;
      di->end = false;
    }
  }
  read_unlock(&node->lock);
  qelt_trace("file path: %s read dcache %s range:[%llu, %lld]", __dcache_file_name(file), hit ? "hit" : "miss",
             (unsigned long long)start, (long long)ctx->pos);
  __dcache_node_put(node);
  return state;
}

static void __dcache_append(struct dcache_node* node, struct list_head* entries) {
  // Read before the splice, which leaves the source list empty. The list must hold at least one
  // entry; afterwards the node owns the entries.
  node->next_pos = list_last_entry(entries, struct dcache_dentry, link)->pos;
  list_splice_tail_init(entries, &node->entries);
}

// Indexes a finished listing by position; an entry whose position repeats is dropped.
static bool __dcache_settle(struct dcache_node* node, const char* eid) {
  struct dcache_dentry *d, *tmp;
  // The first entry at a position stays and later ones go: 10, 20, 20 keeps two entries, so a
  // lookup by position has a single answer. The safe walk is needed because duplicates are freed
  // on the way.
  list_for_each_entry_safe(d, tmp, &node->entries, link) {
    struct rb_node** link = &node->positions.rb_node;
    struct rb_node* parent = nullptr;
    bool dup = false;
    while (*link) {
      struct dcache_dentry* cur = rb_entry(*link, struct dcache_dentry, by_pos);
      parent = *link;
      if (d->pos == cur->pos) {
        dup = true;
        break;
      }
      link = d->pos < cur->pos ? &(*link)->rb_left : &(*link)->rb_right;
    }
    if (dup) {
      qelt_warn("purge eid: %s tree on name: %s pos: %llu logical_offset: %llu", eid, d->name,
                (unsigned long long)d->pos, (unsigned long long)d->logical_offset);
      list_del(&d->link);
      kfree(d->name);
      kfree(d);
      continue;
    }
    // The descent ended at an empty slot, which parent and link now name.
    rb_link_node(&d->by_pos, parent, link);
    rb_insert_color(&d->by_pos, &node->positions);
  }
  return !list_empty(&node->entries);
}

// Returns the node that is in the tree, with a reference for the caller in either case. When that
// is not fresh, fresh is left untouched and stays the caller's to dispose of.
static struct dcache_node* __dcache_insert(struct dcache_mapper* dc, struct dcache_node* fresh) {
  write_lock(&dc->tree_lock);
  struct rb_node** link = &dc->tree.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct dcache_node* cur = rb_entry(*link, struct dcache_node, rb);
    const int c = __dcache_key_cmp(&fresh->key, &cur->key);
    parent = *link;
    if (c == 0) {
      // Another listing of the directory got in first.
      cur->refs.fetch_add(1);
      write_unlock(&dc->tree_lock);
      return cur;
    }
    link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
  }
  // One reference for the tree and one for the caller, set before the node can be found.
  fresh->refs.store(2);
  rb_link_node(&fresh->rb, parent, link);
  rb_insert_color(&fresh->rb, &dc->tree);
  write_unlock(&dc->tree_lock);
  return fresh;
}

int qelt_dcache_mapper_update(struct dcache_mapper* dc, const struct entry_info* dir, struct list_head* entries,
                              loff_t start_pos, bool reached_end, u64 listed_gen) {
  if (list_empty(entries)) {
    qelt_warn("empty list input");
    return 0;
  }
  struct entry_id_u32 key;
  if (!__dcache_key_of(dir->eid, &key)) return 0;
  dc->empty.store(false);
  // Both ends are noted for the log lines now, because appending empties the list.
  const loff_t first = list_first_entry(entries, struct dcache_dentry, link)->pos;
  const loff_t last = list_last_entry(entries, struct dcache_dentry, link)->pos;
  struct dcache_node* node = __dcache_node_get(dc, &key);
  if (listed_gen != __dcache_gen(dc, &key)->load()) {
    // The directory changed while these were read: they may hold names from before.
    qelt_info("eid: %s changed during readdir, dcache skip range:[%llu, %llu]", dir->eid, (unsigned long long)first,
              (unsigned long long)last);
    if (node) {
      write_lock(&node->lock);
      node->state = DCACHE_STATE_ABORTED;
      write_unlock(&node->lock);
      __dcache_node_put(node);
    }
    return 0;
  }
  bool added = false;
  // Only a read from the start of the directory may open a listing; one from the middle would lack
  // the earlier entries.
  if (!node && start_pos == 0) {
    auto* fresh = static_cast<struct dcache_node*>(os_kzalloc(sizeof(struct dcache_node)));
    fresh->key = key;
    rwlock_init(&fresh->lock);
    fresh->state = DCACHE_STATE_FILLING;
    INIT_LIST_HEAD(&fresh->entries);
    fresh->positions = RB_ROOT;
    fresh->created = jiffies;
    __dcache_append(fresh, entries);
    node = __dcache_insert(dc, fresh);
    if (node == fresh) {
      added = true;
      qelt_debug("add eid: %s to tree, range:[%llu, %llu]", dir->eid, (unsigned long long)first,
                 (unsigned long long)last);
    } else {
      // The race was lost, so the entries return to the caller's list, where the block below may
      // still append them or the caller frees them. A plain kfree fits because fresh never entered
      // the tree and its reference count was never set.
      list_splice_init(&fresh->entries, entries);
      kfree(fresh);
    }
  }
  if (node && !added) {
    write_lock(&node->lock);
    if (start_pos == 0)
      qelt_info("eid: %s has been in tree, only to update item, range:[%llu, %llu]", dir->eid,
                (unsigned long long)first, (unsigned long long)last);
    // Ranges must join without a gap or overlap. If the last range ended at 500, an offer starting
    // at 500 is taken, while one starting at 300 or 0 is skipped.
    if (node->state == DCACHE_STATE_FILLING && node->next_pos == start_pos) {
      __dcache_append(node, entries);
      added = true;
      qelt_debug("add eid: %s to tree, range:[%llu, %llu]", dir->eid, (unsigned long long)first,
                 (unsigned long long)last);
    }
    write_unlock(&node->lock);
  }
  if (!added)
    qelt_warn("dcache skip eid: %s tree range:[%llu, %llu]", dir->eid, (unsigned long long)first,
              (unsigned long long)last);
  if (node && reached_end) {
    qelt_debug("finish readdir and update dcache eid: %s tree range:[%llu, %llu]", dir->eid, (unsigned long long)first,
               (unsigned long long)last);
    write_lock(&node->lock);
    bool complete = false;
    if (node->state == DCACHE_STATE_FILLING) {
      // Reaching the end is not enough: if this call's entries were not taken, the listing has a
      // hole and is aborted instead of completed.
      complete = added && __dcache_settle(node, dir->eid);
      node->state = complete ? DCACHE_STATE_COMPLETE : DCACHE_STATE_ABORTED;
    }
    write_unlock(&node->lock);
    qelt_info("update dcache eid: %s stat: %s", dir->eid, complete ? "update" : "abort");
  }
  // Gives back the reference that came from either the lookup or the insert.
  if (node) __dcache_node_put(node);
  return 0;
}

s64 qelt_dcache_mapper_get_logical_offset_by_physical_pos(struct file* file, loff_t pos) {
  // Position 0 lies before the first entry, so the answer needs no cached listing.
  if (pos == 0) return 0;
  struct entry_id_u32 key;
  struct dcache_node* node = __dcache_node_of_file(file, &key);
  s64 ret = -1;
  bool complete = false;
  if (node) {
    read_lock(&node->lock);
    complete = node->state == DCACHE_STATE_COMPLETE;
    if (complete) {
      struct dcache_dentry* d = __dcache_entry_at(node, pos);
      if (d) {
        ret = d->logical_offset;
        qelt_trace("found seekdir pos: %llu at logical_offset: %llu", (unsigned long long)pos, (unsigned long long)ret);
      } else {
        qelt_trace("unfound seekdir pos: %llu", (unsigned long long)pos);
      }
    }
    read_unlock(&node->lock);
    __dcache_node_put(node);
  }
  if (!complete) qelt_trace("file path: %s dcache readdir cache miss", __dcache_file_name(file));
  return ret;
}

void dcache_mapper_invalidate_eid(struct dcache_mapper* dc, const char* eid, const char* name) {
  if (!dc) return;
  struct entry_id_u32 key;
  if (!__dcache_key_of(eid, &key)) return;
  // Counted before the early returns below, because a listing still being read from the server may
  // have no node yet; the count is then the only thing that gets it refused.
  __dcache_gen(dc, &key)->fetch_add(1);
  if (dc->empty.load()) return;
  struct dcache_node* node = __dcache_node_get(dc, &key);
  if (!node) {
    qelt_trace("dcache miss eid: %s name: %s", eid, name);
    return;
  }
  write_lock(&node->lock);
  // The node stays in the tree until the expiry pass. Until then readdir reports it as aborted,
  // and update neither appends to it nor opens a new listing for the directory.
  node->state = DCACHE_STATE_ABORTED;
  write_unlock(&node->lock);
  qelt_info("invalidate eid: %s name: %s", eid, name);
  __dcache_node_put(node);
}

void qelt_dcache_mapper_invalidate_cache(struct inode* dir, struct dentry* dentry) {
  struct app* app = qelt_inode_app(dir);
  // With the cache off no listing notes a count, and an empty cache with it off holds nothing.
  if (!app->dcache_mapper || (app->dcache_mapper->empty.load() && !READ_ONCE(app->cache_readdir_valid_ms))) return;
  // The id is copied out so that the entry info lock is not held while the cache takes its own
  // locks.
  char eid[ENTRY_ID_STR_LEN + 8] = "";
  qelt_inode_entry_info_read_lock(dir);
  if (QELT_I(dir)->entry_info.eid) strscpy(eid, QELT_I(dir)->entry_info.eid, sizeof(eid));
  qelt_inode_entry_info_read_unlock(dir);
  dcache_mapper_invalidate_eid(app->dcache_mapper, eid,
                               dentry ? reinterpret_cast<const char*>(dentry->d_name.name) : "");
}

void dcache_mapper_core_sync(struct dcache_mapper* dc) {
  const u32 valid_ms = dc->app ? READ_ONCE(dc->app->cache_readdir_valid_ms) : 0;
  const unsigned long now = jiffies;
  // With a validity of 0 every listing counts as expired, so switching the cache off empties it at
  // the next pass.
  auto expired = [&](const struct dcache_node* node) { return now - node->created >= msecs_to_jiffies(valid_ms); };
  bool any = false;
  // This first look takes read locks only, so a pass with nothing to drop does not shut out
  // lookups; it stops at the first listing that has to go.
  read_lock(&dc->tree_lock);
  for (struct rb_node* n = rb_first(&dc->tree); n && !any; n = rb_next(n)) {
    struct dcache_node* node = rb_entry(n, struct dcache_node, rb);
    read_lock(&node->lock);
    any = node->state == DCACHE_STATE_ABORTED || expired(node);
    read_unlock(&node->lock);
  }
  read_unlock(&dc->tree_lock);
  if (!any) {
    if (RB_EMPTY_ROOT(&dc->tree)) dc->empty.store(true);
    return;
  }
  write_lock(&dc->tree_lock);
  for (struct rb_node* n = rb_first(&dc->tree); n;) {
    struct dcache_node* node = rb_entry(n, struct dcache_node, rb);
    // The successor is fetched first, since the node may be erased and freed below.
    n = rb_next(n);
    write_lock(&node->lock);
    // Tested again under the write lock, because the state may have changed since the first look.
    const bool aborted = node->state == DCACHE_STATE_ABORTED, old = expired(node);
    // An expired listing is marked as well, so that a task already holding a reference neither
    // serves it nor adds to it once it is out of the tree.
    if (aborted || old) node->state = DCACHE_STATE_ABORTED;
    write_unlock(&node->lock);
    if (!aborted && !old) continue;
    qelt_info("eid: %X%04X%08X invalid%s", node->key.first, node->key.middle, node->key.last,
              old ? " by time expired" : "");
    rb_erase(&node->rb, &dc->tree);
    // Comes after the node lock is released and the log line is written, as it may free the node
    // with its lock and key.
    __dcache_node_put(node);
  }
  if (RB_EMPTY_ROOT(&dc->tree)) dc->empty.store(true);
  write_unlock(&dc->tree_lock);
}

u32 dcache_mapper_state_of(struct dcache_mapper* dc, const char* eid) {
  struct entry_id_u32 key;
  if (!dc || !__dcache_key_of(eid, &key)) return 0;
  struct dcache_node* node = __dcache_node_get(dc, &key);
  if (!node) return 0;
  read_lock(&node->lock);
  // A copy taken under the lock; the listing may change state as soon as the lock is released.
  const u32 state = node->state;
  read_unlock(&node->lock);
  __dcache_node_put(node);
  return state;
}
