// Test helpers for the quota, QoS and SLA services: an SLA node made through the service's own
// insert and handed back for the test to fill, and quota directory paths put into a manager's
// path tree as a fetch would.
#pragma once

#include <string>
#include <vector>

#include "source/module/eid_path_map.h"
#include "source/module/projquota_mgr.h"
#include "source/module/sla_mgr.h"

namespace qelt_test {

inline struct sla_node* sla_test_node(struct sla_mgr* mgr, const struct entry_id_u32& eid, u64 project_id,
                                      const char* path, bool used = true) {
  struct entry_extend_infos item = {eid, project_id, const_cast<char*>(path)};
  update_entry_sla_cfg(mgr, &item);
  struct sla_node* found = nullptr;
  struct finder {
    u64 id;
    struct sla_node** out;
  } f = {project_id, &found};
  sla_mgr_for_each_node(
      mgr,
      [](const struct sla_node* n, void* arg) {
        auto* f = static_cast<struct finder*>(arg);
        if (n->key.project_id == f->id) *f->out = const_cast<struct sla_node*>(n);
      },
      &f);
  if (found) found->used = used;
  return found;
}

struct test_path_rec {
  struct entry_id_u32 eid;
  std::string path;
  u64 project_id;
};

inline void path_tree_take(struct eid_path_tree* t, const std::vector<test_path_rec>& recs) {
  if (recs.empty()) {
    eid_path_tree_clear(t);
    return;
  }
  eid_path_tree_refresh(t, &recs, (u32)recs.size(), [](const void* v, u32 i, struct eid_path_rec* out) {
    const auto& r = (*static_cast<const std::vector<test_path_rec>*>(v))[i];
    out->eid = r.eid;
    out->path = r.path.c_str();
    out->project_id = r.project_id;
  });
}

}  // namespace qelt_test
