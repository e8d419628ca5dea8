// Dentries: the names of the tree, each with its parent, its inode (or none: a negative dentry)
// and a reference count. A dentry holds a reference on its parent and on its inode. Unused
// dentries stay cached until pruned or until d_delete says not to keep them; d_revalidate is
// asked before a cached dentry is reused.
#pragma once

#include <sys/stat.h>

#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

struct inode;
struct super_block;
struct path;
struct vfsmount;

struct qstr {
  u32 hash;
  u32 len;
  const unsigned char* name;
};
#define QSTR_INIT(n, l) \
  { 0, (u32)(l), (const unsigned char*)(n) }

#define DNAME_INLINE_LEN 40

// d_flags.
#define DCACHE_OP_HASH 0x00000001
#define DCACHE_OP_COMPARE 0x00000002
#define DCACHE_OP_REVALIDATE 0x00000004
#define DCACHE_OP_DELETE 0x00000008
#define DCACHE_DISCONNECTED 0x00000020
#define DCACHE_REFERENCED 0x00000040
#define DCACHE_DENTRY_KILLED 0x00100000
#define DCACHE_NFSFS_RENAMED 0x00001000

struct dentry_operations {
  int (*d_revalidate)(struct dentry*, unsigned int) = nullptr;
  int (*d_weak_revalidate)(struct dentry*, unsigned int) = nullptr;
  int (*d_hash)(const struct dentry*, struct qstr*) = nullptr;
  int (*d_compare)(const struct dentry*, unsigned int, const char*, const struct qstr*) = nullptr;
  int (*d_delete)(const struct dentry*) = nullptr;
  int (*d_init)(struct dentry*) = nullptr;
  void (*d_release)(struct dentry*) = nullptr;
  void (*d_prune)(struct dentry*) = nullptr;
  void (*d_iput)(struct dentry*, struct inode*) = nullptr;
  char* (*d_dname)(struct dentry*, char*, int) = nullptr;
};

struct dentry {
  unsigned int d_flags;     // DCACHE_*, under the dcache lock
  struct dentry* d_parent;  // itself for a root
  struct qstr d_name;
  struct inode* d_inode;
  unsigned char d_iname[DNAME_INLINE_LEN];
  int d_count;  // references, under the dcache lock
  const struct dentry_operations* d_op;
  struct super_block* d_sb;
  unsigned long d_time;  // for the file system's revalidation
  void* d_fsdata;
  struct list_head d_child;    // in the parent's d_subdirs
  struct list_head d_subdirs;  // its children
  struct list_head d_alias;    // in its inode's i_dentry
  struct list_head d_lru;      // among unused dentries of the cache
  bool d_hashed;               // found by d_lookup under its parent and name (roots: kept while unused)
};

static inline struct inode* d_inode(const struct dentry* dentry) { return dentry->d_inode; }
static inline struct inode* d_inode_rcu(const struct dentry* dentry) { return dentry->d_inode; }
static inline struct inode* d_backing_inode(const struct dentry* dentry) { return dentry->d_inode; }
static inline bool d_really_is_negative(const struct dentry* dentry) { return !dentry->d_inode; }
static inline bool d_really_is_positive(const struct dentry* dentry) { return dentry->d_inode; }
static inline bool d_is_negative(const struct dentry* dentry) { return !dentry->d_inode; }
static inline bool d_is_positive(const struct dentry* dentry) { return dentry->d_inode; }
#define IS_ROOT(x) ((x) == (x)->d_parent)
bool d_unhashed(const struct dentry* dentry);
bool d_is_dir(const struct dentry* dentry);
bool d_is_reg(const struct dentry* dentry);
bool d_is_symlink(const struct dentry* dentry);
static inline bool d_mountpoint(const struct dentry*) { return false; }
static inline bool simple_positive(const struct dentry* dentry) { return d_really_is_positive(dentry); }

// A new dentry under parent (referenced, unhashed, negative); nullptr without memory.
struct dentry* d_alloc(struct dentry* parent, const struct qstr* name);
struct dentry* d_alloc_name(struct dentry* parent, const char* name);
// A disconnected root-like dentry of the super block (for file handles).
struct dentry* d_alloc_anon(struct super_block* sb);
// The root dentry of a super block for inode; on failure the inode's reference is dropped.
struct dentry* d_make_root(struct inode* root_inode);
void d_set_d_op(struct dentry* dentry, const struct dentry_operations* op);

// Gives a negative dentry its inode (taking over the caller's inode reference).
void d_instantiate(struct dentry* dentry, struct inode* inode);
void d_instantiate_new(struct dentry* dentry, struct inode* inode);
// d_instantiate and hash.
void d_add(struct dentry* dentry, struct inode* inode);
void d_rehash(struct dentry* dentry);
// The lookup's result: a directory keeps one alias; when it has one already (disconnected or
// elsewhere in the tree), that alias moves to dentry's place and is returned referenced, and
// the inode reference is dropped. Otherwise the inode goes into dentry (hashed) and nullptr
// is returned. An ERR_PTR inode is returned as it is; -ELOOP when the alias is an ancestor.
struct dentry* d_splice_alias(struct inode* inode, struct dentry* dentry);
// A dentry for an inode found without its path: an existing alias or a new disconnected one.
// Takes over the inode reference; ERR_PTR(-ESTALE) for nullptr, ERR_PTR inodes pass through.
struct dentry* d_obtain_alias(struct inode* inode);
struct dentry* d_obtain_root(struct inode* inode);
// An alias of the inode (connected first), referenced; nullptr when it has none.
struct dentry* d_find_alias(struct inode* inode);
struct dentry* d_find_any_alias(struct inode* inode);
// Unhash: lookups no longer find it; it dies at its last dput.
void d_drop(struct dentry* dentry);
void __d_drop(struct dentry* dentry);
// After unlink: a dentry used by none but the caller turns negative, else it is unhashed.
void d_delete(struct dentry* dentry);
// Rename: dentry takes target's parent and name; target is unhashed.
void d_move(struct dentry* dentry, struct dentry* target);
// Unhash a dentry and every cached dentry below it.
void d_invalidate(struct dentry* dentry);
// Drops unused aliases of the inode.
void d_prune_aliases(struct inode* inode);

struct dentry* dget(struct dentry* dentry);
struct dentry* dget_dlock(struct dentry* dentry);
struct dentry* dget_parent(struct dentry* dentry);
// Drops a reference. At the last one a dentry that is unhashed, or for which d_delete
// answers true, dies (releasing its inode and its parent); any other stays cached.
void dput(struct dentry* dentry);
unsigned int d_count(const struct dentry* dentry);

// The hashed child of parent with that name, referenced, or nullptr (no revalidation here).
struct dentry* d_lookup(const struct dentry* parent, const struct qstr* name);
// Frees every unused dentry below parent; shrink_dcache_sb every unused one of the super block.
void shrink_dcache_parent(struct dentry* parent);
void shrink_dcache_sb(struct super_block* sb);
// Unused dentries of the whole cache (for tests and the shrinker's count).
unsigned long dcache_nr_unused();
// How many unused negative dentries stay cached; past it the oldest go at the next dput.
unsigned long dcache_max_unused_negative();

// The path of a dentry inside its file system, "/" for the root, written at the end of buf;
// returns its start or ERR_PTR(-ENAMETOOLONG). dentry_path adds "//deleted" to an unhashed one.
char* dentry_path_raw(const struct dentry* dentry, char* buf, int buflen);
char* dentry_path(const struct dentry* dentry, char* buf, int buflen);
char* d_path(const struct path* path, char* buf, int buflen);

static inline u32 full_name_hash(const void*, const char* name, unsigned int len) {
  u32 h = 0;
  for (unsigned int i = 0; i < len; i++) h = (h + (unsigned char)name[i]) * 2654435761U;
  return h;
}
