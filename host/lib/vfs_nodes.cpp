// The node table: what the kernel holds of ours, node ids with its lookup counts standing for
// dentries (with export support, the handles of nodes it forgot), and the files it keeps open.
#include "host/lib/mem_trim.h"
#include "host/lib/vfs_bridge_internal.h"
#include "kernel/dcache.h"
#include "kernel/exportfs.h"
#include "kernel/fs.h"

namespace vfs_bridge_internal {

namespace {

// Drops the node's reference to its dentry. The kernel's caches stand for ours: a name it let go
// is not kept here either, unless the file system still uses it (an open file, a directory's
// cached children), and neither are the directories above it that nothing uses any more.
void node_let_go(struct dentry* d) {
  while (d) {
    struct dentry* parent = IS_ROOT(d) ? nullptr : dget_parent(d);
    struct inode* inode = d_inode(d) ? igrab(d_inode(d)) : nullptr;
    dput(d);
    if (inode) {
      d_prune_aliases(inode);
      iput(inode);
    }
    // Only our reference left: its last child went, and the kernel holds no node of it.
    if (parent && d_count(parent) > 1) {
      dput(parent);
      break;
    }
    d = parent;
  }
}

}  // namespace

// The node's dentry, referenced, or nullptr for an id the kernel does not hold.
struct dentry* node_dentry(struct qelt_vfs_mount* m, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return dget(m->mnt->mnt_root);
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_id.find(ino);
  return it == m->by_id.end() ? nullptr : dget(it->second->dentry);
}

// The file system's handle of an inode: the type word, then the handle's words; empty when it
// has none. Encoding asks nothing of the servers and switches nothing.
std::vector<uint32_t> inode_handle(struct inode* inode) {
  struct fid fid = {};
  int len = MAX_HANDLE_SZ / 4;
  int type = exportfs_encode_inode_fh(inode, &fid, &len, nullptr, 0);
  if (type < 0 || type == FILEID_INVALID || type == 0xfe || len <= 0) return {};
  std::vector<uint32_t> h(1 + (size_t)len);
  h[0] = (uint32_t)type;
  memcpy(h.data() + 1, fid.raw, (size_t)len * 4);
  return h;
}

// One more kernel lookup of dentry's inode; returns its node id.
uint64_t node_add(struct qelt_vfs_mount* m, struct dentry* dentry) {
  struct inode* inode = d_inode(dentry);
  if (dentry == m->mnt->mnt_root) return FUSE_ROOT_ID;
  struct dentry* old = nullptr;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_inode.find(inode);
    if (it != m->by_inode.end()) {
      bnode* n = it->second;
      n->nlookup++;
      // A name that was removed gives way to one the kernel can still reach.
      if (n->dentry != dentry && d_unhashed(n->dentry) && !d_unhashed(dentry)) {
        old = n->dentry;
        n->dentry = dget(dentry);
      }
      id = n->id;
    } else {
      uint64_t nid = 0;
      // An inode seen before keeps its node id, so that the handles the kernel gave out for it
      // stay good (the kernel's handles carry node ids).
      if (m->export_support) {
        auto known = m->id_of_ino.find(inode->i_ino);
        if (known != m->id_of_ino.end() && !m->by_id.count(known->second)) nid = known->second;
      }
      if (!nid) {
        nid = m->next_id++;
        if (m->export_support) m->id_of_ino[inode->i_ino] = nid;
      }
      m->forgotten.erase(nid);
      bnode* n = new bnode{nid, dget(dentry), 1};
      m->by_id[n->id] = n;
      m->by_inode[inode] = n;
      id = n->id;
    }
  }
  if (old) dput(old);
  return id;
}

// The kernel forgot nlookup lookups of the node; at zero the node's dentry is let go (with
// export support its handle is kept for the kernel's later lookups of "."). A removed file's
// handle could only ever answer ESTALE, so nothing of it is kept: a mount that creates and
// removes files keeps no memory for them.
void node_forget(struct qelt_vfs_mount* m, fuse_ino_t ino, uint64_t nlookup) {
  if (ino == FUSE_ROOT_ID) return;
  struct dentry* gone = nullptr;
  if (m->export_support) {
    struct dentry* d = nullptr;
    {
      std::lock_guard<std::mutex> g(m->lock);
      auto it = m->by_id.find(ino);
      if (it != m->by_id.end() && it->second->nlookup <= nlookup) d = dget(it->second->dentry);
    }
    if (d) {
      std::vector<uint32_t> h;
      if (READ_ONCE(d_inode(d)->i_nlink)) h = inode_handle(d_inode(d));
      dput(d);
      std::lock_guard<std::mutex> g(m->lock);
      if (!h.empty()) m->forgotten[ino] = std::move(h);
    }
  }
  {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->by_id.find(ino);
    if (it == m->by_id.end()) return;
    bnode* n = it->second;
    n->nlookup = nlookup >= n->nlookup ? 0 : n->nlookup - nlookup;
    if (n->nlookup) return;
    m->by_id.erase(it);
    struct inode* inode = d_inode(n->dentry);
    m->by_inode.erase(inode);
    if (!READ_ONCE(inode->i_nlink)) {
      m->forgotten.erase(ino);
      auto known = m->id_of_ino.find(inode->i_ino);
      if (known != m->id_of_ino.end() && known->second == ino) m->id_of_ino.erase(known);
    }
    gone = n->dentry;
    delete n;
  }
  node_let_go(gone);
  qelt_mem_trim_note(1);
}

uint64_t known_node(struct qelt_vfs_mount* m, struct inode* inode) {
  if (inode == d_inode(m->mnt->mnt_root)) return FUSE_ROOT_ID;
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->by_inode.find(inode);
  return it == m->by_inode.end() ? 0 : it->second->id;
}

// A file handed to the kernel is counted before the reply, so that its release cannot come first.
void file_track(struct qelt_vfs_mount* m, struct file* f) {
  std::lock_guard<std::mutex> g(m->files_lock);
  m->files.emplace(f, 0);
}

void file_put(struct qelt_vfs_mount* m, struct file* f) {
  {
    std::lock_guard<std::mutex> g(m->files_lock);
    m->files.erase(f);
  }
  fput(f);
}

void file_set_flusher(struct qelt_vfs_mount* m, struct file* f, pid_t tgid) {
  std::lock_guard<std::mutex> g(m->files_lock);
  auto it = m->files.find(f);
  if (it != m->files.end()) it->second = tgid;
}

pid_t file_flusher(struct qelt_vfs_mount* m, struct file* f) {
  std::lock_guard<std::mutex> g(m->files_lock);
  auto it = m->files.find(f);
  return it == m->files.end() ? 0 : it->second;
}

// Drops every node the kernel still held when the session ended (an unmount sends no forgets).
size_t drop_nodes(struct qelt_vfs_mount* m) {
  std::vector<struct dentry*> held;
  {
    std::lock_guard<std::mutex> g(m->lock);
    for (auto& [id, n] : m->by_id) {
      held.push_back(n->dentry);
      delete n;
    }
    m->by_id.clear();
    m->by_inode.clear();
  }
  for (struct dentry* d : held) dput(d);
  return held.size();
}

// Closes what the kernel never released.
void drop_files(struct qelt_vfs_mount* m) {
  std::unordered_map<struct file*, pid_t> left;
  {
    std::lock_guard<std::mutex> g(m->files_lock);
    left.swap(m->files);
  }
  for (auto& [f, flusher] : left) fput(f);
}

}  // namespace vfs_bridge_internal

size_t qelt_vfs_mount_nodes(struct qelt_vfs_mount* m) {
  std::lock_guard<std::mutex> g(m->lock);
  return m->by_id.size();
}

void qelt_vfs_mount_kept(struct qelt_vfs_mount* m, size_t* handles, size_t* ids) {
  std::lock_guard<std::mutex> g(m->lock);
  *handles = m->forgotten.size();
  *ids = m->id_of_ino.size();
}
