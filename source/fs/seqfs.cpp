// The module's /proc directory.
#include "source/fs/seqfs.h"

#include "source/os/log.h"

struct proc_dir_entry* qelt_proc_general_dir;

void seqfs_create_general_dir() {
  qelt_proc_general_dir = proc_mkdir(QELT_PROC_GENERAL_DIR, nullptr);
  if (!qelt_proc_general_dir) qelt_warn("failed to create seqfs dir: %s", QELT_PROC_GENERAL_DIR);
}

void seqfs_remove_general_dir() {
  // Only the directory this load made; one that someone else made is not ours to remove.
  if (!qelt_proc_general_dir) return;
  remove_proc_subtree(QELT_PROC_GENERAL_DIR, nullptr);
  qelt_proc_general_dir = nullptr;
}
