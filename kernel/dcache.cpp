// The dentry cache: one lock (the dcache lock) over the tree, the name hash, the alias lists of
// inodes and every reference count of a dentry. File system callbacks that may sleep (iput,
// d_iput, d_release) run after the lock is dropped; d_delete runs under it and must not sleep.
#include "kernel/dcache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/fs.h"
#include "kernel/host/kdcache.h"
#include "kernel/printk.h"

namespace {

// Keeps a tree of named entries, finds them by parent and name, and counts their references, all
// under g_lock. A child holds a reference on its parent. When a count falls to 0 in dput(), the
// dentry is parked on the unused lists if it is still hashed, or else detached and freed, which
// drops the parent's reference in turn. Functions ending in _locked expect g_lock to be held. The
// mutex is not recursive, so a callback run under it must not call the functions that lock.
struct dentry_impl {
  struct dentry d;
  struct list_head neg_lru;  // on g_neg_lru while unused and negative
  std::vector<char*> names;  // every name storage the dentry has had; old ones stay readable
  bool in_name_hash;
  bool killed;
  bool on_roots;
};

// Steps from the embedded dentry to its wrapper, so it is valid only for dentries made by
// alloc_dentry().
dentry_impl* impl(const struct dentry* d) { return container_of(const_cast<struct dentry*>(d), dentry_impl, d); }

// A name in the hash is a view of the dentry's own name storage, which lives as long as the
// dentry and outlasts its hashing; the hash is taken once, before the lock.
struct hash_key {
  const struct dentry* parent;
  std::string_view name;
  size_t hash;
  // The members are initialised in declaration order, so name is ready when hash is computed from
  // it. The parent counts by address: the same name under two parents makes two keys.
  hash_key(const struct dentry* p, const unsigned char* n, u32 len)
      : parent(p),
        name(reinterpret_cast<const char*>(n), len),
        hash(std::hash<std::string_view>()(name) ^ (std::hash<const void*>()(p) * 31)) {}
  bool operator==(const hash_key& o) const { return parent == o.parent && name == o.name; }
};
struct hash_key_hash {
  size_t operator()(const hash_key& k) const { return k.hash; }
};

std::mutex g_lock;
// Several dentries may share one parent and name, so removal has to look for the exact dentry.
std::unordered_multimap<hash_key, struct dentry*, hash_key_hash> g_hash;
LIST_HEAD(g_lru);    // unused dentries
LIST_HEAD(g_roots);  // roots and disconnected dentries, linked through d_child
unsigned long g_nr_unused;
// Unused negative dentries, oldest first. Nothing reclaims memory here as the kernel's shrinkers
// do under pressure, so their number is bounded: lookups of ever new missing names would keep
// one each for good.
LIST_HEAD(g_neg_lru);
unsigned long g_nr_unused_negative;
// 1 << 15 is 32768 dentries.
constexpr unsigned long kMaxUnusedNegative = 1ul << 15;

hash_key key_of(const struct dentry* d) { return {d->d_parent, d->d_name.name, d->d_name.len}; }

// Each call adds a string that is freed only with the dentry. Call it only while the dentry is out
// of the name hash: unhash_locked() rebuilds the key from the current name and would not find an
// entry made under the old one.
void set_name(dentry_impl* di, const unsigned char* name, u32 len) {
  char* s = new char[len + 1];
  memcpy(s, name, len);
  s[len] = 0;
  di->names.push_back(s);
  di->d.d_name.name = reinterpret_cast<const unsigned char*>(s);
  di->d.d_name.len = len;
  di->d.d_name.hash = full_name_hash(nullptr, s, len);
}

void hash_locked(struct dentry* d) {
  dentry_impl* di = impl(d);
  if (d->d_hashed) return;
  d->d_hashed = true;
  // A root is marked hashed but gets no table entry, as no parent and name lead to it.
  // in_name_hash records which of the two happened, so unhashing need not ask again after d_parent
  // has changed.
  if (!IS_ROOT(d)) {
    g_hash.emplace(key_of(d), d);
    di->in_name_hash = true;
  }
}

void unhash_locked(struct dentry* d) {
  dentry_impl* di = impl(d);
  if (!d->d_hashed) return;
  d->d_hashed = false;
  if (di->in_name_hash) {
    // d_parent and d_name must still be what they were at hashing, or the entry is missed and
    // stays in the table.
    auto range = g_hash.equal_range(key_of(d));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == d) {
        g_hash.erase(it);
        break;
      }
    }
    di->in_name_hash = false;
  }
}

void lru_del_locked(struct dentry* d) {
  // An initialised link that is empty means not on the list, so calling this twice does not count
  // twice.
  if (!list_empty(&d->d_lru)) {
    list_del_init(&d->d_lru);
    g_nr_unused--;
  }
  dentry_impl* di = impl(d);
  if (!list_empty(&di->neg_lru)) {
    list_del_init(&di->neg_lru);
    g_nr_unused_negative--;
  }
}

void lru_add_locked(struct dentry* d) {
  if (list_empty(&d->d_lru)) {
    list_add_tail(&d->d_lru, &g_lru);
    g_nr_unused++;
  }
  dentry_impl* di = impl(d);
  // Only a dentry without an inode goes on the second, bounded list; it is then on both.
  if (!d->d_inode && list_empty(&di->neg_lru)) {
    list_add_tail(&di->neg_lru, &g_neg_lru);
    g_nr_unused_negative++;
  }
}

void get_locked(struct dentry* d) {
  // Only the step from 0 to 1 takes it off the unused lists; a dentry in use is on neither.
  if (d->d_count++ == 0) lru_del_locked(d);
}

struct dentry* alloc_dentry(struct super_block* sb, const unsigned char* name, u32 len) {
  dentry_impl* di = new dentry_impl{};
  struct dentry* d = &di->d;
  INIT_LIST_HEAD(&di->neg_lru);
  set_name(di, name, len);
  // The first reference belongs to the caller.
  d->d_count = 1;
  d->d_sb = sb;
  // Its own parent means a root; d_alloc() replaces this, while anonymous dentries keep it.
  d->d_parent = d;
  INIT_LIST_HEAD(&d->d_child);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_LIST_HEAD(&d->d_alias);
  INIT_LIST_HEAD(&d->d_lru);
  if (sb && sb->s_d_op) d_set_d_op(d, sb->s_d_op);
  return d;
}

// A dead dentry leaves everything it is in. Returns its inode, which the caller releases.
struct inode* detach_locked(struct dentry* d) {
  dentry_impl* di = impl(d);
  di->killed = true;
  d->d_flags |= DCACHE_DENTRY_KILLED;
  // Unhashed while the parent and name still give the key.
  unhash_locked(d);
  lru_del_locked(d);
  // d_parent is left as it was and the parent's count is not touched here; dropping that reference
  // is up to each caller.
  if (!list_empty(&d->d_child)) list_del_init(&d->d_child);
  di->on_roots = false;
  struct inode* inode = d->d_inode;
  if (inode) {
    list_del_init(&d->d_alias);
    d->d_inode = nullptr;
  }
  return inode;
}

// Frees a dentry that detach_locked() has taken out, or one that was never linked. Runs without
// g_lock because the callbacks may sleep. The inode goes first, then d_release, which still sees a
// valid name, then the memory. A d_iput callback replaces iput() and takes over the inode
// reference.
void finish_kill(struct dentry* d, struct inode* inode) {
  if (inode) {
    if (d->d_op && d->d_op->d_iput)
      d->d_op->d_iput(d, inode);
    else
      iput(inode);
  }
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  dentry_impl* di = impl(d);
  for (char* s : di->names) delete[] s;
  delete di;
}

bool is_ancestor_locked(const struct dentry* ancestor, const struct dentry* d) {
  for (;;) {
    // Compared before the root test, so a dentry counts as its own ancestor and a root is found as
    // an ancestor too.
    if (d == ancestor) return true;
    if (IS_ROOT(d)) return false;
    d = d->d_parent;
  }
}

// Moves dentry into target's place; returns the old parent whose reference the caller drops.
struct dentry* move_locked(struct dentry* dentry, struct dentry* target) {
  dentry_impl* di = impl(dentry);
  // Both leave the hash before the name and parent change, since those form the key. Target is not
  // hashed again: its name now belongs to dentry.
  unhash_locked(dentry);
  unhash_locked(target);
  // A root holds no reference on a parent, so there is none to drop.
  struct dentry* old_parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
  struct dentry* new_parent = target->d_parent;
  set_name(di, target->d_name.name, target->d_name.len);
  // For a new parent, one reference is taken here and the caller drops the old one. Within the
  // same parent the existing reference carries over, and nullptr tells the caller to drop nothing.
  if (old_parent != new_parent) {
    list_del_init(&dentry->d_child);
    di->on_roots = false;
    get_locked(new_parent);
    dentry->d_parent = new_parent;
    list_add(&dentry->d_child, &new_parent->d_subdirs);
  } else {
    old_parent = nullptr;
  }
  dentry->d_flags &= ~DCACHE_DISCONNECTED;
  // Hashes it under the new name even if it was unhashed before the move.
  hash_locked(dentry);
  return old_parent;
}

void add_root_locked(struct dentry* d) {
  // d_child links a dentry either into its parent's d_subdirs or into g_roots, never both.
  list_add(&d->d_child, &g_roots);
  impl(d)->on_roots = true;
}

// Unused dentries below parent, children before their parents, taken out of the tree. Each
// victim's parent loses the reference the victim held.
void collect_unused_locked(struct dentry* parent, std::vector<std::pair<struct dentry*, struct inode*>>* out) {
  struct dentry *child, *next;
  // Deeper levels go first, so a child that was held only by its own children has count 0 by the
  // second loop. With a/b/c unused and called on a, c is detached inside b, b falls from 1 to 0,
  // and then b is detached here.
  list_for_each_entry_safe(child, next, &parent->d_subdirs, d_child) { collect_unused_locked(child, out); }
  list_for_each_entry_safe(child, next, &parent->d_subdirs, d_child) {
    if (child->d_count == 0 && list_empty(&child->d_subdirs)) {
      struct inode* inode = detach_locked(child);
      parent->d_count--;
      // Parked for now; if parent is itself collected one level up, detach_locked() takes it off
      // the list again.
      if (parent->d_count == 0) lru_add_locked(parent);
      out->push_back({child, inode});
    }
  }
}

void finish_all(std::vector<std::pair<struct dentry*, struct inode*>>& victims) {
  for (auto& v : victims) finish_kill(v.first, v.second);
}

// The oldest unused negative dentry past the bound, taken out of the tree; its parent (whose
// reference the caller drops) in *parent. nullptr while within the bound.
struct dentry* negative_victim_locked(struct dentry** parent) {
  if (g_nr_unused_negative <= kMaxUnusedNegative) return nullptr;
  // The count is above the bound, so the list is not empty. At most one victim is taken per call.
  dentry_impl* di = list_first_entry(&g_neg_lru, dentry_impl, neg_lru);
  struct dentry* d = &di->d;
  if (!list_empty(&d->d_subdirs)) {
    // Children keep it; it stays cached with them, off the bounded list.
    list_del_init(&di->neg_lru);
    g_nr_unused_negative--;
    return nullptr;
  }
  *parent = IS_ROOT(d) ? nullptr : d->d_parent;
  detach_locked(d);
  return d;
}

}  // namespace

bool d_unhashed(const struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lock);
  return !dentry->d_hashed;
}
bool d_is_dir(const struct dentry* dentry) { return dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode); }
bool d_is_reg(const struct dentry* dentry) { return dentry->d_inode && S_ISREG(dentry->d_inode->i_mode); }
bool d_is_symlink(const struct dentry* dentry) { return dentry->d_inode && S_ISLNK(dentry->d_inode->i_mode); }

void d_set_d_op(struct dentry* dentry, const struct dentry_operations* op) {
  dentry->d_op = op;
  // Cleared first so that flags of earlier operations do not survive. dput() calls d_delete on the
  // strength of its flag alone, so flags and table must agree.
  dentry->d_flags &= ~(DCACHE_OP_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
  if (!op) return;
  if (op->d_revalidate) dentry->d_flags |= DCACHE_OP_REVALIDATE;
  if (op->d_delete) dentry->d_flags |= DCACHE_OP_DELETE;
  if (op->d_hash) dentry->d_flags |= DCACHE_OP_HASH;
  if (op->d_compare) dentry->d_flags |= DCACHE_OP_COMPARE;
}

struct dentry* d_alloc(struct dentry* parent, const struct qstr* name) {
  struct dentry* d = alloc_dentry(parent->d_sb, name->name, name->len);
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The child's reference on its parent, given back when the child is killed.
    get_locked(parent);
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
  }
  // The dentry is already linked below its parent here. On failure dput() drops its only reference
  // and, as it is unhashed, frees it, runs d_release and gives back the parent's reference.
  if (d->d_op && d->d_op->d_init && d->d_op->d_init(d) != 0) {
    dput(d);
    return nullptr;
  }
  return d;
}

struct dentry* d_alloc_name(struct dentry* parent, const char* name) {
  struct qstr q = QSTR_INIT(name, strlen(name));
  return d_alloc(parent, &q);
}

struct dentry* d_alloc_anon(struct super_block* sb) {
  struct dentry* d = alloc_dentry(sb, reinterpret_cast<const unsigned char*>("/"), 1);
  std::lock_guard<std::mutex> g(g_lock);
  add_root_locked(d);
  return d;
}

// Takes over the caller's reference on root_inode.
struct dentry* d_make_root(struct inode* root_inode) {
  if (!root_inode) return nullptr;
  struct dentry* d = d_alloc_anon(root_inode->i_sb);
  if (!d) {
    iput(root_inode);
    return nullptr;
  }
  d_instantiate(d, root_inode);
  std::lock_guard<std::mutex> g(g_lock);
  // Set directly, with no entry in the name hash. It makes the last dput() keep the root cached
  // instead of killing it.
  d->d_hashed = true;
  return d;
}

// The dentry takes over the caller's inode reference, which is released when the dentry loses its
// inode. A null inode makes it negative. It is not hashed here.
void d_instantiate(struct dentry* dentry, struct inode* inode) {
  std::lock_guard<std::mutex> g(g_lock);
  if (inode) list_add(&dentry->d_alias, &inode->i_dentry);
  dentry->d_inode = inode;
}

void d_instantiate_new(struct dentry* dentry, struct inode* inode) {
  d_instantiate(dentry, inode);
  unlock_new_inode(inode);
}

void d_add(struct dentry* dentry, struct inode* inode) {
  // Attaching and hashing share one lock section, so d_lookup() cannot find the dentry before its
  // inode is set.
  std::lock_guard<std::mutex> g(g_lock);
  if (inode) list_add(&dentry->d_alias, &inode->i_dentry);
  dentry->d_inode = inode;
  hash_locked(dentry);
}

void d_rehash(struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lock);
  hash_locked(dentry);
}

// Returns nullptr when dentry itself took the inode, or another dentry, with a reference, that the
// caller must use instead. The inode reference is consumed either way; an error pointer is passed
// straight through.
struct dentry* d_splice_alias(struct inode* inode, struct dentry* dentry) {
  if (IS_ERR(inode)) return reinterpret_cast<struct dentry*>(inode);
  // A directory may have only one place in the tree, so an existing alias is moved to where dentry
  // is rather than a second one added.
  if (inode && S_ISDIR(inode->i_mode)) {
    struct dentry* old_parent = nullptr;
    struct dentry* alias = nullptr;
    {
      std::lock_guard<std::mutex> g(g_lock);
      struct dentry* a;
      list_for_each_entry(a, &inode->i_dentry, d_alias) {
        if (a != dentry) {
          alias = a;
          break;
        }
      }
      if (alias) {
        // Moving a directory below itself would make a loop: if alias is /a and dentry is /a/b/x,
        // the walk up from b meets a and gives -ELOOP.
        if (is_ancestor_locked(alias, dentry->d_parent)) {
          alias = ERR_PTR<struct dentry>(-ELOOP);
        } else {
          get_locked(alias);
          old_parent = move_locked(alias, dentry);
        }
      }
    }
    // Also true for the -ELOOP pointer; old_parent is then null, which dput() ignores.
    if (alias) {
      iput(inode);
      dput(old_parent);
      return alias;
    }
  }
  d_add(dentry, inode);
  return nullptr;
}

static struct dentry* obtain_alias(struct inode* inode, bool disconnected) {
  if (!inode) return ERR_PTR<struct dentry>(-ESTALE);
  if (IS_ERR(inode)) return reinterpret_cast<struct dentry*>(inode);
  struct dentry* res = d_find_any_alias(inode);
  if (res) {
    iput(inode);
    return res;
  }
  // Allocated before the lock is taken. Another thread may add an alias meanwhile, so the list is
  // checked again below.
  struct dentry* tmp = alloc_dentry(inode->i_sb, reinterpret_cast<const unsigned char*>("/"), 1);
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!list_empty(&inode->i_dentry)) {
      res = list_first_entry(&inode->i_dentry, struct dentry, d_alias);
      get_locked(res);
    } else {
      list_add(&tmp->d_alias, &inode->i_dentry);
      tmp->d_inode = inode;
      if (disconnected) tmp->d_flags |= DCACHE_DISCONNECTED;
      add_root_locked(tmp);
      // As for a root, the mark alone keeps it cached after its last dput().
      tmp->d_hashed = true;
      return tmp;
    }
  }
  // Another alias won. tmp was never linked into anything, so it can be freed without detaching.
  finish_kill(tmp, nullptr);
  iput(inode);
  return res;
}

struct dentry* d_obtain_alias(struct inode* inode) {
  return obtain_alias(inode, true);
}
struct dentry* d_obtain_root(struct inode* inode) {
  return obtain_alias(inode, false);
}

struct dentry* d_find_alias(struct inode* inode) {
  std::lock_guard<std::mutex> g(g_lock);
  struct dentry *a, *any = nullptr;
  list_for_each_entry(a, &inode->i_dentry, d_alias) {
    // For a directory the first alias will do. Otherwise a hashed, connected alias is preferred,
    // then the first hashed but disconnected one; with only unhashed aliases the result is
    // nullptr.
    if (S_ISDIR(inode->i_mode) || (a->d_hashed && !(a->d_flags & DCACHE_DISCONNECTED))) {
      get_locked(a);
      return a;
    }
    if (!any && a->d_hashed) any = a;
  }
  if (any) get_locked(any);
  return any;
}

struct dentry* d_find_any_alias(struct inode* inode) {
  std::lock_guard<std::mutex> g(g_lock);
  if (list_empty(&inode->i_dentry)) return nullptr;
  struct dentry* a = list_first_entry(&inode->i_dentry, struct dentry, d_alias);
  get_locked(a);
  return a;
}

// Takes no lock, so g_lock must already be held, as it is inside a d_delete callback.
void __d_drop(struct dentry* dentry) { unhash_locked(dentry); }

void d_drop(struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lock);
  unhash_locked(dentry);
}

void d_delete(struct dentry* dentry) {
  struct inode* inode = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // With the caller as the only user, the dentry turns negative and stays hashed, so later
    // lookups find the name cached as missing. With other users the inode must stay for them, so
    // only the name is dropped and the last dput() frees the dentry.
    if (dentry->d_count == 1 && dentry->d_inode) {
      inode = dentry->d_inode;
      list_del_init(&dentry->d_alias);
      dentry->d_inode = nullptr;
    } else {
      unhash_locked(dentry);
    }
  }
  if (inode) {
    if (dentry->d_op && dentry->d_op->d_iput)
      dentry->d_op->d_iput(dentry, inode);
    else
      iput(inode);
  }
}

void d_move(struct dentry* dentry, struct dentry* target) {
  struct dentry* old_parent;
  {
    std::lock_guard<std::mutex> g(g_lock);
    old_parent = move_locked(dentry, target);
  }
  // Outside the lock, since dput() takes it itself and may end in callbacks that sleep.
  dput(old_parent);
}

namespace {
std::atomic<kdcache_invalidate_hook_t> g_invalidate_hook{nullptr};
}  // namespace

void kdcache_set_invalidate_hook(kdcache_invalidate_hook_t hook) { g_invalidate_hook.store(hook); }

void d_invalidate(struct dentry* dentry) {
  // Runs before the dentry is dropped and without g_lock.
  if (kdcache_invalidate_hook_t hook = g_invalidate_hook.load()) hook(dentry);
  d_drop(dentry);
  shrink_dcache_parent(dentry);
  std::lock_guard<std::mutex> g(g_lock);
  struct dentry* child;
  // What is left below is still in use or has such children. Only this level is unhashed; nothing
  // leaves the list, so the plain loop is enough.
  list_for_each_entry(child, &dentry->d_subdirs, d_child) unhash_locked(child);
}

void d_prune_aliases(struct inode* inode) {
  std::vector<std::pair<struct dentry*, struct inode*>> victims;
  std::vector<struct dentry*> parents;
  {
    std::lock_guard<std::mutex> g(g_lock);
    struct dentry *a, *next;
    list_for_each_entry_safe(a, next, &inode->i_dentry, d_alias) {
      // Dentries with users or children stay.
      if (a->d_count != 0 || !list_empty(&a->d_subdirs)) continue;
      struct dentry* parent = IS_ROOT(a) ? nullptr : a->d_parent;
      victims.push_back({a, detach_locked(a)});
      // The victim's reference on its parent, dropped by dput() after the lock is released.
      if (parent) parents.push_back(parent);
    }
  }
  finish_all(victims);
  for (struct dentry* p : parents) dput(p);
}

struct dentry* dget(struct dentry* dentry) {
  if (!dentry) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  get_locked(dentry);
  return dentry;
}

struct dentry* dget_dlock(struct dentry* dentry) {
  return dget(dentry);
}

struct dentry* dget_parent(struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lock);
  // Read under the lock because a move can change it. For a root this is the dentry itself.
  struct dentry* p = dentry->d_parent;
  get_locked(p);
  return p;
}

void dput(struct dentry* dentry) {
  // Killing a dentry drops the reference on its parent, so the loop climbs instead of recursing.
  // If unhashed b was the last user of unhashed a, b is freed, then a, then the count of a's
  // parent falls.
  while (dentry) {
    struct inode* inode;
    struct dentry* parent;
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (WARN_ON(dentry->d_count <= 0)) return;
      if (--dentry->d_count > 0) return;
      // An unhashed dentry cannot be found by name again, so there is no use in caching it.
      bool kill = !dentry->d_hashed;
      if (!kill && (dentry->d_flags & DCACHE_OP_DELETE)) kill = dentry->d_op->d_delete(dentry) != 0;
      if (!kill) {
        dentry->d_flags |= DCACHE_REFERENCED;
        lru_add_locked(dentry);
        // Parking this dentry may push the negative list over its bound, and then the oldest one
        // goes in its place. parent is set only when a victim is returned.
        struct dentry* victim = negative_victim_locked(&parent);
        if (!victim) return;
        // Dropped below, past the lock, as any killed dentry.
        dentry = victim;
        // The victim was negative, so there is no inode to release.
        inode = nullptr;
      } else {
        parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
        inode = detach_locked(dentry);
      }
    }
    finish_kill(dentry, inode);
    dentry = parent;
  }
}

unsigned int d_count(const struct dentry* dentry) {
  std::lock_guard<std::mutex> g(g_lock);
  return (unsigned int)dentry->d_count;
}

// Names match byte for byte under the same parent. The result carries a reference and may be
// negative, so callers check d_inode.
struct dentry* d_lookup(const struct dentry* parent, const struct qstr* name) {
  const hash_key key(parent, name->name, name->len);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_hash.find(key);
  if (it == g_hash.end()) return nullptr;
  get_locked(it->second);
  return it->second;
}

// Parent itself stays, even if it ends up unused.
void shrink_dcache_parent(struct dentry* parent) {
  std::vector<std::pair<struct dentry*, struct inode*>> victims;
  {
    std::lock_guard<std::mutex> g(g_lock);
    collect_unused_locked(parent, &victims);
  }
  finish_all(victims);
}

void shrink_dcache_sb(struct super_block* sb) {
  std::vector<std::pair<struct dentry*, struct inode*>> victims;
  {
    std::lock_guard<std::mutex> g(g_lock);
    struct dentry *r, *next;
    // Each tree hangs from an entry in g_roots, so this reaches all dentries of sb. A root goes
    // too once it has no users and no children left.
    list_for_each_entry_safe(r, next, &g_roots, d_child) {
      if (r->d_sb != sb) continue;
      collect_unused_locked(r, &victims);
      if (r->d_count == 0 && list_empty(&r->d_subdirs)) victims.push_back({r, detach_locked(r)});
    }
  }
  finish_all(victims);
}

unsigned long dcache_nr_unused() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_nr_unused;
}

unsigned long dcache_max_unused_negative() { return kMaxUnusedNegative; }

char* dentry_path_raw(const struct dentry* dentry, char* buf, int buflen) {
  // The shortest result is "/" and its terminating zero.
  if (buflen < 2) return ERR_PTR<char>(-ENAMETOOLONG);
  // Filled from the end towards the front while walking up to the root, so the result points
  // somewhere inside buf, not at its start.
  char* end = buf + buflen;
  *--end = '\0';
  std::lock_guard<std::mutex> g(g_lock);
  const struct dentry* d = dentry;
  bool any = false;
  while (!IS_ROOT(d)) {
    u32 len = d->d_name.len;
    // Room for the name and its slash. For /ab/c with buflen 5, 4 bytes remain after the zero;
    // "/c" takes 2, and "/ab" needs 3, so it fails.
    if (end - buf < (long)len + 1) return ERR_PTR<char>(-ENAMETOOLONG);
    end -= len;
    memcpy(end, d->d_name.name, len);
    *--end = '/';
    any = true;
    d = d->d_parent;
  }
  if (!any) *--end = '/';
  return end;
}

char* dentry_path(const struct dentry* dentry, char* buf, int buflen) {
  static const char deleted[] = "//deleted";
  bool unhashed = d_unhashed(dentry) && !IS_ROOT(dentry);
  // Leaves out the terminating zero, so 9 bytes are held back for the suffix.
  int extra = unhashed ? (int)sizeof(deleted) - 1 : 0;
  if (buflen <= extra) return ERR_PTR<char>(-ENAMETOOLONG);
  char* p = dentry_path_raw(dentry, buf, buflen - extra);
  if (IS_ERR(p) || !unhashed) return p;
  // Move the path up against the suffix.
  size_t len = strlen(p);
  // With buflen 20 and the path "/x", start is 20 - 9 - 1 - 2 = 8; the suffix and its zero then
  // fill bytes 10 to 19, over the path's own terminator.
  char* start = buf + buflen - extra - 1 - len;
  memmove(start, p, len);
  memcpy(start + len, deleted, sizeof(deleted));
  return start;
}

// Only the dentry is used, so the path starts at the root of its tree and carries no deleted
// suffix.
char* d_path(const struct path* path, char* buf, int buflen) { return dentry_path_raw(path->dentry, buf, buflen); }

void path_get(const struct path* path) { dget(path->dentry); }
void path_put(const struct path* path) { dput(path->dentry); }
