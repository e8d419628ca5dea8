// The services' entry-id and project-id trees, the directory path tree and its private copies.
#include "source/module/eid_path_map.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps red-black trees keyed by entry id or by project id, and builds on the first kind a
// directory path tree guarded by a read-write semaphore. A refresh merges a fetched list under the
// write lock, stamping what it meets with a new version and then removing what still carries an
// older one; lookups and path searches walk the tree under the read lock. A reader that needs
// paths for longer takes a private copy, searches it without a lock and destroys it afterwards.
// The find and insert helpers take no lock, so their caller must guard the tree.
int entry_id_u32_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b) {
  if (a->last != b->last) return a->last < b->last ? -1 : 1;
  if (a->first != b->first) return a->first < b->first ? -1 : 1;
  if (a->middle != b->middle) return a->middle < b->middle ? -1 : 1;
  return 0;
}

struct eid_rb* eid_rb_find(const struct rb_root* root, const struct entry_id_u32* eid) {
  struct rb_node* rb = root->rb_node;
  while (rb) {
    struct eid_rb* n = rb_entry(rb, struct eid_rb, rb);
    int c = entry_id_u32_cmp(eid, &n->eid);
    if (c == 0) return n;
    rb = c < 0 ? rb->rb_left : rb->rb_right;
  }
  return nullptr;
}

// On a duplicate the tree stays untouched and the caller still owns node; after a null return the
// tree links to node's memory, so it must not be freed before it is erased.
struct eid_rb* eid_rb_insert(struct rb_root* root, struct eid_rb* node) {
  struct rb_node** link = &root->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct eid_rb* n = rb_entry(*link, struct eid_rb, rb);
    int c = entry_id_u32_cmp(&node->eid, &n->eid);
    if (c == 0) return n;
    parent = *link;
    // Holding the address of the child slot lets the new leaf be hooked in where the descent ends,
    // with no second search.
    link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
  }
  rb_link_node(&node->rb, parent, link);
  rb_insert_color(&node->rb, root);
  return nullptr;
}

struct project_rb* project_rb_find(const struct rb_root* root, u64 project_id) {
  struct rb_node* rb = root->rb_node;
  while (rb) {
    struct project_rb* n = rb_entry(rb, struct project_rb, rb);
    if (project_id == n->project_id) return n;
    rb = project_id < n->project_id ? rb->rb_left : rb->rb_right;
  }
  return nullptr;
}

struct project_rb* project_rb_insert(struct rb_root* root, struct project_rb* node) {
  struct rb_node** link = &root->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct project_rb* n = rb_entry(*link, struct project_rb, rb);
    if (node->project_id == n->project_id) return n;
    parent = *link;
    link = node->project_id < n->project_id ? &(*link)->rb_left : &(*link)->rb_right;
  }
  rb_link_node(&node->rb, parent, link);
  rb_insert_color(&node->rb, root);
  return nullptr;
}

static void __eid_path_item_free(struct eid_path_item* it) {
  kfree(it->path);
  kfree(it);
}

static void __eid_path_items_free(struct rb_root* tree) {
  struct rb_node* rb;
  // The first node is looked up afresh each time because erasing may rebalance the tree; the loop
  // ends with an empty tree that can be filled again.
  while ((rb = rb_first(tree))) {
    rb_erase(rb, tree);
    __eid_path_item_free(rb_entry(rb, struct eid_path_item, key.rb));
  }
}

void eid_path_tree_init(struct eid_path_tree* t, const char* kind) {
  init_rwsem(&t->rw_sem);
  t->version = 0;
  t->tree = RB_ROOT;
  // Only the pointer is kept, so the string must outlive the tree.
  t->kind = kind;
}

void eid_path_tree_clear(struct eid_path_tree* t) {
  down_write(&t->rw_sem);
  __eid_path_items_free(&t->tree);
  up_write(&t->rw_sem);
  qelt_info("all %s path cleared", t->kind);
}

// The merge and the sweep share one hold of the write lock, so readers see either the old list or
// the new one, never a mixture.
bool eid_path_tree_refresh(struct eid_path_tree* t, const void* recs, u32 n, eid_path_rec_fn rec) {
  // Two letters suffice to tell "quota" from "qos"; the result affects only the log lines.
  const bool quota = t->kind[0] == 'q' && t->kind[1] == 'u';
  bool changed = false;
  down_write(&t->rw_sem);
  // With a stored version of 4 this pass is 5: entries found in the list are stamped 5, and those
  // still at 4 afterwards are swept.
  const u64 ver = ++t->version;
  for (u32 i = 0; i < n; i++) {
    struct eid_path_rec r;
    // The callback has to set every field, since r starts uninitialised.
    rec(recs, i, &r);
    const struct entry_id_u32* e = &r.eid;
    struct eid_rb* found = eid_rb_find(&t->tree, e);
    if (found) {
      struct eid_path_item* it = container_of(found, struct eid_path_item, key);
      it->version = ver;
      if (r.path && (!it->path || strcmp(it->path, r.path) != 0)) {
        qelt_info("eid: %X%04X%08X update path from: %s -> %s", e->first, e->middle, e->last, it->path ? it->path : "",
                  r.path);
        // The copy is made before the old path is freed, so a failed copy leaves the entry with
        // its former path.
        char* p = str_lib_dir_path_dup(r.path, false);
        if (p) {
          kfree(it->path);
          it->path = p;
        }
      }
      // A changed path alone does not count as a change for the return value. An id repeated in
      // the list also ends here, because its first record has already been inserted.
      continue;
    }
    struct eid_path_item* it = static_cast<struct eid_path_item*>(os_kzalloc(sizeof(*it)));
    it->key.eid = *e;
    it->path = str_lib_dir_path_dup(r.path ? r.path : "/", false);
    it->version = ver;
    it->project_id = r.project_id;
    if (eid_rb_insert(&t->tree, &it->key)) {
      if (quota)
        qelt_err("eid: %X%04X%08X --**--can't add in tree twice", e->first, e->middle, e->last);
      else
        qelt_warn("eid: %X%04X%08X --**--can't add in tree twice", e->first, e->middle, e->last);
      __eid_path_item_free(it);
      continue;
    }
    changed = true;
    if (quota)
      qelt_info_warn("eid: %X%04X%08X add path: %s ver: %llu project_id: %llu", e->first, e->middle, e->last, it->path,
                     ver, r.project_id);
    else
      qelt_info_warn("eid: %X%04X%08X add path: %s ver: %llu", e->first, e->middle, e->last, it->path, ver);
  }
  struct rb_node* rb = rb_first(&t->tree);
  while (rb) {
    // The successor is taken first, as the current item may be freed below.
    struct rb_node* next = rb_next(rb);
    struct eid_path_item* it = rb_entry(rb, struct eid_path_item, key.rb);
    if (it->version < ver) {
      qelt_info("eid: %X%04X%08X del path: %s ver: %llu/%llu", it->key.eid.first, it->key.eid.middle, it->key.eid.last,
                it->path, it->version, ver);
      rb_erase(rb, &t->tree);
      __eid_path_item_free(it);
      changed = true;
    }
    rb = next;
  }
  up_write(&t->rw_sem);
  return changed;
}

bool eid_path_tree_lookup(struct eid_path_tree* t, const struct entry_id_u32* eid, u64* project_id) {
  down_read(&t->rw_sem);
  struct eid_rb* found = eid_rb_find(&t->tree, eid);
  // A null project_id makes this a plain membership test; on a miss the output is left alone.
  if (found && project_id) *project_id = container_of(found, struct eid_path_item, key)->project_id;
  up_read(&t->rw_sem);
  return found;
}

bool eid_path_tree_sub_dirs(struct eid_path_tree* t, const char* path, char** longest, char** deepest) {
  if (!path || path[0] != '/') {
    qelt_err("err parent_dir: %s", path ? path : "");
    return false;
  }
  char* trimmed = str_lib_dir_path_dup(path, false);
  if (!trimmed) return false;
  qelt_debug("trim_path: %s", trimmed);
  const size_t len = strlen(trimmed);
  // These point at strings owned by the tree, so they hold only under the read lock and are
  // duplicated before it is released.
  const char* best_len = nullptr;
  const char* best_depth = nullptr;
  size_t best_len_n = 0;
  u32 best_depth_n = 0;
  down_read(&t->rw_sem);
  for (struct rb_node* rb = rb_first(&t->tree); rb; rb = rb_next(rb)) {
    const struct eid_path_item* it = rb_entry(rb, struct eid_path_item, key.rb);
    if (!it->path || strncmp(it->path, trimmed, len) != 0) continue;
    qelt_debug("path: %s", it->path);
    const size_t l = strlen(it->path);
    const u32 d = get_dir_layers(it->path);
    // Length and depth can pick different entries: below "/a", "/a/longname" has 11 characters
    // while "/a/b/c" has 6 but more layers. The strict comparisons keep the first entry in tree
    // order on a tie.
    if (!best_len || l > best_len_n) {
      best_len = it->path;
      best_len_n = l;
    }
    if (!best_depth || d > best_depth_n) {
      best_depth = it->path;
      best_depth_n = d;
    }
  }
  bool found = best_len != nullptr;
  if (found) {
    *longest = str_lib_dir_path_dup(best_len, false);
    *deepest = str_lib_dir_path_dup(best_depth, false);
  }
  up_read(&t->rw_sem);
  kfree(trimmed);
  return found;
}

bool eid_path_tree_longest_shorter(struct eid_path_tree* t, const char* src_path, bool prefix_only,
                                   struct entry_id_u32* eid, u64* project_id, char* path_buf, size_t path_len) {
  const size_t src_len = src_path ? strlen(src_path) : 0;
  const struct eid_path_item* best = nullptr;
  size_t best_n = 0;
  down_read(&t->rw_sem);
  for (struct rb_node* rb = rb_first(&t->tree); rb; rb = rb_next(rb)) {
    const struct eid_path_item* it = rb_entry(rb, struct eid_path_item, key.rb);
    const size_t l = it->path ? strlen(it->path) : 0;
    // For "/a/b/c" (6), "/a/b" (4) beats "/a" (2), and an equal path is skipped. A null or empty
    // src_path has length 0, so nothing qualifies.
    if (l >= src_len || (best && l <= best_n)) continue;
    if (prefix_only && strncmp(it->path, src_path, l) != 0) continue;
    best = it;
    best_n = l;
  }
  if (best) {
    if (eid) *eid = best->key.eid;
    if (project_id) *project_id = best->project_id;
    if (path_buf) strscpy(path_buf, best->path ? best->path : "", path_len);
  }
  up_read(&t->rw_sem);
  return best != nullptr;
}

void eid_path_map_cpy(struct eid_path_tree* t, struct eid_path_map* copy) {
  // The old root is overwritten without freeing, so a copy that still holds items must be
  // destroyed first.
  copy->tree = RB_ROOT;
  down_read(&t->rw_sem);
  for (struct rb_node* rb = rb_first(&t->tree); rb; rb = rb_next(rb)) {
    const struct eid_path_item* it = rb_entry(rb, struct eid_path_item, key.rb);
    struct eid_path_item* c = static_cast<struct eid_path_item*>(os_kzalloc(sizeof(*c)));
    c->key.eid = it->key.eid;
    // A missing path becomes an empty string; the version is not carried over and stays 0.
    c->path = str_cpy_dup(it->path ? it->path : "");
    c->project_id = it->project_id;
    if (eid_rb_insert(&copy->tree, &c->key)) {
      qelt_warn("eid: %X%04X%08X --**--can't add in tree twice", c->key.eid.first, c->key.eid.middle, c->key.eid.last);
      __eid_path_item_free(c);
    }
  }
  up_read(&t->rw_sem);
}

void eid_path_map_cpy_destroy(struct eid_path_map* copy) { __eid_path_items_free(&copy->tree); }

const struct eid_path_item* search_item_for_eid_path_map(const struct eid_path_map* copy,
                                                         const struct entry_id_u32* key) {
  struct eid_rb* found = eid_rb_find(&copy->tree, key);
  // The item belongs to the copy and is valid only until that copy is destroyed.
  return found ? container_of(found, struct eid_path_item, key) : nullptr;
}
