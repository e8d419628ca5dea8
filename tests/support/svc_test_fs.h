// A dentry tree for the quota and QoS lookups: a mounted test file system whose super block
// holds the client object and whose inodes carry an entry id, a project id and the QoS cache
// that the services read through svc_inode_ops.
#pragma once

#include <cstdio>
#include <deque>
#include <string>

#include "kernel/dcache.h"
#include "source/app/app.h"
#include "source/module/svc_dentry.h"
#include "tests/kernel/vfs_fixture.h"

namespace qelt_test {

struct svc_test_inode {
  bool has_eid = false;
  struct entry_id_u32 eid = {};
  u64 project_id = 0;
  struct qos_dir_cache qos = {};
};

inline int svc_test_entry_id(struct inode* inode, struct entry_id_u32* out) {
  auto* i = static_cast<svc_test_inode*>(inode->i_private);
  if (!i || !i->has_eid) return -22;
  *out = i->eid;
  return 0;
}
inline u64 svc_test_project_id(struct inode* inode) {
  auto* i = static_cast<svc_test_inode*>(inode->i_private);
  return i ? i->project_id : 0;
}
inline struct qos_dir_cache* svc_test_qos_cache(struct inode* inode) {
  auto* i = static_cast<svc_test_inode*>(inode->i_private);
  return i ? &i->qos : nullptr;
}
inline const struct svc_inode_ops svc_test_iops = {svc_test_entry_id, svc_test_project_id, svc_test_qos_cache};

struct svc_test_fs {
  vfs_test::mounted m;
  std::deque<svc_test_inode> infos;
  std::deque<struct dentry*> held;
  unsigned long next_ino = 100;

  explicit svc_test_fs(struct app* app) {
    m.sb()->s_fs_info = app;
    svc_inode_ops = &svc_test_iops;
    infos.emplace_back();
    infos.back().has_eid = true;
    root_dir_fill_fake_entryid(&infos.back().eid);
    d_inode(m.root())->i_private = &infos.back();
  }
  ~svc_test_fs() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) dput(*it);
    svc_inode_ops = nullptr;
    m.sb()->s_fs_info = nullptr;
  }
  struct dentry* root() {
    return m.root();
  }
  // A directory or file under parent; eid 0 first number: no entry id.
  struct dentry* add(struct dentry* parent, const char* name, struct entry_id_u32 eid, u64 project_id = 0) {
    struct dentry* d = vfs_test::add_child(parent, name, next_ino++, S_IFDIR | 0755);
    infos.emplace_back();
    infos.back().has_eid = eid.first != 0;
    infos.back().eid = eid;
    infos.back().project_id = project_id;
    d_inode(d)->i_private = &infos.back();
    held.push_back(d);
    return d;
  }
  // A chain of depth directories below parent without entry ids; the deepest.
  struct dentry* chain(struct dentry* parent, int depth) {
    for (int i = 0; i < depth; i++) {
      char name[16];
      snprintf(name, sizeof(name), "l%d", i);
      parent = add(parent, name, {0, 0, 0});
    }
    return parent;
  }
  svc_test_inode* info(struct dentry* d) { return static_cast<svc_test_inode*>(d_inode(d)->i_private); }
};

}  // namespace qelt_test
