// NIC-list helpers: clones keep whole records, the TCP-only clone filters, the sorted clone
// orders by preference and drops equal-rank duplicates (first in source order wins).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/list_lib_nic.h"

namespace {

struct nic_addr* make(u8 last, s32 type, bool tried, const char* name) {
  auto* n = static_cast<struct nic_addr*>(kzalloc(sizeof(struct nic_addr), GFP_KERNEL));
  n->kind = -1;
  n->addr[0] = 10;
  n->addr[3] = last;
  n->type = type;
  n->tried = tried;
  n->ifindex = last;
  strncpy(n->name, name, sizeof(n->name) - 1);
  return n;
}

std::vector<std::string> names(const struct plist* l) {
  std::vector<std::string> out;
  plist_for_each(pos, l) out.push_back(static_cast<struct nic_addr*>(pos->data)->name);
  return out;
}

// The records are reached through the list's nodes, so they are freed before the list itself is
// torn down.
void free_list(struct plist* l) {
  list_lib_kfree_nic_addr_list_elems(l);
  plist_uninit(l);
}

}  // namespace

TEST(ListLibNic, ClonesCopyWholeRecords) {
  struct plist src;
  plist_init(&src);
  plist_add_tail(&src, make(1, NIC_TYPE_TCP, true, "a"));
  plist_add_tail(&src, make(2, NIC_TYPE_RDMA, true, "b"));
  plist_add_tail(&src, make(3, NIC_TYPE_TCP, true, "c"));

  struct plist all;
  all.head = reinterpret_cast<struct plist_node*>(0x1);  // stale fields are reset, not freed
  all.count = 99;
  list_lib_clone_nic_addr_list(&src, &all);
  EXPECT_EQ(all.count, 3u);
  EXPECT_EQ(names(&all), (std::vector<std::string>{"a", "b", "c"}));
  plist_for_each(pos, &all) {
    auto* n = static_cast<struct nic_addr*>(pos->data);
    // Each source record was made with tried set, so false here shows that the full clone clears
    // this flag while other fields, such as kind, are carried over.
    EXPECT_FALSE(n->tried);
    EXPECT_EQ(n->kind, -1);
  }
  EXPECT_NE(all.head->data, src.head->data);  // copies, not shared records

  struct plist tcp;
  list_lib_clone_standard_nic_addr_list(&src, &tcp);
  EXPECT_EQ(names(&tcp), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(static_cast<struct nic_addr*>(tcp.head->data)->tried);  // kept as it was

  free_list(&all);
  free_list(&tcp);
  free_list(&src);
}

TEST(ListLibNic, SortedCloneOrdersAndDedupes) {
  struct plist src;
  plist_init(&src);
  plist_add_tail(&src, make(5, NIC_TYPE_TCP, false, "low"));
  plist_add_tail(&src, make(9, NIC_TYPE_TCP, false, "high"));
  plist_add_tail(&src, make(7, NIC_TYPE_RDMA, false, "rdma"));
  // It differs from "high" only in its name and the tried flag, and neither counts for rank.
  plist_add_tail(&src, make(9, NIC_TYPE_TCP, true, "high-dup"));  // equal rank to "high"

  struct plist sorted;
  list_lib_clone_sort_nic_addr_list(&src, &sorted);
  EXPECT_EQ(names(&sorted), (std::vector<std::string>{"rdma", "high", "low"}));
  EXPECT_EQ(src.count, 4u);  // the source is untouched

  // sorted_empty is left uninitialized on purpose of the check below: the clone has to set up its
  // output even when there is nothing to copy.
  struct plist empty, sorted_empty;
  plist_init(&empty);
  list_lib_clone_sort_nic_addr_list(&empty, &sorted_empty);
  EXPECT_EQ(sorted_empty.count, 0u);
  EXPECT_EQ(sorted_empty.head, nullptr);

  free_list(&sorted);
  free_list(&src);
}
