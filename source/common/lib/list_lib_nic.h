// NIC-list helpers: whole-record copies of lists of nic_addr, all or only the TCP ones, sorted
// by preference without duplicates, and freeing the records of a list.
#pragma once

#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"

// dst's fields are reset (nothing it held is freed); it receives copies of every record of src
// in order, with `tried` cleared in the copies.
void list_lib_clone_nic_addr_list(const struct plist* src, struct plist* dst);
// The same for the records of type TCP only; the copies keep every field.
void list_lib_clone_standard_nic_addr_list(const struct plist* src, struct plist* dst);
// Copies sorted most preferred first; of records of equal rank only the first in src is kept.
void list_lib_clone_sort_nic_addr_list(const struct plist* src, struct plist* dst);
// Frees every record the list points to; the nodes stay for the owner to free.
void list_lib_kfree_nic_addr_list_elems(struct plist* list);
